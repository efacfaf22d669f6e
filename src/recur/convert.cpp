#include "recur/convert.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "log/log.h"
#include "log/redirect_wait.h"
#include "recur/css_links.h"
#include "recur/html_links.h"
#include "retr/transfer.h"
#include "url/link_resolution.h"
#include "url/url.h"
#include "util/files.h"
#include "util/strings.h"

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

// What a handler that ends the run finds of the conversion under way: the
// temporary file each worker has beside the page it rewrites (its name
// valid while `armed`), and the pages of the pass done so far out of how
// many (-1: no pass runs). A name too long for the buffer is not shown: no
// page of such a name can be opened anyway.
struct temp_slot {
  char name[4352];
  std::atomic<bool> armed{false};
};
// The calling thread's, and the other workers' while a pass runs on
// several: published before they start, withdrawn after they end.
temp_slot first_slot;
std::atomic<temp_slot*> other_slots{nullptr};
std::atomic<std::size_t> other_count{0};
thread_local temp_slot* own_slot = &first_slot;
// The umask while the final pass runs, read before it starts, when no other
// thread makes a file. Without it, modes are set anew.
std::optional<mode_t> pass_umask;
std::atomic<int> pass_done{0};
std::atomic<int> pass_total{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<std::size_t>::is_always_lock_free && std::atomic<temp_slot*>::is_always_lock_free,
              "a signal's handler must be able to read these");

// No signal is handled while one lives: the temporary file and its name in
// its slot come about together, or not at all, for the handler.
class signals_held {
 public:
  signals_held() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous_);
  }
  ~signals_held() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  signals_held(const signals_held&) = delete;
  signals_held& operator=(const signals_held&) = delete;

 private:
  sigset_t previous_;
};

// Makes the temporary file for `temp` (ending in six X, which become a
// name not taken yet) with `mode`, as the umask lets it, and shows it to a
// handler until the owner is gone; by then the name is renamed or removed.
class temp_file {
 public:
  temp_file(std::string& temp, mode_t mode) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::minstd_rand pick(static_cast<std::uint_fast32_t>(
        std::hash<std::thread::id>{}(std::this_thread::get_id()) ^ static_cast<std::size_t>(::getpid()) ^
        static_cast<std::size_t>(std::chrono::steady_clock::now().time_since_epoch().count())));
    signals_held held;
    for (int tries = 0; tries < 100; ++tries) {
      for (std::size_t k = temp.size() - 6; k < temp.size(); ++k) temp[k] = letters[pick() % (sizeof letters - 1)];
      fd_ = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd_ != -1 || errno != EEXIST) break;
    }
    error_ = errno;
    if (fd_ != -1 && temp.size() < sizeof slot_->name) {
      std::memcpy(slot_->name, temp.c_str(), temp.size() + 1);
      slot_->armed.store(true);
    }
  }
  ~temp_file() { slot_->armed.store(false); }
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;

  int fd() const { return fd_; }
  int error() const { return error_; }

 private:
  temp_slot* slot_ = own_slot;
  int fd_ = -1;
  int error_ = 0;
};

// `value` in decimal at `out`; the end of what was written.
char* put_number(char* out, char* end, int value) {
  char digits[12];
  int n = 0;
  auto v = static_cast<unsigned>(value < 0 ? 0 : value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0 && out < end) *out++ = digits[--n];
  return out;
}

char* put_text(char* out, char* end, const char* text) {
  while (*text != '\0' && out < end) *out++ = *text++;
  return out;
}

struct page_text {
  std::string text;
  struct stat st {};
};

// The page at `file` with its mode and times, or nullopt with errno set.
// O_NOFOLLOW: a page replaced by a symbolic link is not converted at all, so
// nothing is read from or written to wherever it points.
std::optional<page_text> read_page(const std::string& file) {
  fd_owner in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() == -1) return std::nullopt;
  page_text page;
  if (::fstat(in.get(), &page.st) != 0) return std::nullopt;
  if (!S_ISREG(page.st.st_mode)) {
    errno = EINVAL;
    return std::nullopt;
  }
  // Sized from the stat and a byte more, so a page is read in one call that
  // comes back short at the end; a page that grew meanwhile is still read
  // whole.
  page.text.resize(static_cast<std::size_t>(page.st.st_size) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == page.text.size()) page.text.resize(have + 65536);
    ssize_t n = ::read(in.get(), page.text.data() + have, page.text.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    // A regular file reads short only at its end: no call to find it.
    const bool short_read = static_cast<std::size_t>(n) < page.text.size() - have;
    have += static_cast<std::size_t>(n);
    if (short_read) break;
  }
  page.text.resize(have);
  return page;
}

