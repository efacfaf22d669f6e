/*
 * Gives commands a name and a value and checks three things together: the result, the field
 * changed in the global settings, and the text printed. The fixture's apply passes the pair to
 * apply_command and leaves the captured output in out and err. Since settings is shared, the
 * fixture resets it before and after a test, and table loops put fields back to a known value
 * where a row needs that. Splitting a raw line into name and value is tested last, without the
 * fixture, since the results go into strings the caller passes.
 */
#include "config/commands.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/settings.h"

namespace voln {
namespace {

using namespace std::string_literals;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

class CommandTest : public testing::Test {
 protected:
  // The variable is removed before the reset so that nothing from the surrounding environment can
  // reach settings. The list test expects noproxy to hold exactly a, b and c, which needs an empty
  // start.
  void SetUp() override {
    unsetenv("no_proxy");
    reset_settings();
  }
  void TearDown() override { reset_settings(); }

  // Runs one command, keeping what it printed on each stream.
  int apply(std::string_view name, std::string_view value) {
    // Googletest allows one capture per stream at a time, so both must be ended before apply
    // returns, or the next call would abort the run.
    CaptureStdout();
    CaptureStderr();
    int result = apply_command(name, value);
    std::fflush(stdout);
    err = GetCapturedStderr();
    out = GetCapturedStdout();
    return result;
  }

