// The per-URL HTTP loop: retries, time-stamping, continuation, totals.
#pragma once

#include <optional>
#include <string>

#include "retr/context.h"
#include "retr/retrieval.h"
#include "status/status.h"
#include "url/url.h"

namespace voln {

// Fits `retrieval_function`.
[[nodiscard]] status_code http_retrieve(transfer_context& ctx, const parsed_url& u,
                                        const retrieval_request& request, document_facts& facts);

// What the loop does with the result of one transaction.
enum class http_result_action {
  retry,         // transient: report and try again while tries are left
  restart,       // the document changed since the stored bytes: fetch it whole
  cannot_write,  // the local file failed: report and stop
  stop,          // retrying will not help: stop with this status
  redirect,      // a new location: the dispatcher starts over there
  evaluate,      // the exchange ran to its end: look at what arrived
  unexpected,    // no transaction returns this: a programming error
};

http_result_action http_result_action_for(status_code result);

}  // namespace voln
