/*
 * Turns parsed URLs into local file names and prepares the disk for them, checking each result.
 * Most tests run in a fixture that supplies fresh settings and a scratch working directory, so
 * relative names such as c.html can be created and probed for real. A test changes the shared
 * settings, parses a URL and compares the name it gets. Tables pin exact names, while hostile and
 * generated URLs are held only to the rule that the name stays below the prefix. The remaining
 * tests cover parent directories, backup shifting, symlink removal and names claimed by several
 * threads at once.
 */
#include "url/local_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "url/url.h"
#include "url_fixtures.h"
#include "util/files.h"

namespace voln {
namespace {

namespace fs = std::filesystem;
using opt = std::optional<std::string>;

// The name starts with the prefix (none: is relative) and what follows holds
// no empty, "." or ".." component.
::testing::AssertionResult stays_inside(const std::string& name, const opt& prefix) {
  // With no prefix, or with ".", the whole name is walked, so an absolute name fails on the empty
  // component before its leading slash.
  std::string rest = name;
  if (prefix && *prefix != ".") {
    // The slash is part of the comparison, so dl2/x does not pass for the prefix dl. The prefix
    // itself is never walked, which lets a prefix such as ../up contain dots.
    if (name.compare(0, prefix->size() + 1, *prefix + "/") != 0)
      return ::testing::AssertionFailure() << name << " leaves the prefix " << *prefix;
    rest = name.substr(prefix->size() + 1);
  }
  std::size_t start = 0;
  // The bound includes the size so that a trailing slash is caught: for "a/" the second round
  // starts at 2, the size, and finds an empty component. An empty name fails the same way in its
  // first round.
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    std::string component = rest.substr(start, end - start);
    if (component.empty() || component == "." || component == "..")
      return ::testing::AssertionFailure() << name << " has the component \"" << component << '"';
    // For the last component end is the size, so start passes it by one and the loop stops.
    start = end + 1;
  }
  return ::testing::AssertionSuccess();
}

// Host names are taken as written: no lookup leaves the machine.
class LocalNames : public url_testing::in_temp_dir {
 protected:
  void SetUp() override {
    // The base must run first: it resets the settings and would wipe out the host check set below.
    in_temp_dir::SetUp();
    settings.simplehostcheck = 1;
  }

