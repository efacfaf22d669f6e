/*
 * Checks read_line and load_whole_file on temporary streams with known bytes. stream_holding
 * prepares a stream and all_lines drains it line by line. Both tested functions start at the
 * stream's current position, so one can continue where the other stopped.
 */
#include "util/stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace voln {
namespace {

using file_ptr = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

// The result is null if no temporary file could be made, so callers assert on it. The rewind also
// flushes the written bytes and is needed between writing and reading the same stream.
file_ptr stream_holding(const std::string& content) {
  file_ptr stream(std::tmpfile(), &std::fclose);
  if (stream) {
    std::fwrite(content.data(), 1, content.size(), stream.get());
    std::rewind(stream.get());
  }
  return stream;
}

std::vector<std::string> all_lines(std::FILE* stream) {
  std::vector<std::string> lines;
  while (auto line = read_line(stream)) lines.push_back(*line);
  return lines;
}

TEST(ReadLine, LinesOfAStream) {
  struct line_case {
    std::string content;
    std::vector<std::string> lines;
  };
  const std::string long_line(100000, 'x');
  // Only the "\n" is removed, so "crlf\r\n" keeps its "\r". A last line without a newline still
  // counts, but a final newline adds no empty line.
  const std::vector<line_case> cases = {
      {"", {}},
      {"\n", {""}},
      {"one\ntwo\n", {"one", "two"}},
      {"one\ntwo", {"one", "two"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"crlf\r\nend\r\n", {"crlf\r", "end\r"}},
      {std::string("nul\0inside\n", 11), {std::string("nul\0inside", 10)}},
      {std::string(39, 'a') + "\n" + std::string(40, 'b') + "\n" + std::string(41, 'c'),
       {std::string(39, 'a'), std::string(40, 'b'), std::string(41, 'c')}},
      {long_line + "\n" + long_line, {long_line, long_line}},
  };
  for (const auto& c : cases) {
    auto stream = stream_holding(c.content);
    ASSERT_TRUE(stream);
    EXPECT_EQ(all_lines(stream.get()), c.lines) << "content of " << c.content.size() << " bytes";
    EXPECT_FALSE(read_line(stream.get()));
  }
}

TEST(LoadWholeFile, ReadsEverything) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{511}, std::size_t{512}, std::size_t{513},
                           std::size_t{3 * 1024 * 1024 + 7}}) {
    std::string content(size, '\0');
    // The pattern repeats every 251 bytes, so losing a 512-byte block would shift what follows by
    // 10 places and be noticed.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 % 251);
    auto stream = stream_holding(content);
    ASSERT_TRUE(stream);
    EXPECT_EQ(load_whole_file(stream.get()), content) << size;
  }
}

TEST(LoadWholeFile, ReadsTheRestAfterALine) {
  auto stream = stream_holding("first\nrest of\nit");
  ASSERT_TRUE(stream);
  EXPECT_EQ(read_line(stream.get()), "first");
  EXPECT_EQ(load_whole_file(stream.get()), "rest of\nit");
}

}  // namespace
}  // namespace voln
