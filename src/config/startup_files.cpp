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

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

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

std::optional<std::string> user_startup_file() {
  const char* named = std::getenv("VOLNRC");
  if (named && *named) {
    struct stat st;
    if (::stat(named, &st) != 0) {
      std::fprintf(stderr, "voln: %s: %s.\n", named, std::strerror(errno));
      std::exit(1);
    }
    return std::string(named);
  }
  std::optional<std::string> home = home_directory();
  if (!home) return std::nullopt;
  std::string path = *home + "/.volnrc";
  if (!path_exists(path)) return std::nullopt;
  return path;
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
    if (!line->empty() && line->back() == '\r') line->pop_back();
    switch (split_command_line(*line, name, value)) {
      case -1:
        break;
      case 0:
        report_line_error(path, line_number);
        break;
      default:
        if (!apply_command(name, value)) report_line_error(path, line_number);
        break;
    }
  }
}

void load_startup_files() {
  reset_settings();
  const std::string system_file = system_startup_file();
  if (path_exists(system_file)) run_startup_file(system_file);
  std::optional<std::string> user_file = user_startup_file();
  if (!user_file) return;
  if (*user_file == system_file) {
    std::fprintf(stderr, "voln: Warning: SYSTEM_VOLNRC is set to %s, which is path to user's `.volnrc'.\n",
                 user_file->c_str());
    return;
  }
  run_startup_file(*user_file);
}

}  // namespace voln
