/*
 * Turns an HTML document into a list of resolved links, each with the byte range of its text in
 * the document so that a conversion can replace it. The scanner hands over one value at a time,
 * and its kind decides the route: a plain link goes straight to add_link, a srcset is first split
 * into candidates, and CSS goes through append_css_links, whose positions are then shifted back to
 * document offsets. The base tag seen so far, the document's own URL and the basehref setting
 * together give the base for relative links. The scan state and one CSS budget last for the whole
 * document.
 */
#include "recur/html_links.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "log/log.h"
#include "recur/css_links.h"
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
  // Without a base tag the document's own URL wins over the basehref setting. With one, the tag's
  // value is itself resolved against that URL, and basehref is not consulted.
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
    // A relative base tag with no document URL leaves nothing to resolve against. Unlike the
    // message above, this one is logged even when silent is set.
    log_message(log_kind::error, "Error (%s): Base %s relative, without referer URL.\n", shown_name.c_str(),
                escape_controls(*doc_base).c_str());
    return std::nullopt;
  } else {
    base = *doc_base;
  }
  return merge_link(base, link, true);
}

// The base CSS inside the document resolves against, or none; the messages
// about a missing base are the links' own.
std::optional<std::string> css_base(const options& opt, const std::optional<std::string>& this_url,
                                    const std::optional<std::string>& doc_base) {
  // Picks the base in the same order as resolve_relative, but returns it unmerged and logs
  // nothing, so a caller can try for a base without producing a message.
  if (!doc_base) return this_url ? this_url : opt.basehref;
  if (this_url) return merge_link(*this_url, *doc_base, !has_scheme_word(*doc_base));
  if (!has_scheme_word(*doc_base)) return std::nullopt;
  return doc_base;
}

// Reads the character references of an attribute value: the decoded text,
// and for each of its bytes (and its end) the offset in `raw` it came from.
// Only what CSS in an attribute can need is known by name.
void decode_attribute(std::string_view raw, std::string& text, std::vector<std::size_t>& from) {
  struct named {
    std::string_view name;
    std::string_view text;
  };
  static constexpr named names[] = {
      {"quot", "\""}, {"apos", "'"},   {"amp", "&"},     {"lt", "<"},       {"gt", ">"},     {"lpar", "("},
      {"rpar", ")"},  {"bsol", "\\"},  {"sol", "/"},     {"colon", ":"},    {"semi", ";"},   {"num", "#"},
      {"comma", ","}, {"period", "."}, {"Tab", "\t"},    {"NewLine", "\n"}, {"nbsp", "\xc2\xa0"},
      {"percnt", "%"}, {"quest", "?"}, {"equals", "="},  {"excl", "!"},
  };
  text.clear();
  from.clear();
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t at = i;
    std::string decoded;
    // A numeric reference, decimal or hex. When no digit follows, i stays where it was and the "&"
    // is copied below as plain text.
    if (raw[i] == '&' && i + 1 < raw.size() && raw[i + 1] == '#') {
      std::size_t p = i + 2;
      const bool hex = p < raw.size() && (raw[p] == 'x' || raw[p] == 'X');
      if (hex) ++p;
      std::uint32_t cp = 0;
      const std::size_t digits = p;
      // Eight digits at most keep cp within 32 bits: the largest values are 0xffffffff and
      // 99999999. Further digits are left in the input as ordinary text.
      while (p < raw.size() && p - digits < 8 &&
             (hex ? std::isxdigit(static_cast<unsigned char>(raw[p])) : raw[p] >= '0' && raw[p] <= '9')) {
        const char c = raw[p++];
        // Setting bit 0x20 folds A-F onto a-f, so both "F" and "f" give 15.
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      }
      if (p > digits) {
        if (p < raw.size() && raw[p] == ';') ++p;
        // Zero, surrogates and values past the Unicode range become the replacement character,
        // which also keeps append_utf8 within its limit.
        if (cp == 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
        append_utf8(decoded, cp);
        i = p;
      }
    } else if (raw[i] == '&') {
      for (const named& n : names) {
        // A named reference counts only with its closing ";" and in exact case: "&amp;" is
        // decoded, while "&amp" and "&AMP;" stay as written.
        if (raw.substr(i + 1, n.name.size()) == n.name && i + 1 + n.name.size() < raw.size() &&
            raw[i + 1 + n.name.size()] == ';') {
          decoded = n.text;
          i += n.name.size() + 2;
          break;
        }
      }
    }
    // Nothing was decoded, so one byte is copied as it is. This also guarantees that every round
    // moves forward.
    if (i == at) decoded = raw[i++];
    for (char c : decoded) {
      text += c;
      // Every byte of a decoded reference maps to its "&": a&quot;b gives the text a"b with the
      // offsets 0, 1, 7 and, for the end, 8.
      from.push_back(at);
    }
  }
  // The extra entry lets a range that ends at the end of the text be mapped back too.
  from.push_back(raw.size());
}

