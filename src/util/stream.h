// Reading lines and whole files from streams.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace voln {

// One line without its line feed (a CR before it stays); the last unterminated
// line if it holds anything; nullopt at end of file.
std::optional<std::string> read_line(std::FILE* stream);

// The rest of the stream.
std::string load_whole_file(std::FILE* stream);

}  // namespace voln
