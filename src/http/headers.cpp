#include "http/headers.h"

#include <locale.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "http/limits.h"
#include "log/log.h"
#include "url/url.h"
#include "util/strings.h"

namespace voln {

namespace {


// The value of header `name` (its colon included) with the leading blanks
// skipped, or nullopt when the line is another header.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  if (!starts_with_nocase(line, name)) return std::nullopt;
  std::string_view value = line.substr(name.size());
  value.remove_prefix(skip_lws(value));
  return value;
}

// Leading decimal digits; -1 when there are none or they do not fit.
std::int64_t leading_number(std::string_view text) {
  // A sign is not a digit, so "-5" gives -1 as well and no valid result is ever negative.
  if (text.empty() || !is_digit(text[0])) return -1;
  std::int64_t n = 0;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  for (char c : text) {
    if (!is_digit(c)) break;
    int digit = c - '0';
    // Tested before the multiplication, because signed overflow is undefined. With n at
    // 922337203685477580, a next digit 7 still fits and gives exactly the maximum, while 8 lowers
    // the bound to 922337203685477579 and returns -1.
    if (n > (max - digit) / 10) return -1;
    n = n * 10 + digit;
  }
  return n;
}

// What may follow the time: nothing, "GMT", or a numeric zone, which is
// accepted but not applied.
bool date_tail_ok(const char* p) {
  while (is_c_space(*p)) ++p;
  if (*p == '\0') return true;
  if (std::strncmp(p, "GMT", 3) == 0) return true;
  // At worst p[1] is the terminator, which is no digit, so a lone sign at the end is rejected.
  return (*p == '+' || *p == '-') && is_digit(p[1]);
}

// HTTP dates are English whatever the user's locale says.
locale_t c_time_locale() {
  // Made once on first use and kept for the whole run. It is null if newlocale fails, and
  // parse_http_date then stays with the current locale.
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

}  // namespace

status_code read_header_line(read_buffer& rb, std::string& line) {
  line.clear();
  for (;;) {
    char c = 0;
    int got = read_buffer_getc(rb, c);
    if (got == 0) return HEADER_EOF;
    if (got < 0) return HEADER_READ_ERROR;
    // A server that never ends its line must not make us hold it all.
    if (line.size() >= MAX_HEADER_LINE) {
      // No system call failed here, so errno is set by hand to give the read error a reason.
      errno = EMSGSIZE;
      return HEADER_READ_ERROR;
    }
    line.push_back(c);
    if (c != '\n') continue;
    // A blank line ends the headers and must be recognised before the peek below: what follows is
    // the body, whose first byte could be a space, or nothing may come for a long time.
    if (line.size() == 1 || (line.size() == 2 && line[0] == '\r')) break;

    char next = 0;
    int peeked = read_buffer_peek(rb, next);
    if (peeked == 0) return HEADER_EOF;
    if (peeked < 0) return HEADER_READ_ERROR;
    // A blank at the start of the next line means this header continues there. The loop goes on
    // with the line break still inside `line`, and the size limit counts the joined whole.
    if (next != '\t' && next != ' ') break;
  }
  // The loop is left only after a newline was stored, so there is always one to remove.
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (log_debug_enabled()) log_debug("%s\n", escape_controls(header_line_masked(line)).c_str());
  return HEADER_OK;
}

// "HTTP/1.1 200 OK" returns 200 with the reason "OK"; any malformed line returns -1 with no
// reason. The reason is a view into `line` and must not outlive it.
int parse_status_line(std::string_view line, std::optional<std::string_view>& reason) {
  reason.reset();
  constexpr std::string_view prefix = "HTTP/";
  if (line.substr(0, prefix.size()) != prefix) return -1;
  std::size_t i = prefix.size();

  bool major_nonzero = false;
  std::size_t start = i;
  for (; i < line.size() && is_digit(line[i]); ++i)
    if (line[i] != '0') major_nonzero = true;
  if (i == start || !major_nonzero) return -1;
  if (i >= line.size() || line[i] != '.') return -1;
  ++i;

  start = i;
  while (i < line.size() && is_digit(line[i])) ++i;
  if (i == start) return -1;
  if (i >= line.size() || line[i] != ' ') return -1;
  ++i;

  // The space just passed was inside the line, so i is at most its size and the subtraction cannot
  // wrap.
  if (line.size() - i < 3) return -1;
  int status = 0;
  for (int k = 0; k < 3; ++k, ++i) {
    if (!is_digit(line[i])) return -1;
    status = status * 10 + (line[i] - '0');
  }
  // A line that ends after the code gets an empty reason, which is still a set one. A fourth
  // digit, as in "HTTP/1.1 2000", fails.
  if (i == line.size()) {
    reason = line.substr(i);
  } else if (line[i] == ' ') {
    reason = line.substr(i + 1);
  } else {
    return -1;
  }
  return status;
}

std::int64_t header_content_length(std::string_view line) {
  auto value = header_value(line, "Content-length:");
  if (!value) return -1;
  return leading_number(*value);
}

bool header_content_length_plain(std::string_view line) {
  auto value = header_value(line, "Content-length:");
  if (!value) return false;
  std::string_view digits = *value;
  while (!digits.empty() && is_c_space(digits.back())) digits.remove_suffix(1);
  if (digits.empty() || leading_number(digits) < 0) return false;
  for (char c : digits)
    if (!is_digit(c)) return false;
  return true;
}

std::int64_t header_unsatisfied_range(std::string_view line) {
  auto value = header_value(line, "Content-Range:");
  if (!value) return -1;
  std::string_view rest = *value;
  if (starts_with_nocase(rest, "bytes")) {
    rest.remove_prefix(5);
    rest.remove_prefix(skip_lws(rest));
  }
  if (rest.substr(0, 2) != "*/") return -1;
  rest.remove_prefix(2);
  while (!rest.empty() && is_c_space(rest.back())) rest.remove_suffix(1);
  const std::int64_t total = leading_number(rest);
  for (char c : rest)
    if (!is_digit(c)) return -1;
  return total;
}

std::optional<content_range> header_content_range(std::string_view line) {
  auto value = header_value(line, "Content-Range:");
  if (!value) return std::nullopt;
  std::string_view rest = *value;
  // The unit is optional: "bytes 0-499/1234" and "0-499/1234" read the same.
  if (starts_with_nocase(rest, "bytes")) {
    rest.remove_prefix(5);
    rest.remove_prefix(skip_lws(rest));
  }
  // One number, then what follows it; -1 when there is no number or it
  // does not fit.
  auto take_number = [&rest]() {
    std::int64_t n = leading_number(rest);
    std::size_t digits = 0;
    while (digits < rest.size() && is_digit(rest[digits])) ++digits;
    rest.remove_prefix(digits);
    return n;
  };
  auto take_char = [&rest](char c) {
    if (rest.empty() || rest[0] != c) return false;
    rest.remove_prefix(1);
    return true;
  };
  content_range range;
  range.first = take_number();
  if (range.first < 0) return std::nullopt;
  // Once the first offset is known, any later fault falls back to this value, so the caller still
  // learns where the data starts.
  const content_range start_only{range.first, 0, -1, false};
  if (!take_char('-')) return start_only;
  range.last = take_number();
  if (range.last < 0 || !take_char('/')) return start_only;
  if (!take_char('*')) {
    range.total = take_number();
    if (range.total < 0) return start_only;
  }
  rest.remove_prefix(skip_lws(rest));
  if (!rest.empty() || range.last < range.first) return start_only;
  // Offsets count from 0 and the last one is included: 500-999/1000 is whole, but 500-1000/1000
  // keeps only its start.
  if (range.total != -1 && range.last >= range.total) return start_only;
  range.whole = true;
  return range;
}

std::optional<std::string> header_content_type(std::string_view line) {
  auto value = header_value(line, "Content-type:");
  if (!value) return std::nullopt;
  std::size_t cut = value->rfind(';');
  return std::string(cut == std::string_view::npos ? *value : value->substr(0, cut));
}

std::optional<std::string> header_location(std::string_view line) {
  auto value = header_value(line, "Location:");
  if (!value) return std::nullopt;
  return std::string(*value);
}

std::optional<std::string> header_last_modified(std::string_view line) {
  auto value = header_value(line, "Last-Modified:");
  if (!value) return std::nullopt;
  return std::string(*value);
}

std::optional<std::string> header_etag(std::string_view line) {
  auto value = header_value(line, "ETag:");
  if (!value) return std::nullopt;
  std::string_view tag = *value;
  while (!tag.empty() && is_c_space(tag.back())) tag.remove_suffix(1);
  // The tag goes back to the server in a request line: only a quoted tag
  // of printable bytes is taken, so that nothing can end that line early.
  std::string_view quoted = tag.substr(0, 2) == "W/" ? tag.substr(2) : tag;
  // The size test comes first because front() and back() need a character, and it stops a lone
  // quote from serving as both ends.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(quoted[i]);
    if (c < 0x21 || c == 0x7f || c == '"') return std::nullopt;
  }
  return std::string(tag);
}

