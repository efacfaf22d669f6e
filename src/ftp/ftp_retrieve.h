// FTP retrieval of one URL.
#pragma once

#include "retr/context.h"
#include "retr/status.h"
#include "url/url.h"

namespace voln {

// `allow_recursion` is false for a URL reached by a redirection, which is
// fetched as one document whatever the recursive setting.
[[nodiscard]] status_code ftp_retrieve(transfer_context& ctx, parsed_url& u, int& flags, bool allow_recursion);

}  // namespace voln
