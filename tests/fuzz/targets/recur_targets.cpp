// Recursion's parsers: links in HTML pages, rewriting them, robots rules.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/options.h"
#include "fuzz_targets.h"
#include "log/log.h"
#include "recur/convert.h"
#include "recur/css_links.h"
#include "recur/html_links.h"
#include "recur/html_scanner.h"
#include "recur/robots.h"
#include "url/scheme.h"
#include "url/url.h"

namespace voln::fuzz {

namespace {

namespace fs = std::filesystem;

void write_file(std::string_view target, const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) broken(target, "scratch file not written", path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every entry under `root` with its kind and, for files, its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> seen;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(e.path(), root).string();
    if (e.is_symlink())
      seen[name] = "link " + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      seen[name] = "dir";
    else
      seen[name] = "file " + read_file(e.path());
  }
  return seen;
}

// Quiet options, and a quiet log for the code that asks the log.
options quiet_options() {
  options opt;
  opt.quiet = 1;
  opt.verbose = 0;
  log_set_verbosity(verbosity::quiet);
  return opt;
}

}  // namespace

void html_links_input(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view name = "html_links";
  // An exact copy on the heap, so that a read one byte past the end is caught.
  const std::unique_ptr<char[]> copy(new char[size]);
  if (size) std::memcpy(copy.get(), data, size);
  const std::string_view text(copy.get(), size);

  for (const bool assets : {false, true}) {
    html_scan_state state;
    state.assets = assets;
    std::size_t from = 0;
    for (std::size_t n = 0; n <= size + 1; ++n) {
      std::size_t length = 0;
      const std::optional<std::size_t> at = html_next_link(state, text.substr(from), length, n == 0);
      if (!at) break;
      if (*at > size - from || length > size - from - *at) broken(name, "a link outside the page");
      if (!assets && (state.kind != html_value::link || state.flags != 0))
        broken(name, "a page asset found without the setting");
      from += *at + length;
      if (n == size + 1) broken(name, "more links than bytes");
    }
  }

  const std::string page = scratch_dir_path(name) + "/page.html";
  write_file(name, page, text);
  options opt = quiet_options();
  for (const bool assets : {false, true}) {
    opt.assets = assets;
    for (const std::optional<std::string>& this_url : {std::optional<std::string>("http://h/d/p.html"),
                                                       std::optional<std::string>()}) {
      std::int64_t previous_end = 0;
      for (const link_pos& link : links_from_html_file(opt, page, this_url, true)) {
        if (link.pos < previous_end || link.size < 0 || link.size > static_cast<std::int64_t>(size) - link.pos)
          broken(name, "a link position outside the page or out of order", link.url);
        previous_end = link.pos + link.size;
        if (link.url.empty()) broken(name, "an empty link kept");
        if (!assets && (link.flags & ~(LINK_RELATIVE | LINK_NO_SCHEME)) != 0)
          broken(name, "an asset flag without the setting", link.url);
        if ((link.flags & LINK_CSS) != 0 && scheme_of_text(link.url) == nullptr)
          broken(name, "a CSS link nobody fetches", link.url);
      }
    }
  }
}

