/*
 * Holds the command-line surface to fixed expectations: the program name, the match between short
 * and long options, the letters that map to a command and value, the help layout and the redirect
 * message. The tests share no state and can run in any order. Help headings, columns and line
 * counts are literals here, so a new option line in the help text needs its section's count raised
 * too.
 */
#include "startup/options.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "startup/signals.h"

namespace voln {
namespace {

TEST(ProgramName, IsTheWordAfterTheLastSlash) {
  struct row {
    const char* argv0;
    const char* name;
  };
  // A null argv0 falls back to "voln"; it is printed as "(null)" because streaming a null char
  // pointer is undefined.
  for (const row& r : std::vector<row>{{"/usr/local/bin/voln", "voln"},
                                       {"voln", "voln"},
                                       {"./build/my-voln", "my-voln"},
                                       {nullptr, "voln"}}) {
    EXPECT_EQ(base_program_name(r.argv0), r.name) << (r.argv0 ? r.argv0 : "(null)");
  }
}

// The short-option string and the long table must agree, or an option would
// take an argument in one form and not in the other.
TEST(OptionTable, ShortLettersMatchTheLongTable) {
  // The check runs both ways: the first loop looks up each spec's letter in the short string, the
  // last one looks up each short letter in this set.
  std::set<int> letters_with_specs;
  for (const option_spec& s : option_specs()) {
    ASSERT_NE(s.long_name, nullptr);
    if (s.code > 255) continue;
    letters_with_specs.insert(s.code);
    const char* at = std::strchr(short_options, s.code);
    if (s.code == 'C') {
      EXPECT_EQ(at, nullptr) << "only --cache may reach the cache command";
      continue;
    }
    ASSERT_NE(at, nullptr) << s.long_name;
    // In getopt's notation a colon after a letter means it takes an argument. Reading at[1] stays
    // in bounds, as the last letter is followed by the terminating null.
    EXPECT_EQ(at[1] == ':', s.has_arg == required_argument) << s.long_name;
  }
  for (const char* p = short_options; *p; ++p) {
    if (*p == ':' || *p == 'W') continue;
    EXPECT_TRUE(letters_with_specs.count(*p)) << *p;
  }
  EXPECT_EQ(spec_for_code('W'), nullptr);
  const std::vector<option>& table = long_option_table();
  // The extra entry is the null-named one by which getopt_long finds the end of the table.
  ASSERT_EQ(table.size(), option_specs().size() + 1);
  EXPECT_EQ(table.back().name, nullptr);
}

TEST(OptionTable, NoLetters) {
  struct row {
    char letter;
    const char* command;
    const char* value;
  };
  for (const row& r : std::vector<row>{{'v', "verbose", "off"},
                                       {'h', "simplehostcheck", "on"},
                                       {'H', "addhostdir", "off"},
                                       {'d', "dirstruct", "off"},
                                       {'c', "noclobber", "on"},
                                       {'r', "removelisting", "off"},
                                       {'p', "noparent", "on"}}) {
    const char* command = nullptr;
    const char* value = nullptr;
    ASSERT_TRUE(no_letter_command(r.letter, command, value)) << r.letter;
    EXPECT_STREQ(command, r.command);
    EXPECT_STREQ(value, r.value);
  }
  const char* command = nullptr;
  const char* value = nullptr;
  for (char bad : {'z', 'V', 'P', 'n'}) EXPECT_FALSE(no_letter_command(bad, command, value));
}

// Each option line: two blanks, the short form in five columns, the long form,
// blanks up to the section's description column.
TEST(HelpText, OptionLinesFollowTheSectionColumns) {
  struct section {
    const char* heading;
    std::size_t column;
    std::size_t lines;
  };
  // Columns count from zero: under "Startup:" l[26] is blank and the description starts at l[27].
  // The line counts must be exact, or the blank-line check after the section looks at the wrong
  // line.
  const std::vector<section> sections{
      {"Startup:", 27, 4},      {"Logging and input file:", 30, 7},
      {"Download:", 32, 17},    {"Directories:", 35, 4},
      {"HTTP options:", 33, 14}, {"HTTPS options:", 29, 3}, {"FTP options:", 25, 4},
      {"Recursive retrieval:", 31, 7}, {"Recursive accept/reject:", 36, 11},
  };
  std::istringstream in(help_text());
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);

  // If the heading is missing, i stops at lines.size() and the first assertion below ends the
  // test.
  std::size_t i = 0;
  while (i < lines.size() && lines[i] != sections.front().heading) ++i;
  for (const section& s : sections) {
    ASSERT_LT(i, lines.size());
    ASSERT_EQ(lines[i++], s.heading);
    for (std::size_t n = 0; n < s.lines; ++n, ++i) {
      const std::string& l = lines.at(i);
      SCOPED_TRACE(l);
      ASSERT_GT(l.size(), s.column);
      EXPECT_EQ(l.substr(0, 2), "  ");
      EXPECT_EQ(l.substr(7, 2), "--");
      EXPECT_EQ(l[s.column - 1], ' ');
      EXPECT_NE(l[s.column], ' ');
      // Only blanks pad the short form: "-O" and "-nd" have no comma.
      std::string short_form = l.substr(2, 5);
      // In "-nd  " the first blank is at 3, and only blanks may follow it.
      EXPECT_EQ(short_form.find_first_not_of(' ', short_form.find(' ')), std::string::npos);
    }
    ASSERT_EQ(lines.at(i++), "");
  }
  ASSERT_EQ(i + 1, lines.size()) << "only the contact line follows the sections";
}

TEST(RedirectMessage, NamesTheSignal) {
  EXPECT_STREQ(redirect_message(SIGHUP), "SIGHUP received, redirecting output to `%s'.\n");
  EXPECT_STREQ(redirect_message(SIGUSR1), "SIGUSR1 received, redirecting output to `%s'.\n");
  EXPECT_STREQ(redirect_message(SIGUSR2), "WTF?? received, redirecting output to `%s'.\n");
}

}  // namespace
}  // namespace voln
