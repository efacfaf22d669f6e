#include "recur/css_links.h"

namespace voln {

std::vector<link_pos> links_from_css_text(const options&, const std::string&, std::string_view,
                                          const std::optional<std::string>&) {
  return {};
}

std::string css_link_text(std::string_view link, bool) { return std::string(link); }

}  // namespace voln
