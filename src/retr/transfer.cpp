#include "retr/transfer.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>

#include "config/settings.h"
#include "log/log.h"
#include "net/read_buffer.h"
#include "net/socket.h"

namespace voln {

namespace {

char transfer_buffer[TRANSFER_BUFFER_SIZE];

struct progress_state {
  std::int64_t line_bytes = 0;   // bytes drawn by one full line
  std::int64_t accumulated = 0;  // bytes not yet drawn as a dot
  int dots = 0;                  // dots in the current line
  std::int64_t lines = 0;        // completed lines
};
progress_state progress;

std::chrono::steady_clock::time_point timer_origin;

char rate_buffer[64];

// Stores one piece and draws it; false when the stream took less.
bool store_piece(std::FILE* out, const char* data, std::size_t n, std::int64_t expected) {
  if (std::fwrite(data, 1, n, out) < n) return false;
  if (settings.verbose > 0 && progress_dots(static_cast<std::int64_t>(n), expected, false))
    return std::fflush(out) == 0;
  return true;
}

}  // namespace

int copy_body(int fd, std::FILE* out, std::int64_t& bytes, std::int64_t start_offset,
              std::int64_t expected, read_buffer* rb) {
  bytes = start_offset;
  if (settings.verbose > 0) progress_dots(start_offset, expected, true);

  // Bytes read ahead with the headers come first.
  if (rb != nullptr && read_buffer_fd(*rb) == fd) {
    std::size_t n;
    while ((n = read_buffer_drain(*rb, transfer_buffer, sizeof transfer_buffer)) > 0) {
      if (!store_piece(out, transfer_buffer, n, expected)) return -2;
      bytes += static_cast<std::int64_t>(n);
    }
  }

  ssize_t got;
  while ((got = net_read(fd, transfer_buffer, sizeof transfer_buffer)) > 0) {
    if (!store_piece(out, transfer_buffer, static_cast<std::size_t>(got), expected)) return -2;
    bytes += got;
  }
  if (got < -1) got = -1;
  // The caller names the read error from errno; the log must not change it.
  const int read_error = errno;
  if (settings.verbose > 0) log_printf("\n\n");
  errno = read_error;
  return static_cast<int>(got);
}

bool progress_dots(std::int64_t bytes, std::int64_t expected, bool start) {
  // Zero or negative style values would divide by zero or never end a dot;
  // a dot of no bytes draws nothing.
  const std::int64_t dot_bytes = settings.dotbytes;
  const int spacing = settings.dotspacing > 0 ? settings.dotspacing : 1;
  const int in_line = settings.dotsinline > 0 ? settings.dotsinline : 1;

  settings.noflush = 1;
  if (start) {
    progress = progress_state{};
    progress.line_bytes = dot_bytes > 0 ? dot_bytes * in_line : 0;
    if (bytes != 0 && progress.line_bytes > 0 && bytes >= progress.line_bytes) {
      progress.lines = bytes / progress.line_bytes;
      bytes %= progress.line_bytes;
      log_printf("\n          [ skipping %" PRId64 "K ]", progress.lines * progress.line_bytes / 1024);
    }
    log_printf("\n%5" PRId64 "K ->", progress.lines * progress.line_bytes / 1024);
  }

  bool drawn = false;
  if (dot_bytes > 0) {
    progress.accumulated += bytes;
    while (progress.accumulated >= dot_bytes) {
      if (progress.dots % spacing == 0) log_printf(" ");
      log_printf(start ? "," : ".");
      drawn = true;
      if (++progress.dots >= in_line) {
        progress.dots = 0;
        ++progress.lines;
        if (expected != 0) {
          auto percent = static_cast<std::int64_t>(static_cast<__int128>(progress.line_bytes) *
                                                   100 * progress.lines / expected);
          if (percent == 100)
            log_printf("[100%%]");
          else
            log_printf(" [%2" PRId64 "%%]", percent);
        }
        log_printf("\n%5" PRId64 "K ->", progress.lines * progress.line_bytes / 1024);
      }
      progress.accumulated -= dot_bytes;
    }
  }

  settings.noflush = 0;
  if (drawn) log_printf("%s", "");
  return drawn;
}

void timer_start() { timer_origin = std::chrono::steady_clock::now(); }

std::int64_t timer_elapsed_ms() {
  // A steady clock: a change of the wall clock must not make a rate negative.
  auto elapsed = std::chrono::steady_clock::now() - timer_origin;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

const char* rate_text(std::int64_t bytes, std::int64_t ms) {
  if (ms == 0) ms = 1;
  double rate = 1000.0 * static_cast<double>(bytes) / static_cast<double>(ms);
  if (rate < 1024.0)
    std::snprintf(rate_buffer, sizeof rate_buffer, "%.2f B/s", rate);
  else if (rate < 1048576.0)
    std::snprintf(rate_buffer, sizeof rate_buffer, "%.2f KB/s", rate / 1024.0);
  else
    std::snprintf(rate_buffer, sizeof rate_buffer, "%.2f MB/s", rate / 1048576.0);
  return rate_buffer;
}

}  // namespace voln