// Swaps the new text in for the old page and removes the old one under the
// temporary name; false, with nothing changed, where the file system cannot
// swap. Some file systems (ext4) start writing a file out when it is renamed
// over another, which costs the final pass more than all else it does; a
// swap is as atomic and leaves the writing to the kernel's own pace.
bool exchange_and_drop(const std::string& temp, const std::string& file) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE) != 0) return false;
  if (::unlink(temp.c_str()) == 0) return true;
  // Something that cannot be unlinked (a directory put there meanwhile) goes
  // back where it was.
  return ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE) != 0;
}

// Puts `text` in place of the page: written beside it and renamed over it, so
// a full disk or an interruption leaves the old page whole. The rename
// replaces whatever is at the name, a symbolic link included, and never
// writes through one. 0, or the errno of the failure.
int replace_page(const std::string& file, const struct stat& st, std::string_view text) {
  std::string temp = file + ".XXXXXX";
  // Declared first, so that it is the last to go: the name stays shown to a
  // handler until it is renamed or removed.
  const mode_t mode = st.st_mode & 07777;
  temp_file made(temp, mode);
  fd_owner tmp(made.fd());
  if (tmp.get() == -1) return made.error();
  auto give_up = [&](int error) {
    tmp.close();
    ::unlink(temp.c_str());
    return error;
  };
  // Made with the page's mode unless the umask took bits away.
  if ((!pass_umask || (mode & *pass_umask) != 0) && ::fchmod(tmp.get(), mode) != 0) return give_up(errno);
  if (!write_fully(tmp.get(), text)) return give_up(errno);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(tmp.get(), times) != 0) return give_up(errno);
  if (!tmp.close()) return give_up(errno);
  if (exchange_and_drop(temp, file)) return 0;
  if (std::rename(temp.c_str(), file.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return error;
  }
  return 0;
}

// Returns `error`.
int report_failure(const std::string& file, int error) {
  log_message(log_kind::error, "Cannot convert links in %s: %s\n", escape_controls(file).c_str(),
              std::strerror(error));
  return error;
}

// `path` with its "." and ".." segments resolved and empty ones dropped; a
// trailing "/" (a directory) is kept.
std::string simplified_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  bool directory = false;
  while (from <= path.size()) {
    std::size_t end = path.find('/', from);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(from, end - from);
    directory = part.empty() || part == "." || part == "..";
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (path.empty() || path[0] != '/')
        parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    from = end + 1;
  }
  std::string out = !path.empty() && path[0] == '/' ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += '/';
    out += parts[i];
  }
  if (directory && !parts.empty()) out += '/';
  return out;
}

// Whether the relative link `raw`, as written in the local page `file`, is
// left as written for its copy `local`. It is not where a browser would open
// another file of the copy's own directory: the query is no part of a file's
// name there, nor is a directory a page. A copy in another directory is a
// link resolved against a base of the page's, which a browser follows too.
// Where the text holds what this cannot read for sure (a character
// reference, a CSS escape), it is left as written.
bool reaches_copy(std::string_view file, std::string_view raw, std::string_view local, int flags) {
  while (!raw.empty() && is_c_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_c_space(raw.back())) raw.remove_suffix(1);
  raw = raw.substr(0, raw.find('#'));
  if (raw.empty() || raw.front() == '/') return true;
  const bool in_css = (flags & LINK_CSS) != 0;
  const bool in_attribute = !in_css || (flags & LINK_CSS_IN_ATTRIBUTE);
  if (in_attribute && raw.find('&') != std::string_view::npos) return true;
  if (in_css && raw.find('\\') != std::string_view::npos) return true;
  std::string path(raw.substr(0, raw.find('?')));
  const bool query = path.size() != raw.size();
  if (path.empty()) return !query;
  percent_decode(path);
  const std::size_t slash = file.rfind('/');
  const std::string base(slash == std::string_view::npos ? std::string_view() : file.substr(0, slash + 1));
  const std::string opened = simplified_path(base + path);
  const std::string copy = simplified_path(local);
  if (opened == copy) return true;
  const std::string_view opened_dir(opened.data(), opened.rfind('/') + 1);
  return std::string_view(copy).substr(0, copy.rfind('/') + 1) != opened_dir;
}

