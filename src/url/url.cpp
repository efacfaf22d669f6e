#include "url/url.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "log/log.h"
#include "net/address.h"
#include "url/scheme.h"
#include "util/files.h"
#include "util/strings.h"

namespace voln {

namespace {

// Words that mark a text as carrying a scheme at all, supported or not.
constexpr std::array<std::string_view, 30> scheme_words = {
    "cid:",    "clsid:",   "file:",    "finger:",  "ftp:",   "gopher:", "hdl:",     "http:",
    "https:",  "ilu:",     "ior:",     "irc:",     "java:",  "javascript:", "lifn:", "mailto:",
    "mid:",    "news:",    "nntp:",    "path:",    "prospero:", "rlogin:", "service:", "shttp:",
    "snews:",  "stanf:",   "telnet:",  "tn3270:",  "wais:",  "whois++:",
};


int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_unsafe(char c) {
  switch (c) {
    case ' ': case '<': case '>': case '"': case '#': case '%': case '{': case '}':
    case '|': case '\\': case '^': case '~': case '[': case ']': case '`': case '@':
    case ':':
      return true;
    default:
      // Control bytes are written encoded too: a decoded CR or LF must never
      // reach a request line or a header as it is.
      return static_cast<unsigned char>(c) < 32 || c == 127;
  }
}

std::string encoded_copy(std::string_view s) {
  return needs_encoding(s) ? percent_encode(s) : std::string(s);
}

// The user part ends at the first "/": a decoded one in a user name or a
// password is written encoded, or the text would not parse back.
std::string encoded_userinfo(std::string_view s) {
  std::string out;
  for (char c : encoded_copy(s)) {
    if (c == '/')
      out += "%2F";
    else
      out += c;
  }
  return out;
}

bool is_dot_or_dotdot(std::string_view s) { return s == "." || s == ".."; }

// Length of a generic "scheme:" at the start (letters, digits, + - .), or 0.
std::size_t generic_scheme_length(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i + 1;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// A host in brackets is an IPv6 literal, written as its canonical text.
bool is_ipv6_literal(std::string_view host) { return is_bracketed(host) && canonical_ipv6(host); }

// Past a bracketed host (to the end when the bracket is not closed), or `i`.
std::size_t skip_brackets(std::string_view text, std::size_t i) {
  if (i >= text.size() || text[i] != '[') return i;
  std::size_t close = text.find(']', i);
  return close == std::string_view::npos ? text.size() : close + 1;
}

}  // namespace

std::unique_ptr<parsed_url> url_new() { return std::make_unique<parsed_url>(); }

parsed_url url_copy(const parsed_url& u) {
  parsed_url c;
  c.url = u.url;
  c.proto = u.proto;
  c.host = u.host;
  c.port = u.port;
  c.ftp_type = u.ftp_type;
  c.path = u.path;
  c.dir = u.dir;
  c.file = u.file;
  c.user = u.user;
  c.passwd = u.passwd;
  if (u.proxy) c.proxy = std::make_unique<parsed_url>(url_copy(*u.proxy));
  c.referer = u.referer;
  c.local = u.local;
  return c;
}


std::size_t url_prefix_length(std::string_view text) {
  if (text.size() < 4 || !starts_with_nocase(text, "url:")) return 0;
  std::size_t n = 4;
  while (n < text.size() && std::isspace(static_cast<unsigned char>(text[n]))) ++n;
  return n;
}

std::size_t scheme_prefix_length(std::string_view text) {
  for (std::string_view word : scheme_words) {
    if (starts_with_nocase(text, word)) {
      // The "//" after the retrievable schemes is covered, not inspected.
      if (word == "http:" || word == "https:" || word == "ftp:") return word.size() + 2;
      return word.size();
    }
  }
  return 0;
}

std::size_t scheme_word_length(std::string_view text) {
  for (std::string_view word : scheme_words)
    if (starts_with_nocase(text, word)) return word.size();
  return 0;
}

bool has_scheme_word(std::string_view text) {
  text.remove_prefix(url_prefix_length(text));
  return scheme_prefix_length(text) != 0;
}

std::size_t userinfo_length(std::string_view text) {
  // The last "@" before the path: a password may hold a raw "@", a host
  // name never does.
  const std::size_t at = text.substr(0, text.find('/')).rfind('@');
  return at == std::string_view::npos ? 0 : at + 1;
}

void percent_decode(std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      c = static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    }
    if (c == '\0') break;  // an encoded NUL ends the text
    out.push_back(c);
  }
  s = std::move(out);
}

