// Writes the bash completion script from its template and the program's own
// option and command tables, so that the script cannot fall behind them.
//
// Usage: voln_completion_gen TEMPLATE OUTPUT
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/commands.h"
#include "startup/options.h"

namespace {

// The argument word each long option shows in the help text ("FILE",
// "on/off", ...), by long name.
std::map<std::string, std::string> help_arguments() {
  std::map<std::string, std::string> found;
  std::istringstream help(voln::help_text());
  std::string word;
  while (help >> word) {
    if (word.rfind("--", 0) != 0) continue;
    std::size_t eq = word.find('=');
    if (eq != std::string::npos) found[word.substr(2, eq - 2)] = word.substr(eq + 1);
  }
  return found;
}

// Sends both standard streams to /dev/null while it lives: the table tells
// of a refused value on stderr or, for numbers, on stdout, and a probe's
// refusals are no errors of the build. The generator's own messages after
// it show again.
class quiet_streams {
 public:
  quiet_streams() {
    std::fflush(stdout);
    std::fflush(stderr);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (int i = 0; i < 2; ++i) {
      saved_[i] = ::dup(fd_of(i));
      if (null != -1 && saved_[i] != -1) (void)::dup2(null, fd_of(i));
    }
    if (null != -1) ::close(null);
  }
  quiet_streams(const quiet_streams&) = delete;
  quiet_streams& operator=(const quiet_streams&) = delete;
  ~quiet_streams() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; ++i) {
      if (saved_[i] == -1) continue;
      (void)::dup2(saved_[i], fd_of(i));
      ::close(saved_[i]);
    }
  }

 private:
  static int fd_of(int i) { return i == 0 ? STDOUT_FILENO : STDERR_FILENO; }
  int saved_[2] = {-1, -1};
};

// A command takes on/off exactly when it accepts "on" and refuses other
// words; asked of the table itself rather than kept in a second list. The
// generator's own settings record is the one written, and the refusal
// messages go nowhere.
std::set<std::string> flag_commands() {
  std::set<std::string> flags;
  quiet_streams quiet;
  for (int i = 0; i < voln::command_count; ++i) {
    std::string name(voln::command_name(i));
    if (voln::apply_command(name, "on") == 1 && voln::apply_command(name, "maybe") == 0) flags.insert(name);
  }
  return flags;
}

void add(std::vector<std::string>& words, const std::string& word) {
  for (const std::string& w : words)
    if (w == word) return;
  words.push_back(word);
}

std::string join(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) {
    if (!text.empty()) text += ' ';
    text += w;
  }
  return text;
}

void replace(std::string& text, const std::string& key, const std::string& value) {
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: voln_completion_gen TEMPLATE OUTPUT\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (!in) {
    std::cerr << argv[1] << ": cannot read\n";
    return 1;
  }
  std::string script = buffer.str();

  std::map<std::string, std::string> shown = help_arguments();
  // Options that set the same command take the same kind of argument
  // (--use-proxy as --proxy), also when the help text shows only one.
  std::map<std::string, std::string> by_command;
  for (const voln::option_spec& s : voln::option_specs()) {
    auto it = shown.find(s.long_name);
    if (it != shown.end() && s.command) by_command[s.command] = it->second;
  }
  const std::set<std::string> flags = flag_commands();

  std::vector<std::string> longs, file_opts, dir_opts, onoff_opts, commands, flag_cmds;
  for (const voln::option_spec& s : voln::option_specs()) {
    std::string name = std::string("--") + s.long_name;
    longs.push_back(s.has_arg == required_argument ? name + "=" : name);
    if (s.has_arg != required_argument) continue;
    std::string argument;
    if (auto it = shown.find(s.long_name); it != shown.end())
      argument = it->second;
    else if (s.command && by_command.count(s.command))
      argument = by_command[s.command];
    bool onoff = argument == "on/off" || (s.command && flags.count(s.command));
    std::vector<std::string>* list = argument == "FILE"     ? &file_opts
                                     : argument == "PREFIX" ? &dir_opts
                                     : onoff                ? &onoff_opts
                                                            : nullptr;
    if (list == nullptr) continue;
    add(*list, name);
    // The short letter reaches the same option only if the parser knows it.
    if (s.code < 256 && std::string(voln::short_options).find(static_cast<char>(s.code)) != std::string::npos)
      add(*list, std::string("-") + static_cast<char>(s.code));
  }
  for (int i = 0; i < voln::command_count; ++i) {
    std::string name(voln::command_name(i));
    commands.push_back(name);
    if (flags.count(name)) flag_cmds.push_back(name);
  }

  replace(script, "@LONG_OPTIONS@", join(longs));
  replace(script, "@FILE_OPTIONS@", join(file_opts));
  replace(script, "@DIRECTORY_OPTIONS@", join(dir_opts));
  replace(script, "@ON_OFF_OPTIONS@", join(onoff_opts));
  replace(script, "@COMMANDS@", join(commands));
  replace(script, "@FLAG_COMMANDS@", join(flag_cmds));

  std::ofstream out(argv[2]);
  out << script;
  out.close();
  if (!out) {
    std::cerr << argv[2] << ": cannot write\n";
    return 1;
  }
  return 0;
}
