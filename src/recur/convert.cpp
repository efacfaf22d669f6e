#include "recur/convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "recur/html_links.h"
#include "url/link_resolution.h"
#include "url/url.h"
#include "util/files.h"

namespace voln {

namespace {

// Owns a descriptor for the length of one conversion.
class fd_owner {
 public:
  explicit fd_owner(int fd) : fd_(fd) {}
  fd_owner(const fd_owner&) = delete;
  fd_owner& operator=(const fd_owner&) = delete;
  ~fd_owner() { close(); }
  int get() const { return fd_; }
  // Closes now: false when the close reported a failure (a write lost).
  bool close() {
    if (fd_ == -1) return true;
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// The whole file behind `fd`, or nullopt with errno set.
std::optional<std::string> read_all(int fd) {
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The page's new text: everything copied, converted links replaced.
std::string converted_text(const std::string& file, const std::string& text,
                           const std::vector<link_pos>& links) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  const auto size = static_cast<std::int64_t>(text.size());
  for (const link_pos& link : links) {
    // Positions come from a scan of this very text, in order; anything else
    // means the file changed under us: touch nothing beyond this point.
    if (link.pos < static_cast<std::int64_t>(copied) || link.pos >= size || link.size < 0 ||
        link.size > size - link.pos) {
      log_debug("Something strange is going on.  Please investigate.");
      break;
    }
    if (!(link.flags & LINK_CONVERT) || (link.flags & LINK_RELATIVE) || !link.local) {
      log_debug("Skipping %s at position %lld (flags %d).\n", mask_url_password(link.url).c_str(),
                static_cast<long long>(link.pos), link.flags);
      continue;
    }
    const auto pos = static_cast<std::size_t>(link.pos);
    out.append(text, copied, pos - copied);
    std::string written = relative_local_path(file, *link.local);
    out += written;
    log_debug("ABS2REL: %s to %s at position %lld in %s.\n", mask_url_password(link.url).c_str(),
              written.c_str(), static_cast<long long>(link.pos), file.c_str());
    copied = pos + static_cast<std::size_t>(link.size);
  }
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

void rewrite_links(const options& opt, const std::string& file, const std::vector<link_pos>& links) {
  if (opt.verbose > 0) log_printf("Converting %s... ", file.c_str());
  auto fail = [&](int error) {
    if (!opt.quiet) log_printf("Cannot convert links in %s: %s\n", file.c_str(), std::strerror(error));
  };

  // O_NOFOLLOW: a page replaced by a symbolic link is not converted at all,
  // so nothing is read from or written to wherever it points.
  fd_owner in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() == -1) return fail(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  std::optional<std::string> text = read_all(in.get());
  if (!text) return fail(errno);
  in.close();

  const std::string out = converted_text(file, *text, links);

  // The new text goes to a file beside the page and replaces it in one
  // rename: a full disk or an interruption leaves the old page whole.
  std::string temp = file + ".XXXXXX";
  fd_owner tmp(::mkstemp(temp.data()));
  if (tmp.get() == -1) return fail(errno);
  auto give_up = [&](int error) {
    tmp.close();
    ::unlink(temp.c_str());
    fail(error);
  };
  if (::fchmod(tmp.get(), st.st_mode & 07777) != 0) return give_up(errno);
  if (!write_all(tmp.get(), out)) return give_up(errno);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(tmp.get(), times) != 0) return give_up(errno);
  if (!tmp.close()) return give_up(errno);
  if (std::rename(temp.c_str(), file.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return fail(error);
  }
  if (opt.verbose > 0) log_printf("done.\n");
}

void convert_downloaded_links(const options& opt, const recursion_state& state) {
  for (const std::string& name : state.downloaded_html) {
    log_debug("Rescanning %s\n", name.c_str());
    std::optional<std::string> url;
    if (auto found = state.url_of_local.find(name); found != state.url_of_local.end()) {
      url = found->second;
      log_debug("It should correspond to %s.\n", mask_url_password(*url).c_str());
    } else {
      log_debug("I cannot find the corresponding URL.\n");
      // Pages removed after their links were followed are gone.
      if (!path_exists(name)) continue;
    }
    std::vector<link_pos> links = links_from_html_file(opt, name, url, true);
    for (link_pos& link : links) {
      parsed_url u;
      if (parseurl(link.url, u, false) != URLOK) continue;
      link.flags &= ~(LINK_CONVERT | LINK_NOT_FETCHED);
      if (auto saved = state.local_of_url.find(u.url); saved != state.local_of_url.end()) {
        log_debug("%s flagged for conversion, local %s\n", mask_url_password(saved->first).c_str(),
                  saved->second.c_str());
        link.flags |= LINK_CONVERT;
        link.local = saved->second;
      } else {
        link.flags |= LINK_NOT_FETCHED;
        link.local.reset();
      }
    }
    rewrite_links(opt, name, links);
  }
}

}  // namespace voln
