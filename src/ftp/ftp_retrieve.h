// FTP retrieval of one URL.
#pragma once

#include "retr/status.h"
#include "url/url.h"

namespace voln {

[[nodiscard]] status_code ftp_retrieve(parsed_url& u, int& flags);

}  // namespace voln