bool needs_encoding(std::string_view s) {
  for (char c : s)
    if (is_unsafe(c)) return true;
  return false;
}

std::string percent_encode(std::string_view s) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (is_unsafe(c)) {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<char> take_ftp_type(std::string& path) {
  if (path.size() <= 6) return std::nullopt;
  std::size_t cut = path.size() - 7;
  if (path.compare(cut, 6, ";type=") != 0) return std::nullopt;
  char type = path.back();
  path.resize(cut);
  return type;
}

void split_path(std::string_view path, std::string& dir, std::string& file) {
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    std::string_view rest = path.substr(slash + 1);
    if (is_dot_or_dotdot(rest)) {
      dir.assign(path);
      file.clear();
    } else {
      dir.assign(path.substr(0, slash));
      file.assign(rest);
    }
    return;
  }
  if (!path.empty() && path[0] == '/') {
    std::string_view rest = path.substr(1);
    if (is_dot_or_dotdot(rest)) {
      dir.assign(path);
      file.clear();
    } else {
      dir.assign(1, '/');
      file.assign(rest);
    }
    return;
  }
  if (is_dot_or_dotdot(path)) {
    dir.assign(path);
    file.clear();
  } else {
    dir.clear();
    file.assign(path);
  }
}

void parse_userinfo(std::string_view text, std::optional<std::string>& user,
                    std::optional<std::string>& passwd) {
  user.reset();
  passwd.reset();
  text.remove_prefix(url_prefix_length(text));
  std::size_t start = scheme_prefix_length(text);
  if (start == 0 || start > text.size()) return;
  text.remove_prefix(start);
  std::size_t len = userinfo_length(text);
  if (len == 0) return;
  std::string_view info = text.substr(0, len - 1);
  std::size_t colon = info.find(':');
  if (colon == std::string_view::npos) {
    user.emplace(info);
  } else {
    user.emplace(info.substr(0, colon));
    passwd.emplace(info.substr(colon + 1));
  }
}

std::string mask_url_password(std::string_view text) {
  std::string out(text);
  std::size_t pos = url_prefix_length(text);
  // Only the slashes really there are skipped: "http:u:pw@h" has its user
  // part right after the scheme word.
  std::size_t scheme = scheme_word_length(text.substr(pos));
  if (scheme == 0) scheme = generic_scheme_length(text.substr(pos));
  if (scheme == 0) return out;
  pos += scheme;
  while (pos < text.size() && text[pos] == '/') ++pos;
  // The last "@" of the authority, so that a password holding an "@" is
  // hidden whole, however the parser would split it.
  std::size_t end = text.find('/', pos);
  if (end == std::string_view::npos) end = text.size();
  std::size_t at = text.substr(pos, end - pos).rfind('@');
  if (at == std::string_view::npos) return out;
  at += pos;
  std::size_t colon = text.substr(pos, at - pos).find(':');
  if (colon == std::string_view::npos) return out;
  for (std::size_t i = pos + colon + 1; i < at; ++i) out[i] = 'x';
  return out;
}

std::optional<std::string> url_to_string(const parsed_url& u, bool hide_password) {
  const scheme_facts* row = scheme_of(u.proto);
  if (row == nullptr) return std::nullopt;
  std::string host = is_ipv6_literal(u.host) ? u.host : encoded_copy(u.host);
  std::string dir = encoded_copy(u.dir);
  std::string file = encoded_copy(u.file);
  std::optional<std::string> user, passwd;
  if (u.user) user = encoded_userinfo(*u.user);
  if (u.passwd) passwd = encoded_userinfo(*u.passwd);
  if (hide_password && passwd && !passwd->empty()) passwd->assign(passwd->size(), 'x');
  if (is_ftp_scheme(u.proto) && !dir.empty() && dir[0] == '/') dir.replace(0, 1, "%2F");

  std::string out(row->prefix);
  if (user) {
    out += *user;
    if (passwd) {
      out += ':';
      out += *passwd;
    }
    out += '@';
  }
  out += host;
  out += ':';
  out += std::to_string(u.port);
  out += '/';
  std::string tail = dir;
  if (!dir.empty()) tail += '/';
  tail += file;
  // A path that ends like a type suffix would lose it when the text is
  // parsed again: the ";" is written encoded so it stays part of the name.
  if (is_ftp_scheme(u.proto) && tail.size() >= 7 && tail.compare(tail.size() - 7, 6, ";type=") == 0)
    tail.replace(tail.size() - 7, 1, "%3B");
  out += tail;
  return out;
}

