// URLs: parsing, the canonical text, hidden passwords, local file names.
#include <string>
#include <vector>

#include "config/options.h"
#include "fuzz_targets.h"
#include "net/host_cache.h"
#include "url/local_names.h"
#include "url/url.h"

namespace voln::fuzz {

namespace {

constexpr std::string_view name = "url";

bool only_x(const std::optional<std::string>& text) {
  return !text || text->find_first_not_of('x') == std::string::npos;
}

// Every component is a real name: none empty, ".", or "..", and the user's
// prefix comes first.
bool stays_inside(const std::string& local, const std::optional<std::string>& prefix) {
  std::string_view rest = local;
  if (prefix && *prefix != ".") {
    if (rest.substr(0, prefix->size() + 1) != *prefix + "/") return false;
    rest.remove_prefix(prefix->size() + 1);
  }
  for (;;) {
    const std::size_t end = rest.find('/');
    const std::string_view component = rest.substr(0, end);
    if (component.empty() || component == "." || component == "..") return false;
    if (end == std::string_view::npos) return true;
    rest.remove_prefix(end + 1);
  }
}

void check_same(const parsed_url& a, const parsed_url& b, std::string_view what) {
  if (a.url != b.url || a.proto != b.proto || a.host != b.host || a.port != b.port || a.dir != b.dir ||
      a.file != b.file || a.path != b.path || a.user != b.user || a.passwd != b.passwd)
    broken(name, what, a.url + " / " + b.url);
}

}  // namespace

void url_input(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  parsed_url u;
  if (parseurl(text, u, false) != URLOK) return;

  parsed_url again;
  if (parseurl(u.url, again, false) != URLOK) broken(name, "canonical text does not parse", u.url);
  check_same(u, again, "canonical text parses to another URL");

  if (u.passwd && !u.passwd->empty()) {
    const std::string hidden = url_to_string(u, true).value_or("");
    parsed_url shown;
    if (parseurl(hidden, shown, false) != URLOK) broken(name, "hidden text does not parse", hidden);
    if (shown.host != u.host || shown.user != u.user || !only_x(shown.passwd))
      broken(name, "hidden text shows the password", hidden);

    const std::string masked = mask_url_password(text);
    parsed_url masked_url;
    if (parseurl(masked, masked_url, false) != URLOK || !only_x(masked_url.passwd))
      broken(name, "masked input shows the password", masked);
  }

  // Host names as written: no lookup leaves the machine.
  host_cache hosts;
  const std::vector<std::optional<std::string>> prefixes = {std::nullopt, ".", "dl", "/abs/dl"};
  options opt;
  opt.simplehostcheck = 1;
  for (const auto& prefix : prefixes) {
    for (bool dirstruct : {false, true}) {
      for (int cutdirs : {0, 2}) {
        opt.dirprefix = prefix;
        opt.dirstruct = dirstruct ? dir_hierarchy::on : dir_hierarchy::off;
        opt.cutdirs = cutdirs;
        const std::string local = local_file_name(opt, hosts, u);
        if (!stays_inside(local, prefix)) broken(name, "local name leaves the download folder", local);
      }
    }
  }
}

}  // namespace voln::fuzz
