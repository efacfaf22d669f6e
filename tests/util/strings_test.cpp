/*
 * Pins down exact results of the text helpers: splitting and joining lists, printing numbers,
 * escaping control bytes, classing characters and checking host names. Most tests walk a local
 * table of inputs and expected outputs with a non-fatal EXPECT_EQ, so one failing row doesn't hide
 * the rows after it. The tests share no state and can run in any order.
 */
#include "util/strings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>

namespace voln {
namespace {

TEST(SplitList, ItemsBetweenCommas) {
  struct split_case {
    std::string_view text;
    std::vector<std::string> items;
  };
  // Blanks are dropped only after a comma: "a, b ,c" keeps the space in "b ", and a leading space
  // in the text stays too. Each comma separates two items, so "a," ends with an empty one, yet an
  // empty text gives no items at all.
  const std::vector<split_case> cases = {
      {"", {}},
      {"single", {"single"}},
      {"a, b ,c", {"a", "b ", "c"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {",", {"", ""}},
      {" a,\t \nb", {" a", "b"}},
      {"a,   ", {"a", ""}},
      {"x y,z", {"x y", "z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_list(c.text), c.items) << "text: \"" << c.text << '"';
}

TEST(MergeListVectors, AppendsInOrder) {
  std::vector<std::string> first;
  merge_list_vectors(first, {"x", "y"});
  EXPECT_EQ(first, (std::vector<std::string>{"x", "y"}));
  // Appending an empty list must neither clear the target nor add an empty item.
  merge_list_vectors(first, {});
  EXPECT_EQ(first, (std::vector<std::string>{"x", "y"}));
  merge_list_vectors(first, {"z"});
  EXPECT_EQ(first, (std::vector<std::string>{"x", "y", "z"}));
}

TEST(Numbers, Texts) {
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct number_case {
    std::int64_t n;
    const char* text;
    const char* grouped;
  };
  // The sign isn't counted as a digit when grouping, so -123456 gives "-123,456" and not
  // "-,123,456". The lowest value needs its own row because its magnitude is one more than the
  // maximum, so negating it would overflow.
  const std::vector<number_case> cases = {
      {0, "0", "0"},
      {9, "9", "9"},
      {10, "10", "10"},
      {-10, "-10", "-10"},
      {999, "999", "999"},
      {1000, "1000", "1,000"},
      {-1234, "-1234", "-1,234"},
      {123456, "123456", "123,456"},
      {-123456, "-123456", "-123,456"},
      {1234567, "1234567", "1,234,567"},
      {-2147483647, "-2147483647", "-2,147,483,647"},
      {-2147483647 - 1, "-2147483648", "-2,147,483,648"},
      {5000000000, "5000000000", "5,000,000,000"},
      {max, "9223372036854775807", "9,223,372,036,854,775,807"},
      // The most negative value is written out in full, sign included.
      {min, "-9223372036854775808", "-9,223,372,036,854,775,808"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(long_to_text(c.n), c.text) << c.n;
    EXPECT_EQ(group_digits(c.n), c.grouped) << c.n;
  }
}

// Both calls come before either check, so a result that changed with the next call would show up
// in the first one.
TEST(Numbers, GroupDigitsResultsAreIndependent) {
  const std::string first = group_digits(1000);
  const std::string second = group_digits(-5);
  EXPECT_EQ(first, "1,000");
  EXPECT_EQ(second, "-5");
}

TEST(EscapeControls, ControlBytesBecomeOctal) {
  struct escape_case {
    std::string text;
    std::string shown;
  };
  // Escapes are a backslash and three octal digits: byte 0x1b becomes \033. A backslash in the
  // input isn't doubled, so the output can't be turned back unambiguously. Inputs holding a zero
  // byte need an explicit length, and some literals are split because a hex escape swallows every
  // hex digit that follows it.
  const std::vector<escape_case> cases = {
      {"Not Found", "Not Found"},
      {"\x1b]0;owned\x07\x1b[31mred", "\\033]0;owned\\007\\033[31mred"},
      {std::string("a\0b", 3), "a\\000b"},
      {"tab\there\r\n", "tab\\011here\\015\\012"},
      {"del\x7f", "del\\177"},
      {"\x1f \x20~", "\\037  ~"},
      // The UTF-8 form of a C1 control (here CSI) is escaped; other UTF-8 text is not.
      {"\xc2\x9b" "31m", "\\302\\23331m"},
      {"caf\xc3\xa9 \xe2\x82\xac \xc2\xa0", "caf\xc3\xa9 \xe2\x82\xac \xc2\xa0"},
      {"\xc2", "\xc2"},
      {"back\\slash", "back\\slash"},
      // Raw C1 bytes (CSI, and the ends of the range) outside any sequence.
      {"a\x9b" "2Jb", "a\\2332Jb"},
      {"\x80\x9f\xa0\xff", "\\200\\237\xa0\xff"},
      {"\xc2\x80\xc2\x9f", "\\302\\200\\302\\237"},
      // Continuation bytes 0x80..0x9F inside a well-formed sequence are text.
      {"\xc3\x80 \xe2\x80\x94 \xf0\x9f\x98\x80 \xe4\x9b\x9b", "\xc3\x80 \xe2\x80\x94 \xf0\x9f\x98\x80 \xe4\x9b\x9b"},
      // ... but not in a cut or malformed one: overlong, surrogate, past U+10FFFF.
      {"\xe2\x80", "\xe2\\200"},
      {"\xc3\x9b\x9b", "\xc3\x9b\\233"},
      {"\xe0\x80\x9b", "\xe0\\200\\233"},
      {"\xc1\x9b", "\xc1\\233"},
      {"\xed\xa0\x80", "\xed\xa0\\200"},
      {"\xf4\x90\x80\x80", "\xf4\\220\\200\\200"},
      // Bidirectional controls: the marks, embeddings and overrides, isolates.
      {"a\xe2\x80\x8e" "b\xe2\x80\x8f", "a\\342\\200\\216b\\342\\200\\217"},
      {"evil\xe2\x80\xaegpj.exe", "evil\\342\\200\\256gpj.exe"},
      {"\xe2\x80\xaa\xe2\x80\xac", "\\342\\200\\252\\342\\200\\254"},
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\342\\201\\246x\\342\\201\\251"},
      {"\xd8\x9c", "\\330\\234"},
      // Their neighbours are ordinary text.
      {"\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.text), c.shown) << c.text;
}

TEST(EscapeControls, LineEndKeptOnlyAtTheEnd) {
  struct end_case {
    std::string text;
    std::string end;
    std::string shown;
  };
  // The ending is spared only if the text finishes with all of it: "half\r" lacks the "\n" of
  // "\r\n", so its "\r" is escaped. An earlier "\r\n" inside the text is escaped as well, and an
  // empty ending spares nothing.
  const std::vector<end_case> cases = {
      {"USER a\x1b\r\n", "\r\n", "USER a\\033\r\n"},
      {"a\r\nb\r\n", "\r\n", "a\\015\\012b\r\n"},
      {"half\r", "\r\n", "half\\015"},
      {"-rw x\r", "\r", "-rw x\r"},
      {"\r", "\r", "\r"},
      {"", "\r", ""},
      {"no end\n", "", "no end\\012"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls_but_end(c.text, c.end), c.shown) << c.text;
}

// The protocol tests stay those of the C locale in every locale.
TEST(CharClasses, MatchTheCLocale) {
  // The counter is an int so that it can reach 256 and end the loop, and so that the standard
  // functions get a value in their valid range, never a negative char.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // Bytes from 128 up must be refused whatever the locale says about them.
    EXPECT_EQ(is_c_space(c), b < 128 && std::isspace(b) != 0) << b;
    EXPECT_EQ(is_digit(c), b < 128 && std::isdigit(b) != 0) << b;
  }
}

TEST(HostNameChars, RefusesWhatNoHostNameHolds) {
  struct host_case {
    std::string name;
    bool ok;
  };
  // Only the characters are judged, not the form of the name, so "user@host" passes, as do
  // non-ASCII bytes. Blanks, control bytes and delimiters such as ':' and '/' are refused, which
  // also rules out a bracketed IPv6 address.
  const std::vector<host_case> cases = {
      {"example.org", true},
      {"127.0.0.1", true},
      {"a-b_c~d", true},
      {"user@host", true},
      {"b\xc3\xbc" "cher.example", true},
      {"", false},
      {"127.0.0.1 evil", false},
      {"h\tx", false},
      {"h\r\nX: y", false},
      {std::string("h\0x", 3), false},
      {"h\x7f", false},
      {"a:b", false},
      {"a/b", false},
      {"a%b", false},
      {"a?b", false},
      {"a#b", false},
      {"[::1]", false},
      {"a\\b", false},
      {"a\"b<c>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_name_chars_ok(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace voln
