// FTP retrieval of one URL.
#pragma once

#include "retr/context.h"
#include "retr/retrieval.h"
#include "status/status.h"
#include "url/url.h"

namespace voln {

// Fits `retrieval_function`.
[[nodiscard]] status_code ftp_retrieve(transfer_context& ctx, const parsed_url& u, const retrieval_request& request,
                                       document_facts& facts);

}  // namespace voln
