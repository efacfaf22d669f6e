/*
 * Checks both ways of filling a string_list: by default string_list_add keeps the items sorted and
 * unique, while STRING_LIST_APPEND keeps arrival order and repeats. Small lists pin down the
 * ordering, and a larger random run compares the default mode with std::set.
 */
#include "util/string_list.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace voln {
namespace {

TEST(StringList, SortedWithoutDuplicates) {
  string_list list;
  for (const char* text : {"b", "a", "b"}) string_list_add(list, text);
  EXPECT_EQ(list.items, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(string_list_contains(list, "a"));
  EXPECT_TRUE(string_list_contains(list, "b"));
  EXPECT_FALSE(string_list_contains(list, "c"));
  EXPECT_FALSE(string_list_contains(list, ""));
  // A freed list must still answer lookups, as an empty one.
  string_list_free(list);
  EXPECT_TRUE(list.items.empty());
  EXPECT_FALSE(string_list_contains(list, "a"));
}

TEST(StringList, ByteOrderAndEmbeddedPrefixes) {
  string_list list;
  for (const char* text : {"http://h/b", "http://h/", "HTTP://h/", "http://h/a", "http://h/\xe9", "http://h/"})
    string_list_add(list, text);
  // Bytes compare as unsigned: "H" (0x48) sorts before "h" (0x68), and 0xe9 comes after "b". As a
  // signed char it would be negative and sort first.
  EXPECT_EQ(list.items, (std::vector<std::string>{"HTTP://h/", "http://h/", "http://h/a", "http://h/b",
                                                  "http://h/\xe9"}));
}

TEST(StringList, AppendModeKeepsArrivalOrderAndDuplicates) {
  string_list list;
  for (const char* text : {"z.html", "a.html", "z.html"}) string_list_add(list, text, STRING_LIST_APPEND);
  EXPECT_EQ(list.items, (std::vector<std::string>{"z.html", "a.html", "z.html"}));
}

TEST(StringList, AgreesWithASetOnManyEntries) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> pick(0, 2999);
  string_list list;
  std::set<std::string> reference;
  // 5000 draws from 3000 values must repeat some, so duplicates are certain to occur.
  for (int i = 0; i < 5000; ++i) {
    std::string text = "http://host/" + std::to_string(pick(random));
    string_list_add(list, text);
    reference.insert(text);
  }
  EXPECT_EQ(list.items, std::vector<std::string>(reference.begin(), reference.end()));
  for (int i = 0; i < 3000; ++i) {
    std::string text = "http://host/" + std::to_string(i);
    EXPECT_EQ(string_list_contains(list, text), reference.count(text) == 1) << text;
  }
}

}  // namespace
}  // namespace voln
