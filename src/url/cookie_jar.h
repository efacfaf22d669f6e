// Cookies: the Set-Cookie parser, the run's jar and the cookie file.
//
// Here rather than in http/ because the run's state (retr/) owns the jar
// and may not reach up into a protocol client; cookies are scoped by a
// URL's host and path, which this layer already knows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voln {

// One stored cookie. `domain` is lower case without a leading dot.
struct cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
  bool host_only = true;   // sent to `domain` alone, not to names below it
  bool secure = false;     // sent over https only
  bool http_only = false;  // kept and written; a downloader has no scripts
  std::string same_site;   // kept, not used
  std::int64_t expires = 0;  // seconds since the epoch; 0 for a session cookie
  std::uint64_t created = 0;  // the jar's order of creation
};

// What a Set-Cookie value says, before the jar weighs it against the host.
struct set_cookie {
  std::string name;
  std::string value;
  std::optional<std::string> domain;  // lower case, leading dot dropped
  std::optional<std::string> path;    // only a value that starts with '/'
  std::optional<std::int64_t> expires;  // from Expires
  std::optional<std::int64_t> max_age;  // seconds; 0 or below deletes
  bool secure = false;
  bool http_only = false;
  std::string same_site;
};

// Bounds of what a jar keeps.
inline constexpr std::size_t MAX_COOKIE_BYTES = 4096;  // a whole Set-Cookie value
inline constexpr std::size_t MAX_COOKIES_PER_DOMAIN = 50;
inline constexpr std::size_t MAX_COOKIES = 3000;

// Parses one Set-Cookie value (what follows "Set-Cookie:"); nullopt with
// `why` set when it is refused: no '=', an empty name, control bytes, or
// longer than MAX_COOKIE_BYTES. An attribute that cannot be read is ignored.
std::optional<set_cookie> parse_set_cookie(std::string_view value, std::string& why);

// The date of an Expires attribute, in any form servers send (RFC 1123,
// RFC 850, asctime, dashes, two-digit years); nullopt when it is none.
std::optional<std::int64_t> parse_cookie_date(std::string_view text);

// Where a request goes or an answer came from, as far as cookies care.
struct cookie_place {
  std::string host;  // any letter case
  std::string path;  // the request path, query allowed
  bool secure = false;  // over https
};

// Whether `host` is `domain` or a name below it (never for an address).
bool cookie_domain_matches(std::string_view host, std::string_view domain);
// Whether the request path `path` lies under the cookie path `cookie_path`.
bool cookie_path_matches(std::string_view path, std::string_view cookie_path);
// The path a cookie gets from a request path when it names none.
std::string default_cookie_path(std::string_view request_path);

// The run's cookies: one owner (the run's state), shared by the transfers
// that run side by side; every call takes the jar's lock.
class cookie_jar {
 public:
  cookie_jar();
  ~cookie_jar();
  cookie_jar(const cookie_jar&) = delete;
  cookie_jar& operator=(const cookie_jar&) = delete;

  // Takes a Set-Cookie value from an answer of `from` at time `now`;
  // false with `why` set when it is refused. A debug line is the caller's.
  bool take(std::string_view value, const cookie_place& from, std::int64_t now, std::string& why);
  // Adds a cookie read from a file as it is (replacing one of the same
  // name, domain and path); false when it has expired by `now`.
  bool add(cookie c, std::int64_t now);
  // The value of the Cookie header for a request to `to`: longer paths
  // first, then the earlier made; empty when no cookie goes there.
  std::string header_for(const cookie_place& to, std::int64_t now);
  // Every cookie not expired by `now`, in order of creation.
  std::vector<cookie> snapshot(std::int64_t now);
  // Whether `domain` is a public suffix (co.uk, github.io, ...).
  bool public_suffix(std::string_view domain);

 private:
  struct suffix_list;
  void store(cookie c);  // lock held
  void drop_expired(std::int64_t now);  // lock held

  std::mutex lock_;
  std::vector<cookie> cookies_;
  std::uint64_t next_created_ = 1;
  std::unique_ptr<suffix_list> suffixes_;
};

// One line of a cookie file (domain, subdomains, path, secure, expiry,
// name, value, separated by tabs; "#HttpOnly_" before the domain);
// nullopt with `why` set when it is malformed. Comments and blank lines
// are the reader's.
std::optional<cookie> parse_cookie_file_line(std::string_view line, std::string& why);
// The file's line for `c`, without its newline.
std::string cookie_file_line(const cookie& c);

// What a cookie file read found.
enum class cookie_file_result {
  read,     // read (bad lines skipped with a debug line each)
  missing,  // no file of that name: nothing to read
  failed,   // could not be read; `error` says why
};

// Reads the cookie file `name` into `jar`, dropping what expired by `now`.
// A symbolic link at the name is refused.
cookie_file_result read_cookie_file(const std::string& name, cookie_jar& jar, std::int64_t now,
                                    std::string& error);
// Writes the whole jar to `name` through a new file in the same directory
// and a rename, mode 0600; a symbolic link at the name is refused and left
// alone. False with `error` set when it could not be written.
bool write_cookie_file(const std::string& name, cookie_jar& jar, std::int64_t now, std::string& error);

}  // namespace voln
