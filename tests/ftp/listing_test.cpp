/*
 * Checks the parsing of Unix-style FTP listings, from one line up to a whole file, together with
 * the permission and name helpers. Most line tests pair an input with the entry it must give, or
 * with none, and one shared function compares them field by field. Generated lines have no known
 * answer, so they are held to rules about names, links, sizes and permissions instead. The fixture
 * supplies a fixed current date, because a listed date without a year gets its year from that.
 * Tests of whole files write a real file first and, where messages matter, compare the captured
 * log text exactly.
 */
#include "ftp/listing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "ftp/limits.h"
#include "net/test_support.h"
#include "util/scratch_dir.h"
#include "util/utc_zone.h"

namespace voln {
namespace {

using testing::scratch_dir;

class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 15 March 2024, noon.
    now_.tm_year = 124;
    // Months count from 0 in std::tm, so 2 is March. The month decides the year of a line that
    // shows a clock time instead of a year: in the cases below, Mar 30 still falls in 2024
    // although it lies ahead, while Apr 1 falls in 2023. Changing this date changes many expected
    // times.
    now_.tm_mon = 2;
    now_.tm_mday = 15;
    now_.tm_hour = 12;
  }

  test::fresh_settings fresh_;
  testing::utc_zone utc_;
  // Value-initialized, so the minutes, seconds and other fields that SetUp leaves alone are zero.
  std::tm now_{};
};

// Takes the calendar year and a month from 1, and shifts both to what std::tm wants: utc(1997, 12,
// 31) sets tm_year 97 and tm_mon 11. timegm reads the fields as UTC whatever the local zone is,
// where mktime would apply that zone.
std::time_t utc(int year, int month, int day, int hour = 0, int minute = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return ::timegm(&t);
}

// Filled by position in the tables, so the order of the fields matters: swapping size and perms
// would still compile.
struct expected_entry {
  file_type type;
  std::string name;
  // 0 also stands for a count that is unreadable or does not fit in 64 bits; the entry itself is
  // still expected.
  std::int64_t size;
  int perms;
  std::optional<std::string> link_target;
  std::optional<std::time_t> mtime;  // unchecked when absent
};

struct line_case {
  std::string line;
  std::optional<expected_entry> entry;  // absent: the line is skipped
};

// ASSERT_EQ returns from this function, so a line that is wrongly kept or skipped ends its table,
// while a wrong field lets the later lines run.
void check_cases(const std::vector<line_case>& cases, const std::tm& now) {
  for (const line_case& c : cases) {
    // Cut short because some lines hold a name of 100000 bytes.
    SCOPED_TRACE(c.line.substr(0, 120));
    const std::optional<remote_file> got = parse_listing_line(c.line, now);
    ASSERT_EQ(got.has_value(), c.entry.has_value());
    // The assertion above has shown that both sides agree, so past this point c.entry holds a
    // value too.
    if (!got) continue;
    EXPECT_EQ(got->type, c.entry->type);
    EXPECT_EQ(got->name, c.entry->name);
    EXPECT_EQ(got->size, c.entry->size);
    EXPECT_EQ(got->perms, c.entry->perms);
    EXPECT_EQ(got->link_target, c.entry->link_target);
    if (c.entry->mtime) {
      EXPECT_EQ(got->mtime, *c.entry->mtime);
    }
  }
}

