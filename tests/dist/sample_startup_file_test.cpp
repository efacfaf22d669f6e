// The installed sample startup file against the command table and the
// defaults it claims.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/commands.h"
#include "config/settings.h"
#include "config/startup_files.h"
#include "util/scratch_dir.h"

namespace voln {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

struct sample_line {
  std::string name;
  std::string value;
};

// The commented-out commands: "#name = value", or "#name =" when unset.
std::vector<sample_line> sample_commands() {
  std::ifstream in(VOLN_DIST_DIR "/volnrc.sample");
  EXPECT_TRUE(in) << "cannot read the sample";
  static const std::regex command(R"(#([a-z]+) =(?: (.*))?)");
  std::vector<sample_line> lines;
  std::string line;
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_match(line, m, command)) lines.push_back({m[1], m[2]});
  return lines;
}

std::string shown(int v) { return std::to_string(v); }
std::string shown(std::int64_t v) { return std::to_string(v); }
std::string shown(dir_hierarchy v) {
  return v == dir_hierarchy::on ? "on" : v == dir_hierarchy::off ? "off" : "unset";
}
std::string shown(address_family v) {
  return v == address_family::inet4 ? "ipv4" : v == address_family::inet6 ? "ipv6" : "any";
}
std::string shown(const std::optional<std::string>& v) { return v ? '"' + *v + '"' : "unset"; }
std::string shown(const std::vector<std::string>& v) {
  std::string text = "[";
  for (const std::string& item : v) text += item + ",";
  return text + "]";
}

// Every field of the record, as "name: value" texts to compare.
std::vector<std::string> fields(const options& o) {
#define VOLN_FIELD(f) std::string(#f ": ") + shown(o.f)
  return {
      VOLN_FIELD(verbose), VOLN_FIELD(quiet), VOLN_FIELD(numtries), VOLN_FIELD(background),
      VOLN_FIELD(killlonger), VOLN_FIELD(ignorelength), VOLN_FIELD(recursive), VOLN_FIELD(spanhosts),
      VOLN_FIELD(relativeonly), VOLN_FIELD(noparent), VOLN_FIELD(simplehostcheck), VOLN_FIELD(reclevel),
      VOLN_FIELD(dirstruct), VOLN_FIELD(cutdirs), VOLN_FIELD(dirmode),
      VOLN_FIELD(addhostdir), VOLN_FIELD(noclobber), VOLN_FIELD(dirprefix), VOLN_FIELD(logfile),
      VOLN_FIELD(input), VOLN_FIELD(forcehtml), VOLN_FIELD(spider), VOLN_FIELD(accept), VOLN_FIELD(reject),
      VOLN_FIELD(excludedirectories), VOLN_FIELD(includedirectories), VOLN_FIELD(domains),
      VOLN_FIELD(excludedomains), VOLN_FIELD(followftp), VOLN_FIELD(retrsymlinks), VOLN_FIELD(outputdocument),
      VOLN_FIELD(alwaysrest), VOLN_FIELD(login), VOLN_FIELD(passwd), VOLN_FIELD(netrc), VOLN_FIELD(glob),
      VOLN_FIELD(passiveftp), VOLN_FIELD(httpuser), VOLN_FIELD(httppasswd), VOLN_FIELD(header),
      VOLN_FIELD(useproxy), VOLN_FIELD(cache), VOLN_FIELD(httpproxy), VOLN_FIELD(ftpproxy), VOLN_FIELD(noproxy),
      VOLN_FIELD(basehref), VOLN_FIELD(proxyuser), VOLN_FIELD(proxypasswd), VOLN_FIELD(timeout), VOLN_FIELD(addressfamily),
      VOLN_FIELD(wait), VOLN_FIELD(robots), VOLN_FIELD(quota), VOLN_FIELD(serverresponse),
      VOLN_FIELD(saveheaders), VOLN_FIELD(debug), VOLN_FIELD(timestamping), VOLN_FIELD(backups),
      VOLN_FIELD(useragent), VOLN_FIELD(convertlinks), VOLN_FIELD(removelisting), VOLN_FIELD(htmlify),
      VOLN_FIELD(dotbytes), VOLN_FIELD(dotsinline), VOLN_FIELD(dotspacing), VOLN_FIELD(progress), VOLN_FIELD(deleteafter),
      VOLN_FIELD(httpsproxy), VOLN_FIELD(cafile), VOLN_FIELD(cadirectory), VOLN_FIELD(tlsverify),
      VOLN_FIELD(connections), VOLN_FIELD(serverconnections),
  };
#undef VOLN_FIELD
}

// The fields that differ between two records, as "before -> after" texts.
std::vector<std::string> changes(const options& before, const options& after) {
  std::vector<std::string> a = fields(before), b = fields(after), diff;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) diff.push_back(a[i] + " -> " + b[i].substr(b[i].find(": ") + 2));
  return diff;
}

class SampleStartupFile : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("no_proxy");
    reset_settings();
  }
  void TearDown() override { reset_settings(); }
};

TEST_F(SampleStartupFile, ListsEveryCommandOnce) {
  std::multiset<std::string> listed, table;
  for (const sample_line& l : sample_commands()) listed.insert(l.name);
  for (int i = 0; i < command_count; ++i) table.insert(std::string(command_name(i)));
  EXPECT_EQ(listed, table);
}

// Applying a line as shown must leave the defaults as they are: the value
// the sample gives is the one the program starts from.
TEST_F(SampleStartupFile, ShowsTheDefaults) {
  // Commands whose default no value restores, with what applying the shown
  // value is allowed to change.
  const std::map<std::string, std::set<std::string>> allowed = {
      {"verbose", {"verbose: -1 -> 1"}},          // undecided until the quiet flag is known
      {"dirstruct", {"dirstruct: unset -> off"}},  // off also records the explicit choice
      {"outputdocument", {"outputdocument: unset -> \"\"", "numtries: 20 -> 1"}},
  };
  const options defaults = settings;
  for (const sample_line& l : sample_commands()) {
    SCOPED_TRACE(l.name + " = " + l.value);
    reset_settings();
    CaptureStderr();
    EXPECT_EQ(apply_command(l.name, l.value), 1);
    EXPECT_EQ(GetCapturedStderr(), "");
    std::vector<std::string> diff = changes(defaults, settings);
    if (auto it = allowed.find(l.name); it != allowed.end()) {
      for (const std::string& d : diff) EXPECT_TRUE(it->second.count(d)) << d;
    } else if (l.value.empty() && diff.size() == 1 && diff[0].find(": unset -> \"\"") != std::string::npos) {
      // An unset text: the shown empty value is the closest a line can say.
    } else {
      EXPECT_EQ(diff, std::vector<std::string>{});
    }
  }
}

// As installed, with every command line taken in, the file reads without a
// single complaint.
TEST_F(SampleStartupFile, ReadsCleanWhenUncommented) {
  voln::testing::scratch_dir dir;
  std::ifstream in(VOLN_DIST_DIR "/volnrc.sample");
  std::ofstream out(dir / "volnrc");
  static const std::regex command(R"(#[a-z]+ =.*)");
  std::string line;
  while (std::getline(in, line)) out << (std::regex_match(line, command) ? line.substr(1) : line) << "\n";
  out.close();
  CaptureStderr();
  run_startup_file(dir / "volnrc");
  EXPECT_EQ(GetCapturedStderr(), "");
}

}  // namespace
}  // namespace voln