namespace {

// The host at `i`, which moves past it; `bracketed` tells an IPv6 literal,
// whose colons are no port separators.
status_code take_host(std::string_view text, std::size_t& i, parsed_url& u, bool& bracketed) {
  const std::size_t n = text.size();
  const std::size_t host_start = i;
  bracketed = i < n && text[i] == '[';
  if (bracketed) {
    std::size_t close = text.find(']', i);
    if (close == std::string_view::npos) return URL_BAD_HOST;
    std::optional<std::string> canonical = canonical_ipv6(text.substr(i + 1, close - i - 1));
    i = close + 1;
    if (!canonical || (i < n && text[i] != ':' && text[i] != '/')) return URL_BAD_HOST;
    u.host = "[" + *canonical + "]";
  } else {
    while (i < n && text[i] != ':' && text[i] != '/') ++i;
    if (i == host_start) return URL_BAD_HOST;
    u.host.assign(text.substr(host_start, i - host_start));
  }
  return URLOK;
}

// The ":port" at `i`, or the ":" of the host:dir/file form, which decides
// an FTP URL; `type` gets the scheme once the text decides it.
status_code take_port(std::string_view text, std::size_t& i, parsed_url& u, int& type, bool scheme_given,
                      bool debug) {
  const std::size_t n = text.size();
  bool port_given = false;
  if (i < n && text[i] == ':') {
    ++i;
    if (i < n && is_digit(text[i])) {
      if (type == URL_UNKNOWN_SCHEME) type = URLHTTP;
      // Checked as it grows: 65617 must not wrap round to port 81.
      std::uint32_t value = 0;
      for (; i < n && text[i] != '/'; ++i) {
        if (!is_digit(text[i])) return URL_BAD_PORT;
        value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
        if (value > 65535) return URL_BAD_PORT;
      }
      if (value == 0) return URL_BAD_PORT;
      const auto port = static_cast<std::uint16_t>(value);
      u.port = port;
      port_given = true;
      if (debug) log_debug("port %hu -> ", port);
    } else {
      if (scheme_given) return URL_BAD_PORT;
      type = URLFTP;  // host:dir/file and host:/dir/file
    }
  } else if (type == URL_UNKNOWN_SCHEME) {
    type = URLHTTP;
  }
  u.proto = type;
  if (!port_given) u.port = scheme_of(type)->default_port;
  return URLOK;
}

// Decodes the host, the path and the user part.
status_code decode_parts(parsed_url& u, std::string& opath, bool bracketed) {
  // An IPv6 literal is checked and canonical already. No host name is empty
  // (an encoded NUL leaves nothing) or holds white space, control bytes or
  // delimiters (a decoded bracket among them): such a one would end up in
  // the Host header as written, and "127.0.0.1 evil" would reach 127.0.0.1.
  if (!bracketed) {
    percent_decode(u.host);
    if (!host_name_chars_ok(u.host)) return URL_BAD_HOST;
  }
  percent_decode(opath);
  if (u.user) percent_decode(*u.user);
  if (u.passwd) percent_decode(*u.passwd);
  return URLOK;
}

// The directory, file and request path from the decoded path.
void set_path(parsed_url& u, const std::string& opath, bool http_like, bool debug) {
  split_path(opath, u.dir, u.file);
  if (debug)
    log_debug("dir %s -> file %s -> ", escape_controls(u.dir).c_str(), escape_controls(u.file).c_str());
  simplify_path(u.dir);
  if (http_like && !u.dir.empty() && u.dir[0] == '/') u.dir.erase(0, 1);
  if (debug) log_debug("ndir %s\n", escape_controls(u.dir).c_str());
  if (!u.dir.empty() && u.dir.back() == '/') u.dir.pop_back();

  const bool ftp_absolute = is_ftp_scheme(u.proto) && !u.dir.empty() && u.dir[0] == '/';
  std::string path = ftp_absolute ? "%2F" : "/";
  path += ftp_absolute ? std::string_view(u.dir).substr(1) : std::string_view(u.dir);
  if (!u.dir.empty()) path += '/';
  path += u.file;
  u.path = needs_encoding(path) ? percent_encode(path) : std::move(path);
}

}  // namespace

