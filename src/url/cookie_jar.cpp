/*
 * Turns Set-Cookie values and cookie file lines into cookies, keeps them in a bounded list, and
 * picks the ones that go with a request. A value from an answer goes through parse_set_cookie, and
 * take then weighs its domain, path and security against the place it came from; a file line goes
 * through parse_cookie_file_line and add, which makes no such checks. The list stays in order of
 * creation, so the oldest cookie is found from the front, and per_domain_ counts the cookies of
 * each domain and must change along with the list. Times are seconds since the epoch, passed in by
 * the caller. Writing a file starts from a snapshot, so the jar is not locked during the disk
 * work.
 */
#include "url/cookie_jar.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "log/log.h"
#include "net/address.h"

namespace voln {

namespace {

// The latest expiry kept: the last second of year 9999, so that every
// date a file holds stays a plain number of at most 12 digits.
constexpr std::int64_t LATEST_EXPIRY = 253402300799;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Covers ASCII letters alone, whatever the locale; bytes from 0x80 up pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// A byte no cookie may carry: it would end or split the request line.
bool control_byte(char c) {
  // Where char is signed, a byte from 0x80 up would be negative and count as below 0x20 without
  // this cast.
  const unsigned char b = static_cast<unsigned char>(c);
  return (b < 0x20 && b != '\t') || b == 0x7f;
}

bool has_control(std::string_view s) { return std::any_of(s.begin(), s.end(), control_byte); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts a leap day at its very end; January and February
  // belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 here, and (153 * month + 2) / 5 is the number of days before it: April gives
  // 155 / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year becomes 1969, so era is 4, yoe 369, doy 306 and doe 135080; 4 * 146097
  // + 135080 is 719468, and the result is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it indexes the table.
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// The date's delimiters: everything but letters, digits and ':'.
bool date_delimiter(char c) {
  const unsigned char b = static_cast<unsigned char>(c);
  // As ':' is no delimiter, "08:49:37" stays one token, while '-' is one, so "06-Nov-94" falls
  // into three.
  return b == 0x09 || (b >= 0x20 && b <= 0x2f) || (b >= 0x3b && b <= 0x40) || (b >= 0x5b && b <= 0x60) ||
         (b >= 0x7b && b <= 0x7e);
}

// `most` digits at most (`least` at least) from `pos`, then the end or a
// non-digit; the number, with `pos` moved past the digits.
std::optional<int> leading_number(std::string_view t, std::size_t& pos, std::size_t least, std::size_t most) {
  std::size_t n = 0;
  int value = 0;
  while (pos + n < t.size() && is_digit(t[pos + n])) {
    // Too many digits fail the token instead of being cut short. That is how "1994" is turned down
    // as a day and left to be the year.
    if (++n > most) return std::nullopt;
    value = value * 10 + (t[pos + n - 1] - '0');
  }
  if (n < least) return std::nullopt;
  pos += n;
  return value;
}

// The number a token starts with, of `least` to `most` digits.
std::optional<int> number_token(std::string_view t, std::size_t least, std::size_t most) {
  std::size_t pos = 0;
  return leading_number(t, pos, least, most);
}

// Sets h, m and s only once all three numbers are read, so a token that fails halfway leaves them
// alone. Ranges are not checked here; parse_cookie_date does that at its end.
bool time_token(std::string_view t, int& h, int& m, int& s) {
  std::size_t pos = 0;
  const std::optional<int> hh = leading_number(t, pos, 1, 2);
  if (!hh || pos >= t.size() || t[pos++] != ':') return false;
  const std::optional<int> mm = leading_number(t, pos, 1, 2);
  if (!mm || pos >= t.size() || t[pos++] != ':') return false;
  const std::optional<int> ss = leading_number(t, pos, 1, 2);
  if (!ss) return false;
  h = *hh;
  m = *mm;
  s = *ss;
  return true;
}

// The first three letters decide, so "Nov" and "november" both give 11; 0 means no month.
int month_token(std::string_view t) {
  static constexpr const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                           "jul", "aug", "sep", "oct", "nov", "dec"};
  if (t.size() < 3) return 0;
  for (int i = 0; i < 12; ++i)
    if (equal_nocase(t.substr(0, 3), months[i])) return i + 1;
  return 0;
}

std::int64_t saturating_expiry(std::int64_t now, std::int64_t delta) {
  // Compared by subtraction, because now + delta could overflow before it was tested.
  if (delta > LATEST_EXPIRY - now) return LATEST_EXPIRY;
  return now + delta;
}

// The request path without its query, as cookie paths are matched.
std::string_view path_part(std::string_view path) {
  const std::size_t query = path.find_first_of("?#");
  return query == std::string_view::npos ? path : path.substr(0, query);
}

bool numeric(std::string_view host) { return numeric_host(std::string(host)).has_value(); }

// An IPv6 host as a URL names it, in brackets, is stored without them.
std::string host_name(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Request hosts and the domains of file lines both come through here, so header_for can match a
  // host-only cookie with a plain comparison.
  std::string h = lowered(host);
  // A name ends in as many dots as it likes and names the same host.
  while (!h.empty() && h.back() == '.' && !numeric(h)) h.pop_back();
  return h;
}

}  // namespace

// Reads tokens by what they look like rather than by a fixed layout. In "Sun, 06 Nov 1994 08:49:37
// GMT", "06" is the day, "Nov" the month, "1994" has too many digits for a day and becomes the
// year, and "Sun" and "GMT" match nothing and are passed over; the result is 784111777.
std::optional<std::int64_t> parse_cookie_date(std::string_view text) {
  bool have_time = false, have_day = false, have_month = false, have_year = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && date_delimiter(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !date_delimiter(text[i])) ++i;
    const std::string_view token = text.substr(start, i - start);
    // Happens when the text ends in delimiters.
    if (token.empty()) continue;
    // A token counts for the first of these it can be that is not met yet.
    std::optional<int> number;
    if (!have_time && time_token(token, hour, minute, second)) {
      have_time = true;
    } else if (!have_day && (number = number_token(token, 1, 2))) {
      day = *number;
      have_day = true;
    } else if (!have_month && month_token(token) != 0) {
      month = month_token(token);
      have_month = true;
    } else if (!have_year && (number = number_token(token, 2, 4))) {
      year = *number;
      have_year = true;
    }
  }
  // Two-digit years are split at 70: 94 becomes 1994 and 24 becomes 2024. A year such as 150 stays
  // as it is and is refused below.
  if (have_year && year >= 70 && year <= 99) year += 1900;
  if (have_year && year >= 0 && year <= 69) year += 2000;
  if (!have_time || !have_day || !have_month || !have_year) return std::nullopt;
  // days_in_month may be called here because have_month is set only for a month of 1 to 12. A 30
  // February and a second of 60 are both refused.
  if (day < 1 || day > days_in_month(year, month) || year < 1601 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second;
}

// Cuts the value at each ';': the first piece is the name and value, the others are attributes.
// "sid=a=b; Path=/x; Max-Age=60" gives the name "sid", the value "a=b", the path "/x" and a
// max_age of 60. Nothing is checked against a host here; that is left to take.
std::optional<set_cookie> parse_set_cookie(std::string_view value, std::string& why) {
  value = trimmed(value);
  if (value.size() > MAX_COOKIE_BYTES) {
    why = "longer than " + std::to_string(MAX_COOKIE_BYTES) + " bytes";
    return std::nullopt;
  }
  if (has_control(value)) {
    why = "a control byte in it";
    return std::nullopt;
  }
  const std::size_t semicolon = value.find(';');
  const std::string_view pair = value.substr(0, semicolon);
  // The first '=' splits the pair, so a value may hold more of them.
  const std::size_t eq = pair.find('=');
  if (eq == std::string_view::npos) {
    why = "no '=' in its name and value";
    return std::nullopt;
  }
  set_cookie sc;
  sc.name = trimmed(pair.substr(0, eq));
  sc.value = trimmed(pair.substr(eq + 1));
  if (sc.name.empty()) {
    why = "an empty name";
    return std::nullopt;
  }
  // A tab would split the cookie file's line.
  if (sc.name.find('\t') != std::string::npos || sc.value.find('\t') != std::string::npos) {
    why = "a tab in its name or value";
    return std::nullopt;
  }
  std::string_view rest = semicolon == std::string_view::npos ? std::string_view() : value.substr(semicolon + 1);
  while (!rest.empty()) {
    const std::size_t next = rest.find(';');
    const std::string_view attr = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    const std::size_t aeq = attr.find('=');
    const std::string_view key = trimmed(attr.substr(0, aeq));
    const std::string_view val = aeq == std::string_view::npos ? std::string_view() : trimmed(attr.substr(aeq + 1));
    // The last of each attribute counts; one that cannot be read is ignored.
    if (equal_nocase(key, "expires")) {
      // A later Expires that cannot be read leaves an earlier good one standing.
      if (const std::optional<std::int64_t> when = parse_cookie_date(val)) sc.expires = when;
    } else if (equal_nocase(key, "max-age")) {
      // Anything but an optional '-' and digits is skipped, so "60s" and "+60" set nothing.
      if (val.empty() || !(is_digit(val.front()) || val.front() == '-')) continue;
      const bool negative = val.front() == '-';
      const std::string_view digits = negative ? val.substr(1) : val;
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) continue;
      std::int64_t seconds = 0;
      // The cap is applied at every digit, so the product stays far below the 64-bit limit however
      // many digits are sent.
      for (char c : digits) seconds = std::min<std::int64_t>(seconds * 10 + (c - '0'), LATEST_EXPIRY);
      sc.max_age = negative ? -seconds : seconds;
    } else if (equal_nocase(key, "domain")) {
      std::string_view d = val;
      // ".Example.com" becomes "example.com". An empty value or a lone "." sets nothing, so an
      // earlier Domain holds.
      if (!d.empty() && d.front() == '.') d.remove_prefix(1);
      if (!d.empty()) sc.domain = lowered(d);
    } else if (equal_nocase(key, "path")) {
      // Unlike the other attributes, a Path of the wrong form also clears an earlier one, and take
      // then uses the default path. A tab is refused because it would split the line in the cookie
      // file.
      if (!val.empty() && val.front() == '/' && val.find('\t') == std::string_view::npos)
        sc.path = std::string(val);
      else
        sc.path.reset();
    } else if (equal_nocase(key, "secure")) {
      sc.secure = true;
    } else if (equal_nocase(key, "httponly")) {
      sc.http_only = true;
    } else if (equal_nocase(key, "samesite")) {
      sc.same_site = val;
    }
  }
  return sc;
}

