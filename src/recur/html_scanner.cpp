#include "recur/html_scanner.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "log/log.h"
#include "url/link_list.h"
#include "util/strings.h"

namespace voln {

namespace {

struct tag_attr {
  std::string_view tag;
  std::string_view attribute;
};

// Tag and attribute pairs whose values may be links. Two rows are handled apart in `attribute`: a
// base is stored in the state and not returned, and a meta content is returned only when it holds
// a target.
constexpr std::array<tag_attr, 16> link_tags = {{
    {"a", "href"},          {"img", "src"},      {"img", "href"},    {"body", "background"},
    {"frame", "src"},       {"iframe", "src"},   {"fig", "src"},     {"overlay", "src"},
    {"applet", "code"},     {"script", "src"},   {"embed", "src"},   {"bgsound", "src"},
    {"area", "href"},       {"img", "lowsrc"},   {"base", "href"},   {"meta", "content"},
}};

// What a page needs to display, with page assets on: the rows of link_tags
// that are assets, and the sources only this setting adds. Frames count, a
// frameset page showing nothing without them; "*" is any tag.
struct asset_attr {
  std::string_view tag;
  std::string_view attribute;
  html_value kind;
  int flags;
};

constexpr int asset = LINK_ASSET;
constexpr std::array<asset_attr, 34> asset_tags = {{
    {"img", "src", html_value::link, asset},          {"img", "href", html_value::link, asset},
    {"img", "lowsrc", html_value::link, asset},       {"body", "background", html_value::link, asset},
    {"frame", "src", html_value::link, asset},        {"iframe", "src", html_value::link, asset},
    {"fig", "src", html_value::link, asset},          {"overlay", "src", html_value::link, asset},
    {"applet", "code", html_value::link, asset},      {"script", "src", html_value::link, asset},
    {"embed", "src", html_value::link, asset},        {"bgsound", "src", html_value::link, asset},
    // Its rel decides: the flags come from link_rel_flags.
    {"link", "href", html_value::link, 0},
    {"img", "srcset", html_value::srcset, asset},     {"source", "srcset", html_value::srcset, asset},
    {"source", "src", html_value::link, asset},       {"video", "src", html_value::link, asset},
    {"video", "poster", html_value::link, asset},     {"audio", "src", html_value::link, asset},
    {"track", "src", html_value::link, asset},        {"input", "src", html_value::link, asset},
    {"object", "data", html_value::link, asset},      {"image", "href", html_value::link, asset},
    {"image", "xlink:href", html_value::link, asset}, {"use", "href", html_value::link, asset},
    {"use", "xlink:href", html_value::link, asset},   {"feimage", "href", html_value::link, asset},
    {"feimage", "xlink:href", html_value::link, asset},
    {"table", "background", html_value::link, asset}, {"td", "background", html_value::link, asset},
    {"th", "background", html_value::link, asset},    {"tr", "background", html_value::link, asset},
    {"thead", "background", html_value::link, asset},
    {"*", "style", html_value::css_attribute, asset},
}};

const asset_attr* asset_row(std::string_view tag, std::string_view attribute) {
  if (tag.empty() || attribute.empty()) return nullptr;
  for (const asset_attr& row : asset_tags)
    if ((row.tag == "*" || equals_nocase(row.tag, tag)) && equals_nocase(row.attribute, attribute)) return &row;
  return nullptr;
}

// Longest stretch of a <link> tag read ahead for its rel.
constexpr std::size_t MAX_REL_LOOKAHEAD = 64 * 1024;

bool ends_name(char c) { return is_c_space(c) || c == '=' || c == '>'; }

// Walks one document. Every step checks the end of input; the caller turns
// `at_end()` into the end of the scan.
class scanner {
 public:
  scanner(html_scan_state& st, std::string_view text) : st_(st), t_(text) {}

