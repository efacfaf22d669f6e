// The log channel: every message of a run goes through here.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace voln {

// How much a run tells, decided once at startup.
enum class verbosity {
  quiet,    // nothing but what is always written
  terse,    // errors and one-line summaries
  verbose,  // everything, progress detail included
};

// What a message is, which decides whether the run's verbosity lets it out.
enum class log_kind {
  always,   // written whatever the verbosity
  error,    // errors and short summaries: unless quiet
  detail,   // progress detail: only when verbose
  terse,    // the one-line summaries of a non-verbose run: only when terse
  // An error that may come while a progress line is open: unless quiet, and
  // in verbose mode preceded by "\n", which ends that line.
  error_after_progress,
};

// Always writes; flushes unless held.
void log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes a whole message when the run's verbosity lets `kind` out.
void log_message(log_kind kind, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Whether a message of `kind` would be written: for work done only to build
// one, or for a display that runs only in verbose mode.
bool log_wants(log_kind kind);

// Verbose until set.
void log_set_verbosity(verbosity level);
verbosity log_verbosity();

// As log_printf, but only while debug output is on.
void log_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

void log_set_debug(bool on);
bool log_debug_enabled();

// While one is alive, messages are not flushed one by one: a line of
// progress dots is written piece by piece and flushed when a dot is done.
class log_flush_hold {
 public:
  log_flush_hold();
  ~log_flush_hold();
  log_flush_hold(const log_flush_hold&) = delete;
  log_flush_hold& operator=(const log_flush_hold&) = delete;

 private:
  bool previous_;
};

bool log_flush_is_held();

// While one is alive, what the calling thread writes is gathered, and it
// goes out as one block when the last one ends: transfers running side by
// side never mix their lines. A status line drawn on the terminal is wiped
// before the block. Other threads, and signals' log moves, write meanwhile.
class log_block {
 public:
  log_block();
  ~log_block();
  log_block(const log_block&) = delete;
  log_block& operator=(const log_block&) = delete;

  // Hands over what was gathered so far, which this block then never
  // writes: for output put in order by its caller (log_printf("%s")).
  std::string take() { return std::exchange(text_, {}); }

 private:
  std::string text_;
  std::string* previous_;
};

// Chooses the stream: the named file (appended or truncated), or standard
// output, saved while it is a terminal. A file that cannot be opened is
// reported on standard error and false returned.
[[nodiscard]] bool log_open(const char* file, bool append);

// Closes a log file (standard output is only flushed: the output document may
// share it) and drops the saved copy.
void log_finish();

// Writes the saved copy through the log and stops saving.
void log_replay_saved();

// Moves the log into the first free "voln-log" name, replaying the saved copy;
// `message` holds one "%s" for the file name. Does nothing unless saving.
void log_redirect(const char* message);

// Async-signal-safe: records that a handler asked for log_redirect with
// `message` (a static buffer that stays valid). The log carries it out at its
// next message, or at log_poll_redirect.
void log_request_redirect(const char* message);

// Carries out a pending redirection request, if any.
void log_poll_redirect();

// Async-signal-safe, for the handler of a signal that ends the run: writes
// `text` into the log file, after ending its current line. A log on
// standard output gets nothing here: the handler writes there itself.
void log_write_at_termination(std::string_view text);

// Whether the log still writes to the terminal it was opened on: standard
// output on a terminal, until a log file takes over.
bool log_on_terminal();

// Columns of that terminal (80 when it does not say); 0 when the log no
// longer writes to a terminal.
int log_terminal_columns();

// Async-signal-safe: the window changed size; the width is read again at the
// next log_terminal_columns.
void log_note_terminal_resize();

// Writes `text` to the terminal only, never into the saved copy: a line that
// is redrawn in place. Carries out a pending log move first; false, with
// nothing written, when the log no longer writes to the terminal. Until the
// next message the line counts as open, and a log move ends it first.
bool log_draw_on_terminal(std::string_view text);

// Test access to the saved copy and the saving switch.
std::string_view log_saved_text();
void log_set_saving(bool on);
// Test access: as if the log wrote to a terminal of `columns` (0: none).
void log_set_terminal(int columns);

}  // namespace voln
