#include "retr/body_decoder.h"

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace voln {
namespace {

// The sinks as one string; fails once it holds `limit` bytes.
class string_sink final : public body_writer {
 public:
  bool write(std::string_view piece) override {
    if (text.size() + piece.size() > limit) return false;
    text += piece;
    return true;
  }
  std::string text;
  std::size_t limit = std::string::npos;
};

// Replaces every `from` with `to`; `to` may be longer, as a decompressor's
// output is.
class replacing_row final : public body_decoder {
 public:
  replacing_row(char from, std::string to) : from_(from), to_(std::move(to)) {}
  bool decode(std::string_view piece, body_writer& next) override {
    std::string out;
    for (char c : piece) out += c == from_ ? to_ : std::string(1, c);
    return next.write(out);
  }
  bool finish(body_writer&) override { return true; }

 private:
  char from_;
  std::string to_;
};

// Holds the last byte of what it got until more comes or the body ends, as
// a decoder does with a unit cut between two pieces; `broken` makes it
// refuse its input.
class holding_row final : public body_decoder {
 public:
  bool decode(std::string_view piece, body_writer& next) override {
    if (broken) return false;
    held_ += piece;
    if (held_.size() < 2) return true;
    const std::string ready = held_.substr(0, held_.size() - 1);
    held_.erase(0, ready.size());
    return next.write(ready);
  }
  bool finish(body_writer& next) override { return held_.empty() || next.write(std::exchange(held_, {})); }
  bool broken = false;

 private:
  std::string held_;
};

TEST(DecoderChain, WithoutRowsTheBytesPassAsTheyCame) {
  string_sink sinks;
  decoder_chain chain(sinks);
  EXPECT_TRUE(chain.write("ab"));
  EXPECT_TRUE(chain.write(std::string_view("\0c", 2)));
  EXPECT_TRUE(chain.finish());
  EXPECT_EQ(sinks.text, std::string("ab\0c", 4));
}

TEST(DecoderChain, RowsDecodeInTheOrderAddedAndEndInOrder) {
  // "a" becomes "bb", then every "b" becomes "c": the order tells.
  for (const bool replace_a_first : {true, false}) {
    string_sink sinks;
    decoder_chain chain(sinks);
    if (replace_a_first) chain.add(std::make_unique<replacing_row>('a', "bb"));
    chain.add(std::make_unique<replacing_row>('b', "c"));
    if (!replace_a_first) chain.add(std::make_unique<replacing_row>('a', "bb"));
    chain.add(std::make_unique<holding_row>());
    EXPECT_TRUE(chain.write("xa"));
    EXPECT_TRUE(chain.write("b"));
    // The last row holds back the last byte until the chain ends.
    EXPECT_EQ(sinks.text, replace_a_first ? "xcc" : "xbb");
    EXPECT_TRUE(chain.finish());
    EXPECT_EQ(sinks.text, replace_a_first ? "xccc" : "xbbc");
  }
}

TEST(DecoderChain, WhatARowHoldsAtTheEndGoesThroughTheRowsAfterIt) {
  string_sink sinks;
  decoder_chain chain(sinks);
  chain.add(std::make_unique<holding_row>());
  chain.add(std::make_unique<replacing_row>('z', "!"));
  EXPECT_TRUE(chain.write("az"));
  EXPECT_EQ(sinks.text, "a");
  EXPECT_TRUE(chain.finish());
  EXPECT_EQ(sinks.text, "a!");
}

TEST(DecoderChain, AFailingRowOrSinkEndsTheBody) {
  {
    string_sink sinks;
    decoder_chain chain(sinks);
    auto row = std::make_unique<holding_row>();
    holding_row& holding = *row;
    chain.add(std::move(row));
    EXPECT_TRUE(chain.write("ab"));
    holding.broken = true;
    EXPECT_FALSE(chain.write("c"));
    EXPECT_EQ(sinks.text, "a");
  }
  {
    string_sink sinks;
    sinks.limit = 3;
    decoder_chain chain(sinks);
    chain.add(std::make_unique<replacing_row>('a', "aa"));
    EXPECT_TRUE(chain.write("a"));
    EXPECT_FALSE(chain.write("a"));
    EXPECT_EQ(sinks.text, "aa");
  }
}

}  // namespace
}  // namespace voln
