#include "startup/main_flow.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <clocale>
#include <ctime>
#include <memory>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/commands.h"
#include "config/netrc.h"
#include "config/settings.h"
#include "config/startup_files.h"
#include "dispatch/dispatcher.h"
#include "log/log.h"
#include "net/host_cache.h"
#include "recur/convert.h"
#include "recur/recursion.h"
#include "recur/recursion_state.h"
#include "retr/rate_limit.h"
#include "retr/transfer.h"
#include "startup/options.h"
#include "startup/signals.h"
#include "startup/title.h"
#include "status/status.h"
#include "url/cookie_jar.h"
#include "util/files.h"
#include "util/memory.h"
#include "util/stream.h"
#include "util/strings.h"

namespace voln {

namespace {

struct command_line {
  bool append = false;  // -a was given; a later -o does not undo it
  std::vector<std::string> urls;
};

void print(const std::string& text) { std::fputs(text.c_str(), stdout); }

// One startup-file line from -e: unlike other options, a failure ends the run.
bool execute_line(const char* text) {
  std::string name;
  std::string value;
  switch (split_command_line(text, name, value)) {
    case command_line_kind::blank:
      return true;
    case command_line_kind::malformed:
      std::fprintf(stderr, "voln: %s: invalid command\n", text);
      return false;
    case command_line_kind::command:
      return apply_command(name, value) != 0;
  }
  return false;
}

// Letters before a bad one keep their effect.
bool apply_no_letters(const char* letters) {
  for (const char* p = letters; *p != '\0'; ++p) {
    const char* command = nullptr;
    const char* value = nullptr;
    if (!no_letter_command(*p, command, value)) {
      std::printf("voln: illegal option -- `-n%c'\n", *p);
      print(usage_text());
      print(try_help_text());
      return false;
    }
    (void)apply_command(command, value);
  }
  return true;
}

// The exit status when the command line ends the program, else nullopt.
std::optional<int> parse_options(int argc, char** argv, command_line& line) {
  const std::vector<option>& table = long_option_table();
  int code;
  while ((code = getopt_long(argc, argv, short_options, table.data(), nullptr)) != -1) {
    if (code == '?') {
      // getopt_long has printed its diagnostic on standard error.
      print(usage_text());
      print(try_help_text());
      return 1;
    }
    const option_spec* spec = spec_for_code(code);
    if (spec == nullptr) continue;  // -W: accepted, does nothing
    switch (spec->action) {
      case APPLY:
        // A rejected value has its message printed; parsing goes on.
        (void)apply_command(spec->command, spec->value ? spec->value : optarg);
        break;
      case APPEND_LOG:
        (void)apply_command(spec->command, optarg);
        line.append = true;
        break;
      case PRINT_EMAIL: {
        std::optional<std::string> email = default_email();
        if (!email) {
          if (!settings.quiet) log_printf("voln: Cannot determine user-id.\n");
          return 1;
        }
        std::printf("%s\n", email->c_str());
        return 0;
      }
      case PRINT_HELP:
        print(help_text());
        return 0;
      case PRINT_VERSION:
        print(version_text());
        return 0;
      case EXECUTE:
        if (!execute_line(optarg)) return 1;
        break;
      case NO_LETTERS:
        if (!apply_no_letters(optarg)) return 1;
        break;
    }
  }
  for (int i = optind; i < argc; ++i) line.urls.emplace_back(argv[i]);
  return std::nullopt;
}

std::optional<int> check_settings(const command_line& line, std::optional<verbosity> level) {
  if (!level) {
    std::printf("Can't be verbose and quiet at the same time.\n");
    print(usage_text());
    return 1;
  }
  if (settings.timestamping && settings.noclobber) {
    std::printf("Can't timestamp and not clobber old files at the same time.\n");
    print(usage_text());
    return 1;
  }
  if (line.urls.empty() && !settings.input) {
    std::printf("voln: missing URL\n");
    print(usage_text());
    std::printf("\n");
    print(try_help_text());
    return 1;
  }
  return std::nullopt;
}

// The child lets go of the caller's terminal or pipe, so that a caller
// reading the parent's output sees it end when the parent exits. Only a
// stream the run itself reads or writes ("-" for the input file or the
// output document) stays where it was.
void detach_standard_streams(bool keep_input, bool keep_output) {
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) return;
  if (!keep_input) ::dup2(null, STDIN_FILENO);
  if (!keep_output) ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  if (null > STDERR_FILENO) ::close(null);
}

// The parent's exit status, or nullopt in the child that goes on.
std::optional<int> go_background() {
  bool chose_name = false;
  if (!settings.logfile || settings.logfile->empty()) {
    settings.logfile = numbered_name("voln-log");
    chose_name = true;
  }
  // Nothing buffered may be written twice, once by each process.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid > 0) {
    std::printf("Continuing in background.\n");
    if (chose_name) std::printf("Output will be written to `%s'.\n", settings.logfile->c_str());
    return 0;
  }
  detach_standard_streams(settings.input && *settings.input == "-",
                          settings.outputdocument && *settings.outputdocument == "-");
  return std::nullopt;
}

// Opens the output document into `file` (standard output for "-", which
// is not closed here); false after a message.
bool open_output_document(const options& opt, file_ptr& file, run_state& run) {
  if (!opt.outputdocument) return true;
  const std::string& name = *opt.outputdocument;
  if (name == "-") {
    run.output = stdout;
    return true;
  }
  file.reset(std::fopen(name.c_str(), "wb"));
  if (!file) {
    std::perror(name.c_str());
    return false;
  }
  run.output = file.get();
  return true;
}

