// Joining links with their base, and relative references between local files.
#pragma once

#include <string>
#include <string_view>

namespace voln {

std::string merge_link(std::string_view base, std::string_view link, bool relative);
std::string relative_local_path(std::string_view from, std::string_view to);

}  // namespace voln