// Covers the choices made from the shape of a line. A trailing '*' is dropped when the permissions
// include execute, so "run*" at 0755 becomes "run", but "star*" at 0644 keeps it. A link needs "
// -> ", and the first one splits it: "cur@ -> a -> b" gives the name "cur" and the target "a ->
// b". The size must stand one space before the month; with two spaces, as in "1024  Feb", it comes
// out as 0.
TEST_F(ListingTest, UnixLinesGiveEntriesOrAreSkipped) {
  // In the case where the owner is "Jan", the number before it, 1, is the size, and 99 stands
  // where the year goes. Day 608 counted from January 1999 passes that year's 365 days and leaves
  // day 243 of 2000, which is 30 August. The rest of the line becomes the name.
  const std::vector<line_case> cases = {
      {"total 24", std::nullopt},
      {"TOTAL 3", std::nullopt},
      {"", std::nullopt},
      {"     ", std::nullopt},
      {"drwxr-xr-x   2 root  wheel   512 Jan  5 12:30 pub",
       expected_entry{DIRECTORY, "pub", 512, 0755, std::nullopt, utc(2024, 1, 5, 12, 30)}},
      {"-rw-r--r--   1 ftp  ftp   1024 Dec 31  1997 a file.txt",
       expected_entry{PLAINFILE, "a file.txt", 1024, 0644, std::nullopt, utc(1997, 12, 31)}},
      {"lrwxrwxrwx   1 ftp  ftp   7 Mar  3 10:00 latest -> release-2",
       expected_entry{SYMLINK, "latest", 7, 0777, "release-2", utc(2024, 3, 3, 10)}},
      {"lrwxrwxrwx   1 ftp  ftp   7 Mar  3 10:00 latest@", std::nullopt},
      {"lrwxrwxrwx   1 ftp  ftp   7 Mar  3 10:00 cur@ -> a -> b",
       expected_entry{SYMLINK, "cur", 7, 0777, "a -> b", utc(2024, 3, 3, 10)}},
      {"-rwxr-xr-x   1 ftp  ftp   300 Nov 20 10:00 run*",
       expected_entry{PLAINFILE, "run", 300, 0755, std::nullopt, utc(2023, 11, 20, 10)}},
      {"-rw-r--r--   1 ftp  ftp   300 Nov 20 10:00 star*",
       expected_entry{PLAINFILE, "star*", 300, 0644, std::nullopt, utc(2023, 11, 20, 10)}},
      {"-rwxr-xr-x   1 ftp  ftp   300 Nov 20 10:00 tool/",
       std::nullopt},  // a '/' is only an indicator on a directory
      {"drwxr-xr-x   2 ftp  ftp   512 Mar 30 09:00 old/",
       expected_entry{DIRECTORY, "old", 512, 0755, std::nullopt, utc(2024, 3, 30, 9)}},
      {"drwxr-xr-x   2 ftp  ftp   512 Apr  1 09:00:07 next",
       expected_entry{DIRECTORY, "next", 512, 0755, std::nullopt, utc(2023, 4, 1, 9) + 7}},
      {"drwxr-xr-x   2 ftp  ftp   512 Jan  1 00:00 .", std::nullopt},
      {"drwxr-xr-x   2 ftp  ftp   512 Jan  1 00:00 ..", std::nullopt},
      {"-rw-r--r--   1 ftp  ftp  1024  Feb  2 10:00 two",
       expected_entry{PLAINFILE, "two", 0, 0644, std::nullopt, utc(2024, 2, 2, 10)}},
      // The owner column is taken for the month; "ftp" then counts as day 608.
      {"-rw-r--r--   1 Jan  ftp   99 Feb  2 10:00 x",
       expected_entry{PLAINFILE, "Feb  2 10:00 x", 1, 0644, std::nullopt, utc(2000, 8, 30)}},
      {"crw-rw-rw-   1 root  sys   13 Feb  2 10:00 tty",
       expected_entry{UNKNOWN, "tty", 13, 0666, std::nullopt, utc(2024, 2, 2, 10)}},
      {"-rw-r--r--   1 ftp  ftp   5 no month here", std::nullopt},
      {"-rw-r--r--   1 ftp  ftp   5 Jan  5 12:30", std::nullopt},
      {"-rw-r--r-- 1 ftp ftp 5 Jan  5 12:30 crlf\r",
       expected_entry{PLAINFILE, "crlf", 5, 0644, std::nullopt, utc(2024, 1, 5, 12, 30)}},
      {"-rw-r--r-- 1 ftp ftp 5 Jan  5 12:30 trailing  ",
       expected_entry{PLAINFILE, "trailing  ", 5, 0644, std::nullopt, std::nullopt}},
      // Digits all the way back to the start of the line: no size column.
      {"12345 Jan  5 12:30 x", std::nullopt},
      {"- Jan  5 12:30 x", std::nullopt},
      {"d", std::nullopt},
  };
  check_cases(cases, now_);
}

