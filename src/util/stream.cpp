/*
 * Reads a stdio stream into strings, one line at a time or to its end.
 */
#include "util/stream.h"

#include <cerrno>
#include <cstdlib>
#include <sys/types.h>
#include <memory>

#include "util/memory.h"

namespace voln {

std::optional<std::string> read_line(std::FILE* stream) {
  char* raw = nullptr;
  std::size_t capacity = 0;
  // getline returns -1 both at end of file and on failure, so a stale ENOMEM must not be left
  // here.
  errno = 0;
  const ssize_t length = ::getline(&raw, &capacity, stream);
  // Owned before the length check, since getline may allocate even when it fails.
  std::unique_ptr<char, decltype(&std::free)> line(raw, &std::free);
  if (length < 0) {
    if (errno == ENOMEM) out_of_memory("realloc");
    return std::nullopt;
  }
  std::size_t size = static_cast<std::size_t>(length);
  if (size > 0 && line.get()[size - 1] == '\n') --size;
  return std::string(line.get(), size);
}

std::string load_whole_file(std::FILE* stream) {
  std::string data;
  std::size_t chunk = 512;
  while (!std::feof(stream) && !std::ferror(stream)) {
    const std::size_t length = data.size();
    data.resize(length + chunk);
    const std::size_t got = std::fread(data.data() + length, 1, chunk, stream);
    data.resize(length + got);
    chunk *= 2;
  }
  return data;
}

}  // namespace voln