// `text` as it may stand in an HTML attribute value, quoted or not.
std::string attribute_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The new text of a link, escaped for where it stands: in CSS (a string or
// an unquoted url()), in an HTML attribute, or both for a style attribute.
std::string in_context(std::string_view text, int flags) {
  std::string out(text);
  if (flags & LINK_CSS) out = css_link_text(out, (flags & LINK_CSS_QUOTED) != 0);
  if (!(flags & LINK_CSS) || (flags & LINK_CSS_IN_ATTRIBUTE)) out = attribute_text(out);
  return out;
}

// Whether a link to `url` (canonical), which has no local copy, is written
// as that absolute URL: a page's asset or a CSS link that was relative to
// its server, which the copy would otherwise send to a file that is not
// there. A URL holding a login is left as the page had it.
bool to_absolute_url(const link_pos& link) {
  if (!(link.flags & LINK_NOT_FETCHED) || !(link.flags & LINK_NO_SCHEME)) return false;
  if (!(link.flags & (LINK_ASSET | LINK_CSS))) return false;
  const std::string_view url = link.url;
  if (!starts_with_nocase(url, "http://") && !starts_with_nocase(url, "https://") &&
      !starts_with_nocase(url, "ftp://"))
    return false;
  const std::size_t authority = url.find("://");
  const std::size_t end = url.find('/', authority + 3);
  return url.substr(authority + 3, end == std::string_view::npos ? end : end - authority - 3).find('@') ==
         std::string_view::npos;
}

// `url` (canonical, so always with its port) as a page would write it: the
// scheme's own port left out.
std::string written_url(std::string_view url) {
  static constexpr std::pair<std::string_view, std::string_view> defaults[] = {
      {"http://", ":80"}, {"https://", ":443"}, {"ftp://", ":21"}};
  for (const auto& [scheme, port] : defaults) {
    if (!starts_with_nocase(url, scheme)) continue;
    const std::size_t end = std::min(url.find('/', scheme.size()), url.size());
    const std::string_view authority = url.substr(0, end);
    if (authority.size() > port.size() && authority.substr(authority.size() - port.size()) == port)
      return std::string(authority.substr(0, authority.size() - port.size())) + std::string(url.substr(end));
  }
  return std::string(url);
}

// The page's new text: everything copied, converted links replaced;
// `changed` is set when a link was.
std::string converted_text(const std::string& file, const std::string& text,
                           const std::vector<link_pos>& links, bool& changed) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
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
    const auto pos = static_cast<std::size_t>(link.pos);
    const std::string_view raw(text.data() + pos, static_cast<std::size_t>(link.size));
    std::optional<std::string> written;
    if ((link.flags & LINK_CONVERT) && link.local) {
      // A relative link is left as written while it reaches the copy.
      if (!(link.flags & LINK_RELATIVE) || !reaches_copy(file, raw, *link.local, link.flags))
        written = in_context(local_link_text(file, *link.local), link.flags);
    } else if (to_absolute_url(link)) {
      written = in_context(written_url(link.url), link.flags);
    }
    if (!written) {
      if (log_debug_enabled())
        log_debug("Skipping %s at position %lld (flags %d).\n", mask_url_password(link.url).c_str(),
                  static_cast<long long>(link.pos), link.flags);
      continue;
    }
    out.append(text, copied, pos - copied);
    out += *written;
    if (log_debug_enabled())
      log_debug("%s: %s to %s at position %lld in %s.\n", link.local ? "ABS2REL" : "REL2ABS",
                mask_url_password(link.url).c_str(), link.local ? written->c_str() : mask_url_password(*written).c_str(),
                static_cast<long long>(link.pos), file.c_str());
    copied = pos + static_cast<std::size_t>(link.size);
    changed = true;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

// Whether `text` is what the walk scanned when it kept the page's links.
bool scanned_text(const saved_page& page, const std::string& text) {
  return page.digest && page.size == static_cast<std::int64_t>(text.size()) && *page.digest == page_digest(text);
}

link_pos conversion(const fetched_link& link, const std::string& local) {
  link_pos out;
  out.url = link.url;
  out.pos = link.pos;
  out.size = link.size;
  out.flags = (link.flags & ~LINK_NOT_FETCHED) | LINK_CONVERT;
  out.local = local;
  return out;
}

// A link with no local copy, kept for its rewrite to the absolute `url`.
link_pos not_fetched(const fetched_link& link, const std::string& url) {
  link_pos out;
  out.url = url;
  out.pos = link.pos;
  out.size = link.size;
  out.flags = (link.flags & ~LINK_CONVERT) | LINK_NOT_FETCHED;
  return out;
}

// The links of a scanned page to point at local copies, in order: those the
// walk fetched from it, and those whose targets were saved from elsewhere.
std::vector<link_pos> links_to_saved_copies(const recursion_state& state, const saved_page& page) {
  std::vector<link_pos> links;
  links.reserve(page.links.size() + page.unfetched.size());
  for (const fetched_link& fetched : page.links) links.push_back(conversion(fetched, fetched.local));
  const std::size_t fetched = links.size();
  for (const fetched_link& other : page.unfetched) {
    parsed_url u;
    if (!other.canonical && parseurl(other.url, u, false) != URLOK) continue;
    const std::string& key = other.canonical ? other.url : u.url;
    auto saved = state.local_of_url.find(key);
    if (saved == state.local_of_url.end()) {
      link_pos absolute = not_fetched(other, key);
      if (to_absolute_url(absolute)) links.push_back(std::move(absolute));
      continue;
    }
    if (log_debug_enabled())
      log_debug("%s flagged for conversion, local %s\n", mask_url_password(saved->first).c_str(),
                saved->second.c_str());
    links.push_back(conversion(other, saved->second));
  }
  // Both lists are in document order; a place fetched from wins.
  std::inplace_merge(links.begin(), links.begin() + static_cast<std::ptrdiff_t>(fetched), links.end(),
                     [](const link_pos& a, const link_pos& b) { return a.pos < b.pos; });
  links.erase(std::unique(links.begin(), links.end(),
                          [](const link_pos& a, const link_pos& b) { return a.pos == b.pos; }),
              links.end());
  return links;
}

// The page with the links the walk fetched from it pointed at their copies,
// when it still holds what the walk scanned.
std::string with_fetched_links(const std::string& file, std::string text, const saved_page& page, bool& changed) {
  if (page.links.empty()) return text;
  if (!scanned_text(page, text)) {
    // Saved over since (two URLs, one local name): the positions are not
    // this text's; the rescan alone decides.
    log_debug("%s changed since it was scanned; its links are found afresh.\n", file.c_str());
    return text;
  }
  std::vector<link_pos> links;
  links.reserve(page.links.size());
  for (const fetched_link& fetched : page.links) links.push_back(conversion(fetched, fetched.local));
  return converted_text(file, text, links, changed);
}

// Converts one page: the links the walk fetched, then, with `rescan`, every
// link of the result whose target was saved (`url` being the page's own).
// 0, or the errno of the failure that was reported.
int convert_page(const options& opt, const recursion_state& state, const std::string& name,
                 const saved_page& page, const std::optional<std::string>& url, bool rescan) {
  log_message(log_kind::detail, "Converting %s... ", escape_controls(name).c_str());
  std::optional<page_text> read = read_page(name);
  if (!read) return report_failure(name, errno);
  bool changed = false;
  if (rescan && url && page.scanned_as == *url && scanned_text(page, read->text)) {
    // The walk's scan of this very text, resolved the same way, stands for
    // a second one.
    std::string text = converted_text(name, read->text, links_to_saved_copies(state, page), changed);
    if (changed) {
      if (int error = replace_page(name, read->st, text)) return report_failure(name, error);
    }
    log_message(log_kind::detail, "done.\n");
    return 0;
  }
  std::string text = with_fetched_links(name, std::move(read->text), page, changed);
  if (rescan) {
    std::vector<link_pos> links = page.css ? links_from_css_text(opt, name, text, url)
                                           : links_from_html_text(opt, name, text, url, true);
    bool any = false;
    for (link_pos& link : links) {
      parsed_url u;
      if (parseurl(link.url, u, false) != URLOK) continue;
      link.flags &= ~(LINK_CONVERT | LINK_NOT_FETCHED);
      if (auto saved = state.local_of_url.find(u.url); saved != state.local_of_url.end()) {
        if (log_debug_enabled())
          log_debug("%s flagged for conversion, local %s\n", mask_url_password(saved->first).c_str(),
                    saved->second.c_str());
        link.flags |= LINK_CONVERT;
        link.local = saved->second;
        any = true;
      } else {
        link.flags |= LINK_NOT_FETCHED;
        link.local.reset();
        if (link.flags & (LINK_ASSET | LINK_CSS)) {
          link.url = u.url;
          any = any || to_absolute_url(link);
        }
      }
    }
    if (any) text = converted_text(name, text, links, changed);
  }
  // Nothing to change: the page stays as it is, untouched.
  if (changed) {
    if (int error = replace_page(name, read->st, text)) return report_failure(name, error);
  }
  log_message(log_kind::detail, "done.\n");
  return 0;
}

// A page of the pass, in the order saved.
struct waiting_page {
  const std::string* name;
  saved_page* page;
};

// Each waiting page once, in the order saved: a name saved twice is
// converted at its first place.
std::vector<waiting_page> waiting_pages(recursion_state& state, bool rescan) {
  std::vector<waiting_page> out;
  std::unordered_set<const saved_page*> taken;
  for (const std::string& name : state.downloaded_html) {
    auto page = state.pages.find(name);
    // Removed after its links were followed, or nothing to write: skipped.
    if (page == state.pages.end() || (!rescan && page->second.links.empty())) continue;
    if (!taken.insert(&page->second).second) continue;
    out.push_back({&name, &page->second});
  }
  return out;
}

// Converts one page of the pass; its lists are dropped once it is done.
// Only this page's record is written: the state's maps are only read.
int convert_waiting(const options& opt, const recursion_state& state, const waiting_page& waiting, bool rescan) {
  const std::string& name = *waiting.name;
  std::optional<std::string> url;
  if (rescan) {
    log_debug("Rescanning %s\n", name.c_str());
    if (auto found = state.url_of_local.find(name); found != state.url_of_local.end()) {
      url = found->second;
      log_debug("It should correspond to %s.\n", mask_url_password(*url).c_str());
    } else {
      log_debug("I cannot find the corresponding URL.\n");
    }
  }
  const int error = convert_page(opt, state, name, *waiting.page, url, rescan);
  waiting.page->links = {};
  waiting.page->unfetched = {};
  return error;
}

// A full disk takes no other page either: said once, not for each.
void report_pages_left(int left) {
  if (left > 0)
    log_message(log_kind::error, "Links in the other %d page%s are left as they were.\n", left,
                left == 1 ? "" : "s");
}

void convert_one_by_one(const options& opt, const recursion_state& state, const std::vector<waiting_page>& pages,
                        bool rescan) {
  const int total = static_cast<int>(pages.size());
  for (const waiting_page& waiting : pages) {
    const int error = convert_waiting(opt, state, waiting, rescan);
    const int done = pass_done.fetch_add(1) + 1;
    if (lasting_local_failure(error)) {
      report_pages_left(total - done);
      break;
    }
  }
}

// The pages on `workers` threads, the calling one among them. Pages are
// taken in order, each by one worker, whose messages are gathered and
// written in page order by whichever worker finds the next page's ready:
// the log reads as one worker's, and no worker waits for another's page.
// After a full disk no page is begun; of those already under way, a
// failure goes unsaid (the full disk was said once) and a page converted
// all the same says so.
void write_messages(const std::string& text) {
  if (!text.empty()) log_printf("%s", text.c_str());
}

void convert_side_by_side(const options& opt, const recursion_state& state, const std::vector<waiting_page>& pages,
                          bool rescan, std::size_t workers) {
  struct outcome {
    std::string messages;
    int error = 0;
    bool ready = false;
  };
  std::vector<outcome> outcomes(pages.size());
  std::mutex lock;
  std::size_t next = 0;           // the next page to take
  std::size_t turn = 0;           // the page whose messages go out next
  bool full = false;              // a page met a lasting failure: take no more
  std::optional<std::size_t> stopped_at;  // the first such page, in page order
  std::size_t converted_after = 0;        // pages after it converted all the same
  // The messages of the pages ready from `turn` on, in order; under `lock`,
  // so that they go out one page after another.
  auto write_ready = [&] {
    for (; turn < pages.size() && outcomes[turn].ready; ++turn) {
      outcome& done = outcomes[turn];
      pass_done.fetch_add(1);
      if (stopped_at) {
        if (done.error == 0) {
          ++converted_after;
          write_messages(done.messages);
        }
      } else {
        write_messages(done.messages);
        if (lasting_local_failure(done.error)) stopped_at = turn;
      }
      done.messages = {};
    }
  };
  auto work = [&] {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard held(lock);
        if (full || next == pages.size()) return;
        i = next++;
      }
      outcome mine;
      {
        log_block block;
        mine.error = convert_waiting(opt, state, pages[i], rescan);
        mine.messages = block.take();
      }
      mine.ready = true;
      std::lock_guard held(lock);
      if (lasting_local_failure(mine.error)) full = true;
      outcomes[i] = std::move(mine);
      write_ready();
    }
  };
  std::unique_ptr<temp_slot[]> slots(new temp_slot[workers - 1]);
  {
    signals_held held;
    other_slots.store(slots.get());
    other_count.store(workers - 1);
  }
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  {
    // Log moves asked for by a signal are left to the calling thread.
    redirect_signals_held held;
    for (std::size_t w = 0; w + 1 < workers; ++w) {
      try {
        threads.emplace_back([&, slot = &slots[w]] {
          own_slot = slot;
          work();
        });
      } catch (const std::system_error&) {
        break;  // fewer workers, the same pass
      }
    }
  }
  work();
  for (std::thread& t : threads) t.join();
  {
    signals_held held;
    other_count.store(0);
    other_slots.store(nullptr);
  }
  if (stopped_at) report_pages_left(static_cast<int>(pages.size() - *stopped_at - 1 - converted_after));
}

