/*
 * Checks that xrealloc, and new once install_new_handler has run, either deliver memory or end the
 * process with status 1 and a message. The failures run in child processes as death tests, so the
 * parent survives to read the log they leave. Each failing case runs twice: with a reporter that
 * writes to the log, then without one.
 */
#include "util/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "log/log.h"
#include "util/scratch_dir.h"

namespace voln {
namespace {

// With address sanitizer the one test that calls this is skipped at compile time, hence
// maybe_unused.
[[maybe_unused]] std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(Memory, AllocationsThatSucceed) {
  // Even a size of zero must give a real block, which the next call then grows.
  void* block = xrealloc(nullptr, 0);
  ASSERT_NE(block, nullptr);
  block = xrealloc(block, 100);
  std::memset(block, 'a', 100);
  block = xrealloc(block, 1 << 20);
  // Index 99 is the last byte of the old block, so it shows that growing copied all the way to the
  // end.
  EXPECT_EQ(static_cast<char*>(block)[99], 'a');
  std::free(block);
}

#if defined(__SANITIZE_ADDRESS__)
#define VOLN_HUGE_ALLOCATIONS_ABORT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOLN_HUGE_ALLOCATIONS_ABORT 1
#endif
#endif

// A failed allocation ends the run with status 1 and its report where the
// program's entry sends it (the log), or on standard error before that.
TEST(MemoryDeathTest, FailureIsReportedThroughTheLog) {
#ifdef VOLN_HUGE_ALLOCATIONS_ABORT
  GTEST_SKIP() << "the sanitizer's allocator aborts instead of failing";
#else
  const std::size_t huge = SIZE_MAX / 2;
  struct failure_case {
    const char* operation;
    void (*fail)(std::size_t);
  };
  const std::vector<failure_case> cases = {
      {"realloc", [](std::size_t n) { std::free(xrealloc(nullptr, n)); }},
      {"realloc", [](std::size_t n) { std::free(xrealloc(xrealloc(nullptr, 8), n)); }},
      {"new",
       [](std::size_t n) {
         install_new_handler();
         // Kept in a volatile so that the allocation cannot be elided.
         char* volatile block = new char[n];
         block[0] = 0;
         delete[] block;
       }},
  };
  for (const auto& c : cases) {
    testing::scratch_dir dir;
    const std::string log = dir / "log";
    // The log and the reporter are set up inside the child only. The parent stays without a
    // reporter, which is why the second EXPECT_EXIT below finds the message on standard error.
    EXPECT_EXIT(
        {
          (void)log_open(log.c_str(), false);
          set_out_of_memory_reporter([](const char* text) { log_printf("%s", text); });
          c.fail(huge);
        },
        ::testing::ExitedWithCode(1), "")
        << c.operation;
    EXPECT_EQ(contents(log), std::string("voln: ") + c.operation + ": Not enough memory.\n");
    EXPECT_EXIT(c.fail(huge), ::testing::ExitedWithCode(1),
                std::string("^voln: ") + c.operation + ": Not enough memory\\.\n$")
        << c.operation;
  }
#endif
}

}  // namespace
}  // namespace voln
