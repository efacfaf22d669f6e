// Sorted, duplicate-free set of strings (or an arrival-order list), with
// lookups that do not walk the whole list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace voln {

inline constexpr int STRING_LIST_APPEND = 1;  // flags bit 0: append, duplicates allowed

struct string_list {
  std::vector<std::string> items;  // ascending byte order unless built by appending
};

void string_list_add(string_list& list, std::string_view text, int flags = 0);
// Binary search: meant for lists built in sorted mode.
bool string_list_contains(const string_list& list, std::string_view text);
void string_list_free(string_list& list);

}  // namespace voln
