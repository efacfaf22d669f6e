// The log channel: every message of a run goes through here.
#pragma once

#include <string_view>

namespace voln {

// Always writes (callers decide on verbosity); flushes unless settings.noflush.
void log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// As log_printf, but only when settings.debug is set.
void log_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Chooses the stream: the named file (appended or truncated; failure ends the
// program with status 1), or standard output, saved while it is a terminal.
void log_open(const char* file, bool append);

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

// Test access to the saved copy and the saving switch.
std::string_view log_saved_text();
void log_set_saving(bool on);

}  // namespace voln
