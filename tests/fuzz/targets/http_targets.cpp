// HTTP response heads: the line reader over a pipe, status lines, header
// values and dates.
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_targets.h"
#include "http/headers.h"
#include "http/limits.h"
#include "net/read_buffer.h"
#include "util/strings.h"

namespace voln::fuzz {

namespace {

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) return true;
    if (b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

// Every header processor on one line, with what each promises.
void check_header_line(std::string_view target, std::string_view line) {
  if (header_content_length(line) < -1) broken(target, "negative Content-Length", line);
  if (std::optional<content_range> range = header_content_range(line)) {
    if (range->first < 0) broken(target, "negative Content-Range start", line);
    if (range->whole && (range->last < range->first || (range->total != -1 && range->last >= range->total)))
      broken(target, "inconsistent Content-Range accepted", line);
  }
  (void)header_content_type(line);
  (void)header_location(line);
  (void)header_last_modified(line);
  (void)header_ranges_refused(line);
  if (skip_lws(line) > line.size()) broken(target, "skip_lws past the end", line);
  if (header_line_masked(line).size() != line.size()) broken(target, "masking changed the length", line);
  const std::string shown = escape_controls(line);
  if (has_control(shown)) broken(target, "escaped text still holds a control", line);
  if (!has_control(line) && shown != line) broken(target, "escaping changed a clean text", line);
}

using head_lines = std::vector<std::pair<status_code, std::string>>;

// Reads header lines the way a response head is read, with the stream fed
// in the given fragments.
head_lines read_head(std::string_view stream, const std::vector<std::size_t>& fragments) {
  head_lines lines;
  through_pipe("header_lines", stream, fragments, [&](int fd) {
    read_buffer rb;
    read_buffer_open(rb, fd, 0);
    for (int n = 0; n < 4096; ++n) {
      std::string line;
      const status_code got = read_header_line(rb, line);
      lines.emplace_back(got, line);
      if (got != HEADER_OK || line.empty()) break;
    }
  });
  return lines;
}

}  // namespace

void header_lines_input(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view name = "header_lines";
  if (size == 0) return;
  const std::vector<std::size_t> fragments = leading_fragments(data, size);
  const std::string_view stream(reinterpret_cast<const char*>(data), size);

  const head_lines whole = read_head(stream, {});
  if (!fragments.empty() && read_head(stream, fragments) != whole)
    broken(name, "fragments read differently from the whole stream");
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const auto& [got, line] = whole[i];
    if (got != HEADER_OK && got != HEADER_EOF && got != HEADER_READ_ERROR) broken(name, "unknown status");
    if (line.size() > MAX_HEADER_LINE) broken(name, "line past the limit");
    if (got == HEADER_OK && i == 0) {
      std::optional<std::string_view> reason;
      (void)parse_status_line(line, reason);
    }
    check_header_line(name, line);
  }
}

void status_line_input(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view name = "status_line";
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::optional<std::string_view> reason;
  const int status = parse_status_line(line, reason);
  if (status == -1) {
    if (reason) broken(name, "a reason without a status");
    return;
  }
  if (status < 0 || status > 999) broken(name, "status out of three digits");
  if (line.substr(0, 5) != "HTTP/") broken(name, "status without HTTP/");
  if (reason && (reason->data() < line.data() || reason->data() + reason->size() != line.data() + line.size()))
    broken(name, "reason is not the line's tail");
}

void header_values_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_header_line("header_values", text);
  // Each header name the processors know, in front of the same value.
  for (std::string_view header : {"Content-Length: ", "Content-Range: ", "Content-Type: ", "Location: ",
                                  "Last-Modified: ", "Accept-Ranges: "}) {
    std::string line(header);
    line.append(text);
    check_header_line("header_values", line);
  }
}

void http_date_input(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view name = "http_date";
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::time_t t = parse_http_date(text);
  if (t == -1) return;
  // What was understood reads back the same in the first form.
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr || tm.tm_year < 0 || tm.tm_year > 8000) return;
  char again[64];
  if (std::strftime(again, sizeof again, "%a, %d %b %Y %H:%M:%S GMT", &tm) == 0) return;
  if (parse_http_date(again) != t) broken(name, "a date does not read back", again);
}

}  // namespace voln::fuzz
