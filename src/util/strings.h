// String, list and number helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace voln {

std::string dup_range(const char* start, const char* end);

// Whether `text` begins with `prefix`, ASCII letters compared without regard
// to case (protocol words, whatever the locale).
bool starts_with_nocase(std::string_view text, std::string_view prefix);
bool equals_nocase(std::string_view a, std::string_view b);

// Splits at commas, skipping white space after each comma; empty items count.
// An empty text gives the empty list.
std::vector<std::string> split_list(std::string_view text);

// Appends the items of `second` to `first`.
void merge_list_vectors(std::vector<std::string>& first, std::vector<std::string> second);

int count_digits(std::int64_t n);
std::string long_to_text(std::int64_t n);

// Decimal with thousands separators.
std::string group_digits(std::int64_t n);

}  // namespace voln
