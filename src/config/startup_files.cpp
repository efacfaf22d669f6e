/*
 * Finds the startup files and feeds them line by line to the command table, which stores the
 * values in the global settings. Loading starts from the defaults and runs the system file before
 * the user's, so a value set in both ends up as the user wrote it. Bad lines are reported with
 * path and line number but do not stop the run; only a missing file named by VOLNRC does.
 */
#include "config/startup_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/commands.h"
#include "config/settings.h"
#include "util/files.h"
#include "util/stream.h"

namespace voln {

namespace {


void report_line_error(const std::string& path, std::int64_t line) {
  std::fprintf(stderr, "voln: Error in %s at line %" PRId64 ".\n", path.c_str(), line);
}

}  // namespace

const char* system_startup_file() { return VOLN_SYSTEM_VOLNRC; }

std::optional<std::string> home_directory() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return std::string(home);
}

// True with `path` at nullopt means there is simply no user file, which is no error; callers have
// to check both results.
bool user_startup_file(std::optional<std::string>& path) {
  path.reset();
  const char* named = std::getenv("VOLNRC");
  if (named && *named) {
    struct stat st;
    // A file the user named must exist, whereas a missing .volnrc in the home directory passes
    // silently.
    if (::stat(named, &st) != 0) {
      std::fprintf(stderr, "voln: %s: %s.\n", named, std::strerror(errno));
      return false;
    }
    path = named;
    return true;
  }
  std::optional<std::string> home = home_directory();
  if (!home) return true;
  std::string name = *home + "/.volnrc";
  if (path_exists(name)) path = std::move(name);
  return true;
}

void run_startup_file(const std::string& path) {
  file_ptr file(std::fopen(path.c_str(), "r"));
  if (!file) {
    std::fprintf(stderr, "voln: Cannot read %s (%s).\n", path.c_str(), std::strerror(errno));
    return;
  }
  std::int64_t line_number = 0;
  std::string name;
  std::string value;
  while (std::optional<std::string> line = read_line(file.get())) {
    ++line_number;
    // Files with CR LF line ends work too: the CR would otherwise become part of the value.
    if (!line->empty() && line->back() == '\r') line->pop_back();
    switch (split_command_line(*line, name, value)) {
      case command_line_kind::blank:
        break;
      case command_line_kind::malformed:
        report_line_error(path, line_number);
        break;
      case command_line_kind::command:
        // The command has already printed what was wrong with the value; this adds where it
        // stands.
        if (!apply_command(name, value)) report_line_error(path, line_number);
        break;
    }
  }
}

bool load_startup_files() {
  // Has to come first, as it overwrites nearly the whole record and would undo what the files set.
  reset_settings();
  const std::string system_file = system_startup_file();
  if (path_exists(system_file)) run_startup_file(system_file);
  std::optional<std::string> user_file;
  if (!user_startup_file(user_file)) return false;
  if (!user_file) return true;
  // Keeps one file from being run twice. The paths are compared as text, so two spellings of the
  // same file count as different.
  if (*user_file == system_file) {
    std::fprintf(stderr, "voln: Warning: SYSTEM_VOLNRC is set to %s, which is path to user's `.volnrc'.\n",
                 user_file->c_str());
    return true;
  }
  run_startup_file(*user_file);
  return true;
}

}  // namespace voln
