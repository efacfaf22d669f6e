#include "util/memory.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "log/log.h"

namespace voln {

void out_of_memory(const char* operation) {
  // A second failure while reporting the first must not loop back here.
  static bool reporting = false;
  if (!reporting) {
    reporting = true;
    // Growing the saved copy is what may have failed; stop trying.
    log_set_saving(false);
    log_printf("voln: %s: Not enough memory.\n", operation);
  }
  std::exit(1);
}

void install_new_handler() {
  std::set_new_handler([] { out_of_memory("new"); });
}

void* xmalloc(std::size_t size) {
  // malloc(0) may legally return null; never let that look like a failure.
  void* block = std::malloc(size ? size : 1);
  if (!block) out_of_memory("malloc");
  return block;
}

void* xrealloc(void* block, std::size_t size) {
  void* grown = block ? std::realloc(block, size ? size : 1) : std::malloc(size ? size : 1);
  if (!grown) out_of_memory("realloc");
  return grown;
}

char* xstrdup(const char* text) {
  char* copy = ::strdup(text);
  if (!copy) out_of_memory("strdup");
  return copy;
}

}  // namespace voln
