// The single entry for fetching one URL, and input-file lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/options.h"
#include "retr/context.h"
#include "retr/status.h"

namespace voln {

// Parses, applies a proxy, dispatches by scheme and follows redirections.
// Each out parameter may be null. Credentials from the settings and .netrc
// go only to `origin`, by default the URL's own scheme, host and port.
[[nodiscard]] status_code retrieve(const options& opt, run_state& run, std::string_view url,
                                   const std::optional<std::string>& referer,
                                   std::optional<std::string>* local_name,
                                   std::optional<std::string>* final_url, int* flags,
                                   const std::optional<credential_origin>& origin = std::nullopt,
                                   bool one_document = false);

[[nodiscard]] status_code retrieve_list(const options& opt, run_state& run, const std::string& name,
                                        bool html, int& count);

}  // namespace voln