void rewrite_links_input(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view name = "rewrite_links";
  // Which links to convert (a bit per link, in turn) and one position of
  // the input's own choosing, then the page.
  if (size < 6) return;
  const std::uint8_t convert = data[0];
  const bool odd_link = data[1] & 1;
  const std::int64_t odd_pos = (data[2] << 8 | data[3]) - 256;
  const std::int64_t odd_size = (data[4] << 8 | data[5]) - 256;
  const std::string_view text(reinterpret_cast<const char*>(data) + 6, size - 6);

  const fs::path root = fs::path(scratch_dir_path(name)) / "case";
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::create_directories(root / "h" / "d");
  fs::create_directories(root / "k");
  const fs::path page = root / "h" / "d" / "p.html";
  write_file(name, page, text);
  write_file(name, root / "h" / "d" / "q.html", "a neighbour");
  write_file(name, root / "k" / "z.html", "another host's page");
  fs::create_symlink("../../k/z.html", root / "h" / "d" / "to-z", ignored);
  const std::map<std::string, std::string> before = snapshot(root);

  const options opt = quiet_options();
  std::vector<link_pos> links = links_from_html_file(opt, page.string(), "http://h/d/p.html", true);
  bool any = false;
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (!(convert >> (i % 8) & 1)) continue;
    links[i].flags = (links[i].flags | LINK_CONVERT) & ~LINK_RELATIVE;
    links[i].local = (root / (i % 2 ? "k" : "h/d") / ("l" + std::to_string(i) + ".html")).string();
    any = true;
  }
  if (odd_link) {
    link_pos odd;
    odd.url = "http://h/odd";
    odd.flags = LINK_CONVERT;
    odd.local = (root / "h" / "odd.html").string();
    odd.pos = odd_pos;
    odd.size = odd_size;
    links.push_back(odd);
    any = true;
  }
  rewrite_links(page.string(), links);

  std::map<std::string, std::string> after = snapshot(root);
  const std::string page_name = fs::relative(page, root).string();
  const auto now = after.find(page_name);
  if (now == after.end() || !now->second.starts_with("file ")) broken(name, "the page is gone or no file");
  if (!any && now->second != before.at(page_name)) broken(name, "a page without converted links changed");
  after[page_name] = before.at(page_name);
  if (after != before) broken(name, "something beside the page was created, changed or removed");
}

void css_links_input(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view name = "css_links";
  const std::unique_ptr<char[]> copy(new char[size]);
  if (size) std::memcpy(copy.get(), data, size);
  const std::string_view text(copy.get(), size);

  const options opt = quiet_options();
  std::int64_t previous_end = 0;
  for (const link_pos& link : links_from_css_text(opt, "fuzz.css", text, "http://h/d/s.css")) {
    if (link.pos < previous_end || link.size < 0 || link.size > static_cast<std::int64_t>(size) - link.pos)
      broken(name, "a link position outside the text or out of order", link.url);
    previous_end = link.pos + link.size;
    if (link.url.empty()) broken(name, "an empty link kept");
    if ((link.flags & (LINK_CSS | LINK_ASSET)) != (LINK_CSS | LINK_ASSET)) broken(name, "a link not flagged CSS");
    if (scheme_of_text(link.url) == nullptr) broken(name, "a link nobody fetches", link.url);
    // Written back as a conversion would, each link scans as itself.
    for (const bool quoted : {false, true}) {
      const std::string again = quoted ? "a{b:url('" + css_link_text(link.url, true) + "')}"
                                       : "a{b:url(" + css_link_text(link.url, false) + ")}";
      const std::vector<link_pos> back = links_from_css_text(opt, "fuzz.css", again, "http://h/d/s.css");
      if (link.url.find('#') == std::string::npos && (back.size() != 1 || back[0].url != link.url))
        broken(name, "a converted link does not scan back", again);
    }
  }
}

void robots_input(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view name = "robots";
  const std::string file = scratch_dir_path(name) + "/robots.txt";
  write_file(name, file, std::string_view(reinterpret_cast<const char*>(data), size));
  for (const std::optional<std::string>& agent :
       {std::optional<std::string>(), std::optional<std::string>("Other/2.0")}) {
    const robots_rules rules = read_robots_rules(file, agent);
    if (!rules) continue;
    for (const std::string& rule : *rules) {
      if (rule.empty()) broken(name, "an empty rule, which would refuse everything");
      parsed_url u;
      u.path = rule;
      if (robots_allow(u, rules)) broken(name, "a path its own rule disallows is allowed", rule);
      u.path = rule + "/more";
      if (robots_allow(u, rules)) broken(name, "a path under a rule is allowed", rule);
    }
    parsed_url u;
    u.path = "/";
    const bool root_allowed = robots_allow(u, rules);
    bool refused_by_rule = false;
    for (const std::string& rule : *rules) refused_by_rule |= std::string_view("/").starts_with(rule);
    if (root_allowed == refused_by_rule) broken(name, "the root's verdict is not its rules'");
  }
}

}  // namespace voln::fuzz
