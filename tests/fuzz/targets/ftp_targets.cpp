// FTP: the reply reader over a pipe, PASV replies and listing lines.
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "ftp/control.h"
#include "ftp/limits.h"
#include "ftp/listing.h"
#include "fuzz_targets.h"

namespace voln::fuzz {

namespace {

// Unlike std::isdigit, this accepts a negative char, which raw input can contain.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The defaulted comparison covers all three fields, so two runs are equal only if status, line and
// kept text agree at each reply.
struct reply_read {
  status_code status;
  std::string line;
  std::string kept;
  friend bool operator==(const reply_read&, const reply_read&) = default;
};

// Replies read one after another until one fails, as a session reads them.
std::vector<reply_read> read_replies(std::string_view stream, const std::vector<std::size_t>& fragments) {
  std::vector<reply_read> replies;
  through_pipe("ftp_reply", stream, fragments, [&](int fd) {
    // A new control for each stream, so no buffered bytes or kept line carry over between the two
    // runs being compared.
    ftp_control control;
    read_buffer_open(control.rb, fd, 0);
    for (int n = 0; n < 256; ++n) {
      reply_read r;
      r.status = ftp_read_reply(control, r.line);
      r.kept = control.last_reply_line;
      // Stored before the status is tested, so the failure that ends a stream is part of the
      // comparison too.
      replies.push_back(r);
      if (r.status != FTP_OK) break;
    }
  });
  return replies;
}

}  // namespace

// Reads the same stream twice, once whole and once in fragments, and expects identical replies:
// where the data happens to be split must not affect the parsing.
void ftp_reply_input(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view name = "ftp_reply";
  const std::vector<std::size_t> fragments = leading_fragments(data, size);
  // Must come after leading_fragments, which moves data and size past the bytes it used.
  const std::string_view stream(reinterpret_cast<const char*>(data), size);

  const std::vector<reply_read> whole = read_replies(stream, {});
  if (!fragments.empty() && read_replies(stream, fragments) != whole)
    broken(name, "fragments read differently from the whole stream");
  for (const reply_read& r : whole) {
    if (r.status != FTP_OK) {
      // A stream that ends or breaks off may fail in this one way.
      if (r.status != FTP_RESPONSE_ERROR) broken(name, "unknown status");
      continue;
    }
    // A reply only ends on a final line: three digits and a space.
    if (r.line.size() < 4 || !is_digit(r.line[0]) || !is_digit(r.line[1]) || !is_digit(r.line[2]) ||
        r.line[3] != ' ')
      broken(name, "a reply ended on a line that is not final", r.line);
    if (r.line.size() > MAX_REPLY_LINE) broken(name, "a line past the limit");
    if (r.line.find('\n') != std::string::npos) broken(name, "a line end inside the line");
    // The control keeps at most LAST_REPLY_KEPT bytes, taken from the start of the final line; a
    // shorter line is kept whole.
    if (r.kept != r.line.substr(0, LAST_REPLY_KEPT)) broken(name, "the kept line is not the final line's head");
  }
}

// Checks both outcomes: a refusal must leave the address as it was, and accepted numbers must
// survive being written out and parsed again.
void pasv_input(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view name = "pasv";
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // A nonzero pattern, so that a parser that clears or partly fills the address before refusing is
  // noticed.
  const std::array<unsigned char, 6> untouched = {9, 9, 9, 9, 9, 9};
  std::array<unsigned char, 6> address = untouched;
  const status_code got = parse_pasv_reply(line, address);
  if (got == FTP_BAD_PASV) {
    if (address != untouched) broken(name, "a refused reply changed the address", line);
    return;
  }
  if (got != FTP_OK) broken(name, "neither accepted nor refused", line);
  // The numbers read back from the form servers send.
  std::string again = "227 Entering Passive Mode (";
  // An address of 10, 0, 0, 1, 4, 1 becomes "227 Entering Passive Mode (10,0,0,1,4,1)." and must
  // parse to the same six numbers.
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i) again += ',';
    again += std::to_string(address[i]);
  }
  again += ").";
  std::array<unsigned char, 6> reread{};
  if (parse_pasv_reply(again, reread) != FTP_OK || reread != address) broken(name, "the numbers do not read back", again);
}

// Splits the input into at most 256 lines and holds each entry to the rules the listing test
// applies to its generated lines, plus a check for a known type.
void listing_input(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view name = "listing";
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A fixed clock: 15 June 2001, so that dates without a year are decided alike.
  std::tm now{};
  now.tm_year = 101;
  now.tm_mon = 5;
  now.tm_mday = 15;
  now.tm_hour = 12;
  for (int n = 0; n < 256 && !text.empty(); ++n) {
    const std::size_t end = text.find('\n');
    // The LF is left out here; without one, end is npos and substr takes the rest of the text.
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::optional<remote_file> entry = parse_listing_line(line, now);
    if (!entry) continue;
    if (!entry_name_is_safe(entry->name)) broken(name, "an unsafe name was kept", entry->name);
    if (entry->link_target.has_value() != (entry->type == SYMLINK))
      broken(name, "a link target without a link, or a link without one", line);
    if (entry->size < 0) broken(name, "a negative size", line);
    if (entry->perms < 0 || entry->perms > 0777) broken(name, "permissions out of 0777", line);
    if (entry->type != PLAINFILE && entry->type != DIRECTORY && entry->type != SYMLINK && entry->type != UNKNOWN)
      broken(name, "an unknown type", line);
  }
}

}  // namespace voln::fuzz
