// The single entry for fetching one URL, and input-file lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "retr/status.h"

namespace voln {

// Parses, applies a proxy, dispatches by scheme and follows redirections.
// Each out parameter may be null.
[[nodiscard]] status_code retrieve(std::string_view url, const std::optional<std::string>& referer,
                                   std::optional<std::string>* local_name,
                                   std::optional<std::string>* final_url, int* flags);

[[nodiscard]] status_code retrieve_list(const std::string& name, bool html, int& count);

// "Retrying." or "Giving up." in verbose mode.
void report_retry(int try_number, int limit);

}  // namespace voln
