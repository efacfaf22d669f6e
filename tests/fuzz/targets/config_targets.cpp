// Startup-file commands and the .netrc reader.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/commands.h"
#include "config/netrc.h"
#include "config/settings.h"
#include "fuzz_targets.h"
#include "log/log.h"

namespace voln::fuzz {

// Runs the input as lines of a startup file, at most 64 of them. Lines that do not split into a
// command are passed over; for the others the name must be known and the answer must be 0 or 1.
void commands_input(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view name = "commands";
  // The settings are global and commands change them, so they are reset here and again at the end.
  // Otherwise the result would depend on earlier inputs.
  settings = options{};
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (int n = 0; n < 64 && !text.empty(); ++n) {
    const std::size_t end = text.find('\n');
    // The line keeps its LF, so it is at least one byte long and the loop advances even over blank
    // lines.
    const std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    std::string command, value;
    if (split_command_line(line, command, value) != command_line_kind::command) continue;
    if (find_command(command) < 0) broken(name, "a command line names no command", command);
    const int accepted = apply_command(command, value);
    if (accepted != 0 && accepted != 1) broken(name, "apply_command said neither yes nor no");
  }
  settings = options{};
  log_set_debug(false);
}

void netrc_input(const std::uint8_t* data, std::size_t size) {
  // One file per process, written afresh for every input.
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/voln-fuzz-netrc-XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0) broken("netrc", "no scratch file");
    close(fd);
    // The exit handler cannot capture, so it needs a static copy. Being constructed before the
    // handler is registered, the copy is destroyed after it has run.
    static std::string removed_at_exit = name;
    std::atexit([] { unlink(removed_at_exit.c_str()); });
    return name;
  }();
  // Opening with "wb" truncates, so nothing of a longer earlier input remains.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) broken("netrc", "scratch file will not open");
  if (size > 0 && std::fwrite(data, 1, size, f) != size) broken("netrc", "scratch file not written");
  std::fclose(f);
  for (const netrc_entry& e : netrc_parse(path))
    if (e.host && e.host->empty()) broken("netrc", "an entry for the empty host");
}

}  // namespace voln::fuzz
