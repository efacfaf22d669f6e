// Recursive retrieval of HTML documents.
#pragma once

#include <string>

#include "config/options.h"
#include "retr/context.h"
#include "retr/status.h"

namespace voln {

void recursion_reset();
void recursion_cleanup();
[[nodiscard]] status_code recurse_document(const options& opt, run_state& run, const std::string& file,
                                           const std::string& this_url);

}  // namespace voln
