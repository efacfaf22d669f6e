#include "retr/progress_bar.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace voln {
namespace {

// No byte a terminal would act on.
bool printable(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

TEST(ProgressBar, KnownLengthAtKnownPoints) {
  bar_display bar;
  bar.start(0, 1000000, 0);
  EXPECT_EQ(bar.line(80, 0),
            "  0% [>                                        ]         0   --.-KB/s eta --   ");
  EXPECT_TRUE(bar.add(250000, 1000));
  EXPECT_EQ(bar.line(80, 1000),
            " 25% [==========>                              ]   250,000  244.1KB/s eta 3s   ");
  EXPECT_TRUE(bar.add(250000, 2000));
  EXPECT_EQ(bar.line(80, 2000),
            " 50% [====================>                    ]   500,000  244.1KB/s eta 2s   ");
  bar.add(500000, 4000);
  // The line left at the end: the whole transfer's rate and its time.
  EXPECT_EQ(bar.final_line(80, 4000),
            "100% [=========================================] 1,000,000  244.1KB/s in 4s    ");
}

TEST(ProgressBar, UnknownLengthMovesAMarkerAndShowsTheTimeSpent) {
  bar_display bar;
  bar.start(0, 0, 0);
  std::vector<std::string> lines;
  for (int i = 1; i <= 8; ++i) {
    bar.add(100000, 200 * i);
    lines.push_back(bar.line(40, 200 * i));
  }
  EXPECT_EQ(lines[0], "[<=>      ]  97.7K  488.3KB/s in 0s    ");
  EXPECT_EQ(lines[1], "[ <=>     ]   195K  488.3KB/s in 0s    ");
  // At the far end the marker turns back.
  EXPECT_EQ(lines[6], "[      <=>]   684K  488.3KB/s in 1s    ");
  EXPECT_EQ(lines[7], "[     <=> ]   781K  488.3KB/s in 1s    ");
  EXPECT_EQ(bar.final_line(40, 2000), "[=========]   781K  390.6KB/s in 2s    ");
}

TEST(ProgressBar, AResumedTransferStartsAtTheResumedShare) {
  bar_display bar;
  bar.start(400000, 1000000, 0);
  EXPECT_EQ(bar.line(60, 0), " 40% [++++++++>            ]   400,000   --.-KB/s eta --   ");
  bar.add(100000, 1000);
  // The rate and the time left count only what came in this attempt.
  EXPECT_EQ(bar.line(60, 1000), " 50% [++++++++==>          ]   500,000   97.7KB/s eta 5s   ");
  const std::string last = bar.final_line(60, 1000);
  EXPECT_EQ(last.substr(0, 20), " 50% [++++++++==    ");
  EXPECT_EQ(last.find('>'), std::string::npos);
}

TEST(ProgressBar, NeverWiderThanTheTerminalNorWithAControlByte) {
  struct figures_case {
    std::int64_t bytes, start, expected;
    double rate;
    const char* label;
  };
  const std::vector<figures_case> cases = {
      {0, 0, 0, -1, ""},
      {1073741824, 0, 2147483648, 1e9, ""},
      {9000000000000000000, 0, 0, 1e15, ""},
      {5, 0, 3, 0.5, ""},  // more than the length said
      {3000000, 1000000, 5000000, 1e-3, "file\x1b[2J\r\n\x7f\xc2\x9bname-\xc3\xa9t\xc3\xa9.bin"},
  };
  for (const figures_case& c : cases) {
    for (int columns = 0; columns <= 200; ++columns) {
      for (bool finished : {false, true}) {
        bar_figures f;
        f.bytes = c.bytes;
        f.start_offset = c.start;
        f.expected = c.expected;
        f.rate = c.rate;
        f.elapsed_ms = 987654321;
        f.finished = finished;
        f.tick = columns * 7;
        f.label = c.label;
        const std::string line = bar_line(f, columns);
        SCOPED_TRACE(testing::Message() << c.bytes << " at " << columns << ": " << line);
        EXPECT_LE(line.size(), static_cast<std::size_t>(columns > 0 ? columns - 1 : 0));
        EXPECT_TRUE(printable(line));
      }
    }
  }
  bar_figures named;
  named.label = "a\x1b]0;owned\x07.bin";
  named.expected = 100;
  named.bytes = 50;
  EXPECT_EQ(bar_line(named, 100).substr(0, 27), "a\\033]0;owned\\007.bin   50%");
}

TEST(ProgressBar, FortyColumns) {
  bar_display bar;
  bar.start(0, 2147483648, 0);
  bar.add(1073741824, 1000);
  // Too narrow for the grouped count beside a bar: the short one stands in.
  EXPECT_EQ(bar.line(40, 1000), " 50% [==> ]  1.00G    1.0GB/s eta 1s   ");
}

TEST(ProgressBar, AWindowChangeTakesEffectAtTheNextLine) {
  bar_display bar;
  bar.start(0, 1000000, 0);
  bar.add(500000, 1000);
  EXPECT_EQ(bar.line(80, 1000).size(), 79u);
  bar.add(100000, 1200);
  const std::string narrow = bar.line(50, 1200);
  EXPECT_EQ(narrow, " 60% [======>    ]   600,000  488.3KB/s eta 1s   ");
  EXPECT_EQ(bar.line(120, 1400).size(), 119u);
}

TEST(ProgressBar, RedrawsAtMostFiveTimesASecondWhateverTheSpeed) {
  // 100 MB in 32 KiB pieces, one every 0.1 ms: 320 ms in all.
  bar_display fast;
  fast.start(0, 100000000, 0);
  std::int64_t now_us = 0;
  std::int64_t left = 100000000;
  int due = 0;
  while (left > 0) {
    const std::int64_t piece = std::min<std::int64_t>(left, 32768);
    left -= piece;
    now_us += 100;
    if (fast.add(piece, now_us / 1000)) {
      ++due;
      fast.line(80, now_us / 1000);
    }
  }
  EXPECT_LE(due, now_us / 1000 / bar_display::redraw_ms + 1);
  EXPECT_GE(due, 1);
  // A slow one, a piece a second, is drawn at each piece.
  bar_display slow;
  slow.start(0, 0, 0);
  for (int s = 1; s <= 10; ++s) {
    EXPECT_TRUE(slow.add(1, 1000 * s));
    slow.line(80, 1000 * s);
  }
}

TEST(ProgressBar, TheRateIsTheRecentOneNotTheAverage) {
  bar_display bar;
  bar.start(0, 0, 0);
  std::int64_t now = 0;
  // Ten seconds at 1 MB/s, then ten at 100 kB/s, sampled at each redraw.
  for (int i = 0; i < 50; ++i) bar.add(200000, now += 200), bar.line(80, now);
  EXPECT_NEAR(bar.recent_rate(now), 1e6, 1e3);
  for (int i = 0; i < 50; ++i) bar.add(20000, now += 200), bar.line(80, now);
  EXPECT_NEAR(bar.recent_rate(now), 1e5, 1e3);
  // A stall shows as a falling rate, not as the last one kept up.
  now += 3000;
  EXPECT_LT(bar.recent_rate(now), 5e4);
}

TEST(ProgressBar, Durations) {
  const std::vector<std::pair<std::int64_t, const char*>> cases = {
      {-5, "0s"},      {0, "0s"},        {59, "59s"},       {60, "1m00s"},
      {3599, "59m59s"}, {3600, "1h00m"}, {86399, "23h59m"}, {90061, "1d01h"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(duration_text(seconds), text) << seconds;
}

TEST(ParallelStatusLine, SharesTheWidthAndNeverPassesIt) {
  const std::vector<status_entry> two = {{"alpha.txt", 12345, 2048.0}, {"b.bin", 500, -1}};
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) names.push_back("page-" + std::to_string(i) + ".html");
  std::vector<status_entry> eight;
  for (const std::string& name : names) eight.push_back({name, 2048, 1024.0});
  struct line_case {
    std::vector<status_entry> running;
    int columns;
    std::string line;
  };
  const std::vector<line_case> cases = {
      {two, 80, "alpha.txt 12.1K 2.0KB/s  b.bin 500B --.-KB/s"},
      // Labels cut to share what the figures leave.
      {two, 46, "alpha.txt 12.1K 2.0KB/s  b.bin 500B --.-KB/s"},
      {two, 42, "alpha. 12.1K 2.0KB/s  b.bin 500B --.-KB/s"},
      {{{"a", 1, 1.0}, {"long-name.html", 1, 1.0}}, 34, "a 1B 1.0B/s  long-name. 1B 1.0B/s"},
      // A name is cut before a UTF-8 sequence that does not fit whole.
      {{{"a", 1, 1.0}, {"x\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9.html", 1, 1.0}}, 34,
       "a 1B 1.0B/s  x\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 1B 1.0B/s"},
      // Fewer transfers shown, with their names, rather than figures alone.
      {two, 40, "alpha.txt 12.1K 2.0KB/s  +1"},
      {eight, 80, "page-0.ht 2.00K 1.0KB/s  page-1.htm 2.00K 1.0KB/s  page-2.htm 2.00K 1.0KB/s  +5"},
      // No room for a name: figures alone, as many transfers as fit.
      {two, 20, "12.1K 2.0KB/s  +1"},
      {two, 10, "+2"},
      {{}, 80, ""},
      // A label from a peer cannot act on the terminal.
      {{{"a\x1b[2Jb", 1, 1.0}}, 80, "a\\033[2Jb 1B 1.0B/s"},
  };
  for (const line_case& c : cases) {
    const std::string got = status_line(c.running, c.columns);
    EXPECT_EQ(got, c.line) << c.columns;
    EXPECT_LT(got.size(), static_cast<std::size_t>(c.columns));
    EXPECT_TRUE(printable(got)) << got;
  }
}

}  // namespace
}  // namespace voln
