#include "recur/css_links.h"

#include <cstdint>
#include <cstdio>

#include "log/log.h"
#include "recur/html_scanner.h"
#include "url/link_resolution.h"
#include "url/scheme.h"
#include "url/url.h"
#include "util/strings.h"

namespace voln {

namespace {

// CSS white space; a form feed counts, a vertical tab does not.
bool css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool css_newline(char c) { return c == '\n' || c == '\r' || c == '\f'; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
// Bytes that make an unquoted url() a bad one.
bool bad_in_url(char c) {
  const auto u = static_cast<unsigned char>(c);
  return c == '"' || c == '\'' || c == '(' || u <= 0x08 || u == 0x0b || (u >= 0x0e && u <= 0x1f) || u == 0x7f;
}

// The text of a URL as a browser takes it: tabs and line breaks anywhere
// dropped, control bytes and blanks at either end trimmed. What remains
// decides the scheme, so escapes cannot hide one.
std::string clean_url(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  std::size_t b = 0;
  while (b < out.size() && static_cast<unsigned char>(out[b]) <= 0x20) ++b;
  std::size_t e = out.size();
  while (e > b && static_cast<unsigned char>(out[e - 1]) <= 0x20) --e;
  return out.substr(b, e - b);
}

// One pass over the text, token by token as far as links need: each byte is
// looked at a bounded number of times, and nothing but the links is kept.
class css_scanner {
 public:
  css_scanner(std::vector<link_pos>& out, const std::string& shown, std::string_view text, const css_source& source,
              std::size_t& budget)
      : out_(out), shown_(shown), t_(text), src_(source), budget_(budget) {}

  void run() {
    while (i_ < t_.size() && budget_ > 0) {
      const char c = t_[i_];
      if (c == '/' && i_ + 1 < t_.size() && t_[i_ + 1] == '*') {
        const std::size_t end = t_.find("*/", i_ + 2);
        i_ = end == std::string_view::npos ? t_.size() : end + 2;
        continue;  // a comment is white space: a pending @import stays
      }
      if (css_space(c)) {
        ++i_;
        continue;
      }
      if (c == '"' || c == '\'') {
        value v;
        const bool good = read_string(v);
        if (good && (import_pending_ || (image_set_depth_ != 0 && depth_ == image_set_depth_)))
          emit(v, LINK_CSS_QUOTED | (import_pending_ ? LINK_STYLESHEET : 0));
        import_pending_ = false;
        continue;
      }
      if (c == '@' || c == '#') {
        // An at-keyword or a hash: its name is no function name.
        ++i_;
        std::string name;
        read_name(name);
        import_pending_ = c == '@' && equals_nocase(name, "import");
        continue;
      }
      if (name_char(c) || (c == '\\' && valid_escape(i_))) {
        std::string name;
        read_name(name);
        if (i_ < t_.size() && t_[i_] == '(') {
          ++i_;
          ++depth_;
          if (equals_nocase(name, "url")) {
            url_function();
            import_pending_ = false;
            continue;
          }
          if (image_set_depth_ == 0 && (equals_nocase(name, "image-set") || equals_nocase(name, "-webkit-image-set")))
            image_set_depth_ = depth_;
        }
        import_pending_ = false;
        continue;
      }
      if (c == '(') {
        ++depth_;
      } else if (c == ')') {
        if (depth_ == image_set_depth_) image_set_depth_ = 0;
        if (depth_ > 0) --depth_;
      } else if (c == '{' || c == '}' || c == ';') {
        depth_ = 0;
        image_set_depth_ = 0;
      }
      import_pending_ = false;
      ++i_;
    }
  }

 private:
  // A URL's text as found: its raw span in the input and its unescaped value,
  // both ending at the first "#" (the fragment stays out of both).
  struct value {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string text;
    bool cut = false;  // a "#" was met: later bytes belong to the fragment
    bool too_long = false;
  };

  void add(value& v, char c) {
    if (v.cut) return;
    if (v.text.size() >= MAX_LINK_LENGTH) {
      v.too_long = true;
      return;
    }
    if (c == '\0')
      v.text += "\xef\xbf\xbd";  // as a browser reads a NUL byte
    else
      v.text += c;
  }

  // Takes the byte at the position as it is written: a "#" ends the URL's
  // text, the fragment after it staying as it was.
  void take_byte(value& v) {
    const char c = t_[i_];
    if (c == '#' && !v.cut) {
      v.end = i_;
      v.cut = true;
    }
    add(v, c);
    ++i_;
  }

  // Whether a backslash at `at` starts an escape: not before a line break.
  bool valid_escape(std::size_t at) const { return at + 1 >= t_.size() || !css_newline(t_[at + 1]); }

  // At a backslash that starts an escape: appends what it stands for.
  void read_escape(std::string& out) {
    ++i_;
    if (i_ >= t_.size()) {
      append_utf8(out, 0xfffd);
      return;
    }
    if (!is_hex(t_[i_])) {
      out += t_[i_++];
      return;
    }
    std::uint32_t cp = 0;
    for (int n = 0; n < 6 && i_ < t_.size() && is_hex(t_[i_]); ++n) cp = cp * 16 + hex_value(t_[i_++]);
    if (i_ < t_.size() && css_space(t_[i_])) {
      if (t_[i_] == '\r' && i_ + 1 < t_.size() && t_[i_ + 1] == '\n') ++i_;
      ++i_;
    }
    if (cp == 0 || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) cp = 0xfffd;
    append_utf8(out, cp);
  }

  void value_escape(value& v) {
    std::string decoded;
    read_escape(decoded);
    for (char d : decoded) add(v, d);
  }

  // A name (identifier), escapes decoded; only its first bytes are kept,
  // enough to tell the names that matter.
  void read_name(std::string& name) {
    for (;;) {
      if (i_ < t_.size() && name_char(t_[i_])) {
        if (name.size() < 32) name += t_[i_];
        ++i_;
      } else if (i_ < t_.size() && t_[i_] == '\\' && valid_escape(i_)) {
        std::string decoded;
        read_escape(decoded);
        if (name.size() < 32) name += decoded;
      } else {
        return;
      }
    }
  }

  // At a quote: the string up to its closing quote (or the end of the text).
  // False for a bad string, one that a line break ends.
  bool read_string(value& v) {
    const char quote = t_[i_++];
    v.start = i_;
    for (;;) {
      if (i_ >= t_.size()) {
        if (!v.cut) v.end = i_;
        return true;
      }
      const char c = t_[i_];
      if (c == quote) {
        if (!v.cut) v.end = i_;
        ++i_;
        return true;
      }
      if (css_newline(c)) return false;  // left for the next token
      if (c == '\\') {
        if (i_ + 1 >= t_.size()) {
          ++i_;
        } else if (css_newline(t_[i_ + 1])) {  // a continued line
          i_ += 2;
          if (t_[i_ - 1] == '\r' && i_ < t_.size() && t_[i_] == '\n') ++i_;
        } else {
          value_escape(v);
        }
        continue;
      }
      take_byte(v);
    }
  }

  // Just past "url(": a string inside, or the unquoted URL up to ")".
  void url_function() {
    while (i_ < t_.size() && css_space(t_[i_])) ++i_;
    if (i_ >= t_.size()) return;
    const bool stylesheet = import_pending_;
    if (t_[i_] == '"' || t_[i_] == '\'') {
      value v;
      if (read_string(v)) emit(v, LINK_CSS_QUOTED | (stylesheet ? LINK_STYLESHEET : 0));
      return;  // the ")" is read as any other byte
    }
    --depth_;  // an unquoted url() is one token, its ")" included
    value v;
    v.start = i_;
    for (;;) {
      if (i_ >= t_.size()) {  // no end: the URL runs to the end of the text
        if (!v.cut) v.end = i_;
        break;
      }
      const char c = t_[i_];
      if (c == ')') {
        if (!v.cut) v.end = i_;
        ++i_;
        break;
      }
      if (css_space(c)) {
        if (!v.cut) v.end = i_;
        while (i_ < t_.size() && css_space(t_[i_])) ++i_;
        if (i_ >= t_.size() || t_[i_] == ')') {
          if (i_ < t_.size()) ++i_;
          break;
        }
        return skip_bad_url();
      }
      if (bad_in_url(c)) return skip_bad_url();
      if (c == '\\') {
        if (!valid_escape(i_)) return skip_bad_url();
        value_escape(v);
        continue;
      }
      take_byte(v);
    }
    emit(v, stylesheet ? LINK_STYLESHEET : 0);
  }

  // The rest of a bad url(): nothing of it is a link.
  void skip_bad_url() {
    while (i_ < t_.size()) {
      if (t_[i_] == ')') {
        ++i_;
        return;
      }
      if (t_[i_] == '\\' && valid_escape(i_)) {
        std::string ignored;
        read_escape(ignored);
      } else {
        ++i_;
      }
    }
  }

  void emit(const value& v, int flags) {
    if (v.too_long) {
      log_debug("Skipping a link of more than %zu bytes in %s.\n", MAX_LINK_LENGTH, shown_.c_str());
      return;
    }
    const std::string url = clean_url(v.text);
    if (url.empty()) return;  // url(), url(#id): the document itself
    link_pos link;
    link.flags = LINK_CSS | LINK_ASSET | flags | src_.extra_flags;
    if (url_scheme_length(url) != 0) {
      // data:, javascript: and the like are never fetched nor converted.
      if (scheme_of_text(url) == nullptr) return;
      link.url = url;
    } else {
      if (!src_.base) {
        if (!src_.silent)
          log_message(log_kind::error, "Error (%s): Link %s without a base provided.\n", shown_.c_str(),
                      escape_controls(url).c_str());
        return;
      }
      if (url.starts_with("//")) {  // the base's scheme, another host
        link.url = src_.base->substr(0, url_scheme_length(*src_.base)) + url;
      } else {
        link.url = merge_link(*src_.base, url, true);
        link.flags |= LINK_NO_SCHEME;
        if (url[0] != '/') link.flags |= LINK_RELATIVE;
      }
    }
    if (scheme_of_text(link.url) == nullptr) return;  // a base of a scheme nobody fetches
    link.pos = static_cast<std::int64_t>(v.start);
    link.size = static_cast<std::int64_t>(v.end - v.start);
    if (log_debug_enabled())
      log_debug("file %s; CSS link: %s; constr: %s\n", shown_.c_str(), mask_url_password(url).c_str(),
                mask_url_password(link.url).c_str());
    out_.push_back(std::move(link));
    if (--budget_ == 0)
      log_message(log_kind::detail, "%s: more than %zu CSS links, the rest left out.\n", shown_.c_str(),
                  MAX_CSS_LINKS);
  }

  std::vector<link_pos>& out_;
  const std::string& shown_;
  std::string_view t_;
  const css_source& src_;
  std::size_t& budget_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;           // open parentheses since the last block
  std::size_t image_set_depth_ = 0;  // the depth inside an image-set(), or 0
  bool import_pending_ = false;     // an @import is waiting for its target
};

}  // namespace

std::size_t url_scheme_length(std::string_view url) {
  if (url.empty() || !((url[0] | 0x20) >= 'a' && (url[0] | 0x20) <= 'z')) return 0;
  for (std::size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') return i + 1;
    const bool ok = ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                    c == '.';
    if (!ok) return 0;
  }
  return 0;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

void append_css_links(std::vector<link_pos>& out, const std::string& shown, std::string_view text,
                      const css_source& source, std::size_t& budget) {
  css_scanner(out, shown, text, source, budget).run();
}

std::vector<link_pos> links_from_css_text(const options& opt, const std::string& shown, std::string_view text,
                                          const std::optional<std::string>& this_url) {
  log_debug("Loaded CSS file %s (size %lld).\n", shown.c_str(), static_cast<long long>(text.size()));
  css_source source;
  source.base = this_url ? this_url : opt.basehref;
  std::vector<link_pos> out;
  std::size_t budget = MAX_CSS_LINKS;
  append_css_links(out, shown, text, source, budget);
  return out;
}

std::string css_link_text(std::string_view link, bool quoted) {
  std::string out;
  out.reserve(link.size() + 8);
  for (std::size_t i = 0; i < link.size(); ++i) {
    const char c = link[i];
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || (!quoted && c == ' ')) {
      // Six digits end a hex escape by themselves: no blank that an
      // unquoted HTML attribute would end at. A blank after one would be
      // eaten with it, so it gets a second.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\%06x", static_cast<unsigned>(u));
      out += hex;
      if (i + 1 < link.size() && css_space(link[i + 1])) out += ' ';
    } else if (c == '"' || c == '\'' || c == '\\' || (!quoted && (c == '(' || c == ')'))) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace voln