status_code parseurl(std::string_view text, parsed_url& u, bool strict, bool traced) {
  const bool debug = traced && log_debug_enabled();
  if (debug) log_debug("parseurl (\"%s\") -> ", escape_controls(mask_url_password(text)).c_str());
  text.remove_prefix(url_prefix_length(text));

  const bool recognised = has_scheme_word(text);
  if (strict && !recognised) return URL_UNKNOWN_SCHEME;

  // URL_UNKNOWN_SCHEME here stands for "not decided yet" (no scheme given).
  int type = URL_UNKNOWN_SCHEME;
  std::size_t i = 0;
  if (const scheme_facts* row = scheme_of_text(text)) {
    type = row->proto;
    u.proto = type;
    i = row->prefix.size();
  } else if (recognised) {
    return URL_UNKNOWN_SCHEME;
  }
  const bool scheme_given = type != URL_UNKNOWN_SCHEME;

  if (recognised) i += userinfo_length(text.substr(i));
  bool bracketed = false;
  if (status_code host = take_host(text, i, u, bracketed); host != URLOK) return host;
  if (debug) log_debug("host %s -> ", escape_controls(u.host).c_str());
  if (status_code port = take_port(text, i, u, type, scheme_given, debug); port != URLOK) return port;

  const std::size_t n = text.size();
  if (i < n && text[i] == '/' && text[i - 1] != ':') ++i;
  const bool http_like = is_http_scheme(type);
  if (http_like)
    while (i < n && text[i] == '/') ++i;

  std::string opath(text.substr(i));
  if (is_ftp_scheme(type)) {
    std::optional<char> t = take_ftp_type(opath);
    u.ftp_type = (!t || *t == 'd' || *t == 'D') ? 'I' : *t;
  }
  if (debug) log_debug("opath %s -> ", escape_controls(opath).c_str());

  parse_userinfo(text, u.user, u.passwd);
  if (status_code decoded = decode_parts(u, opath, bracketed); decoded != URLOK) return decoded;
  set_path(u, opath, http_like, debug);
  u.url = url_to_string(u, false).value_or(std::string());
  return URLOK;
}

bool urls_equal(std::string_view a, std::string_view b) {
  parsed_url ua, ub;
  if (parseurl(a, ua, false) != URLOK) return false;
  if (parseurl(b, ub, false) != URLOK) return false;
  return ua.url == ub.url;
}

const char* url_error_text(status_code status) {
  switch (status) {
    case URL_UNKNOWN_SCHEME:
      return "Unknown/unsupported protocol";
    case URL_BAD_PORT:
      return "Invalid port specification";
    case URL_BAD_HOST:
      return "Invalid host name";
    default:
      unexpected_status("url_error_text", status);
  }
}

status_code guess_scheme(std::string_view text) {
  text.remove_prefix(url_prefix_length(text));
  if (const scheme_facts* row = scheme_of_text(text)) return static_cast<status_code>(row->proto);
  std::size_t i = skip_brackets(text, 0);
  while (i < text.size() && text[i] != ':' && text[i] != '/') ++i;
  if (i == text.size() || text[i] != ':') return URLHTTP;
  std::size_t digits_start = ++i;
  for (; i < text.size() && text[i] != '/'; ++i)
    if (!is_digit(text[i])) return URL_BAD_PORT;
  return i == digits_start ? URLFTP : URLHTTP;
}

}  // namespace voln