// A bad number and a bad name are treated differently. A size or date that makes no sense costs
// only that field, and the entry stays; a name with a '/' or a control byte costs the whole line.
// The target of a link is free to be a path, so "etc -> /etc/passwd" is kept. One CR at the end
// counts as part of the line ending, but a second one belongs to the name and rejects it.
TEST_F(ListingTest, HostileLinesNeverYieldUnsafeEntriesOrGarbageSizes) {
  const std::string long_name(100000, 'n');
  const std::string many_digits(5000, '7');
  static constexpr char nul_line[] = "-rw-r--r-- 1 ftp ftp 5 Jan  5 12:30 nul\0byte";
  // Built with an explicit length, since construction from a plain pointer would stop at the
  // embedded NUL. The 1 taken off is the terminator that sizeof counts.
  const std::string with_nul(nul_line, sizeof nul_line - 1);
  // INT64_MAX is the largest size kept and one more gives 0, while leading zeros do not count
  // toward overflow. Dates carry over: 2024 has 29 days in February, so Feb 30 is March 1, and
  // 99:99 on January 5 adds 4 days, 4 hours and 39 minutes, giving January 9, 04:39.
  const std::vector<line_case> cases = {
      {"-rw-r--r-- 1 ftp ftp 9223372036854775807 Jan  5 12:30 max",
       expected_entry{PLAINFILE, "max", INT64_MAX, 0644, std::nullopt, utc(2024, 1, 5, 12, 30)}},
      {"-rw-r--r-- 1 ftp ftp 9223372036854775808 Jan  5 12:30 over",
       expected_entry{PLAINFILE, "over", 0, 0644, std::nullopt, utc(2024, 1, 5, 12, 30)}},
      {"-rw-r--r-- 1 ftp ftp " + many_digits + " Jan  5 12:30 huge",
       expected_entry{PLAINFILE, "huge", 0, 0644, std::nullopt, utc(2024, 1, 5, 12, 30)}},
      {"-rw-r--r-- 1 ftp ftp 0000000000000000000000000042 Jan  5 12:30 zeros",
       expected_entry{PLAINFILE, "zeros", 42, 0644, std::nullopt, utc(2024, 1, 5, 12, 30)}},
      {"-rw-r--r-- 1 ftp ftp 5 Jan  5 12:30 " + long_name,
       expected_entry{PLAINFILE, long_name, 5, 0644, std::nullopt, utc(2024, 1, 5, 12, 30)}},
      {"-rw-r--r-- 1 ftp ftp 5 Jan  5 12:30 a/b", std::nullopt},
      {"-rw-r--r-- 1 ftp ftp 5 Jan  5 12:30 ../etc/passwd", std::nullopt},
      {"drwxr-xr-x 2 ftp ftp 5 Jan  5 12:30 ../", std::nullopt},
      {"drwxr-xr-x 2 ftp ftp 5 Jan  5 12:30 /", std::nullopt},
      {"drwxr-xr-x 2 ftp ftp 5 Jan  5 12:30 /tmp", std::nullopt},
      {"lrwxrwxrwx 1 ftp ftp 5 Jan  5 12:30 ..@ -> x", std::nullopt},
      {"lrwxrwxrwx 1 ftp ftp 5 Jan  5 12:30 a/b -> x", std::nullopt},
      {"lrwxrwxrwx 1 ftp ftp 11 Jan  5 12:30 etc -> /etc/passwd",
       expected_entry{SYMLINK, "etc", 11, 0777, "/etc/passwd", utc(2024, 1, 5, 12, 30)}},
      {"-rw-r--r-- 1 ftp ftp 5 Jan  5 12:30 x\rDELE y", std::nullopt},
      {"-rw-r--r-- 1 ftp ftp 5 Jan  5 12:30 x\nDELE y", std::nullopt},
      {"-rw-r--r-- 1 ftp ftp 5 Jan  5 12:30 x\r\r", std::nullopt},
      {"-rw-r--r-- 1 ftp ftp 5 Jan  5 12:30 a\x1b[2Jb", std::nullopt},
      {"-rw-r--r-- 1 ftp ftp 5 Jan  5 12:30 tab\tname", std::nullopt},
      {with_nul, std::nullopt},
      {"-rw-r--r-- 1 ftp ftp 5 Jan  5 12:30 caf\xc3\xa9",
       expected_entry{PLAINFILE, "caf\xc3\xa9", 5, 0644, std::nullopt, utc(2024, 1, 5, 12, 30)}},
      // Impossible dates are normalized, or whatever the conversion makes of
      // them; the entry stays.
      {"-rw-r--r-- 1 ftp ftp 5 Feb 30 10:00 feb30",
       expected_entry{PLAINFILE, "feb30", 5, 0644, std::nullopt, utc(2024, 3, 1, 10)}},
      {"-rw-r--r-- 1 ftp ftp 5 Jan  5 99:99 late",
       expected_entry{PLAINFILE, "late", 5, 0644, std::nullopt, utc(2024, 1, 9, 4, 39)}},
      {"-rw-r--r-- 1 ftp ftp 5 Jan xy 12:30 day",
       expected_entry{PLAINFILE, "day", 5, 0644, std::nullopt, std::nullopt}},
      {"-rw-r--r-- 1 ftp ftp 5 Jan \xff\xfe 12:30 day",
       expected_entry{PLAINFILE, "day", 5, 0644, std::nullopt, std::nullopt}},
      {"-rw-r--r-- 1 ftp ftp 5 Jan  5 99999999999999999999 year",
       expected_entry{PLAINFILE, "year", 5, 0644, std::nullopt, std::nullopt}},
      {"-rw-r--r-- 1 ftp ftp 5 Jan  5 99999999999999:99999999999:9999999999 clock",
       expected_entry{PLAINFILE, "clock", 5, 0644, std::nullopt, std::nullopt}},
  };
  check_cases(cases, now_);
}

