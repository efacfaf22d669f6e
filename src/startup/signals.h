// What the signals do: end the run, or move the log from the terminal to a file.
#pragma once

namespace voln {

// Restores the title, removes a temporary file of the link conversion, says
// so (and how far the conversion got) on standard output and in a log file,
// and exits with status 3.
void on_terminate(int signal);

// Asks the log to move into a "voln-log" file, which it does at its next
// message or in the network wait or sleep under way.
void on_redirect_signal(int signal);

// Only notes that the terminal's window changed size.
void on_resize_signal(int signal);

// A window change goes to on_resize_signal: the progress bar follows it.
void install_resize_handler();

// Interrupt and termination go to on_terminate.
void install_terminate_handlers();

// Hang-up (unless it is being ignored) and the first user signal go to
// on_redirect_signal; a broken pipe becomes an error for the writer.
void install_redirect_handlers();

// The text on_redirect_signal hands to the log for `signal`.
const char* redirect_message(int signal);

}  // namespace voln