  std::optional<std::size_t> next(std::size_t& size) {
    for (;;) {
      if (st_.resume) {
        st_.resume = false;
        if (st_.in_quote) {
          st_.in_quote = false;
          if (!skip_past(st_.quote)) return std::nullopt;
        }
      } else {
        if (!open_tag()) return std::nullopt;
        if (st_.tag.empty()) continue;
      }
      // Inside a tag: one attribute after the other up to its ">". Each
      // round consumes input or stops at the ">".
      for (;;) {
        if (i_ >= t_.size()) return std::nullopt;
        if (t_[i_] == '>') break;
        if (std::optional<std::size_t> found = attribute(size)) return found;
      }
      if (st_.assets && equals_nocase(st_.tag, "style")) {
        st_.tag.clear();
        st_.attribute.clear();
        std::size_t start = 0;
        if (style_block(start, size)) {
          st_.kind = html_value::css_block;
          st_.flags = LINK_ASSET;
          return start;
        }
        continue;
      }
      st_.tag.clear();
      st_.attribute.clear();
    }
  }

 private:
  // Outside a tag: finds the next tag and reads its name. False at the end.
  // Leaves st_.tag empty when what was found is no tag with attributes.
  bool open_tag() {
    st_.tag.clear();
    const void* lt = i_ < t_.size() ? std::memchr(t_.data() + i_, '<', t_.size() - i_) : nullptr;
    if (lt == nullptr) return false;
    i_ = static_cast<std::size_t>(static_cast<const char*>(lt) - t_.data()) + 1;
    skip_white();
    std::size_t start = i_;
    while (i_ < t_.size() && !ends_name(t_[i_])) ++i_;
    if (i_ >= t_.size()) return false;
    if (t_[i_] == '=') {  // a<b=c is text, not a tag
      ++i_;
      return true;
    }
    if (i_ == start) {
      ++i_;
      return true;
    }
    const std::string_view name = t_.substr(start, i_ - start);
    if (t_[i_] == '>') {  // no attributes
      // A <style> element's text is a link value: the tag stays open.
      if (st_.assets && equals_nocase(name, "style")) st_.tag.assign(name);
      else ++i_;
      return true;
    }
    st_.tag.assign(name);
    if (st_.assets && equals_nocase(name, "link")) st_.link_rel_flags = rel_ahead();
    return true;
  }

  // From just after a <link> tag's name: the flags its rel attribute gives,
  // wherever in the tag it stands. Reads only this tag (up to its ">", a "<"
  // outside quotes, or a bounded stretch), which the scan reads anyway.
  int rel_ahead() const {
    const std::size_t stop = std::min(t_.size(), i_ + MAX_REL_LOOKAHEAD);
    std::size_t p = i_;
    int flags = 0;
    for (;;) {
      while (p < stop && is_c_space(t_[p])) ++p;
      if (p >= stop || t_[p] == '>' || t_[p] == '<') return flags;
      const std::size_t name_start = p;
      while (p < stop && !ends_name(t_[p]) && t_[p] != '<') ++p;
      const std::string_view name = t_.substr(name_start, p - name_start);
      while (p < stop && is_c_space(t_[p])) ++p;
      if (p >= stop || t_[p] != '=') continue;
      ++p;
      while (p < stop && is_c_space(t_[p])) ++p;
      if (p >= stop) return flags;
      std::size_t value_start = p;
      std::size_t value_end;
      if (t_[p] == '"' || t_[p] == '\'') {
        const char quote = t_[p++];
        value_start = p;
        while (p < stop && t_[p] != quote && t_[p] != '\n') ++p;
        value_end = p;
        if (p < stop && t_[p] == quote) ++p;
      } else {
        while (p < stop && !is_c_space(t_[p]) && t_[p] != '>') ++p;
        value_end = p;
      }
      if (equals_nocase(name, "rel")) flags = link_rel_flags(t_.substr(value_start, value_end - value_start));
    }
  }

