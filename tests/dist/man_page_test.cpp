// The man page against the option and command tables, so that it cannot
// fall behind the program.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/commands.h"
#include "startup/options.h"

namespace voln {
namespace {

// A roff line as it reads: font changes dropped, escaped minus signs and
// spaces as the characters they print.
std::string plain(std::string line) {
  static const std::regex fonts(R"(\\f[BIRP])");
  line = std::regex_replace(line, fonts, "");
  static const std::regex minus(R"(\\-)");
  line = std::regex_replace(line, minus, "-");
  static const std::regex space(R"(\\~)");
  return std::regex_replace(line, space, " ");
}

struct entry {
  std::string term;
  std::string body;
};

struct section {
  std::string text;
  std::vector<entry> entries;  // the .TP paragraphs
};

// The page's .SH sections by title.
std::map<std::string, section> read_page() {
  std::ifstream in(VOLN_DIST_DIR "/voln.1.in");
  EXPECT_TRUE(in) << "cannot read the man page";
  std::map<std::string, section> sections;
  section* current = nullptr;
  entry* open = nullptr;
  bool term_next = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(".SH ", 0) == 0) {
      std::string title = line.substr(4);
      if (title.size() > 1 && title.front() == '"') title = title.substr(1, title.size() - 2);
      current = &sections[title];
      open = nullptr;
      continue;
    }
    if (current == nullptr) continue;
    std::string text = plain(line);
    current->text += text + "\n";
    if (line == ".TP") {
      current->entries.emplace_back();
      open = &current->entries.back();
      term_next = true;
    } else if (line.rfind(".SS", 0) == 0 || line.rfind(".PP", 0) == 0) {
      open = nullptr;
    } else if (open && term_next) {
      open->term = text;
      term_next = false;
    } else if (open) {
      open->body += text + "\n";
    }
  }
  return sections;
}

std::set<std::string> long_options_in(const std::string& text) {
  static const std::regex option(R"(--([a-z][a-z0-9-]*))");
  std::set<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
    found.insert((*it)[1]);
  return found;
}

bool has_word(const std::string& text, const std::string& word) {
  return std::regex_search(text, std::regex("(^|[^a-z])" + word + "([^a-z]|$)"));
}

TEST(ManPage, HasTheSectionsUsersLookFor) {
  auto page = read_page();
  for (const char* title : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "STARTUP FILES", "ENVIRONMENT", "FILES",
                            "SIGNALS", "EXIT STATUS", "EXAMPLES", "SECURITY"})
    EXPECT_TRUE(page.count(title)) << title;
  for (const char* name : {"http_proxy", "ftp_proxy", "no_proxy", "VOLNRC"})
    EXPECT_TRUE(has_word(page["ENVIRONMENT"].text, name)) << name;
  EXPECT_TRUE(has_word(page["FILES"].text, "netrc"));
}

// Every long option has an entry under OPTIONS that names the startup-file
// command it sets, and no entry names an option the program lacks.
TEST(ManPage, DescribesEveryOptionWithItsCommand) {
  auto page = read_page();
  const section& options = page["OPTIONS"];
  std::set<std::string> described;
  for (const entry& e : options.entries) {
    std::set<std::string> names = long_options_in(e.term);
    described.insert(names.begin(), names.end());
  }
  std::set<std::string> program;
  for (const option_spec& s : option_specs()) {
    program.insert(s.long_name);
    if (!s.command) continue;
    bool found = false;
    for (const entry& e : options.entries)
      if (long_options_in(e.term).count(s.long_name)) found = found || has_word(e.body, s.command);
    EXPECT_TRUE(found) << "--" << s.long_name << " is not said to set " << s.command;
  }
  EXPECT_EQ(described, program);
}

// The help text's spellings appear too, also those it shows for another
// option (a reader looking one up finds where it is explained).
TEST(ManPage, MentionsEveryLongOptionOfTheHelpText) {
  auto page = read_page();
  std::string all;
  for (const auto& [title, s] : page) all += s.text;
  std::set<std::string> in_page = long_options_in(all);
  for (const std::string& name : long_options_in(help_text()))
    EXPECT_TRUE(in_page.count(name)) << "--" << name;
}

TEST(ManPage, ListsEveryStartupFileCommandOnce) {
  auto page = read_page();
  std::multiset<std::string> listed;
  for (const entry& e : page["STARTUP FILES"].entries) {
    std::istringstream words(e.term);
    std::string first;
    words >> first;
    listed.insert(first);
  }
  std::multiset<std::string> table;
  for (int i = 0; i < command_count; ++i) table.insert(std::string(command_name(i)));
  EXPECT_EQ(listed, table);
}

}  // namespace
}  // namespace voln
