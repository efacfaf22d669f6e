#include "startup/signals.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "log/log.h"
#include "recur/convert.h"
#include "startup/title.h"
#include "util/files.h"

namespace voln {

namespace {

char redirect_buffer[100];

void set_handler(int signal, void (*handler)(int), int flags = 0) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  sigaction(signal, &action, nullptr);
}

}  // namespace

const char* redirect_message(int signal) {
  // Built with memcpy only: this runs inside a signal handler.
  const char* name = signal == SIGHUP ? "SIGHUP" : signal == SIGUSR1 ? "SIGUSR1" : "WTF??";
  static constexpr char rest[] = " received, redirecting output to `%s'.\n";
  std::size_t length = std::strlen(name);
  std::memcpy(redirect_buffer, name, length);
  std::memcpy(redirect_buffer + length, rest, sizeof rest);
  return redirect_buffer;
}

void on_terminate(int /*signal*/) {
  static constexpr char ended[] = "Terminated by signal.\n";
  switch_title(title_mode::restore, {});
  // Only calls safe in a handler from here on: the run ends in the middle
  // of whatever it was doing. A conversion under way loses its temporary
  // file and says how far it got. The terminal gets a blank line first; a
  // log file only has its line ended.
  char text[160] = "\n";
  std::size_t length = 1 + conversion_at_termination(text + 1, sizeof text - sizeof ended - 1);
  std::memcpy(text + length, ended, sizeof ended - 1);
  length += sizeof ended - 1;
  (void)write_fully(STDOUT_FILENO, std::string_view(text, length));
  log_write_at_termination(std::string_view(text + 1, length - 1));
  _exit(3);
}

void on_redirect_signal(int signal) {
  int saved_errno = errno;
  set_handler(signal, on_redirect_signal, SA_RESTART);
  log_request_redirect(redirect_message(signal));
  errno = saved_errno;
}

void on_resize_signal(int /*signal*/) {
  int saved_errno = errno;
  log_note_terminal_resize();
  errno = saved_errno;
}

void install_resize_handler() { set_handler(SIGWINCH, on_resize_signal, SA_RESTART); }

void install_terminate_handlers() {
  set_handler(SIGINT, on_terminate);
  set_handler(SIGTERM, on_terminate);
}

void install_redirect_handlers() {
  // Restarted calls keep a half-written log line from being dropped by stdio.
  // A hang-up ignored from the start (the run was made immune) stays ignored.
  struct sigaction current {};
  if (sigaction(SIGHUP, nullptr, &current) != 0 || current.sa_handler != SIG_IGN)
    set_handler(SIGHUP, on_redirect_signal, SA_RESTART);
  set_handler(SIGUSR1, on_redirect_signal, SA_RESTART);
  set_handler(SIGPIPE, SIG_IGN);
}

}  // namespace voln