  // At the ">" of a <style> tag: the element's text up to its end tag, or
  // false when it is empty.
  bool style_block(std::size_t& start, std::size_t& size) {
    start = ++i_;
    std::size_t end = t_.size();
    for (std::size_t p = start; p < t_.size();) {
      const void* lt = std::memchr(t_.data() + p, '<', t_.size() - p);
      if (lt == nullptr) break;
      p = static_cast<std::size_t>(static_cast<const char*>(lt) - t_.data());
      if (t_.size() - p >= 7 && equals_nocase(t_.substr(p + 1, 6), "/style")) {
        end = p;
        break;
      }
      ++p;
    }
    i_ = end;
    size = end - start;
    return size != 0;
  }

  // One attribute; a link value when it is one. Stops at the tag's ">"
  // without consuming it.
  std::optional<std::size_t> attribute(std::size_t& size) {
    st_.attribute.clear();
    skip_white();
    if (i_ >= t_.size()) return std::nullopt;
    if (t_[i_] == '>') return std::nullopt;
    if (t_[i_] == '=') {
      ++i_;
      return std::nullopt;
    }
    std::size_t start = i_;
    while (i_ < t_.size() && !ends_name(t_[i_])) ++i_;
    if (i_ >= t_.size()) return std::nullopt;
    if (t_[i_] == '>') return std::nullopt;
    st_.attribute.assign(t_.substr(start, i_ - start));
    if (t_[i_] != '=') {
      skip_white();
      if (i_ >= t_.size()) return std::nullopt;
      if (t_[i_] == '>') return std::nullopt;
      if (t_[i_] != '=') return std::nullopt;  // an attribute without value
    }
    ++i_;
    skip_white();
    if (i_ >= t_.size()) return std::nullopt;
    if (t_[i_] == '>') return std::nullopt;

    const asset_attr* row = st_.assets ? asset_row(st_.tag, st_.attribute) : nullptr;
    // CSS and candidate lists are written over several lines.
    const bool lines = row != nullptr && row->kind != html_value::link;
    std::size_t value_start;
    std::size_t value_end;
    std::size_t hash = std::string_view::npos;
    if (t_[i_] == '"' || t_[i_] == '\'') {
      st_.in_quote = true;
      st_.quote = t_[i_];
      value_start = ++i_;
      if (lines && i_ < t_.size()) {
        const void* q = std::memchr(t_.data() + i_, st_.quote, t_.size() - i_);
        i_ = q == nullptr ? t_.size() : static_cast<std::size_t>(static_cast<const char*>(q) - t_.data());
      }
      while (i_ < t_.size() && t_[i_] != st_.quote) {
        if (t_[i_] == '\n') {  // a broken quote: the rest is read as attributes
          st_.in_quote = false;
          return std::nullopt;
        }
        if (t_[i_] == '#' && !reference_at(value_start)) hash = i_;
        ++i_;
      }
      if (i_ >= t_.size()) st_.in_quote = false;
      value_end = i_;
    } else {
      value_start = i_;
      while (i_ < t_.size() && !is_c_space(t_[i_]) && t_[i_] != '>') {
        if (t_[i_] == '#' && !reference_at(value_start)) hash = i_;
        ++i_;
      }
      value_end = i_;
    }
    // The fragment is never part of a link.
    std::size_t length = (hash != std::string_view::npos ? hash : value_end) - value_start;

    if (row != nullptr && row->kind != html_value::link && value_end != value_start) {
      // A list or CSS: the whole value, any "#" in it its own.
      st_.resume = true;
      st_.kind = row->kind;
      st_.flags = row->flags;
      size = value_end - value_start;
      return value_start;
    }
    if (length != 0 && row != nullptr && !tag_attr_listed(st_.tag, st_.attribute)) {
      st_.resume = true;
      st_.kind = html_value::link;
      st_.flags = equals_nocase(st_.tag, "link") ? st_.link_rel_flags : row->flags;
      size = length;
      return value_start;
    }
    if (length != 0 && tag_attr_listed(st_.tag, st_.attribute)) {
      if (equals_nocase(st_.tag, "base") && equals_nocase(st_.attribute, "href")) {
        const std::size_t whole = value_end - value_start;
        if (whole <= MAX_LINK_LENGTH)
          st_.base.emplace(t_.substr(value_start, whole));
        else
          log_debug("Ignoring a base of %zu bytes, longer than %zu.\n", whole, MAX_LINK_LENGTH);
      } else if (equals_nocase(st_.tag, "meta") && equals_nocase(st_.attribute, "content")) {
        // "5; URL=next.html": the target after the delay.
        std::size_t p = value_start;
        const std::size_t end = value_start + length;
        while (p < end && t_[p] >= '0' && t_[p] <= '9') ++p;
        if (p < end && t_[p] == ';') {
          ++p;
          while (p < end && is_c_space(t_[p])) ++p;
          if (end - p > 4 && starts_with_nocase(t_.substr(p, end - p), "URL=")) {
            st_.resume = true;
            size = end - p - 4;
            return p + 4;
          }
        }
      } else {
        st_.resume = true;
        st_.kind = html_value::link;
        st_.flags = row != nullptr ? row->flags : 0;
        size = length;
        return value_start;
      }
    }
    if (i_ < t_.size() && st_.in_quote && t_[i_] == st_.quote) {
      st_.in_quote = false;
      ++i_;
    }
    return std::nullopt;
  }

