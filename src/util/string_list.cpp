/*
 * Keeps a vector of strings sorted and unique by inserting each new one at its place, which is
 * what lets the lookup use binary search.
 */
#include "util/string_list.h"

#include <algorithm>

namespace voln {

void string_list_add(string_list& list, std::string_view text, int flags) {
  if (flags & STRING_LIST_APPEND) {
    list.items.emplace_back(text);
    return;
  }
  // The first item not less than the text is either its duplicate or the place where it belongs.
  auto at = std::lower_bound(list.items.begin(), list.items.end(), text,
                             [](const std::string& item, std::string_view key) { return item < key; });
  if (at != list.items.end() && *at == text) return;
  list.items.emplace(at, text);
}

bool string_list_contains(const string_list& list, std::string_view text) {
  return std::binary_search(list.items.begin(), list.items.end(), text,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

void string_list_free(string_list& list) {
  list.items.clear();
  list.items.shrink_to_fit();
}

}  // namespace voln
