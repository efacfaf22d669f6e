/*
 * Checks the netrc parser and the login lookup against files written into a fresh temporary
 * directory that also serves as HOME. The parser gets a path directly, and its entries and stderr
 * text are compared with tables. The lookup finds .netrc through HOME and changes the user and
 * password handed to it. It keeps what it read between calls, so the fixture makes it forget that
 * before and after each test, and a test that needs a second read has to ask for it.
 */
#include "config/netrc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "config/settings.h"

namespace voln {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

using opt = std::optional<std::string>;

class NetrcTest : public testing::Test {
 protected:
  // HOME is redirected before anything is looked up, so the .netrc of whoever runs the tests
  // cannot affect a result. no_proxy has to go before reset_settings, which copies it into the
  // settings.
  void SetUp() override {
    char pattern[] = "/tmp/voln-netrc-XXXXXX";
    // mkdtemp fills in the X's in place, so the pattern must be a writable array and not a string
    // literal.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    setenv("HOME", dir.c_str(), 1);
    unsetenv("no_proxy");
    reset_settings();
    netrc_forget();
  }
  void TearDown() override {
    netrc_forget();
    std::filesystem::remove_all(dir);
    reset_settings();
  }

  // Replaces a file of the same name, which the loops over many contents depend on. Binary mode
  // keeps "\r\n" as given, and the temporary stream closes at the end of its statement, so the
  // content is complete before the path is returned.
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir;
};

// Replaces every "@" in `pattern` by `path`.
std::string with_path(const std::string& pattern, const std::string& path) {
  // Building a second string means that an "@" inside the path itself is not replaced again.
  std::string text;
  for (char c : pattern) {
    if (c == '@')
      text += path;
    else
      text += c;
  }
  return text;
}

TEST_F(NetrcTest, Parse) {
  struct parse_case {
    const char* content;
    // Filled in the order host, login, password. An empty host marks a "default" entry, an empty
    // password one that gave none.
    std::vector<netrc_entry> entries;
    const char* warnings;  // "@" stands for the file's path
  };
  // Rules the rows pin down: keywords are case-sensitive, an entry without a login is dropped, and
  // a repeated login or password replaces the earlier one. A macdef body runs to the next blank
  // line, so "login bogus" does not change machine a. A "#" standing alone hides the rest of its
  // line, yet "p#q" stays whole. An account is accepted but leaves no trace in the entry.
  const std::vector<parse_case> cases = {
      {"machine h login u password p\n", {{"h", "u", "p"}}, ""},
      {"machine h\nlogin u\npassword p\n", {{"h", "u", "p"}}, ""},
      {"machine\nh login\n\n\tu password\np", {{"h", "u", "p"}}, ""},
      {"machine h\r\nlogin u\r\n", {{"h", "u", std::nullopt}}, ""},
      {"MACHINE h login u\n", {},
       "voln: @:1: unknown token \"MACHINE\"\n"
       "voln: @:1: unknown token \"h\"\n"
       "voln: @:1: warning: \"login\" token appears before any machine name\n"},
      {"\n\nlogin u\nmachine h login v\n", {{"h", "v", std::nullopt}},
       "voln: @:3: warning: \"login\" token appears before any machine name\n"},
      {"password p account a\n", {},
       "voln: @:1: warning: \"password\" token appears before any machine name\n"
       "voln: @:1: warning: \"account\" token appears before any machine name\n"},
      {"machine h password p\n", {}, ""},
      {"machine a login x\nmacdef init\ncd /pub\nlogin bogus\n\nmachine b login y password z\n",
       {{"a", "x", std::nullopt}, {"b", "y", "z"}},
       ""},
      {"machine a login x macdef rest of line\nbody\n", {{"a", "x", std::nullopt}}, ""},
      {"default login anon password me@\nmachine h login u\n", {{std::nullopt, "anon", "me@"}, {"h", "u", std::nullopt}},
       ""},
      {"# comment machine x login y\nmachine h login u # password nope\npassword p#q\n", {{"h", "u", "p#q"}}, ""},
      {"machine h login u login v password p password q\n", {{"h", "v", "q"}}, ""},
      {"machine h account acct login u\n", {{"h", "u", std::nullopt}}, ""},
      {"machine h login u\nmachine", {{"h", "u", std::nullopt}}, ""},
      {"machine h login u default machine k login w", {{"h", "u", std::nullopt}, {"k", "w", std::nullopt}}, ""},
      {"", {}, ""},
  };
  for (const parse_case& c : cases) {
    const std::string path = write("netrc", c.content);
    // Only one stderr capture may be open at a time, so it is closed in the comparison below,
    // before the ASSERT that can leave the test.
    CaptureStderr();
    std::vector<netrc_entry> got = netrc_parse(path);
    EXPECT_EQ(GetCapturedStderr(), with_path(c.warnings, path)) << c.content;
    // Must stop the test on a mismatch, because the loop uses the same index for both vectors.
    ASSERT_EQ(got.size(), c.entries.size()) << c.content;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].host, c.entries[i].host) << c.content;
      EXPECT_EQ(got[i].login, c.entries[i].login) << c.content;
      EXPECT_EQ(got[i].password, c.entries[i].password) << c.content;
    }
  }
}

