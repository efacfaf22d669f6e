// The body copy (source, decoders, sinks) with the progress display, the
// timer and the rate text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "net/net_stream.h"
#include "retr/context.h"

namespace voln {

struct read_buffer;
struct body_source;
class decoder_chain;

enum class copy_result {
  done,         // the stream ended
  read_error,   // a read failed or timed out (errno set)
  write_error,  // the file took fewer bytes than offered
  // A decoder found the body broken, or ended inside a piece of it (errno
  // set); nothing it had not decoded was stored.
  decode_error,
};

// Copies what `from` sends into `out`, bytes read ahead into `rb` first.
// `bytes` ends as start_offset plus what was stored; expected 0 is unknown.
// With `stop_at` (not -1) the body ends once `bytes` reaches it, so that
// the stream can carry more after it; whether it got there is the caller's
// to compare.
copy_result copy_body(transfer_context& ctx, net_stream from, std::FILE* out, std::int64_t& bytes,
                      std::int64_t start_offset, std::int64_t expected, read_buffer* rb,
                      std::int64_t stop_at = -1);

// Moves the body from `source` through `chain` (its decoders, then its
// sinks), gathered in the transfer buffer; ends the chain when the source
// ends, or stops reading once the chain says its body is complete.
// copy_body is this with no decoders and the file, the display and the
// count as sinks. decode_error when a row failed, write_error when a sink did.
copy_result pump_body(transfer_context& ctx, body_source& source, decoder_chain& chain);

// Whether a failure (`error`) of the local file system would meet every
// later file as well: a full disk or quota, a read-only or failing device.
bool lasting_local_failure(int error);

// After a write of the local file system failed with `error`: when the
// failure is a lasting one, the run stops handing out work. True when this
// call is the one to say what happened: for a failure of this file alone,
// and for the first lasting one of the run; later ones stay silent, as the
// run was told already.
bool note_local_failure(run_state& run, int error);

// Where a run that a lasting local failure stopped leaves work undone: says
// so, the first time.
void report_local_stop(run_state& run);

// Removes the file a lasting write failure left, empty or cut; a file being
// continued (`continued`) keeps what it had, and an output document is
// never removed.
void remove_failed_output(const transfer_context& ctx, const std::string& local, bool continued);

// The display of one body, in verbose mode: a bar redrawn in place when the
// progress setting asks for one and the log writes to a terminal, else the
// dots. progress_add returns whether something was drawn; progress_end
// leaves the bar's final line and ends the display with a blank line.
void progress_start(transfer_context& ctx, std::int64_t start_offset, std::int64_t expected);
bool progress_add(transfer_context& ctx, std::int64_t bytes, std::int64_t expected);
void progress_end(transfer_context& ctx);

// The dot display; returns whether a dot was drawn.
bool progress_dots(transfer_context& ctx, std::int64_t bytes, std::int64_t expected, bool start);

void timer_start(transfer_context& ctx);
std::int64_t timer_elapsed_ms(const transfer_context& ctx);

// "%.2f B/s", "KB/s" or "MB/s".
std::string rate_text(std::int64_t bytes, std::int64_t ms);

// In verbose mode, the lines that open try `count` of `url_text` (time,
// URL, try number, local name as the user should read it), and the URL shown
// as the title.
void announce_try(const transfer_context& ctx, const std::string& time_text, const std::string& url_text,
                  int count, const std::string& shown);

// "Retrying." or "Giving up." after a failed try, in verbose mode.
void report_retry(int try_number, int limit);

}  // namespace voln
