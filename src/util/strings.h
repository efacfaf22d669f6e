// String, list and number helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace voln {

std::string dup_range(const char* start, const char* end);

// The C locale's digits and white space (" \t\n\v\f\r"), whatever locale
// the program runs in: protocol texts are ASCII.
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether `text` begins with `prefix`, ASCII letters compared without regard
// to case (protocol words, whatever the locale).
bool starts_with_nocase(std::string_view text, std::string_view prefix);
bool equals_nocase(std::string_view a, std::string_view b);

// Splits at commas, skipping white space after each comma; empty items count.
// An empty text gives the empty list.
std::vector<std::string> split_list(std::string_view text);

// Appends the items of `second` to `first`.
void merge_list_vectors(std::vector<std::string>& first, std::vector<std::string> second);

std::string long_to_text(std::int64_t n);

// Decimal with thousands separators.
std::string group_digits(std::int64_t n);

// Text from a peer made safe to show: every C0 control byte, DEL, a byte
// 0x80..0x9F that is not part of a well-formed UTF-8 sequence, and the UTF-8
// form of a C1 control or of a bidirectional control (U+061C, U+200E/F,
// U+202A..U+202E, U+2066..U+2069) becomes a backslash and three octal digits
// per byte ("\033"), so that no server can steer the user's terminal or
// reorder a line. Other UTF-8 text, and bytes 0xA0..0xFF of no sequence, stay
// as they are. Files keep the bytes they received; this is for messages only.
std::string escape_controls(std::string_view text);

// As escape_controls, except that `line_end` ("\r\n", say) at the very end
// stays as it is: a copy of a protocol line fit for the log.
std::string escape_controls_but_end(std::string_view text, std::string_view line_end);

// Whether every byte may stand in a host name: letters, digits, "-._~", the
// sub-delimiters "!$&'()*+,;=", "@" (a text without a scheme keeps its user
// part in the host), and bytes from 0x80 up. White space, control bytes and
// the URL delimiters never can. The empty name is refused too.
bool host_name_chars_ok(std::string_view name);

}  // namespace voln