void convert_waiting_pages(const options& opt, recursion_state& state, bool rescan, std::size_t workers) {
  const std::vector<waiting_page> pages = waiting_pages(state, rescan);
  // The final pass runs once every transfer has ended.
  if (rescan) {
    pass_umask = ::umask(0);
    ::umask(*pass_umask);
  }
  pass_done.store(0);
  pass_total.store(static_cast<int>(pages.size()));
  if (workers > 1 && pages.size() > 1)
    convert_side_by_side(opt, state, pages, rescan, std::min(workers, pages.size()));
  else
    convert_one_by_one(opt, state, pages, rescan);
  pass_total.store(-1);
  pass_umask.reset();
  state.pages.clear();
}

}  // namespace

std::string local_link_text(std::string_view file, std::string_view local) {
  static constexpr char hex[] = "0123456789ABCDEF";
  const std::string path = relative_local_path(file, local);
  std::string out;
  out.reserve(path.size());
  bool first_segment = true;
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '/') first_segment = false;
    // A ":" before the first "/" would read as a scheme.
    const bool encode = b <= 0x20 || b >= 0x7f || std::strchr("\"#%&'<>?\\^`{|}", b) != nullptr ||
                        (b == ':' && first_segment);
    if (!encode) {
      out.push_back(c);
      continue;
    }
    out.push_back('%');
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

