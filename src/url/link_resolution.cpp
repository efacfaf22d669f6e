#include "url/link_resolution.h"

#include <algorithm>

namespace voln {

std::string merge_link(std::string_view base, std::string_view link, bool relative) {
  if (!relative) return std::string(link);

  std::string out;
  if (link.empty() || link[0] != '/') {
    // Relative to the base's directory: keep the base up to its last slash,
    // unless that slash is still part of the "//" after the scheme.
    std::size_t slash = base.rfind('/');
    if (slash == std::string_view::npos || slash == 0 || base[slash - 1] == '/') {
      out.assign(base);
      out += '/';
    } else {
      out.assign(base.substr(0, slash + 1));
    }
    out += link;
    return out;
  }

  // From the server root: cut at the first single slash, past any "//".
  std::size_t i = 0;
  while (i < base.size()) {
    if (base[i] == '/') {
      if (i + 1 < base.size() && base[i + 1] == '/') {
        i += 2;
        continue;
      }
      break;
    }
    ++i;
  }
  out.assign(base.substr(0, i));
  out += link;
  return out;
}

std::string relative_local_path(std::string_view from, std::string_view to) {
  if (!to.empty() && to[0] == '/') return std::string(to);

  std::size_t common = 0;
  std::size_t limit = std::min(from.size(), to.size());
  for (std::size_t i = 0; i < limit && from[i] == to[i]; ++i)
    if (from[i] == '/') common = i + 1;

  std::size_t ups = std::count(from.begin() + static_cast<std::ptrdiff_t>(common), from.end(), '/');
  std::string out;
  out.reserve(ups * 3 + to.size() - common);
  for (std::size_t k = 0; k < ups; ++k) out += "../";
  out += to.substr(common);
  return out;
}

}  // namespace voln
