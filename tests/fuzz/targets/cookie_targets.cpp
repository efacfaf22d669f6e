// Cookies: the Set-Cookie parser and the jar's rules, the cookie file reader.
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "url/cookie_jar.h"

namespace voln::fuzz {

namespace {

// Feeds arbitrary bytes to the Set-Cookie parser, the cookie jar and the cookie file reader and
// writer, and aborts through `broken` when a result contradicts a rule. One entry point fills a
// jar value by value as if from a server's answers; the other fills it from a file, then writes
// the jar out and reads it back. Both put the cookies of a jar snapshot through the same basic
// check. Time is this fixed value throughout, so expiry does not depend on the clock and an input
// replays the same way.
constexpr std::int64_t NOW = 1700000000;

// Tab passes, and so does every byte from 0x80 up. Without the cast, a signed char would make
// those bytes negative and count them as below 0x20.
bool has_control(std::string_view text) {
  for (char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return true;
  }
  return false;
}

// What every cookie a jar holds keeps to, wherever it came from.
void check_cookie(std::string_view target, const cookie& c) {
  if (c.name.empty()) broken(target, "a cookie without a name");
  if (has_control(c.name) || has_control(c.value)) broken(target, "a control byte in a cookie", c.name);
  if (c.path.empty() || c.path.front() != '/') broken(target, "a path that does not start with '/'", c.path);
  if (c.domain.empty() || c.domain.front() == '.') broken(target, "a domain with a leading dot", c.domain);
}

bool same_cookie(const cookie& a, const cookie& b) {
  return a.name == b.name && a.value == b.value && a.domain == b.domain && a.path == b.path &&
         a.host_only == b.host_only && a.secure == b.secure && a.http_only == b.http_only && a.expires == b.expires;
}

}  // namespace

// The first byte picks the host and whether the answer came over https;
// the rest is one Set-Cookie value per line.
void set_cookie_input(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view name = "set_cookie";
  if (size == 0) return;
  static const char* const hosts[] = {"www.example.co.uk", "example.com", "127.0.0.1", "a.b.github.io"};
  const char* host = hosts[data[0] & 3];
  const bool secure = (data[0] & 4) != 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  cookie_jar jar;
  // With `<=`, an empty text still tries one empty value, and so does the end of a text that
  // closes with a newline. For "a=1\n" the values are "a=1" and "", after which start is 5, past
  // the size of 4.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view value = std::string_view(text).substr(start, end - start);
    start = end + 1;
    std::string why;
    const std::optional<set_cookie> parsed = parse_set_cookie(value, why);
    if (parsed && value.size() > MAX_COOKIE_BYTES) broken(name, "an over-long value parsed");
    if (parsed && (parsed->name.empty() || has_control(parsed->name) || has_control(parsed->value)))
      broken(name, "a refused value parsed");
    if (parsed && parsed->path && parsed->path->front() != '/') broken(name, "a path not from the root");
    if (!parsed && why.empty()) broken(name, "refused without a reason");
    // The parser may have left its reason here; the next check must see the jar's alone.
    why.clear();
    const bool taken = jar.take(value, cookie_place{host, "/a/b/c", secure}, NOW, why);
    if (taken != why.empty()) broken(name, "the jar's answer and its reason disagree", why);
    // Only this direction is checked: the jar may refuse a value that parses.
    if (taken && !parsed) broken(name, "the jar took what the parser refused");
  }
  for (const cookie& c : jar.snapshot(NOW)) {
    check_cookie(name, c);
    if (!cookie_domain_matches(host, c.domain)) broken(name, "a cookie for a domain the host is not in", c.domain);
    if (c.secure && !secure) broken(name, "a Secure cookie set over plain http");
    if (!c.host_only && jar.public_suffix(c.domain)) broken(name, "a cookie for a public suffix", c.domain);
  }
  // Asked over https and one level deeper, so that Secure cookies and those kept for /a/b/c can
  // reach the line too.
  const std::string header = jar.header_for(cookie_place{host, "/a/b/c/d", true}, NOW);
  if (has_control(header)) broken(name, "a control byte in the Cookie line", header);
}

// The input is a cookie file: what is read keeps to the rules, and what is
// written reads back the same.
void cookie_file_input(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view name = "cookie_file";
  const std::string dir = scratch_dir_path(name);
  const std::string file = dir + "/cookies.txt";
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // it is read.
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                static_cast<std::streamsize>(size));
  cookie_jar jar;
  std::string error;
  if (read_cookie_file(file, jar, NOW, error) != cookie_file_result::read) broken(name, "a plain file unread", error);
  const std::vector<cookie> read = jar.snapshot(NOW);
  for (const cookie& c : read) {
    check_cookie(name, c);
    std::string why;
    const std::optional<cookie> again = parse_cookie_file_line(cookie_file_line(c), why);
    if (!again || !same_cookie(*again, c)) broken(name, "a cookie's line does not read back", cookie_file_line(c));
  }
  const std::string copy = dir + "/copy.txt";
  if (!write_cookie_file(copy, jar, NOW, error)) broken(name, "the jar cannot be written", error);
  cookie_jar back;
  if (read_cookie_file(copy, back, NOW, error) != cookie_file_result::read) broken(name, "the copy unread", error);
  const std::vector<cookie> reread = back.snapshot(NOW);
  // This has to come before the loop: `broken` does not return, so indexing `reread` by the size
  // of `read` stays in range. The loop compares by position, so the order must survive as well.
  if (reread.size() != read.size()) broken(name, "the copy holds another number of cookies");
  for (std::size_t i = 0; i < read.size(); ++i)
    if (!same_cookie(read[i], reread[i])) broken(name, "the copy holds another cookie", read[i].name);
}

}  // namespace voln::fuzz
