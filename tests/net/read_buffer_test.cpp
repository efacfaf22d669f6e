/*
 * Exercises buffered reading over a connected socket pair: the tests write at the far end and read
 * through the buffer at the near one. Getc, peek and drain work on the same buffer, so bytes taken
 * by getc or drain are gone for the others. Getc and peek give 1 for a byte, 0 at end of stream
 * and -1 on an error, while drain gives a byte count.
 */
#include "net/read_buffer.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "net/test_support.h"

namespace voln {
namespace {

class ReadBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    read_buffer_open(rb, pair.near, 5);
  }
  void send(const std::string& text) {
    ASSERT_EQ(write(pair.far, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  test::fresh_settings fresh;
  test::socket_pair pair;
  read_buffer rb;
};

TEST_F(ReadBufferTest, PeekShowsTheByteThatGetcThenTakes) {
  send("ab");
  char c = 0;
  ASSERT_EQ(read_buffer_peek(rb, c), 1);
  EXPECT_EQ(c, 'a');
  ASSERT_EQ(read_buffer_peek(rb, c), 1);
  EXPECT_EQ(c, 'a');
  ASSERT_EQ(read_buffer_getc(rb, c), 1);
  EXPECT_EQ(c, 'a');
  ASSERT_EQ(read_buffer_getc(rb, c), 1);
  EXPECT_EQ(c, 'b');
}

TEST_F(ReadBufferTest, DrainMovesAtMostTheMaximumAndKeepsTheRest) {
  send("header\nbody-bytes");
  char c = 0;
  // Seven reads take the header and its newline; the ten body bytes stay buffered, and the drains
  // below split them as 4, 1 and 5.
  for (int i = 0; i < 7; ++i) ASSERT_EQ(read_buffer_getc(rb, c), 1);
  char out[16] = {};
  EXPECT_EQ(read_buffer_drain(rb, out, 4), 4u);
  EXPECT_EQ(std::string(out, 4), "body");
  EXPECT_EQ(read_buffer_drain(rb, nullptr, 1), 1u);  // discarded
  EXPECT_EQ(read_buffer_drain(rb, out, sizeof out), 5u);
  EXPECT_EQ(std::string(out, 5), "bytes");
  EXPECT_EQ(read_buffer_drain(rb, out, sizeof out), 0u);
}

TEST_F(ReadBufferTest, DrainOfAnEmptyBufferDoesNotReadTheSocket) {
  send("xyz");
  char out[8];
  EXPECT_EQ(read_buffer_drain(rb, out, sizeof out), 0u);
  char c = 0;
  ASSERT_EQ(read_buffer_getc(rb, c), 1);
  EXPECT_EQ(c, 'x');
}

TEST_F(ReadBufferTest, EndOfStreamRepeatsAndResetDropsBufferedBytes) {
  send("12345");
  pair.close_far();
  char c = 0;
  ASSERT_EQ(read_buffer_getc(rb, c), 1);
  // The single getc buffered all five bytes, so the reset discards "2345" and only the end of
  // stream is left to read.
  read_buffer_reset(rb);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(read_buffer_getc(rb, c), 0);
    EXPECT_EQ(read_buffer_peek(rb, c), 0);
  }
  EXPECT_TRUE(read_buffer_is_open(rb));
  read_buffer_close(rb);
  EXPECT_FALSE(read_buffer_is_open(rb));
}

TEST_F(ReadBufferTest, ErrorsComeBackAsMinusOneWithErrno) {
  rb.timeout = 1;
  char c = 0;
  // Cleared so that ETIMEDOUT can only come from the peek below.
  errno = 0;
  EXPECT_EQ(read_buffer_peek(rb, c), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  // The buffer stays usable once data arrives.
  send("k");
  ASSERT_EQ(read_buffer_getc(rb, c), 1);
  EXPECT_EQ(c, 'k');
}

TEST_F(ReadBufferTest, RefillsAfterEveryFullBuffer) {
  // Five bytes more than three full buffers, so the loop has to fill the buffer at least four
  // times.
  std::string data(READ_BUFFER_SIZE * 3 + 5, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  test::fragment_writer writer(pair, {data});
  std::string got;
  char c = 0;
  while (read_buffer_getc(rb, c) == 1) got += c;
  EXPECT_EQ(got, data);
}

}  // namespace
}  // namespace voln
