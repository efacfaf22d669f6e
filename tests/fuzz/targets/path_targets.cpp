// Joining links with their base, and path simplification.
#include <string>

#include "fuzz_targets.h"
#include "url/link_resolution.h"
#include "url/url.h"
#include "util/files.h"

namespace voln::fuzz {

// Checks link joining and path simplification on arbitrary bytes, aborting through `broken` on a
// bad result. The first target skips inputs without a newline or with an unparsable base, then
// parses the merged URL again to compare its protocol, host and port with the base's. The second
// simplifies a path in place and inspects what is left.
void merge_link_input(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view name = "merge_link";
  // The base URL up to the first line end, the link after it.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = text.find('\n');
  if (cut == std::string_view::npos) return;
  parsed_url base;
  if (parseurl(text.substr(0, cut), base, false) != URLOK) return;
  const std::string_view link = text.substr(cut + 1);
  const bool relative = !has_scheme_word(link);
  const std::string merged = merge_link(base.url, link, relative);
  // A link with its own scheme may lead to any server, so there is nothing to compare.
  if (!relative) return;
  // A link without a scheme stays on its page's server.
  parsed_url u;
  if (parseurl(merged, u, false) != URLOK) return;
  if (u.proto != base.proto || u.host != base.host || u.port != base.port)
    broken(name, "a relative link left its server", base.url + " + " + std::string(link) + " = " + merged);
}

void simplify_path_input(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view name = "simplify_path";
  std::string path(reinterpret_cast<const char*>(data), size);
  const std::string given = path;
  simplify_path(path);
  // Walks the components between slashes: "/a/b" gives "", "a" and "b". An empty one passes, and
  // "." passes only as the whole result.
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t end = rest.find('/');
    const std::string_view component = rest.substr(0, end);
    if (component == "..") broken(name, "the result climbs above its root", given + " -> " + path);
    if (component == "." && path != ".") broken(name, "a \".\" is left", given + " -> " + path);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // Simplifying must be idempotent: a second pass over the result may change nothing.
  std::string again = path;
  simplify_path(again);
  if (again != path) broken(name, "a simplified path simplifies further", given + " -> " + path + " -> " + again);
}

}  // namespace voln::fuzz