std::uint64_t page_digest(std::string_view text) { return std::hash<std::string_view>{}(text); }

void rewrite_links(const std::string& file, const std::vector<link_pos>& links) {
  log_message(log_kind::detail, "Converting %s... ", escape_controls(file).c_str());
  std::optional<page_text> read = read_page(file);
  if (!read) {
    report_failure(file, errno);
    return;
  }
  bool changed = false;
  const std::string out = converted_text(file, read->text, links, changed);
  if (changed) {
    if (int error = replace_page(file, read->st, out)) {
      report_failure(file, error);
      return;
    }
  }
  log_message(log_kind::detail, "done.\n");
}

std::size_t conversion_at_termination(char* out, std::size_t size) {
  if (first_slot.armed.load()) ::unlink(first_slot.name);
  if (temp_slot* others = other_slots.load()) {
    for (std::size_t i = 0, n = other_count.load(); i < n; ++i)
      if (others[i].armed.load()) ::unlink(others[i].name);
  }
  const int total = pass_total.load();
  if (total < 0 || size == 0) return 0;
  char* const end = out + size;
  char* p = put_text(out, end, "Links converted in ");
  p = put_number(p, end, pass_done.load());
  p = put_text(p, end, " of ");
  p = put_number(p, end, total);
  p = put_text(p, end, total == 1 ? " page.\n" : " pages.\n");
  return static_cast<std::size_t>(p - out);
}

void convert_fetched_links(const options& opt, recursion_state& state) {
  convert_waiting_pages(opt, state, false, 1);
}

void convert_downloaded_links(const options& opt, recursion_state& state) {
  convert_waiting_pages(opt, state, true, opt.connections > 1 ? static_cast<std::size_t>(opt.connections) : 1);
}

}  // namespace voln
