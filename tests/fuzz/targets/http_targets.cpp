// HTTP response heads: the line reader over a pipe, status lines, header
// values and dates; chunked bodies.
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_targets.h"
#include "http/chunked.h"
#include "http/headers.h"
#include "http/limits.h"
#include "net/read_buffer.h"
#include "util/strings.h"

namespace voln::fuzz {

namespace {

// The length of the well-formed UTF-8 sequence at `i` (its value in
// `code`), 0 where none begins.
std::size_t utf8_at(std::string_view text, std::size_t i, char32_t& code) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;
  if (b(0) >= 0xc2 && b(0) <= 0xdf) {
    length = 2;
    code = b(0) & 0x1f;
  } else if (b(0) >= 0xe0 && b(0) <= 0xef) {
    length = 3;
    code = b(0) & 0x0f;
    if (b(0) == 0xe0) low = 0xa0;   // overlong
    if (b(0) == 0xed) high = 0x9f;  // surrogates
  } else if (b(0) >= 0xf0 && b(0) <= 0xf4) {
    length = 4;
    code = b(0) & 0x07;
    if (b(0) == 0xf0) low = 0x90;
    if (b(0) == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char c = b(k);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xbf)) return 0;
    code = (code << 6) | (c & 0x3f);
  }
  return length;
}

// What a terminal takes as a control: C0 and DEL, C1 as a raw byte outside
// any sequence or encoded, and the bidirectional controls.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7f) return true;
      ++i;
      continue;
    }
    char32_t code = 0;
    const std::size_t length = utf8_at(text, i, code);
    if (length == 0) {
      if (b <= 0x9f) return true;
      ++i;
      continue;
    }
    if ((code >= 0x80 && code <= 0x9f) || code == 0x61c || code == 0x200e || code == 0x200f ||
        (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069))
      return true;
    i += length;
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

namespace {

// What a chunked body decodes into when fed in pieces of `step` bytes.
struct chunks_seen {
  bool ok = true;
  bool complete = false;
  bool overran = false;
  std::string body;
};

class collected final : public body_writer {
 public:
  explicit collected(std::string& to) : to_(to) {}
  bool write(std::string_view piece) override {
    to_ += piece;
    return true;
  }

 private:
  std::string& to_;
};

chunks_seen decode_in_steps(std::string_view wire, std::size_t step) {
  chunks_seen seen;
  chunked_decoder chunks;
  collected out(seen.body);
  for (std::size_t i = 0; seen.ok && i < wire.size(); i += step) seen.ok = chunks.decode(wire.substr(i, step), out);
  seen.complete = chunks.complete();
  if (seen.ok) seen.ok = chunks.finish(out);
  seen.overran = chunks.overran();
  if (!seen.ok && chunks.decode("0\r\n\r\n", out)) broken("chunked", "a broken body decodes again");
  return seen;
}

}  // namespace

void chunked_input(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view name = "chunked";
  if (size == 0) return;
  // The first byte picks the piece size the second run feeds.
  const std::size_t step = data[0] % 16 + 1;
  const std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
  const chunks_seen whole = decode_in_steps(wire, wire.size() + 1);
  if (whole.body.size() > wire.size()) broken(name, "more bytes out than in");
  if (whole.ok != whole.complete) broken(name, "finished without its last chunk, or complete and refused");
  for (std::size_t each : {std::size_t{1}, step}) {
    const chunks_seen split = decode_in_steps(wire, each);
    if (split.ok != whole.ok || split.overran != whole.overran) broken(name, "pieces change the outcome");
    // The framing is read a byte at a time: where the pieces end changes nothing.
    if (split.body != whole.body) broken(name, "pieces change the body");
  }
}

}  // namespace voln::fuzz
