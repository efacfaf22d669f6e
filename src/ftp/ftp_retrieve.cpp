#include "ftp/ftp_retrieve.h"

#include "log/log.h"

namespace voln {

// FTP is not built yet: such URLs are refused as an unsupported protocol.
status_code ftp_retrieve(transfer_context& ctx, parsed_url& u, int& flags, bool /*allow_recursion*/) {
  flags = 0;
  if (!ctx.quiet()) {
    log_printf("%s: %s.\n", url_to_string(u, true).value_or(u.host).c_str(),
               url_error_text(URL_UNKNOWN_SCHEME));
  }
  return URL_UNKNOWN_SCHEME;
}

}  // namespace voln