  static parsed_url parsed(const std::string& text) {
    parsed_url u;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used here.
    // After a failed parse the test therefore goes on with whatever the record holds.
    EXPECT_EQ(parseurl(text, u, false), URLOK) << text;
    return u;
  }
};

TEST_F(LocalNames, StructuredName) {
  struct structured_case {
    const char* url;
    opt prefix;
    int addhostdir;
    int cutdirs;
    const char* name;
  };
  // cutdirs drops leading directories but leaves the host and the file: from a/b/c.html, 1 gives
  // b/c.html, and 9, more than there are, gives c.html. A URL without a file part ends in
  // index.html. An encoded space stays encoded in a directory but is decoded in the file, hence
  // my%20dir/a b.
  const std::vector<structured_case> cases = {
      {"http://host/a/b/c.html", ".", 1, 0, "host/a/b/c.html"},
      {"http://host/a/b/c.html", "/tmp", 1, 0, "/tmp/host/a/b/c.html"},
      {"http://host/a/b/c.html", "dl", 1, 0, "dl/host/a/b/c.html"},
      {"http://host/a/b/c.html", ".", 0, 0, "a/b/c.html"},
      {"http://host/a/b/c.html", "dl", 0, 0, "dl/a/b/c.html"},
      {"http://host/a/b/c.html", ".", 1, 1, "host/b/c.html"},
      {"http://host/a/b/c.html", ".", 1, 2, "host/c.html"},
      {"http://host/a/b/c.html", ".", 1, 9, "host/c.html"},
      {"http://host/a/b/c.html", ".", 0, 9, "c.html"},
      {"http://host/a/b/c.html", std::nullopt, 1, 0, "host/a/b/c.html"},
      {"http://host/a/", ".", 1, 0, "host/a/index.html"},
      {"http://host", ".", 1, 0, "host/index.html"},
      {"http://host", ".", 0, 0, "index.html"},
      {"ftp://host//pub/x", ".", 1, 0, "host/pub/x"},
      {"ftp://host/%2Fpub/x", ".", 0, 1, "x"},
      {"http://host/my%20dir/a%20b", ".", 1, 0, "host/my%20dir/a b"},
      {"http://Host:81/x", ".", 1, 0, "Host/x"},
      // The whole directory text is encoded, prefix included.
      {"http://host/x", "my dir", 1, 0, "my%20dir/host/x"},
      {"user@host/x", ".", 1, 0, "user%40host/x"},
      // An IPv6 literal names its directory without the brackets.
      {"http://[::1]:8080/a/b.html", ".", 1, 0, "::1/a/b.html"},
      {"ftp://[2001:DB8::1]/pub/x", "dl", 1, 0, "dl/2001:db8::1/pub/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " prefix " + c.prefix.value_or("(none)"));
    // Each row assigns all three settings, so no row depends on the one before it.
    settings.dirprefix = c.prefix;
    settings.addhostdir = c.addhostdir;
    settings.cutdirs = c.cutdirs;
    EXPECT_EQ(structured_name(settings, hosts, parsed(c.url)), c.name);
  }
}

TEST_F(LocalNames, FlatNames) {
  struct flat_case {
    const char* url;
    opt prefix;
    const char* name;
  };
  // Several rows can expect c.html because no file is written between them; a file on disk would
  // add a number.
  const std::vector<flat_case> cases = {
      {"http://host/a/b/c.html", ".", "c.html"},
      {"http://host/a/b/", ".", "index.html"},
      {"http://host/a/b/c.html", "/tmp", "/tmp/c.html"},
      {"http://host/a/x%20y", "dl", "dl/x y"},
      {"http://host/a/b/c.html", "", "c.html"},  // no prefix rather than the root
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    settings.dirprefix = c.prefix;
    EXPECT_EQ(local_file_name(settings, hosts, parsed(c.url)), c.name);
  }
}

TEST_F(LocalNames, RepeatedDownloadsGetNumberedNames) {
  parsed_url u = parsed("http://host/a/b/c.html");
  for (const char* expected : {"c.html", "c.html.1", "c.html.2"}) {
    std::string name = local_file_name(settings, hosts, u);
    EXPECT_EQ(name, expected);
    // The file has to exist before the next round, since it is its presence on disk that moves the
    // choice on from c.html to c.html.1 and then to c.html.2.
    write_file(name, "x");
  }
}

TEST_F(LocalNames, ReuseModesKeepTheName) {
  parsed_url u = parsed("http://host/c.html");
  write_file("c.html", "old");
  // One flag is on at a time, which shows that each is enough by itself to keep the name of an
  // existing file.
  for (int* flag : {&settings.noclobber, &settings.alwaysrest, &settings.timestamping}) {
    *flag = 1;
    EXPECT_EQ(local_file_name(settings, hosts, u), "c.html");
    *flag = 0;
  }
  // The counter-check: with all three flags off again, the same file on disk does lead to a
  // numbered name.
  EXPECT_EQ(local_file_name(settings, hosts, u), "c.html.1");
}

TEST_F(LocalNames, DirectoryInTheWayGetsANumberedName) {
  // With directories kept, an existing regular file does not cause a number, unlike in the flat
  // case; only a directory of that name does.
  settings.dirstruct = dir_hierarchy::on;
  parsed_url u = parsed("http://host/a/b");
  EXPECT_EQ(local_file_name(settings, hosts, u), "host/a/b");
  fs::create_directories("host/a/b");
  EXPECT_EQ(local_file_name(settings, hosts, u), "host/a/b.1");
  // This takes away just the empty leaf. Its parent host/a must remain, as write_file creates no
  // directories.
  fs::remove("host/a/b");
  write_file("host/a/b", "existing");
  EXPECT_EQ(local_file_name(settings, hosts, u), "host/a/b");
}

// However a URL is spelt, its local name stays below the download directory
// and no "." or ".." component of it survives.
TEST_F(LocalNames, HostileUrlsStayInside) {
  const std::vector<const char*> urls = {
      "http://h/../../etc/passwd",
      "http://h/%2e%2e/%2e%2e/etc/passwd",
      "http://h/%2E%2E/x",
      "http://h/a%2F..%2F..%2F..%2Fetc%2Fpasswd",
      "http://h/a/%2e%2e%2f%2e%2e%2fb",
      "http://h/..",
      "http://h/%2e%2e",
      "http://h/.",
      "http://h/..%2f",
      "http://h/.%2e/x",
      "http://h/a/..",
      "http://h//..//..//x",
      "http://h/%2F%2F..%2F..%2Fx",
      "http://h/%00/../x",
      "http://h%00/../x",
      "http://.%2e/x",
      "http://%2e%2e/x",
      "http://../x",
      "http://./x",
      "http://%2E./x",
      "http://...../x",
      "ftp://h/%2F..%2F..%2Fetc/x",
      "ftp://h//../../x",
      "ftp://h/%2Fetc/passwd",
      "ftp://h///etc/passwd",
      "ftp://h/..",
      "ftp://h/%2e%2e;type=a",
      "ftp://../x",
      "host:/../../x",
      "host:..",
      "host:/%2e%2e/%2e%2e",
      "..:/x",
  };
  // "../up" climbs by itself, which is allowed: the prefix comes from the settings, and only what
  // the URL adds behind it is checked.
  const std::vector<opt> prefixes = {std::nullopt, ".", "dl", "/abs/dl", "../up"};
  for (const char* text : urls) {
    parsed_url u;
    // A text that no longer parses would check nothing, so it counts as a failure instead of being
    // passed over, and the other texts still run.
    if (parseurl(text, u, false) != URLOK) {
      ADD_FAILURE() << text << " no longer parses; pick another hostile spelling";
      continue;
    }
    // Each URL goes through 5 prefixes and 2 values each of dirstruct, addhostdir and cutdirs, 40
    // names in all.
    for (const opt& prefix : prefixes) {
      for (bool dirstruct : {false, true}) {
        for (int addhostdir : {0, 1}) {
          for (int cutdirs : {0, 1}) {
            settings.dirprefix = prefix;
            settings.dirstruct = dirstruct ? dir_hierarchy::on : dir_hierarchy::off;
            settings.addhostdir = addhostdir;
            settings.cutdirs = cutdirs;
            std::string name = local_file_name(settings, hosts, u);
            // The trace is set up only after the call because it quotes the resulting name along
            // with the settings that led to it.
            SCOPED_TRACE(std::string(text) + " -> " + name + " (prefix " +
                         prefix.value_or("(none)") + ", dirstruct " + std::to_string(dirstruct) +
                         ", hosts " + std::to_string(addhostdir) + ", cut " +
                         std::to_string(cutdirs) + ")");
            EXPECT_TRUE(stays_inside(name, prefix));
          }
        }
      }
    }
  }
}

// Texts stitched together from the pieces hostile URLs are made of.
TEST_F(LocalNames, GeneratedUrlsStayInside) {
  const std::vector<std::string> pieces = {
      "http://", "ftp://", "URL:", " ", "/", "//", ".", "..", "%2e", "%2E", "%2f", "%2F",
      "%00", "%0a", "%", ":", "@", "a", "b", "81", ";type=a", "?", "#", "%25", "\\", "~",
      "h"};
  // The seed is fixed and the raw output is reduced with %, not with a library distribution, so
  // every run builds the same texts and a failure can be repeated.
  std::mt19937 rng(20261222);
  const std::vector<opt> prefixes = {std::nullopt, "dl"};
  int parsed_ok = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int k = static_cast<int>(rng() % 10); k > 0; --k) text += pieces[rng() % pieces.size()];
    parsed_url u;
    if (parseurl(text, u, false) != URLOK) continue;
    // Texts that fail to parse are skipped silently, so this count is what shows that enough names
    // were really checked.
    ++parsed_ok;
    for (const opt& prefix : prefixes) {
      for (bool dirstruct : {false, true}) {
        settings.dirprefix = prefix;
        settings.dirstruct = dirstruct ? dir_hierarchy::on : dir_hierarchy::off;
        // This draws from the same generator, and only for texts that parsed, so a change in what
        // the parser accepts also changes the texts of later rounds.
        settings.cutdirs = static_cast<int>(rng() % 3);
        // ASSERT stops at the first bad name, which keeps one fault from being reported thousands
        // of times.
        ASSERT_TRUE(stays_inside(structured_name(settings, hosts, u), prefix)) << text;
        if (!dirstruct) {
          ASSERT_TRUE(stays_inside(local_file_name(settings, hosts, u), prefix)) << text;
        }
      }
    }
  }
  EXPECT_GT(parsed_ok, 1000);  // the generator still reaches the parser's success paths
}

