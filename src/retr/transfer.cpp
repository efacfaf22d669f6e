#include "retr/transfer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "log/log.h"
#include "net/net_stream.h"
#include "retr/body_decoder.h"
#include "retr/body_sink.h"
#include "retr/body_source.h"
#include "retr/transfer_board.h"

namespace voln {

namespace {

// The text one call of the display draws, handed to the log in pieces short
// enough for it to format without the heap: one log call per piece instead
// of one per dot.
class dot_text {
 public:
  dot_text() = default;
  dot_text(const dot_text&) = delete;
  dot_text& operator=(const dot_text&) = delete;
  ~dot_text() { flush(); }

  void add(char c) {
    if (used_ == sizeof text_) flush();
    text_[used_++] = c;
  }
  void add(std::string_view s) {
    while (!s.empty()) {
      if (used_ == sizeof text_) flush();
      const std::size_t n = std::min(s.size(), sizeof text_ - used_);
      std::memcpy(text_ + used_, s.data(), n);
      used_ += n;
      s.remove_prefix(n);
    }
  }
  void add(char c, std::size_t count) {
    while (count > 0) {
      if (used_ == sizeof text_) flush();
      const std::size_t n = std::min(count, sizeof text_ - used_);
      std::memset(text_ + used_, c, n);
      used_ += n;
      count -= n;
    }
  }
  // `value` in decimal, right-aligned in `width` columns like printf's %*d.
  void add_number(std::int64_t value, int width) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const auto length = static_cast<int>(end - digits);
    if (length < width) add(' ', static_cast<std::size_t>(width - length));
    add(std::string_view(digits, static_cast<std::size_t>(length)));
  }
  void flush() {
    if (used_ > 0) log_printf("%.*s", static_cast<int>(used_), text_);
    used_ = 0;
  }

 private:
  char text_[1000];
  std::size_t used_ = 0;
};

void add_line_start(dot_text& text, std::int64_t kilobytes) {
  text.add('\n');
  text.add_number(kilobytes, 5);
  text.add("K ->");
}

// `count` dots from position `first` of a line on, with a space before
// every group of `spacing`: a whole group at a time.
void add_dots(dot_text& text, int first, std::int64_t count, int spacing, char dot) {
  while (count > 0) {
    const int in_group = first % spacing;
    if (in_group == 0) text.add(' ');
    const std::int64_t run = std::min<std::int64_t>(count, spacing - in_group);
    text.add(dot, static_cast<std::size_t>(run));
    first += static_cast<int>(run);
    count -= run;
  }
}

// Draws what `bytes` more adds to the dot display; true when a dot was drawn.
bool draw_dots(transfer_context& ctx, std::int64_t bytes, std::int64_t expected, bool start) {
  // Zero or negative style values would divide by zero or never end a dot;
  // a dot of no bytes draws nothing.
  const std::int64_t dot_bytes = ctx.opt.dotbytes;
  const int spacing = ctx.opt.dotspacing > 0 ? ctx.opt.dotspacing : 1;
  const int in_line = ctx.opt.dotsinline > 0 ? ctx.opt.dotsinline : 1;
  progress_state& progress = ctx.progress;
  dot_text text;

  if (start) {
    progress = progress_state{};
    // A line longer than a 64-bit count is as long as a count can be.
    constexpr std::int64_t longest = std::numeric_limits<std::int64_t>::max();
    if (dot_bytes <= 0)
      progress.line_bytes = 0;
    else
      progress.line_bytes = dot_bytes > longest / in_line ? longest : dot_bytes * in_line;
    if (bytes != 0 && progress.line_bytes > 0 && bytes >= progress.line_bytes) {
      progress.lines = bytes / progress.line_bytes;
      bytes %= progress.line_bytes;
      char skipping[64];
      std::snprintf(skipping, sizeof skipping, "\n          [ skipping %" PRId64 "K ]",
                    progress.lines * progress.line_bytes / 1024);
      text.add(skipping);
    }
    add_line_start(text, progress.lines * progress.line_bytes / 1024);
  }
  if (dot_bytes <= 0) return false;

  const char dot = start ? ',' : '.';
  progress.accumulated += bytes;
  std::int64_t count = progress.accumulated / dot_bytes;
  progress.accumulated -= count * dot_bytes;
  const bool drawn = count > 0;
  // Line by line: the dots up to the line's end, then its percentage and
  // the next line's start.
  while (count > 0) {
    // At least one: a line made shorter since its start ends at the next dot.
    const std::int64_t now = std::max<std::int64_t>(1, std::min<std::int64_t>(count, in_line - progress.dots));
    add_dots(text, progress.dots, now, spacing, dot);
    progress.dots += static_cast<int>(now);
    count -= now;
    if (progress.dots >= in_line) {
      progress.dots = 0;
      ++progress.lines;
      if (expected != 0) {
        auto percent = static_cast<std::int64_t>(static_cast<__int128>(progress.line_bytes) * 100 *
                                                 progress.lines / expected);
        if (percent == 100) {
          text.add("[100%]");
        } else {
          text.add(" [");
          text.add_number(percent, 2);
          text.add("%]");
        }
      }
      add_line_start(text, progress.lines * progress.line_bytes / 1024);
    }
  }
  return drawn;
}

std::int64_t display_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Once a signal moved the log into a file, the display goes on there as
// dots, the bytes so far drawn as those already there.
void bar_to_dots(transfer_context& ctx) {
  ctx.bar_shown = false;
  progress_dots(ctx, ctx.bar.bytes(), ctx.bar.expected(), true);
}

void redraw_bar(transfer_context& ctx, std::int64_t now_ms) {
  const int columns = log_terminal_columns();
  if (columns > 0) {
    std::string text = "\r";
    text += ctx.bar.line(columns, now_ms);
    if (log_draw_on_terminal(text)) return;
  }
  bar_to_dots(ctx);
}

}  // namespace