bool cookie_domain_matches(std::string_view host, std::string_view domain) {
  if (equal_nocase(host, domain)) return true;
  // This must come before the subtraction below, which would wrap around for a host shorter than
  // the domain.
  if (domain.empty() || host.size() <= domain.size() + 1) return false;
  const std::size_t dot = host.size() - domain.size() - 1;
  return host[dot] == '.' && equal_nocase(host.substr(dot + 1), domain) && !numeric(host);
}

bool cookie_path_matches(std::string_view path, std::string_view cookie_path) {
  path = path_part(path);
  if (path.empty()) path = "/";
  if (path == cookie_path) return true;
  // A plain prefix is not enough: "/docs" covers "/docs/a" but not "/docsets", so the next line
  // asks for a '/' at the boundary.
  if (cookie_path.empty() || path.substr(0, cookie_path.size()) != cookie_path) return false;
  // The index is in range: path starts with cookie_path and is not equal to it, so it is longer.
  return cookie_path.back() == '/' || path[cookie_path.size()] == '/';
}

std::string default_cookie_path(std::string_view request_path) {
  const std::string_view path = path_part(request_path);
  if (path.empty() || path.front() != '/') return "/";
  // Everything up to the last '/' is kept, without that slash: "/a/b/c?x=1" gives "/a/b". With a
  // single leading slash, as in "/a", the result is "/".
  const std::size_t last = path.rfind('/');
  if (last == 0) return "/";
  return std::string(path.substr(0, last));
}