bool header_ranges_refused(std::string_view line) {
  auto value = header_value(line, "Accept-Ranges:");
  return value && value->find("none") != std::string_view::npos;
}

// Line breaks count as blanks because a continued header keeps them: in "Content-length:\r\n 42"
// the value starts after three characters.
std::size_t skip_lws(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
    ++i;
  return i;
}

std::time_t parse_http_date(const std::string& text) {
  // RFC 1123, RFC 850 and asctime forms, in that order.
  static constexpr const char* formats[] = {"%a, %d %b %Y %T", "%a, %d-%b-%y %T",
                                            "%a %b %d %T %Y"};
  locale_t c_locale = c_time_locale();
  // uselocale changes the calling thread only. The old locale must be put back on every path, so
  // the loop below leaves with break, not return.
  locale_t previous = c_locale ? uselocale(c_locale) : static_cast<locale_t>(0);
  std::time_t result = -1;
  for (const char* format : formats) {
    // Cleared for each format, since a failed strptime may already have filled some fields.
    std::tm tm{};
    tm.tm_isdst = -1;
    const char* end = strptime(text.c_str(), format, &tm);
    if (end != nullptr && date_tail_ok(end)) {
      // timegm takes the fields as UTC, whatever the local zone: "Thu, 01 Jan 1970 00:01:00 GMT"
      // gives 60.
      result = timegm(&tm);
      break;
    }
  }
  if (c_locale) uselocale(previous);
  return result;
}

