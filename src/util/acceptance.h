// Accept/reject rules for file names and directories.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace voln {

bool has_wildcards(std::string_view text);
bool is_prefix(std::string_view prefix, std::string_view text);
bool ends_with(std::string_view text, std::string_view tail);
bool in_acceptance_list(const std::vector<std::string>& list, std::string_view name, bool from_end);
// The last component of `path` against the accept and reject lists.
bool name_accepted(const std::vector<std::string>& accept, const std::vector<std::string>& reject,
                   std::string_view path);

// First matching entry, or nullptr. Bit 0 of flags ignores an entry's leading '/'.
const std::string* dir_list_match(const std::vector<std::string>& list, std::string_view directory, int flags);
bool directory_allowed(const std::vector<std::string>& include, const std::vector<std::string>& exclude,
                       std::string_view directory, int flags);

}  // namespace voln
