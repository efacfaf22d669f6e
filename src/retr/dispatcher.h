// The single entry for fetching one URL, and input-file lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/options.h"
#include "retr/context.h"
#include "retr/retrieval.h"
#include "retr/status.h"

namespace voln {

// Parses, applies a proxy, dispatches by scheme and follows redirections.
// `facts` may be null; its local name is that of the last document, its
// final URL the one the redirections ended at. Credentials from the
// settings and .netrc go only to `origin`, by default the URL's own scheme,
// host and port. With `one_document` an FTP URL fetches that one document,
// never a directory tree, whatever the recursive setting.
[[nodiscard]] status_code retrieve(const options& opt, run_state& run, std::string_view url,
                                   const std::optional<std::string>& referer, document_facts* facts,
                                   const std::optional<credential_origin>& origin = std::nullopt,
                                   bool one_document = false);

[[nodiscard]] status_code retrieve_list(const options& opt, run_state& run, const std::string& name,
                                        bool html, int& count);

}  // namespace voln