void print_summary(const options& opt, const run_state& run, const command_line& line) {
  bool wanted = opt.recursive || line.urls.size() > 1 || (opt.input && run.downloaded != 0);
  if (!wanted) return;
  log_message(log_kind::error, "\nFINISHED --%s--\nDownloaded: %s bytes in %d files\n", clock_text().c_str(),
              group_digits(run.downloaded).c_str(), run.numfiles.load());
  if (opt.quota != 0 && run.downloaded > opt.quota)
    log_message(log_kind::error, "Download quota (%s bytes) EXCEEDED!\n", group_digits(opt.quota).c_str());
}

void report_out_of_memory(const char* text) {
  // Growing the saved copy is what may have failed; stop trying.
  log_set_saving(false);
  log_printf("%s", text);
}

// Everything from the opened log to the last retrieval.
// Makes the run's jar when cookies are kept and reads the cookie file into
// it; false when that file exists but could not be read, which also keeps
// it from being written over at the end.
bool open_cookie_jar(const options& opt, run_state& run) {
  if (!opt.cookies && !opt.cookiejar) return true;
  run.cookies = std::make_unique<cookie_jar>();
  if (!opt.cookiejar) return true;
  std::string error;
  if (read_cookie_file(*opt.cookiejar, *run.cookies, std::time(nullptr), error) != cookie_file_result::failed)
    return true;
  log_message(log_kind::error, "Cannot read the cookie file `%s' (%s); it will not be written.\n",
              escape_controls(*opt.cookiejar).c_str(), error.c_str());
  return false;
}

// Writes the jar to the cookie file; false when it could not be written.
bool save_cookie_jar(const options& opt, run_state& run) {
  if (!opt.cookiejar || !run.cookies) return true;
  std::string error;
  if (write_cookie_file(*opt.cookiejar, *run.cookies, std::time(nullptr), error)) return true;
  log_message(log_kind::error, "Cannot write the cookie file `%s' (%s).\n",
              escape_controls(*opt.cookiejar).c_str(), error.c_str());
  return false;
}

status_code run_retrievals(const options& opt, run_state& run, const command_line& line) {
  recursion_reset(run);
  int tried = 0;
  status_code status = retrieve_urls(opt, run, line.urls, list_limits{}, tried);
  // A full disk ends the run: the input file is not begun either.
  if (opt.input && run.local_failure) report_local_stop(run);
  if (opt.input && !run.local_failure) {
    const std::string& input = *opt.input;
    int count = 0;
    status = retrieve_list(opt, run, input, opt.forcehtml != 0, count);
    if (count == 0) log_message(log_kind::error, "No URLs found in %s.\n", input.c_str());
  }
  print_summary(opt, run, line);
  if (opt.convertlinks && run.recursion) convert_downloaded_links(opt, *run.recursion);
  return status;
}

}  // namespace

int run_program(int argc, char** argv) {
  set_out_of_memory_reporter(report_out_of_memory);
  install_new_handler();
  program_name = base_program_name(argc > 0 ? argv[0] : nullptr);
  std::setlocale(LC_ALL, "");
  if (!load_startup_files()) return 1;

  command_line line;
  if (std::optional<int> status = parse_options(argc, argv, line)) return *status;
  const std::optional<verbosity> level = settled_verbosity(settings);
  if (std::optional<int> status = check_settings(line, level)) return *status;
  if (settings.background) {
    if (std::optional<int> status = go_background()) return *status;
  }

  // From here on the choices are fixed: everything below reads this copy.
  const options opt = settings;
  release_settings();

  install_terminate_handlers();
  switch_title(title_mode::prepare, {});
  // With only an input file, its name stands in until the first attempt.
  switch_title(title_mode::show, !line.urls.empty() ? std::string_view(line.urls.front())
                                                    : std::string_view(opt.input.value_or("")));
  log_set_verbosity(*level);
  log_set_debug(opt.debug != 0);
  if (!log_open(opt.logfile ? opt.logfile->c_str() : nullptr, line.append)) return 1;
  log_debug("DEBUG output created by Voln %s on %s.\n\n", version_string, "");

  run_state run;
  if (opt.limitrate > 0) run.rate = std::make_unique<rate_limiter>(opt.limitrate);
  run.show_title = [](std::string_view text) { switch_title(title_mode::show, text); };
  recursion_state recursion(nullptr);
  // The crawl's retrievals keep the credentials where the crawl started.
  recursion.retrieve = [&recursion](const options& o, run_state& r, std::string_view url,
                                    const std::optional<std::string>& referer, document_facts* facts,
                                    bool one_document) {
    return retrieve(o, r, url, referer, facts, recursion.origin, one_document);
  };
  run.recursion = &recursion;
  file_ptr output_document;
  if (!open_output_document(opt, output_document, run)) return 1;
  install_redirect_handlers();
  if (opt.progress == 1) install_resize_handler();

  // A termination signal ends the run at once (exit 3) and leaves the
  // cookie file as it was: the handler cannot take the jar's lock.
  const bool jar_read = open_cookie_jar(opt, run);
  const status_code status = run_retrievals(opt, run, line);
  const bool jar_saved = jar_read && save_cookie_jar(opt, run);

  log_finish();
  switch_title(title_mode::restore, {});
  recursion_cleanup(run);
  netrc_free();
  return status == RETRIEVAL_OK && jar_saved ? 0 : 1;
}

}  // namespace voln
