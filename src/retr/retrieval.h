// What a caller asks of one protocol retrieval and what it learns back; one
// shape for every protocol, so the dispatcher can hold either by pointer.
#pragma once

#include <optional>
#include <string>

#include "retr/context.h"
#include "status/status.h"
#include "url/url.h"

namespace voln {

struct retrieval_request {
  // False for a URL reached by a redirection: that one document is fetched
  // whatever the recursive setting says.
  bool allow_recursion = true;
  // Named a stylesheet by the link that led to it: saved under a name that
  // ends in ".css", as a browser reading the copy needs.
  bool stylesheet = false;
};

struct document_facts {
  bool ok = false;    // the document is present and good
  bool html = false;  // HTML: may be scanned for links
  bool css = false;   // served as a stylesheet (text/css)
  std::optional<std::string> local;         // the file it went into, when one was chosen
  std::optional<std::string> new_location;  // where the server sent the client on to
  // Not tried: the server turned the login away while another transfer of
  // the run held one (only where run_state::defer_turned_away allows it).
  bool turned_away = false;
  // Set by the dispatcher: the URL the retrieval ended at, redirections followed.
  std::optional<std::string> final_url;
};

// The URL record is the caller's and is left as it was.
using retrieval_function = status_code (*)(transfer_context& ctx, const parsed_url& u,
                                           const retrieval_request& request, document_facts& facts);

}  // namespace voln