TEST_F(NetrcTest, UnreadableFile) {
  // Never created, so opening it fails. The caller gets a message and an empty list.
  const std::string path = dir + "/absent";
  CaptureStderr();
  EXPECT_TRUE(netrc_parse(path).empty());
  EXPECT_EQ(GetCapturedStderr(), "voln: Cannot read " + path + " (No such file or directory).\n");
}

TEST_F(NetrcTest, AnyContentParses) {
  // The fixed seed gives the same 50 files on each run, so a failure can be repeated.
  std::mt19937 random(777);
  // Random bytes alone would hardly ever spell a keyword. About one piece in three is taken from
  // here, so that the parser's states are reached in odd orders.
  const char* words[] = {"machine", "login", "password", "account", "macdef", "default", "#", "\n", "\n\n", " ", "\t"};
  for (int round = 0; round < 50; ++round) {
    std::string content;
    for (int i = 0; i < 400; ++i) {
      if (random() % 3 == 0)
        content += words[random() % std::size(words)];
      else
        content.push_back(static_cast<char>(random() & 0xff));
    }
    const std::string path = write("netrc", content);
    CaptureStderr();
    std::vector<netrc_entry> got = netrc_parse(path);
    // The warnings depend on the random content, so they are captured only to keep them out of the
    // test output.
    GetCapturedStderr();
    // The one property that holds for any input: a host is either absent or has at least one
    // character.
    for (const netrc_entry& e : got) EXPECT_FALSE(e.host && e.host->empty());
  }
}

