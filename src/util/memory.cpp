#include "util/memory.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace voln {

namespace {

out_of_memory_reporter reporter = nullptr;

}  // namespace

void set_out_of_memory_reporter(out_of_memory_reporter report) { reporter = report; }

void out_of_memory(const char* operation) {
  // A second failure while reporting the first must not loop back here.
  static bool reporting = false;
  if (!reporting) {
    reporting = true;
    // Formatted on the stack: the heap is what just failed.
    char text[256];
    std::snprintf(text, sizeof text, "voln: %s: Not enough memory.\n", operation);
    if (reporter)
      reporter(text);
    else
      std::fputs(text, stderr);
  }
  std::exit(1);
}

void install_new_handler() {
  std::set_new_handler([] { out_of_memory("new"); });
}

void* xrealloc(void* block, std::size_t size) {
  void* grown = block ? std::realloc(block, size ? size : 1) : std::malloc(size ? size : 1);
  if (!grown) out_of_memory("realloc");
  return grown;
}

}  // namespace voln
