/*
 * Finds the link values of an HTML text one per call, looking only for tags and their attributes,
 * with no notion of comments or script bodies. Each call of html_next_link makes a new scanner
 * that starts at index 0, so whatever must outlast a call (the open tag, a quote not yet closed,
 * the base) sits in html_scan_state. The caller must therefore pass the same state again with the
 * text that begins right after the value last returned. Positions count from the start of the text
 * given to that call.
 */
#include "recur/html_scanner.h"

#include <array>
#include <cstring>

#include "log/log.h"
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
        // After a.html was returned from href="a.html#top", the text begins at #top, and the rest
        // up to the closing quote is passed over. An unquoted #top is instead read as an attribute
        // without value.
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
        // Nothing returned can mean no link, the end of input or the tag's ">"; the two tests
        // above tell these apart on the next round.
        if (std::optional<std::size_t> found = attribute(size)) return found;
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
    if (t_[i_] == '>') {  // no attributes
      ++i_;
      return true;
    }
    st_.tag.assign(t_.substr(start, i_ - start));
    return true;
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

    std::size_t value_start;
    std::size_t value_end;
    std::size_t hash = std::string_view::npos;
    if (t_[i_] == '"' || t_[i_] == '\'') {
      st_.in_quote = true;
      st_.quote = t_[i_];
      value_start = ++i_;
      while (i_ < t_.size() && t_[i_] != st_.quote) {
        if (t_[i_] == '\n') {  // a broken quote: the rest is read as attributes
          st_.in_quote = false;
          return std::nullopt;
        }
        if (t_[i_] == '#') hash = i_;
        ++i_;
      }
      if (i_ >= t_.size()) st_.in_quote = false;
      value_end = i_;
    } else {
      value_start = i_;
      while (i_ < t_.size() && !is_c_space(t_[i_]) && t_[i_] != '>') {
        if (t_[i_] == '#') hash = i_;
        ++i_;
      }
      value_end = i_;
    }
    // The fragment is never part of a link.
    std::size_t length = (hash != std::string_view::npos ? hash : value_end) - value_start;

    // A value that is only a fragment, such as "#top", has length 0 and is no link. Returned
    // values are thus never empty, which lets the caller advance on each call.
    if (length != 0 && tag_attr_listed(st_.tag, st_.attribute)) {
      if (equals_nocase(st_.tag, "base") && equals_nocase(st_.attribute, "href")) {
        // The base is kept with its fragment, and a later base replaces an earlier one; one that
        // is too long leaves the earlier in force.
        const std::size_t whole = value_end - value_start;
        if (whole <= MAX_LINK_LENGTH)
          st_.base.emplace(t_.substr(value_start, whole));
        else
          log_debug("Ignoring a base of %zu bytes, longer than %zu.\n", whole, MAX_LINK_LENGTH);
      } else if (equals_nocase(st_.tag, "meta") && equals_nocase(st_.attribute, "content")) {
        // "5; URL=next.html": the target after the delay.
        std::size_t p = value_start;
        // In "5; URL=next.html" the digit, the ";" and the blank take p to offset 3 of the value,
        // its end is at 16, and the 9 bytes from offset 7 are returned. With nothing after "URL="
        // the length test fails.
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
        size = length;
        return value_start;
      }
    }
    // Consumes the closing quote of a value that was not returned. Left in place, it would become
    // the first byte of the next name in alt="x"src="y", and that src would not be recognised.
    if (i_ < t_.size() && st_.in_quote && t_[i_] == st_.quote) {
      st_.in_quote = false;
      ++i_;
    }
    return std::nullopt;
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

// Gives the base met so far. It must be read between calls, since the end of the scan clears the
// state.
const std::optional<std::string>& html_base(const html_scan_state& state) { return state.base; }

std::optional<std::size_t> html_next_link(html_scan_state& state, std::string_view text,
                                          std::size_t& size, bool reset) {
  // A scan given up before its end leaves its tag and base in the state, so the first call for a
  // document has to reset.
  if (reset) {
    log_debug("Resetting a parser state.\n");
    state = html_scan_state{};
  }
  std::optional<std::size_t> found = scanner(state, text).next(size);
  if (!found) {
    state = html_scan_state{};
    log_debug("HTML parser ends here (state destroyed).\n");
  }
  return found;
}

}  // namespace voln
