// Rewriting the links of saved pages to point at the local copies.
#pragma once

namespace voln {

void convert_downloaded_links();

}  // namespace voln