TEST_F(NetrcTest, Lookup) {
  // The second default line must never be used; the rows for other.example expect the values of
  // the first.
  write(".netrc",
        "machine Ftp.Example.COM login alice password secret\n"
        "machine nopass.example login bob\n"
        "default login anonymous password guest@\n"
        "default login second password other\n");
  struct lookup_case {
    const char* host;
    opt user;
    opt password;
    // When false and no user is given, even a matching machine line is not applied: the fourth row
    // names ftp.example.com and still gets nothing.
    bool allow_default;
    opt user_after;
    opt password_after;
  };
  // Hosts match without regard to case but logins do not, so "Alice" gets no password from alice's
  // entry. A machine entry that supplies the user also replaces a given password ("given" becomes
  // "secret"), unless it has none ("kept" stays). The default entry is weaker: it keeps a given
  // password ("mine") and does nothing for a named user such as carol.
  const std::vector<lookup_case> cases = {
      {"ftp.example.com", std::nullopt, std::nullopt, true, "alice", "secret"},
      {"FTP.EXAMPLE.COM", "alice", std::nullopt, false, "alice", "secret"},
      {"ftp.example.com", "Alice", std::nullopt, false, "Alice", std::nullopt},
      {"ftp.example.com", std::nullopt, std::nullopt, false, std::nullopt, std::nullopt},
      {"ftp.example.com", "alice", "given", true, "alice", "given"},
      {"ftp.example.com", std::nullopt, "given", true, "alice", "secret"},
      {"nopass.example", std::nullopt, "kept", true, "bob", "kept"},
      {"nopass.example", "bob", std::nullopt, false, "bob", std::nullopt},
      {"other.example", std::nullopt, std::nullopt, true, "anonymous", "guest@"},
      {"other.example", std::nullopt, "mine", true, "anonymous", "mine"},
      {"other.example", "carol", std::nullopt, true, "carol", std::nullopt},
      {"other.example", std::nullopt, std::nullopt, false, std::nullopt, std::nullopt},
  };
  for (const lookup_case& c : cases) {
    // Copies, because the lookup writes its results into its arguments and the row is still needed
    // for the label.
    opt user = c.user;
    opt password = c.password;
    netrc_lookup(true, c.host, user, password, c.allow_default);
    const std::string label = std::string(c.host) + " " + c.user.value_or("-") + " " + c.password.value_or("-");
    EXPECT_EQ(user, c.user_after) << label;
    EXPECT_EQ(password, c.password_after) << label;
  }
}

TEST_F(NetrcTest, ReadOnceAndNotAfterFree) {
  write(".netrc", "machine h login first password one\n");
  opt user, password;
  netrc_lookup(true, "h", user, password, true);
  EXPECT_EQ(user, "first");

  // The file now says "second", but the lookup must still answer from the content it read the
  // first time.
  write(".netrc", "machine h login second password two\n");
  // Cleared so that the values checked next can only come from the new lookup.
  user.reset();
  password.reset();
  netrc_lookup(true, "h", user, password, true);
  EXPECT_EQ(user, "first");
  EXPECT_EQ(password, "one");

  // After this the lookup finds nothing, although .netrc still exists: freeing does not lead to
  // another read. The fixture's netrc_forget is what gives later tests a fresh start.
  netrc_free();
  user.reset();
  password.reset();
  netrc_lookup(true, "h", user, password, true);
  EXPECT_EQ(user, std::nullopt);
  EXPECT_EQ(password, std::nullopt);
}

TEST_F(NetrcTest, FileIsLeftUnreadWhenItCannotHelp) {
  // The unknown word acts as a probe, since reading the file prints a warning about it. Silence
  // therefore proves that the file was not opened, which the empty user alone would not.
  write(".netrc", "bogus\nmachine h login u password p\n");
  opt user, password;

  // An HTTP request without a user name.
  CaptureStderr();
  netrc_lookup(true, "h", user, password, false);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(user, std::nullopt);

  CaptureStderr();
  // Here the default entry is allowed, so only the false first argument can be what prevents the
  // read.
  netrc_lookup(false, "h", user, password, true);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(user, std::nullopt);

  // Now it is needed: the warning shows it was read, and only now.
  CaptureStderr();
  netrc_lookup(true, "h", user, password, true);
  EXPECT_EQ(GetCapturedStderr(), "voln: " + dir + "/.netrc:1: unknown token \"bogus\"\n");
  EXPECT_EQ(user, "u");
  EXPECT_EQ(password, "p");
}

TEST_F(NetrcTest, NoHomeOrNoFile) {
  opt user, password;
  CaptureStderr();
  netrc_lookup(true, "h", user, password, true);  // HOME without .netrc
  // Without this the second lookup could reuse the result of the first and never notice that HOME
  // is gone.
  netrc_forget();
  unsetenv("HOME");
  netrc_lookup(true, "h", user, password, true);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(user, std::nullopt);
  EXPECT_EQ(password, std::nullopt);
}

}  // namespace
}  // namespace voln
