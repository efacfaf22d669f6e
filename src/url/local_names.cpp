#include "url/local_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "log/log.h"
#include "net/address.h"
#include "net/host_cache.h"
#include "util/files.h"
#include "util/strings.h"

namespace voln {

namespace {

constexpr const char* default_file_name = "index.html";

// A directory prefix of "." means the current directory, as does an empty
// one: prepending "" + "/" would put every file at the file-system root.
std::optional<std::string> directory_prefix(const options& opt) {
  if (!opt.dirprefix || opt.dirprefix->empty() || *opt.dirprefix == ".") return std::nullopt;
  return opt.dirprefix;
}

std::string encoded_copy(std::string_view s) {
  return needs_encoding(s) ? percent_encode(s) : std::string(s);
}

// Names that would step out of (or stay at) their parent directory are
// written with their dots encoded, so no URL climbs above the download root.
// Genuine "%" bytes are always encoded in directory parts, so these spellings
// cannot clash with a real directory name there.
std::string harmless_component(std::string_view c) {
  if (c == ".") return "%2E";
  if (c == "..") return "%2E%2E";
  return std::string(c);
}

// Appends the components of `text` to `out`, dropping empty ones: the URL
// part of a local name is always relative to the download root.
void append_components(std::string& out, std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view c = text.substr(start, end - start);
    if (!c.empty()) {
      if (!out.empty() && out.back() != '/') out += '/';
      out += harmless_component(c);
    }
    start = end + 1;
  }
}

// Keeps a name that must stay one component in one piece.
std::string slashes_encoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '/')
      out += "%2F";
    else
      out += c;
  }
  return out;
}

// The host directory: an IPv6 literal is its address text without the
// brackets (only hex digits, colons and dots); any other host is encoded.
std::string host_component(std::string_view host) {
  if (is_bracketed(host))
    if (std::optional<std::string> address = canonical_ipv6(host)) return *address;
  return slashes_encoded(encoded_copy(host));
}

// The file part as one harmless component: a name from a listing or a
// hand-made record could hold a "/" the parser would never leave there.
std::string file_component(const parsed_url& u) {
  if (u.file.empty()) return default_file_name;
  return harmless_component(slashes_encoded(u.file));
}

}  // namespace

int count_slashes(std::string_view text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '/'));
}

std::string structured_name(const options& opt, host_cache& hosts, const parsed_url& u) {
  std::string dir = u.dir;
  if (!dir.empty() && dir[0] == '/') dir.erase(0, 1);
  if (opt.cutdirs > 0) {
    int components = count_slashes(dir) + 1;
    int cut = std::min(opt.cutdirs, components);
    std::size_t pos = 0;
    for (int k = 0; k < cut; ++k) {
      std::size_t slash = dir.find('/', pos);
      if (slash == std::string::npos) {
        pos = dir.size();
        break;
      }
      pos = slash + 1;
    }
    dir.erase(0, pos);
  }

  // The prefix is the user's own and is kept as written (encoded like the
  // rest); everything after it comes from the URL and is made harmless.
  std::string out;
  if (std::optional<std::string> prefix = directory_prefix(opt)) out = encoded_copy(*prefix);

  std::string url_part;
  if (opt.addhostdir) {
    // A decoded host may hold a "/": it still names one directory.
    std::string host = opt.simplehostcheck ? u.host : realhost(hosts, u.host);
    append_components(url_part, host_component(host));
  }
  append_components(url_part, encoded_copy(dir));

  if (!url_part.empty()) {
    if (!out.empty()) out += '/';
    out += url_part;
  }
  if (!out.empty()) out += '/';
  out += file_component(u);
  return out;
}

void name_claim::release_locked() {
  if (!holding_) return;
  registry_->taken_.erase(held_);
  holding_ = false;
  held_.clear();
  registry_->freed_.notify_all();
}

void name_claim::release() {
  if (!holding_) return;
  std::lock_guard lock(registry_->mutex_);
  release_locked();
}

