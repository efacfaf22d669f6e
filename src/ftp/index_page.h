// The HTML index page of a parsed FTP directory listing.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "ftp/listing.h"
#include "status/status.h"
#include "url/url.h"
#include "util/html_quote.h"

namespace voln {

struct index_page_options {
  std::FILE* outputstream = nullptr;  // when set, the page goes here and it stays open
};

// Writes the page for the directory `u` (host, port, dir, user are used) into
// `file`, or into options.outputstream. FTP_OK; FILE_OPEN_FAILED when the file
// cannot be opened; FILE_WRITE_FAILED when the page did not reach the file.
[[nodiscard]] status_code write_listing_index(const std::string& file, const parsed_url& u,
                                              const remote_listing& list, const index_page_options& options);

}  // namespace voln
