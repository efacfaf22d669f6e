// Reading lines and whole files from streams.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace voln {

// The one owner of a stdio stream: closing it (once, here) ignores the
// result, so a writer that must know whether its data reached the disk calls
// close_stream instead.
struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Closes the stream now: false when buffered data could not be written.
[[nodiscard]] inline bool close_stream(file_ptr& file) { return std::fclose(file.release()) == 0; }

// One line without its line feed (a CR before it stays); the last unterminated
// line if it holds anything; nullopt at end of file.
std::optional<std::string> read_line(std::FILE* stream);

// The rest of the stream.
std::string load_whole_file(std::FILE* stream);

}  // namespace voln