void progress_start(transfer_context& ctx, std::int64_t start_offset, std::int64_t expected) {
  // Side by side, a transfer draws nothing of its own: the status line
  // shows it while it runs.
  if (ctx.run.board) {
    ctx.board_slot = ctx.run.board->join(ctx.board_label, display_clock_ms());
    return;
  }
  ctx.bar_shown = ctx.opt.progress == 1 && log_terminal_columns() > 0;
  if (!ctx.bar_shown) {
    progress_dots(ctx, start_offset, expected, true);
    return;
  }
  // The blank line the dot display would start with, kept in the log.
  log_printf("\n");
  const std::int64_t now = display_clock_ms();
  ctx.bar.start(start_offset, expected, now);
  redraw_bar(ctx, now);
}

bool progress_add(transfer_context& ctx, std::int64_t bytes, std::int64_t expected) {
  if (ctx.run.board) {
    if (ctx.board_slot >= 0) ctx.run.board->add(ctx.board_slot, bytes, display_clock_ms());
    return false;
  }
  if (ctx.bar_shown && !log_on_terminal()) bar_to_dots(ctx);
  if (!ctx.bar_shown) return progress_dots(ctx, bytes, expected, false);
  const std::int64_t now = display_clock_ms();
  if (!ctx.bar.add(bytes, now)) return false;
  redraw_bar(ctx, now);
  return true;
}

void progress_end(transfer_context& ctx) {
  if (ctx.run.board) {
    if (ctx.board_slot >= 0) ctx.run.board->leave(ctx.board_slot);
    ctx.board_slot = -1;
    log_printf("\n");
    return;
  }
  if (ctx.bar_shown) {
    const int columns = log_terminal_columns();
    // The line is cleared and written once more, through the log this
    // time, so that the final figures are also in what a log move replays.
    std::string blank = "\r";
    blank.append(static_cast<std::size_t>(std::max(columns - 1, 0)), ' ');
    blank += '\r';
    if (columns > 0 && log_draw_on_terminal(blank)) {
      ctx.bar_shown = false;
      std::string last = ctx.bar.final_line(columns, display_clock_ms());
      last.erase(last.find_last_not_of(' ') + 1);
      log_printf("%s\n\n", last.c_str());
      return;
    }
    bar_to_dots(ctx);
  }
  log_printf("\n\n");
}

copy_result pump_body(transfer_context& ctx, body_source& source, decoder_chain& chain) {
  // Allocated on the first body, uninitialised: a transfer without one, or
  // with a small one, does not pay for the whole buffer.
  if (!ctx.buffer) ctx.buffer = std::make_unique_for_overwrite<char[]>(TRANSFER_BUFFER_SIZE);
  char* const buffer = ctx.buffer.get();
  const std::size_t capacity = TRANSFER_BUFFER_SIZE;

  // Reads come in small pieces, which keep a fast peer sending, unless more
  // than a buffer piled up in the socket while the last store went on: then
  // the output is the slower side, and whole buffers cost fewer calls.
  std::size_t want = TRANSFER_READ_SIZE;

  // Hands on what the buffer holds; false when a row or a sink failed.
  std::size_t held = 0;
  auto store_held = [&] {
    if (held == 0) return true;
    if (!chain.write(std::string_view(buffer, held))) return false;
    held = 0;
    want = source_backlog(source, capacity) ? capacity : TRANSFER_READ_SIZE;
    return true;
  };
  auto failed = [&] { return chain.sink_failed() ? copy_result::write_error : copy_result::decode_error; };

  std::size_t n;
  while (!(held == 0 && chain.complete()) &&
         (n = source_take_ahead(source, buffer + held, capacity - held)) > 0) {
    held += n;
    if (held == capacity && !store_held()) return failed();
  }

  // What the socket holds already is gathered, and stored when the buffer is
  // full or the next read would have to wait: a file gets few large writes,
  // and a wait comes only when the socket is empty. A body that ends by its
  // own framing is not waited past: a kept connection carries nothing more.
  ssize_t got;
  for (;;) {
    if (held == 0 && chain.complete()) {
      got = 0;
      break;
    }
    got = source_read(source, buffer + held, std::min(want, capacity - held), false);
    if (got == -1 && errno == EAGAIN) {
      if (held > 0) {
        if (!store_held()) return failed();
        continue;
      }
      got = source_read(source, buffer, want, true);
    }
    if (got <= 0) break;
    held += static_cast<std::size_t>(got);
    if (held == capacity && !store_held()) return failed();
  }
  const int read_error = errno;
  if (!store_held()) return failed();
  // A row that cannot end its body (one cut inside a piece) brings a
  // result of its own; a sink that fails on the rest is a write failure.
  if (got == 0 && !chain.finish()) return failed();
  errno = read_error;
  return got == 0 ? copy_result::done : copy_result::read_error;
}