// libpsl's list, as its functions take it; opened by name, so its header is
// not needed to build.
struct psl_ctx_st;
using psl_ctx_t = psl_ctx_st;

namespace {

// The public suffix library, opened when the first jar is made, so that a
// run without cookies maps neither it nor what it needs.
struct psl_library {
  psl_ctx_t* (*latest)(const char*) = nullptr;
  const psl_ctx_t* (*builtin)() = nullptr;
  void (*release)(psl_ctx_t*) = nullptr;
  int (*is_public_suffix)(const psl_ctx_t*, const char*) = nullptr;
};

// The static is set up once, even when several threads call at the same time. A failure is
// remembered too, so a library that could not be loaded is not looked for again.
const psl_library* psl_load() {
  static const psl_library* loaded = [] () -> const psl_library* {
    // Never closed: it stays for the rest of the run once mapped.
    void* handle = dlopen("libpsl.so.5", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    static psl_library table;
    table.latest = reinterpret_cast<decltype(table.latest)>(dlsym(handle, "psl_latest"));
    table.builtin = reinterpret_cast<decltype(table.builtin)>(dlsym(handle, "psl_builtin"));
    table.release = reinterpret_cast<decltype(table.release)>(dlsym(handle, "psl_free"));
    table.is_public_suffix =
        reinterpret_cast<decltype(table.is_public_suffix)>(dlsym(handle, "psl_is_public_suffix"));
    // All four functions or none: callers test just the returned pointer and then use any entry.
    if (!table.latest || !table.builtin || !table.release || !table.is_public_suffix) return nullptr;
    return &table;
  }();
  return loaded;
}

}  // namespace

struct cookie_jar::suffix_list {
  const psl_library* library = nullptr;
  // The list that lookups use: either `owned` or the library's built-in one.
  const psl_ctx_t* list = nullptr;
  psl_ctx_t* owned = nullptr;  // the packaged list, when it is the newer
  // The built-in list belongs to the library and must not be released, which is why `owned` is
  // kept apart from `list`.
  ~suffix_list() {
    if (owned) library->release(owned);
  }
};

cookie_jar::cookie_jar() : suffixes_(std::make_unique<suffix_list>()) {
  suffix_list& s = *suffixes_;
  s.library = psl_load();
  if (s.library) {
    // The newer of the packaged list and the library's own.
    s.owned = s.library->latest(nullptr);
    // The built-in list steps in when latest returns null.
    s.list = s.owned ? s.owned : s.library->builtin();
  }
  if (!s.list) log_debug("No public suffix list: a one-label domain counts as a public suffix.\n");
}

// Defined here because the unique_ptr needs the full suffix_list type to delete it.
cookie_jar::~cookie_jar() = default;

// Takes no lock, as it reads only suffixes_, which nothing changes after the constructor.
bool cookie_jar::public_suffix(std::string_view domain) {
  const std::string d = lowered(domain);
  // Without a list, "com" counts as a public suffix and "example.com" does not.
  if (!suffixes_->list) return d.find('.') == std::string::npos;
  return suffixes_->library->is_public_suffix(suffixes_->list, d.c_str()) != 0;
}

// Takes one cookie off its domain's count. Call it with the lock held and before the cookie is
// erased, since it reads the cookie's domain. A count that reaches 0 is removed, so the map does
// not grow with domains that hold nothing.
void cookie_jar::forget(const cookie& c) {
  const auto count = per_domain_.find(c.domain);
  if (count != per_domain_.end() && --count->second == 0) per_domain_.erase(count);
}

void cookie_jar::drop_expired(std::int64_t now) {
  std::erase_if(cookies_, [this, now](const cookie& c) {
    // An expiry of 0 marks a session cookie, which is never dropped for its age. A cookie whose
    // expiry equals `now` is already gone.
    if (c.expires == 0 || c.expires > now) return false;
    forget(c);
    return true;
  });
}

void cookie_jar::store(cookie c) {
  // The newest comes last, so the oldest go first: of their domain, then
  // of the whole jar.
  const std::string domain = c.domain;
  // The move may empty c, so the code below works with the copy of its domain.
  cookies_.push_back(std::move(c));
  // One cookie came in, so dropping one is enough: the 51st of a domain pushes out that domain's
  // first. The new cookie stands last and is not the one found.
  if (++per_domain_[domain] > MAX_COOKIES_PER_DOMAIN) {
    const auto victim =
        std::find_if(cookies_.begin(), cookies_.end(), [&domain](const cookie& k) { return k.domain == domain; });
    log_debug("Dropping the cookie %s of %s: over %zu cookies for the domain.\n", victim->name.c_str(),
              domain.c_str(), MAX_COOKIES_PER_DOMAIN);
    // Count first, then erase: victim is no longer valid after the erase.
    forget(*victim);
    cookies_.erase(victim);
  }
  if (cookies_.size() > MAX_COOKIES) {
    log_debug("Dropping the cookie %s of %s: over %zu cookies in all.\n", cookies_.front().name.c_str(),
              cookies_.front().domain.c_str(), MAX_COOKIES);
    forget(cookies_.front());
    cookies_.erase(cookies_.begin());
  }
}

// Everything that depends on the value and its origin alone is settled before the lock is taken;
// what depends on the cookies held comes after it. A deletion also returns true, even when the jar
// held no such cookie.
bool cookie_jar::take(std::string_view value, const cookie_place& from, std::int64_t now, std::string& why) {
  std::optional<set_cookie> sc = parse_set_cookie(value, why);
  if (!sc) return false;
  const std::string host = host_name(from.host);
  cookie c;
  c.name = std::move(sc->name);
  c.value = std::move(sc->value);
  c.secure = sc->secure;
  c.http_only = sc->http_only;
  c.same_site = std::move(sc->same_site);
  bool gone = false;  // the cookie is deleted rather than stored
  // Max-Age wins over Expires, whichever came first in the value. With neither, expires stays 0
  // and the cookie lasts for the session.
  if (sc->max_age) {
    if (*sc->max_age <= 0)
      gone = true;
    else
      c.expires = saturating_expiry(now, *sc->max_age);
  } else if (sc->expires) {
    if (*sc->expires <= now)
      gone = true;
    else
      c.expires = std::min(*sc->expires, LATEST_EXPIRY);
  }
  // Without a Domain the cookie stays with this exact host, as host_only is true by default.
  c.domain = host;
  if (sc->domain) {
    const std::string& d = *sc->domain;
    if (numeric(host)) {
      // An address may name itself, which changes nothing: the cookie remains host-only.
      if (d != host) {
        why = "a Domain on an address host";
        return false;
      }
    } else if (public_suffix(d)) {
      // "co.uk" sent by "shop.co.uk" is refused, as it would reach unrelated sites. A host that is
      // itself a public suffix may name itself, and its cookie stays host-only.
      if (d != host) {
        why = "its Domain " + d + " is a public suffix";
        return false;
      }
    } else if (!cookie_domain_matches(host, d)) {
      why = "its Domain " + d + " does not cover " + host;
      return false;
    } else {
      c.domain = d;
      c.host_only = false;
    }
  }
  c.path = sc->path ? *sc->path : default_cookie_path(from.path);
  if (c.secure && !from.secure) {
    why = "a Secure cookie over plain http";
    return false;
  }
  std::lock_guard hold(lock_);
  // Done before the search below, so that a Secure cookie already expired does not block a new
  // one.
  drop_expired(now);
  if (!from.secure) {
    for (const cookie& e : cookies_)
      if (e.secure && e.name == c.name &&
          (cookie_domain_matches(c.domain, e.domain) || cookie_domain_matches(e.domain, c.domain)) &&
          cookie_path_matches(c.path, e.path)) {
        why = "plain http cannot replace a Secure cookie";
        return false;
      }
  }
  // Name, domain and path make up a cookie's identity; host_only is no part of it, so a host-only
  // cookie and a wider one replace each other.
  const auto same = std::find_if(cookies_.begin(), cookies_.end(), [&c](const cookie& e) {
    return e.name == c.name && e.domain == c.domain && e.path == c.path;
  });
  // Three outcomes: new, deleted or replaced in place. Replacing leaves per_domain_ alone because
  // the domain is the same.
  if (same == cookies_.end()) {
    // The number is used up even when nothing is stored; only the order matters, so gaps do no
    // harm.
    c.created = next_created_++;
    if (!gone) store(std::move(c));
  } else if (gone) {
    forget(*same);
    cookies_.erase(same);
  } else {
    // A new value keeps the cookie's place: its creation stays.
    c.created = same->created;
    *same = std::move(c);
  }
  return true;
}

// Unlike take, it erases a cookie of the same identity and puts the new one last with a fresh
// number, so the order of a file's lines becomes the order of creation.
bool cookie_jar::add(cookie c, std::int64_t now) {
  // Returns before the search, so an expired cookie does not remove a live one of the same name.
  if (c.expires != 0 && c.expires <= now) return false;
  std::lock_guard hold(lock_);
  const auto same = std::find_if(cookies_.begin(), cookies_.end(), [&c](const cookie& e) {
    return e.name == c.name && e.domain == c.domain && e.path == c.path;
  });
  if (same != cookies_.end()) {
    forget(*same);
    cookies_.erase(same);
  }
  c.created = next_created_++;
  store(std::move(c));
  return true;
}

std::string cookie_jar::header_for(const cookie_place& to, std::int64_t now) {
  const std::string host = host_name(to.host);
  std::lock_guard hold(lock_);
  drop_expired(now);
  // These point into cookies_, so they hold only while the lock is kept and the list is unchanged;
  // expired cookies must be dropped before they are gathered.
  std::vector<const cookie*> going;
  for (const cookie& c : cookies_) {
    if (c.secure && !to.secure) continue;
    // A host-only cookie needs the very same host; others also go to names below their domain.
    if (c.host_only ? c.domain != host : !cookie_domain_matches(host, c.domain)) continue;
    if (!cookie_path_matches(to.path, c.path)) continue;
    going.push_back(&c);
  }
  std::sort(going.begin(), going.end(), [](const cookie* a, const cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    // Creation numbers are unique, so the order is the same on each call.
    return a->created < b->created;
  });
  std::string header;
  for (const cookie* c : going) {
    if (!header.empty()) header += "; ";
    header += c->name;
    header += '=';
    header += c->value;
  }
  return header;
}

std::vector<cookie> cookie_jar::snapshot(std::int64_t now) {
  std::lock_guard hold(lock_);
  drop_expired(now);
  // A copy, so the caller can go on using it after the lock is released.
  std::vector<cookie> all = cookies_;
  std::sort(all.begin(), all.end(), [](const cookie& a, const cookie& b) { return a.created < b.created; });
  return all;
}

// Checks the fields first and fills the cookie last. The fields ".example.com", "TRUE", "/",
// "TRUE", "0", "sid" and "abc" give a Secure session cookie for example.com and the names below
// it.
std::optional<cookie> parse_cookie_file_line(std::string_view line, std::string& why) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  cookie c;
  static constexpr std::string_view http_only_mark = "#HttpOnly_";
  if (line.substr(0, http_only_mark.size()) == http_only_mark) {
    c.http_only = true;
    line.remove_prefix(http_only_mark.size());
  }
  // Tabs are not counted as control bytes here, so the separators pass.
  if (has_control(line)) {
    why = "a control byte in it";
    return std::nullopt;
  }
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  // A cookie of an empty value may have lost its last tab.
  if (fields.size() == 6) fields.emplace_back();
  if (fields.size() != 7) {
    why = "not seven fields separated by tabs";
    return std::nullopt;
  }
  // Returns whether the field is one of the two words, in any letter case, and puts its meaning in
  // `to`.
  const auto flag = [](std::string_view f, bool& to) {
    if (equal_nocase(f, "TRUE")) return to = true, true;
    if (equal_nocase(f, "FALSE")) return to = false, true;
    return false;
  };
  std::string_view domain = fields[0];
  bool subdomains = false;
  if (!domain.empty() && domain.front() == '.') {
    subdomains = true;
    domain.remove_prefix(1);
  }
  bool flagged = false;
  // ':' and the brackets let IPv6 addresses through, and bytes from 0x80 up let names outside
  // ASCII through.
  const auto name_byte = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || is_digit(ch) || ch == '-' || ch == '.' ||
           ch == '_' || ch == ':' || ch == '[' || ch == ']' || static_cast<unsigned char>(ch) >= 0x80;
  };
  if (domain.empty() || domain.front() == '.' || !std::all_of(domain.begin(), domain.end(), name_byte)) {
    why = "no domain name";
    return std::nullopt;
  }
  if (!flag(fields[1], flagged) || !flag(fields[3], c.secure)) {
    why = "a field that is neither TRUE nor FALSE";
    return std::nullopt;
  }
  if (fields[2].empty() || fields[2].front() != '/') {
    why = "a path that does not start with '/'";
    return std::nullopt;
  }
  const std::string_view expiry = fields[4];
  // Twelve digits at most keep the sum below clear of overflow; a sign is refused. 999999999999
  // passes here and is then lowered to LATEST_EXPIRY.
  if (expiry.empty() || expiry.size() > 12 || !std::all_of(expiry.begin(), expiry.end(), is_digit)) {
    why = "an expiry that is no number of seconds";
    return std::nullopt;
  }
  if (fields[5].empty()) {
    why = "an empty name";
    return std::nullopt;
  }
  c.domain = host_name(domain);
  // Checked again because host_name can shorten the name: "[]" passes the byte check but comes out
  // empty.
  if (c.domain.empty() || c.domain.front() == '.') {
    why = "no domain name";
    return std::nullopt;
  }
  // Either the leading dot or a TRUE in the second field widens the cookie, but an address is
  // host-only whatever the line says.
  c.host_only = !(subdomains || flagged) || numeric(c.domain);
  c.path = fields[2];
  std::int64_t when = 0;
  for (char d : expiry) when = when * 10 + (d - '0');
  c.expires = std::min(when, LATEST_EXPIRY);
  c.name = fields[5];
  c.value = fields[6];
  return c;
}