// The expected entry for a generated line is unknown, so the loop checks what must hold for any
// entry that comes back.
TEST_F(ListingTest, RandomBytesParseIntoWellFormedEntriesOnly) {
  // Each column of a good line, or by chance something hostile in its place,
  // so that lines get deep into the parser as well as fail early.
  const std::vector<std::vector<std::string>> columns = {
      {"-rw-r--r--", "drwxr-xr-x", "lrwxrwxrwx", "-rwxr-xr-x", "c"},
      {"1", "2"},
      {"ftp", "Jan"},
      {"ftp"},
      {"0", "512", "99999999999999999999", "9223372036854775807"},
      {"Jan", "Mar", "Dec", "jan"},
      {"5", "31", "xy", "0"},
      {"12:30", "1997", "99:99:99", "x", "0"},
  };
  // Pieces that carry meaning in a listing line, such as the link arrow, indicators and line ends,
  // which purely random bytes would rarely form. The NUL needs the counted constructor, as a
  // literal would give an empty string.
  const std::vector<std::string> fragments = {
      " ", "  ", " -> ", "->", "/", "..", ".", "*", "@", "\r", "\n", "\x1b", std::string(1, '\0'), "\xff", ":", "a", "b"};
  // A fixed seed gives the same 5000 lines on each run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  // A linear congruential generator; the unsigned arithmetic wraps modulo 2^32 by definition. The
  // low bits of such a generator repeat after short periods, and the small moduli used below would
  // expose that, so the lowest 8 are dropped.
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  // Joins zero to five pieces, about a third of them single random bytes and the rest fragments.
  // The result may be empty, which removes a column altogether.
  auto hostile = [&] {
    std::string text;
    for (std::uint32_t k = next() % 6; k > 0; --k) {
      if (next() % 3 == 0)
        text += static_cast<char>(next() & 0xff);
      else
        text += fragments[next() % fragments.size()];
    }
    return text;
  };
  for (int line_number = 0; line_number < 5000; ++line_number) {
    std::string line;
    for (const auto& choices : columns) {
      // One column in eight is replaced on average, so about a third of the lines, (7/8)^8 or
      // 0.34, keep all eight columns intact and reach the name.
      line += next() % 8 == 0 ? hostile() : choices[next() % choices.size()];
      // An occasional double space shifts columns, which matters most between size and month.
      line += next() % 4 == 0 ? "  " : " ";
    }
    line += next() % 2 ? "name" : "";
    line += hostile();
    SCOPED_TRACE(line);
    const std::optional<remote_file> got = parse_listing_line(line, now_);
    if (!got) continue;
    EXPECT_TRUE(entry_name_is_safe(got->name));
    // A link has a target and nothing else does, so callers can rely on either test.
    EXPECT_EQ(got->type == SYMLINK, got->link_target.has_value());
    // The size column offers a number too large for 64 bits, which must not wrap to a negative
    // value.
    EXPECT_GE(got->size, 0);
    EXPECT_GE(got->perms, 0);
    EXPECT_LE(got->perms, 0777);
  }
}