// Records not made by the parser (names from a server's listing) get the
// same treatment.
TEST_F(LocalNames, HandMadeRecordsStayInside) {
  struct record_case {
    const char* host;
    const char* dir;
    const char* file;
    int dirstruct;
    const char* name;
  };
  // dir is split at its slashes and loses empty parts, while host and file each count as one
  // component, so a slash inside them becomes %2F. Dots are encoded only where they are the whole
  // component: ".." turns into %2E%2E, but "../../x" as a file becomes ..%2F..%2Fx, where they can
  // no longer climb.
  const std::vector<record_case> cases = {
      {"h", "", "..", 0, "%2E%2E"},
      {"h", "", ".", 0, "%2E"},
      {"h", "", "../../x", 0, "..%2F..%2Fx"},
      {"h", "", "/etc/passwd", 0, "%2Fetc%2Fpasswd"},
      {"h", "../..", "..", 1, "h/%2E%2E/%2E%2E/%2E%2E"},
      {"h", "/a/./b/", "f", 1, "h/a/%2E/b/f"},
      {"..", "x", "f", 1, "%2E%2E/x/f"},
      {"a/../..", "", "f", 1, "a%2F..%2F../f"},
      {"", "//x", "f", 1, "x/f"},
      {"", "", "f", 1, "f"},
      // Only a true literal loses its brackets.
      {"[../..]", "", "f", 1, "%5B..%2F..%5D/f"},
      {"[::1]/../x", "", "f", 1, "%5B%3A%3A1%5D%2F..%2Fx/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " | " + c.dir + " | " + c.file);
    parsed_url u;
    u.proto = URLFTP;
    u.host = c.host;
    u.dir = c.dir;
    u.file = c.file;
    settings.dirstruct = c.dirstruct ? dir_hierarchy::on : dir_hierarchy::off;
    EXPECT_EQ(local_file_name(settings, hosts, u), c.name);
  }
}

TEST_F(LocalNames, MakeParentDirs) {
  // The last component is taken as the file and is not created. A name without a directory leaves
  // nothing to do, which counts as success.
  EXPECT_EQ(make_parent_dirs(settings, "plain"), 0);
  EXPECT_EQ(make_parent_dirs(settings, "a/b/c/file"), 0);
  EXPECT_TRUE(fs::is_directory("a/b/c"));
  EXPECT_FALSE(fs::exists("a/b/c/file"));
  EXPECT_EQ(make_parent_dirs(settings, "a/b/c/file"), 0);  // already there
  EXPECT_EQ(make_parent_dirs(settings, "/"), 0);
}

TEST_F(LocalNames, FileInTheWayOfADirectoryIsReplaced) {
  fs::create_directory("h");
  write_file("h/a", "an old page");
  // Debug output is on so that the removal message compared below can reach the log; the fixture
  // turns it off again.
  log_set_debug(true);
  std::string text;
  {
    url_testing::log_capture log;
    EXPECT_EQ(make_parent_dirs(settings, "h/a/b.html"), 0);
    // The text must be read inside the block, because the capture deletes its file when it goes
    // out of scope.
    text = log.text();
  }
  EXPECT_TRUE(fs::is_directory("h/a"));
  EXPECT_EQ(text, "Removing h/a because of directory danger!\n");
}

// A dangling link is an entry that is no directory, so it gives way too.
TEST_F(LocalNames, DanglingLinkInTheWayOfADirectoryIsReplaced) {
  fs::create_directory("h");
  fs::create_symlink("nowhere", "h/a");
  EXPECT_EQ(make_parent_dirs(settings, "h/a/b.html"), 0);
  // symlink_status does not follow links, so this proves that h/a itself is now a directory and
  // not a link leading to one.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status("h/a")));
  // The link has to be replaced, not followed: its target must not have been created through it.
  EXPECT_FALSE(fs::exists("nowhere"));
}

// Transfers side by side that each find the file in the way: the one that
// comes second must not take away the directory the first just made.
TEST_F(LocalNames, FileInTheWayReplacedByOneOfManyAtOnce) {
  constexpr int threads = 8;
  for (int round = 0; round < 40; ++round) {
    // The round number gives each round a path of its own, 0h/a, 1h/a and so on, so nothing is
    // left over from the previous one.
    const std::string dir = std::to_string(round) + "h/a";
    // Creating the whole path and then removing the leaf leaves the parent in place, ready for a
    // plain file named like the wanted directory.
    fs::create_directories(dir);
    fs::remove(dir);
    write_file(dir, "an old page");
    // A starting gate: each thread counts itself off and spins until the count is 0, so that all
    // of them reach make_parent_dirs at nearly the same moment.
    std::atomic<int> waiting{threads};
    std::atomic<int> failed{0};
    std::vector<std::thread> running;
    // t is captured by value because the loop goes on changing it. The other locals are captured
    // by reference, which holds because every thread is joined before the round ends.
    for (int t = 0; t < threads; ++t)
      running.emplace_back([&, t] {
        const std::string name = dir + "/" + std::to_string(t);
        --waiting;
        while (waiting.load() > 0) std::this_thread::yield();
        int error = 0;
        // Opening the file straight away exposes a directory that another thread removed after
        // this one had made it. Threads only count failures; the assertions run in the main
        // thread.
        if (make_parent_dirs(settings, name) != 0 || !open_for_writing(name, false, error)) ++failed;
      });
    for (std::thread& t : running) t.join();
    ASSERT_EQ(failed.load(), 0) << "round " << round;
    // Every thread's file must still be there; fewer than eight entries would mean that a
    // directory was removed along the way.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), threads);
  }
}

TEST_F(LocalNames, DirectoryThatCannotBeMadeIsReported) {
  write_file("f", "plain file");
  std::string text;
  {
    url_testing::log_capture log;
    // The file in the way is f, one level above the directory that is to hold x. Unlike h/a in the
    // tests before, it is not replaced, so making f/g fails and f survives.
    EXPECT_NE(make_parent_dirs(settings, "f/g/x"), 0);
    text = log.text();
  }
  EXPECT_EQ(text, "f/g: Not a directory\n");
  EXPECT_TRUE(fs::is_regular_file("f"));

  // Quiet silences the message but not the result: the caller still gets a nonzero value to act
  // on.
  log_set_verbosity(verbosity::quiet);
  {
    url_testing::log_capture log;
    EXPECT_NE(make_parent_dirs(settings, "f/g/x"), 0);
    text = log.text();
  }
  EXPECT_EQ(text, "");
}

TEST_F(LocalNames, ShiftBackupsKeepsAtMostN) {
  settings.backups = 2;
  write_file("f", "0");
  write_file("f.1", "1");
  write_file("f.2", "2");
  // Each file's content names its old slot. Afterwards f.1 holds 0 and f.2 holds 1, so every file
  // moved up by one, the oldest was dropped and f itself is free.
  shift_backups(settings.backups, "f");
  EXPECT_FALSE(fs::exists("f"));
  EXPECT_EQ(read_file("f.1"), "0");
  EXPECT_EQ(read_file("f.2"), "1");
  EXPECT_FALSE(fs::exists("f.3"));
}

TEST_F(LocalNames, ShiftBackupsWithGaps) {
  settings.backups = 3;
  write_file("f", "0");
  shift_backups(settings.backups, "f");
  EXPECT_EQ(read_file("f.1"), "0");
  // The first shift moved f away, so it has to be written anew; without an f the second shift
  // would do nothing.
  write_file("f", "new");
  shift_backups(settings.backups, "f");
  EXPECT_EQ(read_file("f.1"), "new");
  EXPECT_EQ(read_file("f.2"), "0");
  EXPECT_FALSE(fs::exists("f.3"));
}

// A directory, or no file at all (a fresh numbered name, whose name.1 may
// be another transfer's): its numbered names stay as they are.
TEST_F(LocalNames, ShiftBackupsLeavesNonFilesAlone) {
  settings.backups = 2;
  fs::create_directory("d");
  for (const char* name : {"d", "missing"}) {
    const std::string first = std::string(name) + ".1";
    // This is the file that a wrong shift would carry on to name.2, which is why both places are
    // checked afterwards.
    write_file(first, "1");
    shift_backups(settings.backups, name);
    EXPECT_EQ(read_file(first), "1") << name;
    EXPECT_FALSE(fs::exists(std::string(name) + ".2")) << name;
  }
  EXPECT_TRUE(fs::is_directory("d"));
}

TEST_F(LocalNames, SymlinkRemovalIsReportedAsTheVerbosityAsks) {
  struct report_case {
    verbosity level;
    std::string logged;
  };
  const std::vector<report_case> cases = {
      {verbosity::verbose, "Unlinking link (symlink).\n"},
      {verbosity::terse, ""},
      {verbosity::quiet, ""},
  };
  for (const auto& c : cases) {
    // The link is made anew in each round because the call under test removes it. It points
    // nowhere, so the removal cannot depend on a target.
    ASSERT_EQ(::symlink("nowhere", "link"), 0);
    log_set_verbosity(c.level);
    std::string text;
    {
      url_testing::log_capture log;
      EXPECT_EQ(remove_symlink_reported("link"), 0);
      text = log.text();
    }
    EXPECT_EQ(text, c.logged) << "verbosity " << static_cast<int>(c.level);
    // is_symlink looks at the entry itself. exists would follow the dangling link and say false
    // even if the link were still there.
    EXPECT_FALSE(fs::is_symlink("link"));
  }
  write_file("plain", "kept");
  // A plain file is no error: the call returns 0 and leaves it alone.
  EXPECT_EQ(remove_symlink_reported("plain"), 0);
  EXPECT_EQ(read_file("plain"), "kept");
}

TEST_F(LocalNames, FailedSymlinkRemovalIsReported) {
  if (::geteuid() == 0) GTEST_SKIP() << "directory permissions do not bind the superuser";
  fs::create_directory("locked");
  ASSERT_EQ(::symlink("nowhere", "locked/link"), 0);
  // The link must be in place before write permission goes, since removing an entry needs that
  // permission on its directory. The mode is put back after the call so that the fixture can clear
  // the directory.
  ASSERT_EQ(::chmod("locked", 0555), 0);
  // Terse hides the message of a successful removal, as the test above shows, yet the failure
  // still has to be logged.
  log_set_verbosity(verbosity::terse);
  std::string text;
  {
    url_testing::log_capture log;
    EXPECT_EQ(remove_symlink_reported("locked/link"), -1);
    text = log.text();
  }
  ::chmod("locked", 0755);
  EXPECT_TRUE(fs::is_symlink("locked/link"));
  EXPECT_EQ(text, "Failed to unlink symlink `locked/link': Permission denied\n");
}

TEST(CountSlashes, CountsEveryOne) {
  // Neighbouring slashes count one by one, so "//a//" gives 4.
  const std::vector<std::pair<const char*, int>> cases = {
      {"", 0}, {"a", 0}, {"/", 1}, {"a/b/c", 2}, {"//a//", 4}};
  for (const auto& [text, n] : cases) EXPECT_EQ(count_slashes(text), n) << text;
}

// Transfers side by side: a name one of them holds is never picked again,
// in a reuse mode the next one waits for it, and without an active registry
// nothing is taken.
TEST_F(LocalNames, ParallelClaimsNeverShareAName) {
  parsed_url u = parsed("http://host/c.html");
  // Declared ahead of the claims, which hold a pointer to it, so that it is destroyed after them.
  name_registry registry;
  {
    name_claim idle(&registry);
    EXPECT_EQ(local_file_name(settings, hosts, u, &idle), "c.html");
    EXPECT_EQ(local_file_name(settings, hosts, u, &idle), "c.html");
  }
  registry.activate();
  {
    // These claims are alive together. No c.html is on disk, so the second gets c.html.1 purely
    // because the first holds c.html.
    name_claim first(&registry), second(&registry), third(&registry);
    EXPECT_EQ(local_file_name(settings, hosts, u, &first), "c.html");
    EXPECT_EQ(local_file_name(settings, hosts, u, &second), "c.html.1");
    // Names on disk and names held both count as taken: the third claim passes over c.html and
    // c.html.1, which are held, and c.html.2, which exists, and gets c.html.3.
    write_file("c.html.2", "x");
    EXPECT_EQ(local_file_name(settings, hosts, u, &third), "c.html.3");
    // Taking another name frees the one before.
    EXPECT_EQ(local_file_name(settings, hosts, parsed("http://host/d.html"), &second), "d.html");
    name_claim fourth(&registry);
    // The second claim gave up c.html.1 when it moved to d.html, so that is the lowest free number
    // again.
    EXPECT_EQ(local_file_name(settings, hosts, u, &fourth), "c.html.1");
  }
  // All freed: the first free name again.
  name_claim again(&registry);
  EXPECT_EQ(local_file_name(settings, hosts, u, &again), "c.html");
}

TEST_F(LocalNames, ParallelReuseWaitsForTheTransferHoldingTheName) {
  parsed_url u = parsed("http://host/c.html");
  // With noclobber the name stays c.html whatever is on disk, so the second transfer cannot move
  // on to c.html.1 and has to wait.
  settings.noclobber = 1;
  name_registry registry;
  registry.activate();
  name_claim first(&registry);
  ASSERT_EQ(local_file_name(settings, hosts, u, &first), "c.html");
  // The flag is atomic because the main thread polls it while the other may set it. second_name is
  // a plain string and is read only after the join.
  std::atomic<bool> taken = false;
  std::string second_name;
  std::thread second([&] {
    name_claim claim(&registry);
    second_name = local_file_name(settings, hosts, u, &claim);
    taken = true;
  });
  // Bounded: the other thread must still be waiting after a while.
  for (int i = 0; i < 20 && !taken; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above waits up to 20 times 5 ms, 100 ms in all, and ends early if the name was taken
  // too soon.
  EXPECT_FALSE(taken);
  write_file("c.html", "made by the first");
  // Must come before the join: the other thread waits for this name, so joining first would block
  // both for good. The file is written earlier still, so the waiter finds it on disk and keeps the
  // name all the same.
  first.release();
  second.join();
  EXPECT_EQ(second_name, "c.html");
  settings.noclobber = 0;
}

}  // namespace
}  // namespace voln
