#include "config/commands.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "config/settings.h"
#include "util/strings.h"

namespace voln {

namespace {

enum class value_kind : unsigned char {
  flag,
  number,
  number_or_inf,
  string,
  list,
  dir_list,
  byte_count,
  duration,
  special,
};

enum command_id : int {
  CMD_ACCEPT,
  CMD_ADDHOSTDIR,
  CMD_ADDRESSFAMILY,
  CMD_ALWAYSREST,
  CMD_ASSETS,
  CMD_BACKGROUND,
  CMD_BACKUPS,
  CMD_BASEHREF,
  CMD_CACHE,
  CMD_CADIRECTORY,
  CMD_CAFILE,
  CMD_COMPRESSION,
  CMD_CONNECTIONS,
  CMD_CONVERTLINKS,
  CMD_COOKIEJAR,
  CMD_COOKIES,
  CMD_CUTDIRS,
  CMD_DEBUG,
  CMD_DECOMPRESSIONLIMIT,
  CMD_DELETEAFTER,
  CMD_DIRMODE,
  CMD_DIRPREFIX,
  CMD_DIRSTRUCT,
  CMD_DOMAINS,
  CMD_DOTBYTES,
  CMD_DOTSINLINE,
  CMD_DOTSPACING,
  CMD_DOTSTYLE,
  CMD_EXCLUDEDIRECTORIES,
  CMD_EXCLUDEDOMAINS,
  CMD_FOLLOWFTP,
  CMD_FORCEHTML,
  CMD_FTPPROXY,
  CMD_GLOB,
  CMD_HEADER,
  CMD_HTMLIFY,
  CMD_HTTPPASSWD,
  CMD_HTTPPROXY,
  CMD_HTTPSPROXY,
  CMD_HTTPUSER,
  CMD_HTTPVERSION,
  CMD_IGNORELENGTH,
  CMD_INCLUDEDIRECTORIES,
  CMD_INPUT,
  CMD_KEEPALIVE,
  CMD_KILLLONGER,
  CMD_LIMITRATE,
  CMD_LOGFILE,
  CMD_LOGIN,
  CMD_MIRROR,
  CMD_NETRC,
  CMD_NOCLOBBER,
  CMD_NOPARENT,
  CMD_NOPROXY,
  CMD_NUMTRIES,
  CMD_OUTPUTDOCUMENT,
  CMD_PASSIVEFTP,
  CMD_PASSWD,
  CMD_PROGRESS,
  CMD_QUIET,
  CMD_QUOTA,
  CMD_PROXYPASSWD,
  CMD_PROXYUSER,
  CMD_RECLEVEL,
  CMD_RECURSIVE,
  CMD_REJECT,
  CMD_RELATIVEONLY,
  CMD_REMOVELISTING,
  CMD_RETRSYMLINKS,
  CMD_ROBOTS,
  CMD_SAVEHEADERS,
  CMD_SERVERCONNECTIONS,
  CMD_SERVERRESPONSE,
  CMD_SIMPLEHOSTCHECK,
  CMD_SPANHOSTS,
  CMD_SPIDER,
  CMD_TIMEOUT,
  CMD_TIMESTAMPING,
  CMD_TLSVERIFY,
  CMD_USEPROXY,
  CMD_USERAGENT,
  CMD_VERBOSE,
  CMD_WAIT,
};

using int_field = int options::*;
using wide_field = std::int64_t options::*;
using text_field = std::optional<std::string> options::*;
using list_field = std::vector<std::string> options::*;

// One table row; exactly one of the field pointers is set, matching the kind
// (none for the special commands, which write their fields themselves).
struct command_entry {
  std::string_view name;
  command_id id;
  value_kind kind;
  int_field number = nullptr;
  wide_field wide = nullptr;
  text_field text = nullptr;
  list_field items = nullptr;
};

constexpr command_entry row(std::string_view name, command_id id, value_kind kind, int_field f) {
  return {name, id, kind, f, nullptr, nullptr, nullptr};
}
constexpr command_entry row(std::string_view name, command_id id, value_kind kind, wide_field f) {
  return {name, id, kind, nullptr, f, nullptr, nullptr};
}
constexpr command_entry row(std::string_view name, command_id id, value_kind kind, text_field f) {
  return {name, id, kind, nullptr, nullptr, f, nullptr};
}
constexpr command_entry row(std::string_view name, command_id id, value_kind kind, list_field f) {
  return {name, id, kind, nullptr, nullptr, nullptr, f};
}
constexpr command_entry special(std::string_view name, command_id id) {
  return {name, id, value_kind::special, nullptr, nullptr, nullptr, nullptr};
}

using K = value_kind;
using S = options;

constexpr std::array<command_entry, command_count> command_table = {{
    row("accept", CMD_ACCEPT, K::list, &S::accept),
    row("addhostdir", CMD_ADDHOSTDIR, K::flag, &S::addhostdir),
    special("addressfamily", CMD_ADDRESSFAMILY),
    row("alwaysrest", CMD_ALWAYSREST, K::flag, &S::alwaysrest),
    row("assets", CMD_ASSETS, K::flag, &S::assets),
    row("background", CMD_BACKGROUND, K::flag, &S::background),
    row("backups", CMD_BACKUPS, K::number, &S::backups),
    row("basehref", CMD_BASEHREF, K::string, &S::basehref),
    row("cache", CMD_CACHE, K::flag, &S::cache),
    row("cadirectory", CMD_CADIRECTORY, K::string, &S::cadirectory),
    row("cafile", CMD_CAFILE, K::string, &S::cafile),
    row("compression", CMD_COMPRESSION, K::flag, &S::compression),
    row("connections", CMD_CONNECTIONS, K::number, &S::connections),
    row("convertlinks", CMD_CONVERTLINKS, K::flag, &S::convertlinks),
    row("cookiejar", CMD_COOKIEJAR, K::string, &S::cookiejar),
    row("cookies", CMD_COOKIES, K::flag, &S::cookies),
    row("cutdirs", CMD_CUTDIRS, K::number, &S::cutdirs),
    special("debug", CMD_DEBUG),
    row("decompressionlimit", CMD_DECOMPRESSIONLIMIT, K::number, &S::decompressionlimit),
    row("deleteafter", CMD_DELETEAFTER, K::flag, &S::deleteafter),
    special("dirmode", CMD_DIRMODE),
    row("dirprefix", CMD_DIRPREFIX, K::string, &S::dirprefix),
    special("dirstruct", CMD_DIRSTRUCT),
    row("domains", CMD_DOMAINS, K::list, &S::domains),
    row("dotbytes", CMD_DOTBYTES, K::byte_count, &S::dotbytes),
    row("dotsinline", CMD_DOTSINLINE, K::number, &S::dotsinline),
    row("dotspacing", CMD_DOTSPACING, K::number, &S::dotspacing),
    special("dotstyle", CMD_DOTSTYLE),
    row("excludedirectories", CMD_EXCLUDEDIRECTORIES, K::dir_list, &S::excludedirectories),
    row("excludedomains", CMD_EXCLUDEDOMAINS, K::list, &S::excludedomains),
    row("followftp", CMD_FOLLOWFTP, K::flag, &S::followftp),
    row("forcehtml", CMD_FORCEHTML, K::flag, &S::forcehtml),
    row("ftpproxy", CMD_FTPPROXY, K::string, &S::ftpproxy),
    row("glob", CMD_GLOB, K::flag, &S::glob),
    special("header", CMD_HEADER),
    special("htmlify", CMD_HTMLIFY),
    row("httppasswd", CMD_HTTPPASSWD, K::string, &S::httppasswd),
    row("httpproxy", CMD_HTTPPROXY, K::string, &S::httpproxy),
    row("httpsproxy", CMD_HTTPSPROXY, K::string, &S::httpsproxy),
    row("httpuser", CMD_HTTPUSER, K::string, &S::httpuser),
    special("httpversion", CMD_HTTPVERSION),
    row("ignorelength", CMD_IGNORELENGTH, K::flag, &S::ignorelength),
    row("includedirectories", CMD_INCLUDEDIRECTORIES, K::dir_list, &S::includedirectories),
    row("input", CMD_INPUT, K::string, &S::input),
    row("keepalive", CMD_KEEPALIVE, K::flag, &S::keepalive),
    row("killlonger", CMD_KILLLONGER, K::flag, &S::killlonger),
    row("limitrate", CMD_LIMITRATE, K::byte_count, &S::limitrate),
    row("logfile", CMD_LOGFILE, K::string, &S::logfile),
    row("login", CMD_LOGIN, K::string, &S::login),
    special("mirror", CMD_MIRROR),
    row("netrc", CMD_NETRC, K::flag, &S::netrc),
    row("noclobber", CMD_NOCLOBBER, K::flag, &S::noclobber),
    row("noparent", CMD_NOPARENT, K::flag, &S::noparent),
    row("noproxy", CMD_NOPROXY, K::list, &S::noproxy),
    row("numtries", CMD_NUMTRIES, K::number_or_inf, &S::numtries),
    special("outputdocument", CMD_OUTPUTDOCUMENT),
    row("passiveftp", CMD_PASSIVEFTP, K::flag, &S::passiveftp),
    row("passwd", CMD_PASSWD, K::string, &S::passwd),
    special("progress", CMD_PROGRESS),
    row("quiet", CMD_QUIET, K::flag, &S::quiet),
    row("quota", CMD_QUOTA, K::byte_count, &S::quota),
    row("proxypasswd", CMD_PROXYPASSWD, K::string, &S::proxypasswd),
    row("proxyuser", CMD_PROXYUSER, K::string, &S::proxyuser),
    row("reclevel", CMD_RECLEVEL, K::number_or_inf, &S::reclevel),
    special("recursive", CMD_RECURSIVE),
    row("reject", CMD_REJECT, K::list, &S::reject),
    row("relativeonly", CMD_RELATIVEONLY, K::flag, &S::relativeonly),
    row("removelisting", CMD_REMOVELISTING, K::flag, &S::removelisting),
    row("retrsymlinks", CMD_RETRSYMLINKS, K::flag, &S::retrsymlinks),
    row("robots", CMD_ROBOTS, K::flag, &S::robots),
    row("saveheaders", CMD_SAVEHEADERS, K::flag, &S::saveheaders),
    row("serverconnections", CMD_SERVERCONNECTIONS, K::number, &S::serverconnections),
    row("serverresponse", CMD_SERVERRESPONSE, K::flag, &S::serverresponse),
    row("simplehostcheck", CMD_SIMPLEHOSTCHECK, K::flag, &S::simplehostcheck),
    row("spanhosts", CMD_SPANHOSTS, K::flag, &S::spanhosts),
    row("spider", CMD_SPIDER, K::flag, &S::spider),
    row("timeout", CMD_TIMEOUT, K::duration, &S::timeout),
    row("timestamping", CMD_TIMESTAMPING, K::flag, &S::timestamping),
    row("tlsverify", CMD_TLSVERIFY, K::flag, &S::tlsverify),
    row("useproxy", CMD_USEPROXY, K::flag, &S::useproxy),
    row("useragent", CMD_USERAGENT, K::string, &S::useragent),
    row("verbose", CMD_VERBOSE, K::flag, &S::verbose),
    row("wait", CMD_WAIT, K::duration, &S::wait),
}};

// Every row must carry the field its kind writes, and identities follow the
// row order so that a misplaced row shows at compile time.
constexpr bool table_is_consistent() {
  for (std::size_t i = 0; i < command_table.size(); ++i) {
    const command_entry& e = command_table[i];
    if (static_cast<std::size_t>(e.id) != i) return false;
    int fields = (e.number != nullptr) + (e.wide != nullptr) + (e.text != nullptr) + (e.items != nullptr);
    switch (e.kind) {
      case K::special: if (fields != 0) return false; break;
      case K::flag: case K::number: case K::number_or_inf: case K::duration:
        if (!e.number || fields != 1) return false;
        break;
      case K::byte_count: if (!e.wide || fields != 1) return false; break;
      case K::string: if (!e.text || fields != 1) return false; break;
      case K::list: case K::dir_list: if (!e.items || fields != 1) return false; break;
    }
  }
  return true;
}
static_assert(table_is_consistent());

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int as_int(std::size_t n) { return n > static_cast<std::size_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : static_cast<int>(n); }

// Messages quote the texts as given; a value may be longer than any buffer.
void invalid_spec(std::string_view name, std::string_view value) {
  std::fprintf(stderr, "voln: %.*s: Invalid specification `%.*s'.\n", as_int(name.size()), name.data(),
               as_int(value.size()), value.data());
}

void invalid_spec_stdout(std::string_view name, std::string_view value) {
  std::fprintf(stdout, "%.*s: Invalid specification `%.*s'\n", as_int(name.size()), name.data(),
               as_int(value.size()), value.data());
}

std::optional<int> parse_flag(std::string_view name, std::string_view value) {
  if (equals_nocase(value, "on") || value == "1") return 1;
  if (equals_nocase(value, "off") || value == "0") return 0;
  std::fprintf(stderr, "voln: %.*s: Please specify on or off.\n", as_int(name.size()), name.data());
  return std::nullopt;
}

struct suffix_factor {
  char letter;  // lower case; either case is accepted
  std::int64_t factor;
};

// Digits, then at most one suffix letter from `suffixes`, then the end; the
// scaled result must not pass `limit`.
std::optional<std::int64_t> parse_scaled(std::string_view text, std::initializer_list<suffix_factor> suffixes,
                                         std::int64_t limit = std::numeric_limits<std::int32_t>::max()) {
  std::size_t i = 0;
  std::int64_t n = 0;
  while (i < text.size() && is_digit(text[i])) {
    const int digit = text[i] - '0';
    if (n > (limit - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
    ++i;
  }
  if (i == 0) return std::nullopt;
  if (i == text.size()) return n;
  if (i + 1 != text.size()) return std::nullopt;
  for (const suffix_factor& s : suffixes) {
    if (lower(text[i]) == s.letter) {
      if (n > limit / s.factor) return std::nullopt;
      return n * s.factor;
    }
  }
  return std::nullopt;
}

std::optional<int> parse_number(std::string_view text) {
  auto n = parse_scaled(text, {});
  if (!n) return std::nullopt;
  return static_cast<int>(*n);
}

std::optional<std::int64_t> parse_byte_count(std::string_view text) {
  if (text == "inf") return 0;
  // Byte counts are as wide as the totals they are compared with.
  return parse_scaled(text, {{'k', 1024}, {'m', 1048576}, {'g', 1073741824}},
                      std::numeric_limits<std::int64_t>::max());
}

std::optional<int> parse_duration(std::string_view text) {
  auto n = parse_scaled(text, {{'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 604800}});
  if (!n) return std::nullopt;
  return static_cast<int>(*n);
}

void store_list(std::vector<std::string>& list, std::string_view value, bool directories) {
  if (value.empty()) {
    list.clear();
    return;
  }
  std::vector<std::string> added = split_list(value);
  if (directories) {
    for (std::string& item : added)
      if (item.size() > 1 && item.back() == '/') item.pop_back();
  }
  merge_list_vectors(list, std::move(added));
}

int set_dirmode(std::string_view name, std::string_view value) {
  bool ok = value.size() == 3;
  int mode = 0;
  for (std::size_t i = 0; ok && i < value.size(); ++i) {
    if (value[i] < '0' || value[i] > '7')
      ok = false;
    else
      mode = mode * 8 + (value[i] - '0');
  }
  if (!ok) {
    std::fprintf(stderr, "voln: %.*s: Invalid mode specification `%.*s'.\n", as_int(name.size()), name.data(),
                 as_int(value.size()), value.data());
    return 0;
  }
  settings.dirmode = mode;
  return 1;
}

struct dot_style {
  std::string_view name;
  std::int64_t bytes;
  int spacing;
  int in_line;
};

constexpr std::array<dot_style, 5> dot_styles = {{
    {"default", 1024, 10, 50},
    {"binary", 8192, 16, 64},
    {"mega", 65536, 8, 48},
    {"giga", 1048576, 8, 64},
    {"micro", 128, 8, 48},
}};

const dot_style* find_dot_style(std::string_view name) {
  for (const dot_style& s : dot_styles)
    if (equals_nocase(name, s.name)) return &s;
  return nullptr;
}

void use_dot_style(const dot_style& s) {
  settings.dotbytes = s.bytes;
  settings.dotspacing = s.spacing;
  settings.dotsinline = s.in_line;
}

int set_dotstyle(std::string_view name, std::string_view value) {
  const dot_style* s = find_dot_style(value);
  if (!s) {
    invalid_spec(name, value);
    return 0;
  }
  use_dot_style(*s);
  return 1;
}

// "1.0", "1.1" or "2".
int set_httpversion(std::string_view name, std::string_view value) {
  if (value == "1.0" || value == "1.1" || value == "2") {
    settings.httpversion = value == "1.0" ? 10 : value == "1.1" ? 11 : 20;
    return 1;
  }
  invalid_spec(name, value);
  return 0;
}

// "dot", "dot:STYLE" (a dot style as dotstyle names it) or "bar".
int set_progress(std::string_view name, std::string_view value) {
  if (equals_nocase(value, "bar")) {
    settings.progress = 1;
    return 1;
  }
  const std::size_t colon = value.find(':');
  const dot_style* style = colon == std::string_view::npos ? nullptr : find_dot_style(value.substr(colon + 1));
  if (!equals_nocase(value.substr(0, colon), "dot") || (colon != std::string_view::npos && !style)) {
    invalid_spec(name, value);
    return 0;
  }
  if (style) use_dot_style(*style);
  settings.progress = 0;
  return 1;
}

// A request header line: a non-empty name ended by a colon before any white
// space, and no control byte but a tab (a CR or LF would end the line early
// and start one of its own).
bool is_header_line(std::string_view text) {
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ':') {
      colon = i;
      break;
    }
    if (is_c_space(text[i])) return false;
  }
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\t') || b == 0x7f) return false;
  }
  return true;
}

int set_header(std::string_view name, std::string_view value) {
  if (value.empty()) {
    settings.header.reset();
    return 1;
  }
  if (!is_header_line(value)) {
    invalid_spec(name, value);
    return 0;
  }
  std::string& block = settings.header ? *settings.header : settings.header.emplace();
  block.append(value);
  block.append("\r\n");
  return 1;
}

// "any", "ipv4" or "ipv6": the families connections may use.
int set_address_family(std::string_view name, std::string_view value) {
  if (equals_nocase(value, "ipv4"))
    settings.addressfamily = address_family::inet4;
  else if (equals_nocase(value, "ipv6"))
    settings.addressfamily = address_family::inet6;
  else if (equals_nocase(value, "any"))
    settings.addressfamily = address_family::any;
  else {
    invalid_spec(name, value);
    return 0;
  }
  return 1;
}

int apply_special(const command_entry& e, std::string_view name, std::string_view value) {
  switch (e.id) {
    case CMD_ADDRESSFAMILY:
      return set_address_family(name, value);
    case CMD_DEBUG: {
      auto on = parse_flag(name, value);
      if (!on) return 0;
      settings.debug = *on;
      return 1;
    }
    case CMD_DIRMODE:
      return set_dirmode(name, value);
    case CMD_DIRSTRUCT: {
      auto on = parse_flag(name, value);
      if (!on) return 0;
      settings.dirstruct = *on ? dir_hierarchy::on : dir_hierarchy::off;
      return 1;
    }
    case CMD_DOTSTYLE:
      return set_dotstyle(name, value);
    case CMD_HEADER:
      return set_header(name, value);
    case CMD_PROGRESS:
      return set_progress(name, value);
    case CMD_HTTPVERSION:
      return set_httpversion(name, value);
    case CMD_HTMLIFY: {
      auto on = parse_flag(name, value);
      if (!on) return 0;
      settings.htmlify = *on;
      if (!*on) settings.removelisting = 0;
      return 1;
    }
    case CMD_MIRROR: {
      auto on = parse_flag(name, value);
      if (!on) return 0;
      if (*on) {
        settings.recursive = 1;
        if (settings.dirstruct == dir_hierarchy::unset) settings.dirstruct = dir_hierarchy::on;
        settings.timestamping = 1;
        settings.reclevel = 0;
        settings.removelisting = 0;
      }
      return 1;
    }
    case CMD_OUTPUTDOCUMENT:
      settings.outputdocument = std::string(value);
      settings.numtries = 1;
      if (value == "-") settings.quiet = 1;
      return 1;
    case CMD_RECURSIVE: {
      auto on = parse_flag(name, value);
      if (!on) return 0;
      settings.recursive = *on;
      if (*on && settings.dirstruct == dir_hierarchy::unset) settings.dirstruct = dir_hierarchy::on;
      return 1;
    }
    default:
      break;
  }
  return 0;
}

}  // namespace

int find_command(std::string_view name) {
  for (std::size_t i = 0; i < command_table.size(); ++i)
    if (equals_nocase(command_table[i].name, name)) return static_cast<int>(i);
  return -1;
}

std::string_view command_name(int index) {
  if (index < 0 || index >= command_count) return {};
  return command_table[static_cast<std::size_t>(index)].name;
}

int apply_command(std::string_view name, std::string_view value) {
  int index = find_command(name);
  if (index < 0) {
    std::fprintf(stderr, "voln: Unknown command `%.*s', value `%.*s'.\n", as_int(name.size()), name.data(),
                 as_int(value.size()), value.data());
    return 0;
  }
  const command_entry& e = command_table[static_cast<std::size_t>(index)];
  switch (e.kind) {
    case K::flag: {
      auto on = parse_flag(name, value);
      if (!on) return 0;
      settings.*e.number = *on;
      return 1;
    }
    case K::number:
    case K::number_or_inf: {
      std::optional<int> n;
      if (e.kind == K::number_or_inf && equals_nocase(value, "inf"))
        n = 0;
      else
        n = parse_number(value);
      if (!n) {
        invalid_spec(name, value);
        return 0;
      }
      settings.*e.number = *n;
      return 1;
    }
    case K::string:
      settings.*e.text = std::string(value);
      return 1;
    case K::list:
    case K::dir_list:
      store_list(settings.*e.items, value, e.kind == K::dir_list);
      return 1;
    case K::byte_count: {
      auto n = parse_byte_count(value);
      if (!n) {
        invalid_spec_stdout(name, value);
        return 0;
      }
      settings.*e.wide = *n;
      return 1;
    }
    case K::duration: {
      auto n = parse_duration(value);
      if (!n) {
        invalid_spec_stdout(name, value);
        return 0;
      }
      settings.*e.number = *n;
      return 1;
    }
    case K::special:
      return apply_special(e, name, value);
  }
  return 0;
}

command_line_kind split_command_line(std::string_view line, std::string& name, std::string& value) {
  // The text ends at a NUL byte, as a C string would.
  line = line.substr(0, line.find('\0'));
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i == line.size() || line[i] == '\n' || line[i] == '#') return command_line_kind::blank;

  std::string built;
  while (i < line.size() && (is_letter(line[i]) || line[i] == '-' || line[i] == '_')) {
    if (is_letter(line[i])) built.push_back(lower(line[i]));
    ++i;
  }
  if (i == line.size() || !(is_c_space(line[i]) || line[i] == '=')) return command_line_kind::malformed;
  if (find_command(built) < 0) return command_line_kind::malformed;

  while (i < line.size() && is_c_space(line[i])) ++i;
  if (i == line.size() || line[i] != '=') return command_line_kind::malformed;
  ++i;
  // A line feed ends the value, so it is not skipped as white space here.
  while (i < line.size() && line[i] != '\n' && is_c_space(line[i])) ++i;

  std::size_t end = line.find('\n', i);
  if (end == std::string_view::npos) end = line.size();
  name = std::move(built);
  value = std::string(line.substr(i, end - i));
  return command_line_kind::command;
}

}  // namespace voln