copy_result copy_body(transfer_context& ctx, net_stream from, std::FILE* out, std::int64_t& bytes,
                      std::int64_t start_offset, std::int64_t expected, read_buffer* rb,
                      std::int64_t stop_at) {
  bytes = start_offset;
  if (log_wants(log_kind::detail)) progress_start(ctx, start_offset, expected);
  body_source source =
      body_source_open(from, rb, stop_at < 0 ? -1 : std::max<std::int64_t>(stop_at - start_offset, 0),
                       ctx.opt.timeout);
  source.rate = ctx.run.rate.get();
  file_sink file(out);
  progress_sink progress(ctx, file, expected);
  count_sink count(bytes);
  sink_set sinks;
  sinks.add(file);
  sinks.add(progress);
  sinks.add(count);
  decoder_chain chain(sinks);
  const copy_result result = pump_body(ctx, source, chain);
  if (result == copy_result::write_error) return result;
  // The caller names the read error from errno; the log must not change it.
  const int read_error = errno;
  if (log_wants(log_kind::detail)) progress_end(ctx);
  errno = read_error;
  return result;
}

bool progress_dots(transfer_context& ctx, std::int64_t bytes, std::int64_t expected, bool start) {
  bool drawn;
  {
    // The pieces of a dot line go out together, flushed once below.
    log_flush_hold hold;
    drawn = draw_dots(ctx, bytes, expected, start);
  }
  if (drawn) log_printf("%s", "");
  return drawn;
}

void timer_start(transfer_context& ctx) { ctx.timer_origin = std::chrono::steady_clock::now(); }

std::int64_t timer_elapsed_ms(const transfer_context& ctx) {
  // A steady clock: a change of the wall clock must not make a rate negative.
  auto elapsed = std::chrono::steady_clock::now() - ctx.timer_origin;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

std::string rate_text(std::int64_t bytes, std::int64_t ms) {
  if (ms == 0) ms = 1;
  double rate = 1000.0 * static_cast<double>(bytes) / static_cast<double>(ms);
  char text[64];
  if (rate < 1024.0)
    std::snprintf(text, sizeof text, "%.2f B/s", rate);
  else if (rate < 1048576.0)
    std::snprintf(text, sizeof text, "%.2f KB/s", rate / 1024.0);
  else
    std::snprintf(text, sizeof text, "%.2f MB/s", rate / 1048576.0);
  return text;
}

bool lasting_local_failure(int error) {
  return error == ENOSPC || error == EDQUOT || error == EROFS || error == EIO;
}

bool note_local_failure(run_state& run, int error) {
  if (!lasting_local_failure(error)) return true;
  int none = 0;
  return run.local_failure.compare_exchange_strong(none, 1);
}

void report_local_stop(run_state& run) {
  int failed = 1;
  if (run.local_failure.compare_exchange_strong(failed, 2))
    log_message(log_kind::error, "No more files are fetched: the local file system takes no more.\n");
}

void remove_failed_output(const transfer_context& ctx, const std::string& local, bool continued) {
  if (ctx.run.output || continued) return;
  if (::unlink(local.c_str()) != 0 && errno != ENOENT)
    log_message(log_kind::error, "unlink: %s\n", std::strerror(errno));
}

void report_retry(int try_number, int limit) {
  log_message(log_kind::detail, "%s", try_number == limit ? "Giving up.\n\n" : "Retrying.\n\n");
}

void announce_try(const transfer_context& ctx, const std::string& time_text, const std::string& url_text,
                  int count, const std::string& shown) {
  if (!ctx.verbose()) return;
  char try_text[24] = "        ";
  if (count > 1) std::snprintf(try_text, sizeof try_text, "(try:%2d)", count);
  log_printf("--%s--  %s\n  %s => `%s'\n", time_text.c_str(), url_text.c_str(), try_text, shown.c_str());
  if (ctx.run.show_title) ctx.run.show_title(url_text);
}

}  // namespace voln
