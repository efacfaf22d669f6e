/*
 * Text helpers that work on bytes, plus two number formatters and the filters applied to text
 * before it is shown or used as a host name. The functions keep no shared state and can be called
 * in any order. Case folding and the host check test ASCII ranges directly, so the locale does not
 * affect them, whereas the list splitter's white space test follows it. Escaping runs in one pass:
 * each position is decoded as UTF-8, the code point is classified, and its bytes are then copied
 * or written in octal.
 */
#include "util/strings.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <iterator>

namespace voln {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  // Only A to Z are folded, so bytes from 0x80 up must match exactly.
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (fold(text[i]) != fold(prefix[i])) return false;
  return true;
}

bool equals_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_nocase(a, b);
}

std::string dup_range(const char* start, const char* end) {
  return std::string(start, static_cast<std::size_t>(end - start));
}

// White space before a comma, or at the very start, stays in the item: "a , b,,c" gives "a ", "b",
// "" and "c".
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    // After a trailing comma p equals end, so the search covers zero bytes and finds nothing; "a,"
    // therefore ends with an empty item.
    const char* item_end = static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(end - p)));
    if (!item_end) {
      items.push_back(dup_range(p, end));
      break;
    }
    items.push_back(dup_range(p, item_end));
    p = item_end + 1;
    while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
  }
  return items;
}

void merge_list_vectors(std::vector<std::string>& first, std::vector<std::string> second) {
  if (first.empty()) {
    first = std::move(second);
    return;
  }
  first.insert(first.end(), std::make_move_iterator(second.begin()), std::make_move_iterator(second.end()));
}

std::string long_to_text(std::int64_t n) {
  // The longest value, the minimum with its sign, takes 20 characters, so the conversion cannot
  // run out of room. to_chars writes no terminator, hence the explicit end.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
  return std::string(buffer, result.ptr);
}

std::string group_digits(std::int64_t n) {
  // 19 digits, 6 commas, a sign and the terminator.
  char grouped[32];
  char digits[24];
  char* const digits_end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  const char* p = digits;
  char* out = grouped;
  if (*p == '-') *out++ = *p++;
  const int count = static_cast<int>(digits_end - p);
  // The first group takes the digits left over from threes: 1234567 has lead 1 and gives
  // "1,234,567". With 123456 lead is 0, and the i > 0 test below keeps a comma from coming first.
  const int lead = count % 3;
  for (int i = 0; i < lead; ++i) *out++ = *p++;
  for (int i = 0; p < digits_end; ++i) {
    if (i % 3 == 0 && (lead > 0 || i > 0)) *out++ = ',';
    *out++ = *p++;
  }
  return std::string(grouped, out);
}

namespace {

// The length of the well-formed UTF-8 sequence at `at` (2 to 4) and its code
// point; 0 where none starts there: overlong forms, surrogates and code
// points past U+10FFFF are no sequences.
std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t& code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  // These bounds narrow the second byte only; later bytes use the full 0x80 to 0xbf. Raising low
  // shuts out overlong forms, lowering high shuts out surrogates (0xed) and values past U+10FFFF
  // (0xf4).
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  // The shift leaves the lead byte's payload bits: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4. E2
  // 80 AE builds 0x2, 0x80, then 0x202e. On a later failure code holds a partial value, so it
  // counts only when the result is nonzero.
  code = lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(at + i);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xbf)) return 0;
    code = (code << 6) | (b & 0x3f);
  }
  return length;
}

// Code points a terminal acts on rather than shows: the C1 controls, and
// the bidirectional controls, which reorder what follows them on the line
// (a name could show as another).
bool steers_terminal(char32_t code) {
  return (code >= 0x80 && code <= 0x9f) || code == 0x61c || code == 0x200e || code == 0x200f ||
         (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

// A backslash already in the text is not escaped, so the result cannot be turned back into the
// original bytes unambiguously.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto escape = [&out](unsigned char b) {
    out.push_back('\\');
    out.push_back(static_cast<char>('0' + (b >> 6)));
    out.push_back(static_cast<char>('0' + ((b >> 3) & 7)));
    out.push_back(static_cast<char>('0' + (b & 7)));
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7f)
        escape(b);
      else
        out.push_back(text[i]);
      ++i;
      continue;
    }
    char32_t code = 0;
    if (const std::size_t length = utf8_sequence(text, i, code)) {
      for (std::size_t k = 0; k < length; ++k) {
        if (steers_terminal(code))
          escape(static_cast<unsigned char>(text[i + k]));
        else
          out.push_back(text[i + k]);
      }
      i += length;
      continue;
    }
    // A byte of no sequence: in 0x80..0x9F a C1 control to a terminal that
    // takes bytes as Latin-1; above, a letter there, as it always was shown.
    if (b <= 0x9f)
      escape(b);
    else
      out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::string escape_controls_but_end(std::string_view text, std::string_view line_end) {
  // Only the last line end is spared: with "\r\n", an earlier one inside the text is still
  // escaped.
  const bool kept = !line_end.empty() && text.ends_with(line_end);
  std::string out = escape_controls(kept ? text.substr(0, text.size() - line_end.size()) : text);
  if (kept) out += line_end;
  return out;
}

bool host_name_chars_ok(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    const bool alnum = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
    if (b >= 0x80 || alnum) continue;
    // strchr also matches the string's terminator, so a zero byte would pass without its own test.
    if (c == '\0' || std::strchr("-._~!$&'()*+,;=@", c) == nullptr) return false;
  }
  return true;
}

}  // namespace voln
