#include "util/files.h"

#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <fcntl.h>
#include <vector>


namespace voln {

bool write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string clock_text() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (now == static_cast<std::time_t>(-1) || !localtime_r(&now, &local)) return {};
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

bool set_file_time(const std::string& path, std::time_t when) {
  // A link standing at the name keeps its target's times as they are.
  timespec times[2];
  times[0].tv_sec = when;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool path_exists(const std::string& path) {
  // lstat: a symbolic link is an entry of its own, even when it dangles.
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

bool is_non_directory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

std::string numbered_name(const std::string& prefix) {
  if (!path_exists(prefix)) return prefix;
  for (unsigned long long n = 1;; ++n) {
    std::string name = prefix + "." + std::to_string(n);
    if (!path_exists(name)) return name;
  }
}

int create_directory_path(const std::string& path, int mode) {
  std::string prefix;
  prefix.reserve(path.size());
  std::size_t pos = (!path.empty() && path[0] == '/') ? 1 : 0;
  for (;;) {
    std::size_t slash = path.find('/', pos);
    std::size_t end = slash == std::string::npos ? path.size() : slash;
    prefix.assign(path, 0, end);
    // Made without looking first: another transfer may make the same one
    // between a look and the mkdir. Whatever stands there already is left
    // to the next component's mkdir to judge, as a look would have.
    if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return -1;
    if (slash == std::string::npos) return 0;
    pos = slash + 1;
  }
}

namespace {

// What a name holds that must neither be opened nor written: opening a FIFO
// for writing waits for a reader, and a device may act on being opened.
bool holds_special_file(const std::string& name) {
  struct stat info;
  return ::lstat(name.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode) &&
         !S_ISLNK(info.st_mode);
}

}  // namespace

std::string file_error_text(int error) {
  return error == not_regular_file ? "not a regular file" : std::strerror(error);
}

file_ptr open_for_writing(const std::string& name, bool append, int& error) {
  if (holds_special_file(name)) {
    error = not_regular_file;
    return nullptr;
  }
  // O_NONBLOCK: something put at the name since the look above must not
  // hold the open either. A link left there makes it fail (ELOOP).
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                                          (append ? O_APPEND : 0), 0666);
  if (fd < 0) {
    error = errno;  // a FIFO without a reader gives ENXIO
    if (holds_special_file(name)) error = not_regular_file;
    return nullptr;
  }
  const auto fail = [fd, &error](int reason) {
    error = reason;
    ::close(fd);
    return file_ptr();
  };
  struct stat info;
  if (::fstat(fd, &info) != 0) return fail(errno);
  if (!S_ISREG(info.st_mode)) return fail(not_regular_file);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
  // A new file is empty already, and truncating it still costs the file
  // system a journal entry.
  if (!append && info.st_size != 0 && ::ftruncate(fd, 0) != 0) return fail(errno);
  file_ptr file(::fdopen(fd, append ? "ab" : "wb"));
  if (!file) return fail(errno);
  return file;
}

symlink_removal remove_symlink(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return symlink_removal::none;
  return ::unlink(path.c_str()) == 0 ? symlink_removal::removed : symlink_removal::failed;
}

std::optional<std::string> file_suffix(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::string(last.substr(dot + 1));
}

std::optional<std::string> user_login_name() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_name) return std::nullopt;
    return std::string(found->pw_name);
  }
}

namespace {

bool starts_with_at(const std::string& s, std::size_t at, std::string_view what) {
  return s.size() - at >= what.size() && s.compare(at, what.size(), what) == 0;
}

}  // namespace

void simplify_path(std::string& path) {
  if (path.empty()) return;

  // Leading "./" and "../" say nothing about a URL path; a "../" means the
  // path climbed to the root.
  std::size_t skip = 0;
  bool climbed = false;
  for (;;) {
    if (starts_with_at(path, skip, "./")) {
      skip += 2;
    } else if (starts_with_at(path, skip, "../")) {
      skip += 3;
      climbed = true;
    } else {
      break;
    }
  }
  if (climbed) {
    path.erase(0, skip - 1);  // keeps the '/' of the last "../"
  } else if (skip) {
    path.erase(0, skip);
  }
  if (path == "." || path == "..") {
    path.assign(1, '/');
    return;
  }

  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] != '/') {
      ++i;
      continue;
    }
    std::size_t run = i + 1;
    while (run < path.size() && path[run] == '/') ++run;
    path.erase(i + 1, run - i - 1);

    const std::size_t n = path.size();
    if (i == n - 1) {
      if (i != 0) path.erase(i);
      break;
    }
    if (path[i + 1] == '.' && (i + 2 == n || path[i + 2] == '/')) {
      if (i + 2 == n) {
        path.erase(i);
        break;
      }
      path.erase(i + 1, 1);  // the doubled slash collapses on the next round
      continue;
    }
    if (path[i + 1] == '.' && i + 2 < n && path[i + 2] == '.' && (i + 3 == n || path[i + 3] == '/')) {
      std::size_t previous = i > 0 ? path.rfind('/', i - 1) : std::string::npos;
      if (previous != std::string::npos) {
        path.erase(previous, i + 3 - previous);
        i = previous;
      } else {
        path.erase(0, i + 3);
        i = 0;
      }
      continue;
    }
    ++i;
  }
  if (path.empty()) path.push_back('/');
}

}  // namespace voln
