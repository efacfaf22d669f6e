#include "recur/html_links.h"

#include <cstdio>
#include <string_view>

#include "log/log.h"
#include "recur/html_scanner.h"
#include "url/link_resolution.h"
#include "url/scheme.h"
#include "url/url.h"
#include "util/stream.h"
#include "util/strings.h"

namespace voln {

namespace {

// The URL text of a link without a scheme, or nullopt when there is no base
// to resolve it against (after the message the settings ask for).
std::optional<std::string> resolve_relative(const options& opt, const std::string& shown_name,
                                            const std::optional<std::string>& this_url,
                                            const std::optional<std::string>& doc_base,
                                            std::string_view link, bool silent) {
  std::string base;
  if (!doc_base) {
    if (this_url) {
      base = *this_url;
    } else if (opt.basehref) {
      base = *opt.basehref;
    } else {
      if (!silent)
        log_message(log_kind::error, "Error (%s): Link %s without a base provided.\n", shown_name.c_str(),
                    escape_controls(link).c_str());
      return std::nullopt;
    }
  } else if (this_url) {
    base = merge_link(*this_url, *doc_base, !has_scheme_word(*doc_base));
  } else if (!has_scheme_word(*doc_base)) {
    log_message(log_kind::error, "Error (%s): Base %s relative, without referer URL.\n", shown_name.c_str(),
                escape_controls(*doc_base).c_str());
    return std::nullopt;
  } else {
    base = *doc_base;
  }
  return merge_link(base, link, true);
}

}  // namespace

std::vector<link_pos> links_from_html_file(const options& opt, const std::optional<std::string>& name,
                                           const std::optional<std::string>& this_url, bool silent) {
  const std::optional<std::string> loaded = load_link_source(name);
  if (!loaded) return {};
  return links_from_html_text(opt, name.value_or("-"), *loaded, this_url, silent);
}

std::vector<link_pos> links_from_html_text(const options& opt, const std::string& shown, std::string_view text,
                                           const std::optional<std::string>& this_url, bool silent) {
  std::vector<link_pos> list;
  log_debug("Loaded HTML file %s (size %lld).\n", shown.c_str(), static_cast<long long>(text.size()));

  html_scan_state scan;
  std::size_t from = 0;
  bool reset = true;
  for (;;) {
    std::size_t size = 0;
    std::optional<std::size_t> at =
        html_next_link(scan, text.substr(from), size, reset);
    reset = false;
    if (!at) break;
    std::size_t start = from + *at;
    std::size_t length = size;
    from = start + length;
    if (length > MAX_LINK_LENGTH) {
      log_debug("Skipping a link of %zu bytes, longer than %zu.\n", length, MAX_LINK_LENGTH);
      continue;
    }

    std::string_view raw(text.data() + start, length);
    std::size_t blanks = 0;
    while (blanks < length && is_c_space(raw[blanks])) ++blanks;
    std::string_view after = raw.substr(blanks);
    const bool has_scheme = scheme_word_length(after) != 0;
    const bool absolute =
        (has_scheme && !starts_with_nocase(after, "http:")) || starts_with_nocase(after, "http://");

    link_pos link;
    if (absolute) {
      start += blanks;
      length -= blanks;
      std::string_view kept(text.data() + start, length);
      if (scheme_of_text(kept) == nullptr) continue;
      link.url.assign(kept);
    } else {
      // "http:foo.html" is the relative link foo.html.
      if (starts_with_nocase(after, "http:") && length > blanks + 5) {
        start += blanks + 5;
        length -= blanks + 5;
      }
      std::string_view kept(text.data() + start, length);
      std::optional<std::string> url =
          resolve_relative(opt, shown, this_url, html_base(scan), kept, silent);
      if (!url) continue;
      link.url = std::move(*url);
      link.flags = LINK_NO_SCHEME;
      if (kept.empty() || kept[0] != '/') link.flags |= LINK_RELATIVE;
    }
    if (log_debug_enabled()) {
      const std::optional<std::string>& base = html_base(scan);
      log_debug("file %s; this_url %s; base %s\nlink: %s; constr: %s\n", shown.c_str(),
                this_url ? mask_url_password(*this_url).c_str() : "(null)",
                base ? mask_url_password(*base).c_str() : "(null)",
                mask_url_password(std::string_view(text.data() + start, length)).c_str(),
                mask_url_password(link.url).c_str());
    }
    link.pos = static_cast<std::int64_t>(start);
    link.size = static_cast<std::int64_t>(length);
    list.push_back(std::move(link));
  }
  return list;
}

}  // namespace voln
