/*
 * Reports the unhandled status on standard error, then aborts the process without normal cleanup.
 */
#include "status/status.h"

#include <cstdio>
#include <cstdlib>

namespace voln {

void unexpected_status(const char* where, status_code status) {
  std::fprintf(stderr, "voln: %s: unexpected status %d\n", where, static_cast<int>(status));
  std::abort();
}

}  // namespace voln
