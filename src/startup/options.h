// The command-line syntax: option table, usage, help and version texts.
#pragma once

#include <getopt.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/version.h"

namespace voln {

// The name the program was invoked under, without its directories.
extern std::string program_name;
std::string base_program_name(const char* argv0);

inline constexpr char short_options[] =
    "hVqvdksxmNWrHSLcFbE46Y:g:T:U:O:l:n:i:o:a:t:D:A:R:P:B:e:Q:X:I:w:";

// Options that do something other than apply one fixed command.
enum option_action {
  APPLY,         // apply `command` with `value`, or with the argument when null
  PRINT_EMAIL,   // -E
  PRINT_HELP,    // -h
  PRINT_VERSION, // -V
  APPEND_LOG,    // -a: logfile, and append
  EXECUTE,       // -e: one startup-file line
  NO_LETTERS,    // -n: a group of switches
};

struct option_spec {
  const char* long_name;
  int has_arg;          // no_argument or required_argument
  int code;             // the short letter, or a private code above 255
  option_action action;
  const char* command;  // startup-file command for APPLY and APPEND_LOG
  const char* value;    // fixed value, or null to pass the argument
};

// In the order getopt_long searches them.
std::span<const option_spec> option_specs();

// The getopt_long table built from option_specs, terminated by a zero entry.
const std::vector<option>& long_option_table();

// First spec whose code is `code`, or null (also for -W, which does nothing).
const option_spec* spec_for_code(int code);

// The -n letter's command and value; false for an unknown letter.
bool no_letter_command(char letter, const char*& command, const char*& value);

std::string usage_text();
std::string try_help_text();
std::string help_text();
std::string version_text();

}  // namespace voln