// Compares the whole trace as one string, so the order counts as well as the words: first the line
// as received, then its fields in the order they are recognized, then the reason for skipping it.
// The last line has no month, so its trace stops after the permissions. The escape byte appears as
// \033 in the log and does not reach a terminal raw.
TEST_F(ListingTest, DebugTraceFollowsEachLine) {
  log_set_debug(true);
  test::log_capture log;
  const std::vector<std::string> lines = {
      "total 24",
      "drwxr-xr-x   2 root  wheel   512 Jan  5 12:30 pub",
      "lrwxrwxrwx   1 ftp  ftp   7 Mar  3 10:00 latest -> release-2\r",
      "drwxr-xr-x   2 ftp  ftp   512 Jan  1  1997 .",
      "-rwxr-xr-x 1 ftp ftp 300 Nov 20 10:00 run*",
      "-rw-r--r-- 1 ftp ftp 5 Jan  5 12:30 a\x1b[2Jb",
      "crw-rw-rw- 1 root sys 13 x",
  };
  // The entries are dropped on purpose; the text logged on the way is the result under test.
  for (const std::string& line : lines) (void)parse_listing_line(line, now_);
  EXPECT_EQ(log.text(),
            "total 24\n"
            "drwxr-xr-x   2 root  wheel   512 Jan  5 12:30 pub\n"
            "DIRECTORY; perms 755; month: Jan; day: 5; time: 12:30:00 (no yr); \n"
            "lrwxrwxrwx   1 ftp  ftp   7 Mar  3 10:00 latest -> release-2\r\n"
            "SYMLINK; perms 777; month: Mar; day: 3; time: 10:00:00 (no yr); link to: release-2\n\n"
            "drwxr-xr-x   2 ftp  ftp   512 Jan  1  1997 .\n"
            "DIRECTORY; perms 755; month: Jan; day: 1; year: 1997 (no tm); \nIgnoring `.' and `..'; \nSkipping.\n"
            "-rwxr-xr-x 1 ftp ftp 300 Nov 20 10:00 run*\n"
            "PLAINFILE; perms 755; month: Nov; day: 20; time: 10:00:00 (no yr); trailing `*' on exec.\n\n"
            "-rw-r--r-- 1 ftp ftp 5 Jan  5 12:30 a\\033[2Jb\n"
            "PLAINFILE; perms 644; month: Jan; day: 5; time: 12:30:00 (no yr); \nIgnoring unsafe name; \nSkipping.\n"
            "crw-rw-rw- 1 root sys 13 x\n"
            "UNKOWN; perms 666; \nSkipping.\n");
}

// The text needs at least nine characters, or the result is 0; a tenth, such as '+', is ignored.
// In "rwsr-Sr-t" the lowercase 's' counts as execute for the owner, but 'S' and 't' add nothing,
// which leaves 0744.
TEST_F(ListingTest, PermissionTexts) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"rwxr-xr-x", 0755}, {"rw-r--r--", 0644}, {"rwsr-Sr-t", 0744}, {"---------", 0},
      {"rwxrwxrwx+", 0777}, {"rwxrwxrw", 0}, {"", 0},
  };
  for (const auto& [text, perms] : cases) EXPECT_EQ(parse_permissions(text), perms) << text;
}

// Just the exact names "." and ".." are refused, so "..." and ".hidden" pass. Control bytes, DEL
// included, are refused, while bytes above 0x7f pass so that UTF-8 names survive.
TEST_F(ListingTest, EntryNameSafety) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.txt", true}, {"a file", true}, {"...", true}, {".hidden", true}, {"caf\xc3\xa9", true},
      {"", false},     {".", false},     {"..", false}, {"a/b", false},    {"/", false},
      {"x\r", false},  {"x\ny", false},  {"\x7f", false}, {std::string(1, '\0'), false},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(entry_name_is_safe(name), safe) << name;
}

TEST_F(ListingTest, FileIsParsedInOrderWithAnyLineEnding) {
  scratch_dir dir;
  const std::string path = dir / ".listing";
  {
    // Binary mode keeps the mixed CRLF and LF endings as written. The enclosing block closes the
    // stream, so the data is in the file before it is parsed.
    std::ofstream out(path, std::ios::binary);
    // The line with 20000 digits must be read as one line and keep its entry although the size
    // overflows. The final line has no line end and must still count.
    out << "total 3\r\n"
           "drwxr-xr-x   2 root  wheel   512 Jan  5 12:30 pub\r\n"
           "drwxr-xr-x   2 ftp  ftp   512 Jan  1 00:00 .\r\n"
           "-rw-r--r--   1 ftp  ftp   1024 Dec 31  1997 a file.txt\n"
           "\n"
           "-rw-r--r--   1 ftp  ftp   " + std::string(20000, '1') + " Dec 31  1997 big\n"
           "lrwxrwxrwx   1 ftp  ftp   7 Mar  3 10:00 last -> x";
  }
  const std::optional<remote_listing> list = parse_listing(path);
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> names;
  for (const remote_file& entry : *list) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"pub", "a file.txt", "big", "last"}));
  // -1 is what mktime returns when it cannot convert a date.
  EXPECT_NE(list->front().mtime, -1);
}

