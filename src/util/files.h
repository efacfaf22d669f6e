// File-system helpers, the clock text, URL path simplification, login name.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "util/stream.h"

namespace voln {

// Writes all of `data` to the descriptor, EINTR repeated; false (errno set,
// or a write that took nothing) when it took less.
[[nodiscard]] bool write_fully(int fd, std::string_view data);

// Local time as "HH:MM:SS" (empty when the clock cannot be read).
std::string clock_text();

// Sets access and modification time; false with errno set.
[[nodiscard]] bool set_file_time(const std::string& path, std::time_t when);
bool path_exists(const std::string& path);
bool is_non_directory(const std::string& path);

// `prefix` when free, else the first free "prefix.N".
std::string numbered_name(const std::string& prefix);

// Creates every missing directory along `path` with `mode`: 0 or -1 (errno
// set). Safe while others create the same directories.
int create_directory_path(const std::string& path, int mode);

enum class symlink_removal { none, removed, failed };

// Removes a symbolic link standing at `path` (without following it), so that
// a file written there does not land at the link's target. On `failed` errno
// says why.
symlink_removal remove_symlink(const std::string& path);

// The error of a local file that is there but is no regular file (a FIFO, a
// device, a socket): nothing is written into such a name.
inline constexpr int not_regular_file = -1;

// The text of an errno value, or of not_regular_file.
std::string file_error_text(int error);

// Opens `name` for writing, appending or from its start, without following a
// symbolic link at the name and without waiting on a FIFO there. Only a
// regular file (or a new one) is opened and only then truncated; else null,
// with the reason in `error`.
file_ptr open_for_writing(const std::string& name, bool append, int& error);

// Text after the last '.' of the last component; nullopt when it has none.
std::optional<std::string> file_suffix(std::string_view path);

std::optional<std::string> user_login_name();

// Resolves "." and ".." components and repeated slashes, in place.
void simplify_path(std::string& path);

}  // namespace voln
