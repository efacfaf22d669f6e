/*
 * Checks the global settings object: its defaults, the fields a reset leaves alone, the proxy
 * exceptions taken from the environment and from commands, the combination of verbose and quiet,
 * and the release of its texts. The tests share that one object, so they begin with reset_settings
 * or set the fields they need, change it directly or through apply_command, which returns 1 for a
 * command it accepts, and read the fields back. The fixture then undoes what a reset would not.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/commands.h"

namespace voln {
namespace {

class SettingsTest : public testing::Test {
 protected:
  void SetUp() override { unsetenv("no_proxy"); }
  void TearDown() override {
    // Has to precede the reset below, which would otherwise copy a test's no_proxy into the
    // settings again.
    unsetenv("no_proxy");
    // reset_settings keeps these four fields, so a value left here would reach the next test.
    settings.forcehtml = 0;
    settings.spider = 0;
    settings.domains.clear();
    settings.excludedomains.clear();
    reset_settings();
  }
};

TEST_F(SettingsTest, Defaults) {
  reset_settings();
  // Neither on nor off has been given yet. An explicit on stores 1, and that difference decides
  // whether quiet conflicts with it.
  EXPECT_EQ(settings.verbose, -1);
  EXPECT_EQ(settings.numtries, 20);
  EXPECT_EQ(settings.reclevel, 5);
  EXPECT_EQ(settings.timeout, 900);
  EXPECT_EQ(settings.wait, 0);
  EXPECT_EQ(settings.quota, 0);
  EXPECT_EQ(settings.dotbytes, 1024);
  EXPECT_EQ(settings.dotsinline, 50);
  EXPECT_EQ(settings.dotspacing, 10);
  EXPECT_EQ(settings.dirmode, 0755);
  EXPECT_EQ(settings.dirprefix, ".");
  EXPECT_EQ(settings.login, "anonymous");
  for (int flag : {settings.addhostdir, settings.netrc, settings.glob, settings.useproxy, settings.cache,
                   settings.robots, settings.removelisting, settings.htmlify})
    EXPECT_EQ(flag, 1);
  EXPECT_TRUE(settings.noproxy.empty());
}

TEST_F(SettingsTest, ResetOverridesEarlierValuesButKeepsFiveFields) {
  // Each field gets a value unlike its default, so a kept value and a reset one can be told apart.
  settings.numtries = 3;
  settings.login = "alice";
  settings.accept = {"x"};
  settings.forcehtml = 1;
  settings.spider = 1;
  settings.domains = {"a.example"};
  settings.excludedomains = {"b.example"};
  reset_settings();
  EXPECT_EQ(settings.numtries, 20);
  EXPECT_EQ(settings.login, "anonymous");
  EXPECT_TRUE(settings.accept.empty());
  EXPECT_EQ(settings.forcehtml, 1);
  EXPECT_EQ(settings.spider, 1);
  EXPECT_EQ(settings.domains, std::vector<std::string>{"a.example"});
  EXPECT_EQ(settings.excludedomains, std::vector<std::string>{"b.example"});
}

TEST_F(SettingsTest, NoProxyFromEnvironmentThenCommands) {
  // The space after the first comma is not part of the entry: the text splits into "a.example",
  // "b.example" and "c".
  setenv("no_proxy", "a.example, b.example,c", 1);
  reset_settings();
  EXPECT_EQ(settings.noproxy, (std::vector<std::string>{"a.example", "b.example", "c"}));
  // A command adds to the list that came from the environment, while an empty value, as below,
  // clears it all.
  ASSERT_EQ(apply_command("noproxy", "d"), 1);
  EXPECT_EQ(settings.noproxy, (std::vector<std::string>{"a.example", "b.example", "c", "d"}));
  ASSERT_EQ(apply_command("noproxy", ""), 1);
  EXPECT_TRUE(settings.noproxy.empty());

  // Set but empty gives no entries, not a list holding one empty name.
  setenv("no_proxy", "", 1);
  reset_settings();
  EXPECT_TRUE(settings.noproxy.empty());
}

// The verbose and quiet commands in the orders startup files and the command
// line give them; only an explicit verbose with quiet is refused.
TEST_F(SettingsTest, VerbosityIsSettledWhateverTheOrder) {
  using V = verbosity;
  struct settle_case {
    std::vector<std::pair<const char*, const char*>> commands;
    // Empty when the combination is refused.
    std::optional<V> level;
  };
  // Conflicts are judged on the final state, not as commands arrive: verbose on with quiet on is
  // refused, but a following quiet off makes it verbose again. Writing the document to "-" acts
  // like quiet on, so it also clashes with an explicit verbose and is undone by quiet off.
  const std::vector<settle_case> cases = {
      {{}, V::verbose},
      {{{"verbose", "on"}}, V::verbose},
      {{{"verbose", "off"}}, V::terse},
      {{{"quiet", "on"}}, V::quiet},
      {{{"quiet", "on"}, {"verbose", "off"}}, V::quiet},
      {{{"verbose", "off"}, {"quiet", "on"}}, V::quiet},
      {{{"quiet", "on"}, {"verbose", "on"}}, std::nullopt},
      {{{"verbose", "on"}, {"quiet", "on"}}, std::nullopt},
      {{{"verbose", "on"}, {"quiet", "on"}, {"quiet", "off"}}, V::verbose},
      {{{"quiet", "on"}, {"verbose", "on"}, {"verbose", "off"}}, V::quiet},
      {{{"quiet", "on"}, {"quiet", "off"}}, V::verbose},
      {{{"verbose", "off"}, {"verbose", "on"}}, V::verbose},
      {{{"outputdocument", "-"}}, V::quiet},
      {{{"verbose", "on"}, {"outputdocument", "-"}}, std::nullopt},
      {{{"outputdocument", "-"}, {"quiet", "off"}, {"verbose", "off"}}, V::terse},
  };
  for (const settle_case& c : cases) {
    // Commands accumulate in the global object, so each row needs its own start.
    reset_settings();
    std::string trace;
    for (const auto& [name, value] : c.commands) {
      ASSERT_EQ(apply_command(name, value), 1) << name;
      trace += std::string(name) + "=" + value + " ";
    }
    EXPECT_EQ(settled_verbosity(settings), c.level) << trace;
  }
}

TEST_F(SettingsTest, ReleaseDropsOwnedTexts) {
  reset_settings();
  settings.logfile = "log";
  settings.header = "A: b\r\n";
  settings.proxypasswd = "secret";
  settings.noproxy = {"x"};
  release_settings();
  EXPECT_FALSE(settings.logfile.has_value());
  EXPECT_FALSE(settings.header.has_value());
  EXPECT_FALSE(settings.proxypasswd.has_value());
  // Not set above: this is the default "." that the reset put there. Even defaults are gone after
  // a release, and a reset must precede further use.
  EXPECT_FALSE(settings.dirprefix.has_value());
  EXPECT_TRUE(settings.noproxy.empty());
}

}  // namespace
}  // namespace voln
