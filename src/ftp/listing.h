// Parsing a server's Unix-style directory listing into entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <list>
#include <optional>
#include <string>
#include <string_view>

namespace voln {

enum file_type : int {
  PLAINFILE = 0,
  DIRECTORY = 1,
  SYMLINK = 2,
  UNKNOWN = 3,
};

struct remote_file {
  file_type type = UNKNOWN;
  std::string name;                        // never empty, never a path
  std::int64_t size = 0;                   // 0 when the size column is unusable
  std::time_t mtime = -1;                  // -1: the date could not be converted
  int perms = 0;                           // octal 000 to 777
  std::optional<std::string> link_target;  // set exactly for SYMLINK
};

// In file order. A list, so that entries can be erased while walking it.
using remote_listing = std::list<remote_file>;

// Whether a listed name can be used as one local path component and as an FTP
// command argument: not empty, not "." or "..", no '/', no control bytes.
bool entry_name_is_safe(std::string_view name);

// Permission bits of a text such as rwxr-xr-x; 0 when shorter than nine.
int parse_permissions(std::string_view text);

// One listing line as read (a trailing CR is allowed). `now` is the current
// local time, which decides the year of entries listed without one. nullopt
// when the line describes no usable entry.
std::optional<remote_file> parse_listing_line(std::string_view line, const std::tm& now);

// The next line of a listing file into `line`, without its LF (a CR before
// it stays), keeping at most MAX_LISTING_LINE bytes of it; `consumed` grows
// by the bytes read, line end included. False at the end of the file.
bool read_listing_line(std::FILE* in, std::string& line, bool& too_long, std::size_t& consumed);

// nullopt when the file cannot be opened (after a message); otherwise the
// entries, possibly none. A listing past MAX_LISTING bytes or
// MAX_LISTING_ENTRIES entries gives those before the limit, with an error
// message.
std::optional<remote_listing> parse_unix_listing(const std::string& file);
std::optional<remote_listing> parse_listing(const std::string& file);

}  // namespace voln