// Writes what parse_cookie_file_line reads: the leading dot and the second field both follow from
// host_only, and a session cookie has the expiry 0. The same_site text and the creation number are
// not written.
std::string cookie_file_line(const cookie& c) {
  std::string line;
  if (c.http_only) line += "#HttpOnly_";
  if (!c.host_only) line += '.';
  line += c.domain;
  line += c.host_only ? "\tFALSE\t" : "\tTRUE\t";
  line += c.path;
  line += c.secure ? "\tTRUE\t" : "\tFALSE\t";
  line += std::to_string(c.expires);
  line += '\t';
  line += c.name;
  line += '\t';
  line += c.value;
  return line;
}

cookie_file_result read_cookie_file(const std::string& name, cookie_jar& jar, std::int64_t now,
                                    std::string& error) {
  // A link at the name is not followed, as it would not be when written.
  const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    // Kept apart from a failure and without an error text, so the caller can treat a file that
    // does not exist yet as an empty one.
    if (err == ENOENT) return cookie_file_result::missing;
    error = err == ELOOP ? "it is a symbolic link" : std::strerror(err);
    return cookie_file_result::failed;
  }
  struct stat st {};
  // Asked of the open descriptor, not the name, so the answer is about the very file that is read.
  // O_NONBLOCK above keeps the open from waiting on a pipe with no writer.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "it is not a regular file";
    ::close(fd);
    return cookie_file_result::failed;
  }
  // From here on the stream owns fd, and fclose closes it; if fdopen fails, fd must still be
  // closed by hand.
  std::FILE* file = ::fdopen(fd, "r");
  if (!file) {
    error = std::strerror(errno);
    ::close(fd);
    return cookie_file_result::failed;
  }
  char* buffer = nullptr;
  std::size_t capacity = 0;
  long number = 0;
  // getline reuses and may move the buffer, so `line` holds for one turn only.
  for (ssize_t got; (got = ::getline(&buffer, &capacity, file)) >= 0;) {
    ++number;
    std::string_view line(buffer, static_cast<std::size_t>(got));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (trimmed(line).empty()) continue;
    // A '#' starts a comment unless it belongs to the "#HttpOnly_" mark, ten characters that open
    // a cookie's line.
    if (line.front() == '#' && line.substr(0, 10) != "#HttpOnly_") continue;
    std::string why;
    std::optional<cookie> c = parse_cookie_file_line(line, why);
    if (!c) {
      log_debug("Skipping line %ld of the cookie file: %s.\n", number, why.c_str());
      continue;
    }
    // A false from add means the cookie has expired, and it is simply left out.
    jar.add(std::move(*c), now);
  }
  // getline returns -1 both at the end and on an error; ferror tells them apart. Cookies read
  // before an error stay in the jar.
  const bool failed = std::ferror(file) != 0;
  // Saved now, as free and fclose may change errno.
  const int err = errno;
  std::free(buffer);
  std::fclose(file);
  if (failed) {
    error = std::strerror(err);
    return cookie_file_result::failed;
  }
  return cookie_file_result::read;
}