  // Whether the "#" at i_ opens a numeric character reference (&#38;), which
  // page assets read as one and no fragment.
  bool reference_at(std::size_t value_start) const {
    return st_.assets && i_ > value_start && t_[i_ - 1] == '&';
  }

  bool skip_past(char c) {
    const void* at = i_ < t_.size() ? std::memchr(t_.data() + i_, c, t_.size() - i_) : nullptr;
    if (at == nullptr) return false;
    i_ = static_cast<std::size_t>(static_cast<const char*>(at) - t_.data()) + 1;
    return true;
  }

  void skip_white() {
    while (i_ < t_.size() && is_c_space(t_[i_])) ++i_;
  }

  html_scan_state& st_;
  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

bool tag_attr_listed(std::string_view tag, std::string_view attribute) {
  if (tag.empty() || attribute.empty()) return false;
  for (const tag_attr& row : link_tags)
    if (equals_nocase(row.tag, tag) && equals_nocase(row.attribute, attribute)) return true;
  return false;
}

int link_rel_flags(std::string_view rel) {
  int flags = 0;
  std::size_t p = 0;
  while (p < rel.size()) {
    while (p < rel.size() && is_c_space(rel[p])) ++p;
    const std::size_t start = p;
    while (p < rel.size() && !is_c_space(rel[p])) ++p;
    const std::string_view token = rel.substr(start, p - start);
    if (token.empty()) break;
    if (equals_nocase(token, "stylesheet")) {
      flags |= LINK_ASSET | LINK_STYLESHEET;
    } else if (equals_nocase(token, "preload") || equals_nocase(token, "modulepreload") ||
               equals_nocase(token, "manifest")) {
      flags |= LINK_ASSET;
    } else {
      // icon, shortcut icon, apple-touch-icon(-precomposed), mask-icon, ...
      for (std::size_t k = 0; k + 4 <= token.size(); ++k)
        if (equals_nocase(token.substr(k, 4), "icon")) flags |= LINK_ASSET;
    }
  }
  return flags;
}

// Gives the base met so far. It must be read between calls, since the end of the scan clears the
// state.
const std::optional<std::string>& html_base(const html_scan_state& state) { return state.base; }

std::optional<std::size_t> html_next_link(html_scan_state& state, std::string_view text,
                                          std::size_t& size, bool reset) {
  const bool assets = state.assets;
  if (reset) {
    log_debug("Resetting a parser state.\n");
    state = html_scan_state{};
    state.assets = assets;
  }
  state.kind = html_value::link;
  state.flags = 0;
  std::optional<std::size_t> found = scanner(state, text).next(size);
  if (!found) {
    state = html_scan_state{};
    state.assets = assets;
    log_debug("HTML parser ends here (state destroyed).\n");
  }
  return found;
}

}  // namespace voln
