// Socket-to-file copy with the dot display, the timer and the rate text.
#pragma once

#include <cstdint>
#include <cstdio>

namespace voln {

struct read_buffer;

inline constexpr std::size_t TRANSFER_BUFFER_SIZE = 8192;

// 0 at end of stream, -1 on a read error (errno set), -2 on a short write.
// `bytes` ends as start_offset plus what was stored; expected 0 is unknown.
int copy_body(int fd, std::FILE* out, std::int64_t& bytes, std::int64_t start_offset,
              std::int64_t expected, read_buffer* rb);

// Returns whether a dot was drawn.
bool progress_dots(std::int64_t bytes, std::int64_t expected, bool start);

void timer_start();
std::int64_t timer_elapsed_ms();

// "%.2f B/s", "KB/s" or "MB/s"; shared buffer overwritten by the next call.
const char* rate_text(std::int64_t bytes, std::int64_t ms);

}  // namespace voln
