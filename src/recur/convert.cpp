#include "recur/convert.h"

namespace voln {

// Link conversion is not built yet.
void convert_downloaded_links() {}

}  // namespace voln
