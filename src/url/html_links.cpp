#include "url/link_list.h"

namespace voln {

// HTML pages give no links until the page scanner is in place.
std::vector<link_pos> links_from_html_file(const std::optional<std::string>& /*name*/,
                                           const std::optional<std::string>& /*this_url*/,
                                           bool /*silent*/) {
  return {};
}

}  // namespace voln