  // Both are overwritten by the next apply, so a message has to be checked before another command
  // runs.
  std::string out;
  std::string err;
};

TEST_F(CommandTest, EveryNameIsFoundInAnyLetterCase) {
  for (int i = 0; i < command_count; ++i) {
    std::string name(command_name(i));
    ASSERT_FALSE(name.empty()) << i;
    std::string upper = name;
    // Shifts a letter by the distance between the cases, so q (113) becomes Q (81). This holds for
    // lower-case letters alone: a digit or hyphen in a command's name would turn into some other
    // character.
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    EXPECT_EQ(find_command(name), i) << name;
    EXPECT_EQ(find_command(upper), i) << upper;
  }
  EXPECT_EQ(command_name(0), "accept");
  EXPECT_EQ(command_name(command_count - 1), "wait");
  // The table's order is not quite alphabetical.
  EXPECT_LT(find_command("quota"), find_command("proxypasswd"));
  // Near misses: the match covers the whole name, so one letter more or less fails. The hyphen in
  // use-proxy fails too, because split_command_line is what drops hyphens, before a lookup.
  for (const char* missing : {"tries", "", "quiet ", "use-proxy", "acceptx", "accep"})
    EXPECT_EQ(find_command(missing), -1) << missing;
}

TEST_F(CommandTest, UnknownCommandIsReported) {
  // An unknown name returns 0, just as a bad value does. It must not be taken for part of
  // numtries, which keeps its default of 20.
  EXPECT_EQ(apply("tries", "3"), 0);
  EXPECT_EQ(err, "voln: Unknown command `tries', value `3'.\n");
  EXPECT_EQ(settings.numtries, 20);
}

TEST_F(CommandTest, FlagValues) {
  struct flag_case {
    const char* value;
    int stored;  // -1: rejected
  };
  // Words match in any letter case but must be exact, with no blanks around them. Digits are
  // compared as text, not parsed, so 01 is rejected although its value is 1.
  const std::vector<flag_case> cases = {
      {"on", 1},   {"ON", 1},   {"oN", 1},  {"off", 0}, {"OFF", 0}, {"Off", 0},  {"1", 1},
      {"0", 0},    {"yes", -1}, {"on ", -1}, {" on", -1}, {"", -1},  {"2", -1},  {"01", -1},
      {"o", -1},   {"onn", -1}, {"true", -1},
  };
  for (const flag_case& c : cases) {
    reset_settings();
    settings.quiet = 7;  // shows whether anything was stored
    int result = apply("Quiet", c.value);
    if (c.stored < 0) {
      EXPECT_EQ(result, 0) << c.value;
      EXPECT_EQ(settings.quiet, 7) << c.value;
      EXPECT_EQ(err, "voln: Quiet: Please specify on or off.\n") << c.value;
    } else {
      EXPECT_EQ(result, 1) << c.value;
      EXPECT_EQ(settings.quiet, c.stored) << c.value;
      EXPECT_EQ(err, "") << c.value;
    }
    EXPECT_EQ(out, "") << c.value;
  }
}

TEST_F(CommandTest, AddressFamilyChoosesOneFamilyOrBoth) {
  struct family_case {
    const char* value;
    int result;
    address_family family;
  };
  using enum address_family;
  // Each starts from IPv6 only, so that a rejected value shows it kept that.
  const std::vector<family_case> cases = {
      {"ipv4", 1, inet4}, {"IPv6", 1, inet6},  {"any", 1, any}, {"ANY", 1, any},
      {"4", 0, inet6},    {"ipv4 ", 0, inet6}, {"", 0, inet6},  {"both", 0, inet6},
  };
  for (const family_case& c : cases) {
    SCOPED_TRACE(c.value);
    reset_settings();
    settings.addressfamily = inet6;
    // The result is needed beside the family: an accepted IPv6 and a rejected value both leave
    // inet6 behind.
    EXPECT_EQ(apply("addressfamily", c.value), c.result);
    EXPECT_EQ(settings.addressfamily, c.family);
    EXPECT_EQ(err, c.result ? "" : "voln: addressfamily: Invalid specification `" + std::string(c.value) + "'.\n");
  }
}

TEST_F(CommandTest, VerboseStaysUnchosenUntilSet) {
  // The -1 lets a reader of the setting tell "not chosen" from an explicit off, which is stored as
  // 0.
  EXPECT_EQ(settings.verbose, -1);
  EXPECT_EQ(apply("verbose", "off"), 1);
  EXPECT_EQ(settings.verbose, 0);
}

// Numbers, byte counts and durations: what is stored, or which message on
// which stream.
TEST_F(CommandTest, NumericValues) {
  enum stream { none, to_stderr, to_stdout };
  struct numeric_case {
    const char* name;
    const char* value;
    bool accepted;
    // Compared for accepted rows only. A rejected row is held against the value read before the
    // command, so its number here just shows the reader the default.
    std::int64_t stored;
    // Reads the field from the global settings at the moment of the call, widened to 64 bits, so
    // that int fields and larger ones such as quota fit one table. The lambdas below capture
    // nothing, which lets them convert to this pointer.
    std::int64_t (*read)();
    stream where;
  };
  auto backups = []() -> std::int64_t { return settings.backups; };
  auto numtries = []() -> std::int64_t { return settings.numtries; };
  auto reclevel = []() -> std::int64_t { return settings.reclevel; };
  auto quota = []() -> std::int64_t { return settings.quota; };
  auto dotbytes = []() -> std::int64_t { return settings.dotbytes; };
  auto timeout = []() -> std::int64_t { return settings.timeout; };
  auto wait = []() -> std::int64_t { return settings.wait; };
  // Many rows sit on either side of a limit. 9007199254740991k is (2^53 - 1) * 1024 = 2^63 - 1024,
  // which is INT64_MAX - 1023 and fits; one k more is 2^63 and is rejected, not wrapped. For wait
  // the limit is that of a 32-bit int: 3550w is 2147040000 seconds, while 3551w would be
  // 2147644800, above 2147483647. An accepted inf is stored as 0; quota takes it in lower case
  // only, though its k, m and g suffixes work in either case.
  const std::vector<numeric_case> cases = {
      {"backups", "5", true, 5, backups, none},
      {"backups", "0007", true, 7, backups, none},
      {"backups", "2147483647", true, 2147483647, backups, none},
      {"backups", "2147483648", false, 0, backups, to_stderr},
      {"backups", "99999999999999999999999", false, 0, backups, to_stderr},
      {"backups", "", false, 0, backups, to_stderr},
      {"backups", "5a", false, 0, backups, to_stderr},
      {"backups", "-1", false, 0, backups, to_stderr},
      {"backups", "+1", false, 0, backups, to_stderr},
      {"backups", " 5", false, 0, backups, to_stderr},
      {"backups", "5 ", false, 0, backups, to_stderr},
      {"backups", "5k", false, 0, backups, to_stderr},
      {"backups", "inf", false, 0, backups, to_stderr},
      {"numtries", "inf", true, 0, numtries, none},
      {"numtries", "INF", true, 0, numtries, none},
      {"numtries", "3", true, 3, numtries, none},
      {"numtries", "infinite", false, 20, numtries, to_stderr},
      {"reclevel", "iNf", true, 0, reclevel, none},
      {"reclevel", "x", false, 5, reclevel, to_stderr},
      {"quota", "inf", true, 0, quota, none},
      {"quota", "5k", true, 5120, quota, none},
      {"quota", "5K", true, 5120, quota, none},
      {"quota", "2M", true, 2097152, quota, none},
      {"quota", "1g", true, 1073741824, quota, none},
      {"quota", "2147483647", true, 2147483647, quota, none},
      {"quota", "2097151k", true, 2147482624, quota, none},
      {"quota", "2097152k", true, 2147483648, quota, none},
      {"quota", "2g", true, 2147483648, quota, none},
      {"quota", "5G", true, 5368709120, quota, none},
      {"quota", "2147483648", true, 2147483648, quota, none},
      {"quota", "9223372036854775807", true, INT64_MAX, quota, none},
      {"quota", "9223372036854775808", false, 0, quota, to_stdout},
      {"quota", "99999999999999999999999", false, 0, quota, to_stdout},
      {"quota", "9007199254740991k", true, INT64_MAX - 1023, quota, none},
      {"quota", "9007199254740992k", false, 0, quota, to_stdout},
      {"quota", "8589934591g", true, INT64_MAX - 1073741823, quota, none},
      {"quota", "8589934592g", false, 0, quota, to_stdout},
      {"quota", "INF", false, 0, quota, to_stdout},
      {"quota", "5kb", false, 0, quota, to_stdout},
      {"quota", "k", false, 0, quota, to_stdout},
      {"quota", "", false, 0, quota, to_stdout},
      {"quota", "5t", false, 0, quota, to_stdout},
      {"dotbytes", "8k", true, 8192, dotbytes, none},
      {"dotbytes", "4g", true, 4294967296, dotbytes, none},
      {"dotbytes", "1x", false, 1024, dotbytes, to_stdout},
      {"timeout", "60", true, 60, timeout, none},
      {"timeout", "inf", false, 900, timeout, to_stdout},
      {"timeout", "2H", true, 7200, timeout, none},
      {"wait", "2m", true, 120, wait, none},
      {"wait", "1d", true, 86400, wait, none},
      {"wait", "1W", true, 604800, wait, none},
      {"wait", "3550w", true, 3550LL * 604800, wait, none},
      {"wait", "3551w", false, 0, wait, to_stdout},
      {"wait", "30s", false, 0, wait, to_stdout},
      {"wait", "2mm", false, 0, wait, to_stdout},
      {"wait", "m", false, 0, wait, to_stdout},
  };
  for (const numeric_case& c : cases) {
    reset_settings();
    const std::int64_t before = c.read();
    int result = apply(c.name, c.value);
    const std::string label = std::string(c.name) + " " + c.value;
    EXPECT_EQ(result, c.accepted ? 1 : 0) << label;
    EXPECT_EQ(c.read(), c.accepted ? c.stored : before) << label;
    const std::string message = std::string(c.name) + ": Invalid specification `" + c.value + "'";
    // Both streams are compared for every row, so a message on the wrong stream fails, and so does
    // stray output from an accepted value. The two forms differ: only the one on stderr has the
    // program's prefix and a full stop.
    EXPECT_EQ(err, c.where == to_stderr ? "voln: " + message + ".\n" : "") << label;
    EXPECT_EQ(out, c.where == to_stdout ? message + "\n" : "") << label;
  }
}

TEST_F(CommandTest, MessagesNameTheCommandAsGiven) {
  EXPECT_EQ(apply("QUOTA", "5kb"), 0);
  EXPECT_EQ(out, "QUOTA: Invalid specification `5kb'\n");
  EXPECT_EQ(apply("NumTries", "x"), 0);
  EXPECT_EQ(err, "voln: NumTries: Invalid specification `x'.\n");
}

TEST_F(CommandTest, StringsReplaceAndMayBeEmpty) {
  EXPECT_EQ(apply("login", "alice"), 1);
  EXPECT_EQ(settings.login, "alice");
  EXPECT_EQ(apply("login", ""), 1);
  EXPECT_EQ(settings.login, "");
  // Blanks are stored as they come. Those before a value are skipped earlier, by
  // split_command_line.
  EXPECT_EQ(apply("dirprefix", "  spaced  "), 1);
  EXPECT_EQ(settings.dirprefix, "  spaced  ");
}

TEST_F(CommandTest, ListsAppendAndEmptyValueClears) {
  EXPECT_EQ(apply("noproxy", "a, b"), 1);
  EXPECT_EQ(apply("noproxy", "c"), 1);
  EXPECT_EQ(settings.noproxy, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(apply("noproxy", ""), 1);
  EXPECT_TRUE(settings.noproxy.empty());

  EXPECT_EQ(apply("includedirectories", "/pub/,/"), 1);
  EXPECT_EQ(settings.includedirectories, (std::vector<std::string>{"/pub", "/"}));
  // Directory lists lose one trailing slash per item, so /a// becomes /a/ and b/ becomes b. The
  // lone / above stays, since cutting it would leave an empty name.
  EXPECT_EQ(apply("excludedirectories", "/a//, b/,/c"), 1);
  EXPECT_EQ(settings.excludedirectories, (std::vector<std::string>{"/a/", "b", "/c"}));
  // Plain lists keep their slashes.
  EXPECT_EQ(apply("accept", "x/"), 1);
  EXPECT_EQ(settings.accept, (std::vector<std::string>{"x/"}));
}

TEST_F(CommandTest, HeaderLines) {
  EXPECT_EQ(apply("header", "Accept: text/html"), 1);
  EXPECT_EQ(settings.header, "Accept: text/html\r\n");
  EXPECT_EQ(apply("header", "X-A:b"), 1);
  EXPECT_EQ(settings.header, "Accept: text/html\r\nX-A:b\r\n");
  // A tab belongs in a value; no other control byte does.
  EXPECT_EQ(apply("header", "X-T: a\tb"), 1);
  EXPECT_EQ(settings.header, "Accept: text/html\r\nX-A:b\r\nX-T: a\tb\r\n");
  // Drops the tab line again, so that the check after the loop compares with the two plain
  // headers.
  settings.header = "Accept: text/html\r\nX-A:b\r\n";

  // The name must start the text and run up to the colon without blanks. A CR or LF in the value
  // would begin another line in the stored block, where CRLF ends each header. The last literal is
  // in two pieces because a hex escape takes every hex digit after it, and b is one.
  for (const char* bad : {"Accept : text/html", " Accept: x", ":x", "NoColon", "A: b\nC: d", "A\tB: c",
                          "A: b\rC: d", "A: b\r", "X-B: \x1b[2J", "X-N: a\x7f", "X-Z: a\x01" "b"}) {
    EXPECT_EQ(apply("header", bad), 0) << bad;
    EXPECT_EQ(err, std::string("voln: header: Invalid specification `") + bad + "'.\n");
  }
  EXPECT_EQ(settings.header, "Accept: text/html\r\nX-A:b\r\n");

  // Clearing leaves no value at all, unlike login, where an empty value is stored as an empty
  // string.
  EXPECT_EQ(apply("header", ""), 1);
  EXPECT_FALSE(settings.header.has_value());
}

TEST_F(CommandTest, DotStyles) {
  struct style_case {
    const char* value;
    std::int64_t bytes;
    int spacing;
    int in_line;
  };
  const std::vector<style_case> cases = {
      {"Binary", 8192, 16, 64}, {"BINARY", 8192, 16, 64}, {"mega", 65536, 8, 48},
      {"giga", 1048576, 8, 64}, {"micro", 128, 8, 48},    {"default", 1024, 10, 50},
  };
  for (const style_case& c : cases) {
    // No style uses 1, so a field that the command failed to write would show. Each line length is
    // a multiple of the spacing: binary prints 64 dots in groups of 16, four to a line.
    settings.dotbytes = 1;
    settings.dotspacing = 1;
    settings.dotsinline = 1;
    EXPECT_EQ(apply("dotstyle", c.value), 1) << c.value;
    EXPECT_EQ(settings.dotbytes, c.bytes) << c.value;
    EXPECT_EQ(settings.dotspacing, c.spacing) << c.value;
    EXPECT_EQ(settings.dotsinline, c.in_line) << c.value;
  }
  EXPECT_EQ(apply("dotstyle", "huge"), 0);
  EXPECT_EQ(err, "voln: dotstyle: Invalid specification `huge'.\n");
  // This is what the last row, default, stored; the rejected name left it alone.
  EXPECT_EQ(settings.dotbytes, 1024);
}

TEST_F(CommandTest, ProgressTypes) {
  struct progress_case {
    const char* value;
    int accepted;
    int progress;        // after the command, from 1
    std::int64_t bytes;  // dotbytes after it, from 1
  };
  // A style after the colon is applied together with the type or not at all: dot:huge is rejected
  // and progress stays 1, although dot alone is valid. Plain dot leaves dotbytes as it was, and
  // bar takes no style.
  const std::vector<progress_case> cases = {
      {"bar", 1, 1, 1},          {"BAR", 1, 1, 1},         {"dot", 1, 0, 1},
      {"dot:mega", 1, 0, 65536}, {"Dot:Giga", 1, 0, 1048576},
      {"dot:", 0, 1, 1},         {"dot:huge", 0, 1, 1},    {"bar:mega", 0, 1, 1},
      {"dots", 0, 1, 1},         {"", 0, 1, 1},
  };
  for (const progress_case& c : cases) {
    settings.progress = 1;
    settings.dotbytes = 1;
    err.clear();
    EXPECT_EQ(apply("progress", c.value), c.accepted) << c.value;
    EXPECT_EQ(settings.progress, c.progress) << c.value;
    EXPECT_EQ(settings.dotbytes, c.bytes) << c.value;
    EXPECT_EQ(err, c.accepted ? "" : std::string("voln: progress: Invalid specification `") + c.value + "'.\n")
        << c.value;
  }
}

TEST_F(CommandTest, DirectoryModes) {
  struct mode_case {
    const char* value;
    int mode;  // -1: rejected
  };
  // Exactly three octal digits are accepted, so 0755 fails for its length and 780 for its 8. Since
  // 000 is a valid mode stored as 0, rejection needs the separate mark -1.
  const std::vector<mode_case> cases = {
      {"700", 0700}, {"750", 0750}, {"000", 0}, {"0755", -1}, {"780", -1},
      {"79", -1},    {"", -1},      {"7a0", -1}, {"75", -1},
  };
  for (const mode_case& c : cases) {
    reset_settings();
    int result = apply("dirmode", c.value);
    if (c.mode < 0) {
      EXPECT_EQ(result, 0) << c.value;
      EXPECT_EQ(settings.dirmode, 0755) << c.value;
      EXPECT_EQ(err, std::string("voln: dirmode: Invalid mode specification `") + c.value + "'.\n");
    } else {
      EXPECT_EQ(result, 1) << c.value;
      EXPECT_EQ(settings.dirmode, c.mode) << c.value;
    }
  }
}

TEST_F(CommandTest, HierarchyFollowsRecursiveUnlessSwitchedOff) {
  // Three states are needed here: turning recursion on changes unset to on, but must leave an
  // explicit off alone. With a plain flag the two could not be told apart.
  EXPECT_EQ(apply("recursive", "off"), 1);
  EXPECT_EQ(settings.dirstruct, dir_hierarchy::unset);
  EXPECT_EQ(apply("recursive", "on"), 1);
  EXPECT_EQ(settings.recursive, 1);
  EXPECT_EQ(settings.dirstruct, dir_hierarchy::on);

  reset_settings();
  EXPECT_EQ(apply("dirstruct", "off"), 1);
  EXPECT_EQ(settings.dirstruct, dir_hierarchy::off);
  EXPECT_EQ(apply("recursive", "on"), 1);
  // Mirroring also turns recursion on, so it has to respect the earlier off in the same way.
  EXPECT_EQ(apply("mirror", "on"), 1);
  EXPECT_EQ(settings.dirstruct, dir_hierarchy::off);
  EXPECT_EQ(apply("dirstruct", "on"), 1);
  EXPECT_EQ(settings.dirstruct, dir_hierarchy::on);

  EXPECT_EQ(apply("recursive", "maybe"), 0);
  EXPECT_EQ(err, "voln: recursive: Please specify on or off.\n");
}

TEST_F(CommandTest, Mirror) {
  // Switching it off undoes nothing and sets nothing: these are the defaults.
  EXPECT_EQ(apply("mirror", "off"), 1);
  EXPECT_EQ(settings.recursive, 0);
  EXPECT_EQ(settings.dirstruct, dir_hierarchy::unset);
  EXPECT_EQ(settings.timestamping, 0);
  EXPECT_EQ(settings.reclevel, 5);
  EXPECT_EQ(settings.removelisting, 1);

  EXPECT_EQ(apply("mirror", "on"), 1);
  EXPECT_EQ(settings.recursive, 1);
  EXPECT_EQ(settings.dirstruct, dir_hierarchy::on);
  EXPECT_EQ(settings.timestamping, 1);
  // The same 0 that reclevel stores for inf, in place of the default 5.
  EXPECT_EQ(settings.reclevel, 0);
  EXPECT_EQ(settings.removelisting, 0);

  EXPECT_EQ(apply("mirror", "yes"), 0);
  EXPECT_EQ(err, "voln: mirror: Please specify on or off.\n");
}

TEST_F(CommandTest, HtmlifyOffAlsoKeepsListings) {
  EXPECT_EQ(apply("htmlify", "on"), 1);
  EXPECT_EQ(settings.removelisting, 1);
  // A rejected value must not count as off, which would clear both fields.
  EXPECT_EQ(apply("htmlify", "bad"), 0);
  EXPECT_EQ(settings.htmlify, 1);
  EXPECT_EQ(settings.removelisting, 1);
  EXPECT_EQ(apply("htmlify", "off"), 1);
  EXPECT_EQ(settings.htmlify, 0);
  EXPECT_EQ(settings.removelisting, 0);
}

TEST_F(CommandTest, OutputDocumentAndDebug) {
  EXPECT_EQ(apply("outputdocument", "page.html"), 1);
  EXPECT_EQ(settings.outputdocument, "page.html");
  EXPECT_EQ(settings.numtries, 1);
  EXPECT_EQ(settings.quiet, 0);

  reset_settings();
  EXPECT_EQ(apply("outputdocument", "-"), 1);
  EXPECT_EQ(settings.outputdocument, "-");
  // Naming an output document lowers the tries from 20 to 1. The name - also turns quiet on, which
  // page.html above did not; the reset between them makes sure both values come from this command.
  EXPECT_EQ(settings.numtries, 1);
  EXPECT_EQ(settings.quiet, 1);

  EXPECT_EQ(apply("debug", "on"), 1);
  EXPECT_EQ(settings.debug, 1);
  EXPECT_EQ(apply("debug", "x"), 0);
  EXPECT_EQ(err, "voln: debug: Please specify on or off.\n");
}

TEST(SplitCommandLine, Lines) {
  struct split_case {
    // Holds a length, so that the row with a NUL keeps the bytes after it; its s suffix is needed
    // for the same reason.
    std::string line;
    int result;
    const char* name;
    const char* value;
  };
  // Names come out in lower case without hyphens or underscores. The value begins after the first
  // equals sign and the blanks behind it, and ends at a newline or NUL, so later equals signs, a #
  // and trailing blanks belong to it. A newline is not skipped as a blank: in "quiet =\non" the
  // value is empty.
  const std::vector<split_case> cases = {
      {"", -1, "", ""},
      {"   \t ", -1, "", ""},
      {"# comment", -1, "", ""},
      {"  \t# indented comment", -1, "", ""},
      {"\nquiet = on", -1, "", ""},
      {"quiet = on", 1, "quiet", "on"},
      {"QUIET=ON", 1, "quiet", "ON"},
      {"Use-Proxy = off", 1, "useproxy", "off"},
      {"dir_prefix=  /tmp  ", 1, "dirprefix", "/tmp  "},
      {"Dir-Prefix = x", 1, "dirprefix", "x"},
      {"\t quiet\t=\ton", 1, "quiet", "on"},
      {"quiet =", 1, "quiet", ""},
      {"quiet = on # comment", 1, "quiet", "on # comment"},
      {"quiet = on\nverbose = on", 1, "quiet", "on"},
      {"quiet =\non", 1, "quiet", ""},
      {"useragent = a=b", 1, "useragent", "a=b"},
      {"useragent = a\0b"s, 1, "useragent", "a"},
      {"tries3 = 1", 0, "", ""},
      {"tries = 1", 0, "", ""},
      {"quiet on", 0, "", ""},
      {"quiet", 0, "", ""},
      {"quiet:on", 0, "", ""},
      {"=on", 0, "", ""},
      {"3 = on", 0, "", ""},
      {"qu iet = on", 0, "", ""},
      {"quiet = = on", 1, "quiet", "= on"},
  };
  // The table writes the kinds as -1 blank, 0 malformed, 1 command.
  auto code = [](command_line_kind kind) {
    return kind == command_line_kind::blank ? -1 : kind == command_line_kind::malformed ? 0 : 1;
  };
  for (const split_case& c : cases) {
    // Shows that the outputs are written for a command only; blank and malformed lines must leave
    // the caller's strings as they were.
    std::string name = "unchanged";
    std::string value = "unchanged";
    EXPECT_EQ(code(split_command_line(c.line, name, value)), c.result) << c.line;
    EXPECT_EQ(name, c.result == 1 ? c.name : "unchanged") << c.line;
    EXPECT_EQ(value, c.result == 1 ? c.value : "unchanged") << c.line;
  }
}

}  // namespace
}  // namespace voln