bool write_cookie_file(const std::string& name, cookie_jar& jar, std::int64_t now, std::string& error) {
  struct stat st {};
  // lstat looks at a link itself rather than its target. When it fails, as for a name that does
  // not exist yet, writing goes ahead.
  if (::lstat(name.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      error = "it is a symbolic link";
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      error = "it is not a regular file";
      return false;
    }
  }
  // These lines start with '#' or are blank, so read_cookie_file skips them.
  std::string text = "# Netscape HTTP Cookie File\n# Written by voln; the values are secrets.\n\n";
  for (const cookie& c : jar.snapshot(now)) {
    text += cookie_file_line(c);
    text += '\n';
  }
  // The new file is made beside the old one, so that the rename is atomic;
  // the rename replaces a link put there meanwhile rather than follow it.
  const std::size_t slash = name.rfind('/');
  // "dir/cookies.txt" becomes "dir/.cookies.txt.XXXXXX"; a name without a slash gives a file in
  // the current directory. mkstemp then fills in the X's in place, so temp holds the real name.
  std::string temp = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
  temp += '.';
  temp += slash == std::string::npos ? name : name.substr(slash + 1);
  temp += ".XXXXXX";
  const int fd = ::mkstemp(temp.data());  // O_EXCL, mode 0600
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  bool ok = ::fchmod(fd, 0600) == 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    // write may take just a part, so the loop goes on from `done`; a call interrupted by a signal
    // is tried again.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so that the name does not come to stand for a file
  // whose contents have not reached the disk.
  ok = ok && ::fsync(fd) == 0;
  int err = errno;
  // An error from close counts, but it does not hide an earlier one.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), name.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  // After a failure the half-made file is removed, and an old file at the name is left as it was.
  if (!ok) {
    ::unlink(temp.c_str());
    error = std::strerror(err);
  }
  return ok;
}

}  // namespace voln
