// Bits passed between the dispatcher, the protocol loops and recursion.
#pragma once

namespace voln {

enum doc_flag_bits : int {
  DOC_HTML = 1,       // HTML: may be scanned for links
  DOC_OK = 2,         // document present and good
  DOC_HEAD_ONLY = 4,  // send HEAD instead of GET
  DOC_NO_CACHE = 8,   // ask proxies not to answer from cache
  DOC_RANGES = 16,    // server may be asked for a range
};

}  // namespace voln