std::string base64_encode(std::string_view data) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    // Without the casts a byte from 0x80 up could be negative as a plain char and spoil the bits
    // of its neighbours.
    unsigned v = static_cast<unsigned char>(data[i]) << 16 |
                 static_cast<unsigned char>(data[i + 1]) << 8 |
                 static_cast<unsigned char>(data[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  std::size_t left = data.size() - i;
  // One or two bytes remain and are padded to a full group: "M" becomes "TQ==" and "Ma" becomes
  // "TWE=".
  if (left > 0) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += left == 2 ? alphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::string basic_credentials_line(std::string_view name, std::string_view user,
                                   std::string_view password) {
  std::string credentials;
  credentials.reserve(user.size() + 1 + password.size());
  credentials.append(user).append(":").append(password);
  std::string line(name);
  // The line brings its own CRLF, so it can be appended to a request as it is.
  line.append(": Basic ").append(base64_encode(credentials)).append("\r\n");
  return line;
}

std::string header_line_masked(std::string_view line) {
  static constexpr std::string_view name = "Location:";
  if (!starts_with_nocase(line, name)) return std::string(line);
  // The offset covers the name and the blanks, so the copy keeps them unchanged and only the URL
  // goes through the masking.
  std::size_t value = name.size() + skip_lws(line.substr(name.size()));
  return std::string(line.substr(0, value)) + mask_url_password(line.substr(value));
}

}  // namespace voln
