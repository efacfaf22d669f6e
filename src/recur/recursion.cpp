#include "recur/recursion.h"

namespace voln {

// Recursive retrieval is not built yet: a document is retrieved alone.
void recursion_reset() {}
void recursion_cleanup() {}
status_code recurse_document(const options&, run_state&, const std::string&, const std::string&) {
  return RETRIEVAL_OK;
}

}  // namespace voln