// Callers can tell a directory with nothing in it from a listing that could not be read: the first
// is an empty list, the second no list at all plus a logged system error.
TEST_F(ListingTest, EmptyFileIsAnEmptyListAndMissingFileIsNone) {
  scratch_dir dir;
  { std::ofstream empty(dir / "empty"); }
  const std::optional<remote_listing> empty = parse_unix_listing(dir / "empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  test::log_capture log;
  const std::string missing = dir / "missing";
  EXPECT_FALSE(parse_listing(missing).has_value());
  EXPECT_EQ(log.text(), missing + ": No such file or directory\n");
}

// Each limit on what a listing may make the client hold: the entries before
// it are used, the message says so (but not when quiet), and parsing stops.
TEST_F(ListingTest, WhatOneListingCostsToHoldIsBounded) {
  auto entry = [](const std::string& name) { return "-rw-r--r--   1 ftp  ftp   3 Jan  5 12:30 " + name + "\n"; };
  // Entries f0000000, f0000001, ..., each name followed by `pad` bytes.
  auto name_of = [](std::size_t i, std::size_t pad) {
    // Holds 'f', seven digits and the terminator, 9 bytes in all for the indexes used with seven
    // digits or fewer.
    char name[16];
    std::snprintf(name, sizeof name, "f%07zu", i);
    return name + std::string(pad, 'p');
  };
  auto numbered = [&](std::size_t count, std::size_t pad) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += entry(name_of(i, pad));
    return text;
  };
  // One listing text with the outcome expected at a limit. An empty message means that nothing may
  // be logged.
  struct bound_case {
    const char* name;
    std::string text;
    std::size_t kept;
    std::string last;     // name of the last entry kept
    std::string message;  // what the log says, %s the file name
  };
  // Lines of 1 KiB: the bytes run out long before the entries may.
  const std::size_t pad = 1024 - entry(name_of(0, 0)).size();
  // The padding makes each numbered line exactly 1024 bytes including its LF, so this many lines
  // reach the byte limit and the line added after them goes past it.
  const std::size_t fit = MAX_LISTING / 1024;
  // entry("") already includes the LF, so the full line is MAX_LISTING_LINE + 1 bytes with it and
  // exactly MAX_LISTING_LINE without. One more 'y' makes it too long.
  const std::string long_name(MAX_LISTING_LINE - entry("").size() + 1, 'y');  // with its LF, one too many
  // A line that is too long costs only itself, and "b" after it is still read. Running out of
  // bytes or entries ends the parsing but returns what was gathered so far.
  const bound_case cases[] = {
      {"a line too long is skipped", entry("a") + entry(long_name + "y") + entry("b"), 2, "b", ""},
      {"a line just short enough is kept", entry(long_name), 1, long_name, ""},
      {"too many bytes", numbered(fit, pad) + entry("past-the-limit"), fit, name_of(fit - 1, pad),
       "Listing `%s' is over " + std::to_string(MAX_LISTING) + " bytes; using the " + std::to_string(fit) +
           " entries before that.\n"},
      {"too many entries", numbered(MAX_LISTING_ENTRIES + 5, 0), MAX_LISTING_ENTRIES,
       name_of(MAX_LISTING_ENTRIES - 1, 0),
       "Listing `%s' has over " + std::to_string(MAX_LISTING_ENTRIES) + " entries; using the first " +
           std::to_string(MAX_LISTING_ENTRIES) + ".\n"},
  };
  scratch_dir dir;
  const std::string path = dir / ".listing";
  for (const bound_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the parser opens it. Opening it also truncates the text of the previous case.
    std::ofstream(path, std::ios::binary) << c.text;
    for (verbosity level : {verbosity::verbose, verbosity::terse, verbosity::quiet}) {
      log_set_verbosity(level);
      // Made anew in each round, so the text compared below comes from one parse.
      test::log_capture log;
      const std::optional<remote_listing> list = parse_listing(path);
      ASSERT_TRUE(list.has_value());
      // Stops the test on a wrong count; as each case keeps at least one entry, back() below is
      // valid.
      ASSERT_EQ(list->size(), c.kept);
      EXPECT_EQ(list->back().name, c.last);
      std::string message = c.message;
      if (const std::size_t at = message.find("%s"); at != std::string::npos) message.replace(at, 2, path);
      EXPECT_EQ(log.text(), level == verbosity::quiet ? "" : message);
    }
  }
}

}  // namespace
}  // namespace voln
