#include "ftp/listing.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ftp/limits.h"
#include "log/log.h"
#include "util/stream.h"
#include "util/strings.h"

namespace voln {

namespace {

constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_control(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

// A copy fit for the log: the server wrote these bytes, and control bytes
// would act on a terminal that shows the log. A final CR stays as it is.
std::string escape_keeping_cr(std::string_view text) { return escape_controls_but_end(text, "\r"); }

struct token {
  std::size_t start = 0;  // position in the line
  std::string_view text;
};

// The next run of non-spaces at or after `pos`, which moves past it.
std::optional<token> next_token(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && line[pos] == ' ') ++pos;
  if (pos >= line.size()) return std::nullopt;
  const std::size_t start = pos;
  while (pos < line.size() && line[pos] != ' ') ++pos;
  return token{start, line.substr(start, pos - start)};
}

// The decimal digits at `pos`, which moves past them. A number too large for
// an int is held at INT_MAX: the date conversion then normalizes or refuses it.
int leading_number(std::string_view text, std::size_t& pos) {
  int n = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    const int digit = text[pos] - '0';
    n = n > (INT_MAX - digit) / 10 ? INT_MAX : n * 10 + digit;
    ++pos;
  }
  return n;
}

// The size column: the digits that end two characters before the month.
// nullopt when the digits reach back to the start of the line. A column too
// large for 64 bits is as unusable as a missing one: 0.
std::optional<std::int64_t> size_before(std::string_view line, std::size_t month_start) {
  if (month_start < 2) return std::nullopt;
  std::size_t i = month_start - 2;
  while (i > 0 && is_digit(line[i])) --i;
  if (i == 0) return std::nullopt;
  std::int64_t size = 0;
  for (std::size_t k = i + 1; k <= month_start - 2; ++k) {
    if (__builtin_mul_overflow(size, 10, &size) || __builtin_add_overflow(size, line[k] - '0', &size))
      return 0;
  }
  return size;
}

const char* type_trace(file_type type) {
  switch (type) {
    case PLAINFILE: return "PLAINFILE; ";
    case DIRECTORY: return "DIRECTORY; ";
    case SYMLINK: return "SYMLINK; ";
    case UNKNOWN: break;
  }
  return "UNKOWN; ";
}

file_type type_of(char c) {
  switch (c) {
    case '-': return PLAINFILE;
    case 'd': return DIRECTORY;
    case 'l': return SYMLINK;
    default: return UNKNOWN;
  }
}

// The listed date as local time; `year` 0 means the listing left it out.
std::time_t listed_time(int month, int day, int year, int hour, int minute, int second, const std::tm& now) {
  std::tm t{};
  t.tm_sec = second;
  t.tm_min = minute;
  t.tm_hour = hour;
  t.tm_mday = day;
  t.tm_mon = month;
  if (year != 0) {
    t.tm_year = year > 1899 ? year - 1900 : year;
  } else {
    // A month still ahead of this one must be last year's; this month is
    // taken as this year whatever the day.
    t.tm_year = now.tm_mon < month ? now.tm_year - 1 : now.tm_year;
  }
  t.tm_wday = 0;
  t.tm_yday = 0;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

enum class field { month, day, year_or_time, name };

// Where the parse of one line stands after a column.
enum class column_result {
  go_on,    // the next column follows
  named,    // the name was the last column
  error,    // the line is malformed
  dropped,  // the line is well-formed but names nothing to fetch
};

// The date columns of one line.
struct listed_date {
  int month = 0;
  int day = 0;
  int year = 0;  // 0 when the listing shows a time instead
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// A month name, with the size column before it; any other text is skipped.
column_result take_month(std::string_view line, const token& tok, remote_file& entry, listed_date& date,
                         field& next) {
  std::size_t m = 0;
  while (m < month_names.size() && tok.text != month_names[m]) ++m;
  if (m == month_names.size()) return column_result::go_on;
  const std::optional<std::int64_t> size = size_before(line, tok.start);
  if (!size) return column_result::error;
  entry.size = *size;
  date.month = static_cast<int>(m);
  log_debug("month: %s; ", month_names[m].data());
  next = field::day;
  return column_result::go_on;
}

void take_day(std::string_view text, listed_date& date) {
  // Only the first two characters count, digits or not.
  date.day = text.size() > 1 ? 10 * (text[0] - '0') + (text[1] - '0') : text[0] - '0';
  log_debug("day: %d; ", date.day);
}

// "1999", or "12:34" / "12:34:56" for a date within the last year.
void take_year_or_time(std::string_view text, listed_date& date) {
  std::size_t at = 0;
  if (is_digit(text[0])) {
    const int number = leading_number(text, at);
    if (at < text.size() && text[at] == ':') {
      date.hour = number;
      ++at;
      date.minute = leading_number(text, at);
      if (at < text.size() && text[at] == ':') {
        ++at;
        date.second = leading_number(text, at);
      }
    } else {
      date.year = number;
    }
  }
  if (date.year != 0)
    log_debug("year: %d (no tm); ", date.year);
  else
    log_debug("time: %02d:%02d:%02d (no yr); ", date.hour, date.minute, date.second);
}

// The mark some listings put after a name to show its type.
void drop_type_mark(remote_file& entry) {
  if (entry.type == DIRECTORY && entry.name.back() == '/') {
    entry.name.pop_back();
    log_debug("trailing `/' on dir.\n");
  } else if (entry.type == SYMLINK && entry.name.back() == '@') {
    entry.name.pop_back();
    log_debug("trailing `@' on link.\n");
  } else if (entry.type == PLAINFILE && (entry.perms & 0111) && entry.name.back() == '*') {
    entry.name.pop_back();
    log_debug("trailing `*' on exec.\n");
  }
}

// The name runs to the end of the line, inner spaces and all; a link's
// target follows " -> ".
column_result take_name(std::string_view line, const token& tok, remote_file& entry) {
  std::string_view rest = line.substr(tok.start);
  if (entry.type == SYMLINK) {
    const std::size_t arrow = rest.find(" -> ");
    if (arrow == std::string_view::npos) return column_result::error;
    entry.link_target = std::string(rest.substr(arrow + 4));
    log_debug("link to: %s\n", escape_keeping_cr(*entry.link_target).c_str());
    rest = rest.substr(0, arrow);
  }
  if (rest == "." || rest == "..") {
    log_debug("\nIgnoring `.' and `..'; ");
    return column_result::dropped;
  }
  entry.name = std::string(rest);
  if (entry.name.empty()) return column_result::error;
  drop_type_mark(entry);
  return column_result::named;
}

// The columns after the type and permissions, up to the name.
column_result take_columns(std::string_view line, std::size_t pos, remote_file& entry, listed_date& date) {
  field next = field::month;
  for (;;) {
    const std::optional<token> tok = next_token(line, pos);
    if (!tok) return column_result::error;  // the line ended before a name
    column_result result = column_result::go_on;
    switch (next) {
      case field::month:
        result = take_month(line, *tok, entry, date, next);
        break;
      case field::day:
        take_day(tok->text, date);
        next = field::year_or_time;
        break;
      case field::year_or_time:
        take_year_or_time(tok->text, date);
        next = field::name;
        break;
      case field::name:
        result = take_name(line, *tok, entry);
        break;
    }
    if (result != column_result::go_on) return result;
  }
}

}  // namespace

bool entry_name_is_safe(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || is_control(c)) return false;
  return true;
}

int parse_permissions(std::string_view text) {
  if (text.size() < 9) return 0;
  int perms = 0;
  for (std::size_t group = 0; group < 3; ++group) {
    const std::string_view g = text.substr(group * 3, 3);
    perms <<= 3;
    if (g[0] == 'r') perms += 4;
    if (g[1] == 'w') perms += 2;
    if (g[2] == 'x' || g[2] == 's') perms += 1;
  }
  return perms;
}

std::optional<remote_file> parse_listing_line(std::string_view line, const std::tm& now) {
  log_debug("%s\n", escape_keeping_cr(line).c_str());
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (starts_with_nocase(line, "total")) return std::nullopt;

  std::size_t pos = 0;
  const std::optional<token> first = next_token(line, pos);
  if (!first) return std::nullopt;

  remote_file entry;
  entry.type = type_of(first->text[0]);
  log_debug("%s", type_trace(entry.type));
  entry.perms = parse_permissions(first->text.substr(1));
  log_debug("perms %0o; ", static_cast<unsigned>(entry.perms));

  listed_date date;
  column_result result = take_columns(line, pos, entry, date);
  if (result == column_result::named && entry.type == SYMLINK && !entry.link_target) result = column_result::error;
  // The name becomes a local path and a command argument: one harmless
  // component only.
  if (result == column_result::named && !entry_name_is_safe(entry.name)) {
    log_debug("\nIgnoring unsafe name; ");
    result = column_result::dropped;
  }
  log_debug("\n");
  if (result != column_result::named) {
    log_debug("Skipping.\n");
    return std::nullopt;
  }
  entry.mtime = listed_time(date.month, date.day, date.year, date.hour, date.minute, date.second, now);
  return entry;
}

bool read_listing_line(std::FILE* in, std::string& line, bool& too_long, std::size_t& consumed) {
  line.clear();
  too_long = false;
  bool any = false;
  int c;
  while ((c = getc_unlocked(in)) != EOF) {
    any = true;
    ++consumed;
    if (c == '\n') return true;
    if (line.size() < MAX_LISTING_LINE)
      line.push_back(static_cast<char>(c));
    else
      too_long = true;
  }
  return any;
}

std::optional<remote_listing> parse_unix_listing(const std::string& file) {
  file_ptr in(std::fopen(file.c_str(), "rb"));
  if (!in) {
    log_printf("%s: %s\n", file.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  // One clock reading for the whole file, so that all its entries agree on
  // which year a month belongs to.
  const std::time_t clock = std::time(nullptr);
  std::tm now{};
  localtime_r(&clock, &now);

  // The server decides what the file holds: what it may make us keep is
  // bounded in bytes, in line length and in entries.
  remote_listing entries;
  std::string line;
  bool too_long = false;
  std::size_t consumed = 0;
  while (read_listing_line(in.get(), line, too_long, consumed)) {
    if (consumed > MAX_LISTING) {
      log_message(log_kind::error, "Listing `%s' is over %zu bytes; using the %zu entries before that.\n",
                  escape_controls(file).c_str(), MAX_LISTING, entries.size());
      break;
    }
    if (too_long) {
      log_debug("(line too long, skipped)\n");
      continue;
    }
    std::optional<remote_file> entry = parse_listing_line(line, now);
    if (!entry) continue;
    if (entries.size() == MAX_LISTING_ENTRIES) {
      log_message(log_kind::error, "Listing `%s' has over %zu entries; using the first %zu.\n",
                  escape_controls(file).c_str(), MAX_LISTING_ENTRIES, MAX_LISTING_ENTRIES);
      break;
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::optional<remote_listing> parse_listing(const std::string& file) {
  return parse_unix_listing(file);
}

}  // namespace voln