// Splits a srcset value into its candidates' URLs (offsets within `list`),
// each without its descriptors.
std::vector<std::pair<std::size_t, std::size_t>> srcset_urls(std::string_view list) {
  std::vector<std::pair<std::size_t, std::size_t>> urls;
  std::size_t p = 0;
  while (p < list.size() && urls.size() < MAX_SRCSET_CANDIDATES) {
    while (p < list.size() && (is_c_space(list[p]) || list[p] == ',')) ++p;
    if (p >= list.size()) break;
    const std::size_t start = p;
    while (p < list.size() && !is_c_space(list[p])) ++p;
    // The URL runs up to white space, so a comma inside it belongs to it. Commas at its very end
    // close the candidate, which then has no descriptors to skip. The first character is never a
    // comma, so trimming leaves at least one byte.
    std::size_t end = p;
    if (list[end - 1] == ',') {
      while (end > start && list[end - 1] == ',') --end;
    } else {
      bool in_parens = false;  // a descriptor's "(...)" may hold commas
      while (p < list.size()) {
        const char c = list[p++];
        if (c == '(') in_parens = true;
        else if (c == ')') in_parens = false;
        else if (c == ',' && !in_parens) break;
      }
    }
    // The fragment is no part of a link; &#38; is no fragment.
    for (std::size_t k = end; k > start; --k)
      if (list[k - 1] == '#' && (k - 1 == start || list[k - 2] != '&')) {
        end = k - 1;
        break;
      }
    // A candidate that was only a fragment, such as "#x", is empty by now and gives no link.
    if (end > start) urls.emplace_back(start, end - start);
  }
  return urls;
}

}  // namespace

std::vector<link_pos> links_from_html_file(const options& opt, const std::optional<std::string>& name,
                                           const std::optional<std::string>& this_url, bool silent) {
  const std::optional<std::string> loaded = load_link_source(name);
  if (!loaded) return {};
  return links_from_html_text(opt, name.value_or("-"), *loaded, this_url, silent);
}

namespace {

// Classifies, resolves and keeps the link whose text is at [start, start +
// length) of the document, with `flags` beside its own.
void add_link(std::vector<link_pos>& list, const options& opt, const std::string& shown, std::string_view text,
              const std::optional<std::string>& this_url, const std::optional<std::string>& doc_base, bool silent,
              std::size_t start, std::size_t length, int flags) {
  // Measured on the text as written, before blanks are skipped or references decoded.
  if (length > MAX_LINK_LENGTH) {
    log_debug("Skipping a link of %zu bytes, longer than %zu.\n", length, MAX_LINK_LENGTH);
    return;
  }

  std::string_view raw(text.data() + start, length);
  std::size_t blanks = 0;
  while (blanks < length && is_c_space(raw[blanks])) ++blanks;
  std::string_view after = raw.substr(blanks);
  const bool has_scheme = scheme_word_length(after) != 0;
  // "http:" counts as absolute only with "//" after it; any other recognised scheme word is enough
  // by itself.
  const bool absolute =
      (has_scheme && !starts_with_nocase(after, "http:")) || starts_with_nocase(after, "http://");
  // With page assets the link is read as a browser reads it: character
  // references decoded (a&amp;b is a&b), and a scheme that nothing fetches
  // (data:, blob:, about:, also spelt with references) gives no link.
  std::string decoded;
  std::vector<std::size_t> decoded_from;
  // The result views either the document or the shared decoded buffer, so it must be used before
  // the next call that decodes, which overwrites that buffer.
  const auto as_read = [&](std::string_view value) -> std::string_view {
    if (!opt.assets || value.find('&') == std::string_view::npos) return value;
    decode_attribute(value, decoded, decoded_from);
    return decoded;
  };
  if (opt.assets) {
    const std::string_view seen = as_read(after);
    if (scheme_word_length(seen) == 0 && url_scheme_length(seen) != 0) return;
  }

  link_pos link;
  if (absolute) {
    // Leading blanks are left out of the recorded range, so a replacement keeps them in the
    // document.
    start += blanks;
    length -= blanks;
    std::string_view kept(text.data() + start, length);
    if (scheme_of_text(kept) == nullptr) return;
    link.url.assign(as_read(kept));
  } else {
    // "http:foo.html" is the relative link foo.html.
    if (starts_with_nocase(after, "http:") && length > blanks + 5) {
      // For " http:foo.html" one blank and the five bytes of "http:" are skipped, leaving the 8
      // bytes of foo.html. A bare "http:" fails the length test and stays whole.
      start += blanks + 5;
      length -= blanks + 5;
    }
    std::string_view kept(text.data() + start, length);
    const std::string_view read = as_read(kept);
    if (opt.assets && read.starts_with("//")) {
      // Another host by the scheme of the base in effect (a CDN's images).
      const std::optional<std::string> base = css_base(opt, this_url, doc_base);
      if (!base) return;
      link.url = base->substr(0, url_scheme_length(*base));
      link.url += read;
      if (scheme_of_text(link.url) == nullptr) return;
    } else {
      std::optional<std::string> url = resolve_relative(opt, shown, this_url, doc_base, read, silent);
      if (!url) return;
      link.url = std::move(*url);
      link.flags = LINK_NO_SCHEME;
      // "/x.png" gets LINK_NO_SCHEME alone, "x.png" gets LINK_RELATIVE as well.
      if (kept.empty() || kept[0] != '/') link.flags |= LINK_RELATIVE;
    }
  }
  link.flags |= flags;
  if (log_debug_enabled()) {
    log_debug("file %s; this_url %s; base %s\nlink: %s; constr: %s\n", shown.c_str(),
              this_url ? mask_url_password(*this_url).c_str() : "(null)",
              doc_base ? mask_url_password(*doc_base).c_str() : "(null)",
              mask_url_password(std::string_view(text.data() + start, length)).c_str(),
              mask_url_password(link.url).c_str());
  }
  // The range covers the source text, not the resolved URL: with page assets a&amp;b is recorded
  // with size 7 although it is read as a&b.
  link.pos = static_cast<std::int64_t>(start);
  link.size = static_cast<std::int64_t>(length);
  list.push_back(std::move(link));
}

}  // namespace

