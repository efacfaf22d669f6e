// Quoting outside text for HTML the program writes itself.
#pragma once

#include <string>
#include <string_view>

namespace voln {

// `text` with & < > and " written as character references.
std::string html_quote(std::string_view text);

}  // namespace voln