std::string name_claim::take(const std::string& name, bool reuse) {
  std::unique_lock lock(registry_->mutex_);
  release_locked();
  std::set<std::string>& taken = registry_->taken_;
  // A candidate is taken first and looked at on disk with the lock let go:
  // every transfer starts here, and a file-system call under the lock would
  // hold all the others up.
  const auto hold = [&](const std::string& pick) {
    taken.insert(pick);
    held_ = pick;
    holding_ = true;
  };
  const auto give_back = [&] {
    lock.lock();
    release_locked();
  };
  if (reuse) {
    // The transfer before decides what this one finds: the file it made, or
    // none, as when they ran one after the other.
    registry_->freed_.wait(lock, [&] { return taken.count(name) == 0; });
    hold(name);
    lock.unlock();
    if (!path_exists(name) || is_non_directory(name)) return name;
    give_back();
  }
  for (unsigned long long n = 0;; ++n) {
    const std::string pick = n == 0 ? name : name + "." + std::to_string(n);
    if (taken.count(pick) != 0) continue;
    hold(pick);
    lock.unlock();
    if (!path_exists(pick)) return pick;
    give_back();
  }
}

std::string local_file_name(const options& opt, host_cache& hosts, const parsed_url& u, name_claim* claim,
                            std::string_view suffix) {
  const bool hierarchy = opt.dirstruct == dir_hierarchy::on;
  std::string name;
  if (hierarchy) {
    name = structured_name(opt, hosts, u);
  } else {
    if (std::optional<std::string> prefix = directory_prefix(opt)) name = *prefix + "/";
    name += file_component(u);
  }
  if (!suffix.empty() &&
      !(name.size() >= suffix.size() && equals_nocase(std::string_view(name).substr(name.size() - suffix.size()), suffix)))
    name += suffix;

  const bool reuse = opt.noclobber || opt.alwaysrest || opt.timestamping || hierarchy;
  if (claim != nullptr && claim->active()) return claim->take(name, reuse);
  if (reuse && (!path_exists(name) || is_non_directory(name))) return name;
  return numbered_name(name);
}

int make_parent_dirs(const options& opt, const std::string& name) {
  std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return 0;
  std::string dir = name.substr(0, slash);
  if (dir.empty()) return 0;  // the root always exists

  if (path_exists(dir)) {
    // A dangling link is no directory either: stat fails on it.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    log_debug("Removing %s because of directory danger!\n", dir.c_str());
    // unlink, not remove: should another transfer have put the directory
    // there meanwhile, it stays, with whatever that transfer is writing.
    ::unlink(dir.c_str());
  }
  if (create_directory_path(dir, opt.dirmode) != 0) {
    const int err = errno;
    log_message(log_kind::error, "%s: %s\n", dir.c_str(), std::strerror(err));
    return err;
  }
  return 0;
}

void shift_backups(int backups, const std::string& name) {
  if (backups <= 0) return;
  // Nothing to keep without a file at the name. Rotating then would move
  // name.1, ... away all the same, which may be the numbered names that
  // transfers side by side are writing just now.
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  for (int i = backups; i >= 2; --i) {
    std::string from = name + "." + std::to_string(i - 1);
    std::string to = name + "." + std::to_string(i);
    std::rename(from.c_str(), to.c_str());
  }
  std::rename(name.c_str(), (name + ".1").c_str());
}

int remove_symlink_reported(const std::string& name) {
  const symlink_removal removal = remove_symlink(name);
  if (removal == symlink_removal::none) return 0;
  const int error = errno;
  const std::string shown = escape_controls(name);
  log_message(log_kind::detail, "Unlinking %s (symlink).\n", shown.c_str());
  if (removal == symlink_removal::removed) return 0;
  log_message(log_kind::error, "Failed to unlink symlink `%s': %s\n", shown.c_str(), std::strerror(error));
  return -1;
}

void adopt_real_host(host_cache& hosts, parsed_url& u) {
  u.host = realhost(hosts, u.host);
  if (std::optional<std::string> text = url_to_string(u, false)) u.url = std::move(*text);
}

}  // namespace voln