std::vector<link_pos> links_from_html_text(const options& opt, const std::string& shown, std::string_view text,
                                           const std::optional<std::string>& this_url, bool silent) {
  std::vector<link_pos> list;
  log_debug("Loaded HTML file %s (size %lld).\n", shown.c_str(), static_cast<long long>(text.size()));

  html_scan_state scan;
  // Must be set before the first call: the reset clears the rest of the state but carries this
  // setting over.
  scan.assets = opt.assets;
  // Shared by all style blocks and style attributes, so the limit holds for the document and not
  // for each of them.
  std::size_t css_budget = MAX_CSS_LINKS;
  std::string decoded;
  std::vector<std::size_t> decoded_from;
  std::size_t from = 0;
  bool reset = true;
  for (;;) {
    std::size_t size = 0;
    std::optional<std::size_t> at =
        html_next_link(scan, text.substr(from), size, reset);
    reset = false;
    if (!at) break;
    const std::size_t start = from + *at;
    const std::size_t length = size;
    // The next scan starts right at the end of this value, possibly still inside its quotes or
    // before a fragment; the scan state remembers that and skips to the closing quote.
    from = start + length;
    // Read again after each value, so a base tag affects only the links that come after it.
    const std::optional<std::string>& doc_base = html_base(scan);

    switch (scan.kind) {
      case html_value::link:
        add_link(list, opt, shown, text, this_url, doc_base, silent, start, length, scan.flags);
        break;
      case html_value::srcset:
        for (const auto& [offset, url_length] : srcset_urls(text.substr(start, length)))
          add_link(list, opt, shown, text, this_url, doc_base, silent, start + offset, url_length, scan.flags);
        break;
      case html_value::css_block:
      case html_value::css_attribute: {
        const bool attribute = scan.kind == html_value::css_attribute;
        css_source source;
        source.base = css_base(opt, this_url, doc_base);
        source.silent = silent;
        source.extra_flags = attribute ? LINK_CSS_IN_ATTRIBUTE : 0;
        // Links from here on come from this piece of CSS; earlier ones already hold document
        // positions and must not be shifted again.
        const std::size_t first = list.size();
        if (attribute) {
          decode_attribute(text.substr(start, length), decoded, decoded_from);
          append_css_links(list, shown, decoded, source, css_budget);
        } else {
          append_css_links(list, shown, text.substr(start, length), source, css_budget);
        }
        // Positions in the document: the text a conversion replaces.
        for (std::size_t k = first; k < list.size(); ++k) {
          link_pos& link = list[k];
          std::size_t b = static_cast<std::size_t>(link.pos);
          std::size_t e = b + static_cast<std::size_t>(link.size);
          if (attribute) {
            // In url(&quot;a.png&quot;) the name lies at 5 to 10 in the decoded text, which maps
            // to 10 to 15 in the raw value; the value's start in the document is then added.
            b = decoded_from[b];
            e = decoded_from[e];
          }
          link.pos = static_cast<std::int64_t>(start + b);
          link.size = static_cast<std::int64_t>(e - b);
        }
        break;
      }
    }
  }
  return list;
}

}  // namespace voln
