/*
 * Collects the URL-looking words of a plain text. The source is loaded whole, then
 * find_url_in_text is called again and again on what follows the previous match. A failed load and
 * a text without URLs both give an empty list.
 */
#include "url/link_list.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "log/log.h"
#include "url/url.h"
#include "util/stream.h"

namespace voln {

namespace {

bool is_url_terminator(char c) {
  switch (c) {
    case '!': case '"': case '#': case '\'': case '(': case ')': case ',':
    case '<': case '>': case '`': case '{': case '}': case '|':
      return true;
    default:
      return false;
  }
}

// Blanks, control characters and bytes from 127 up end a URL, so a raw UTF-8 letter cuts it short.
bool is_url_byte(char c) {
  auto b = static_cast<unsigned char>(c);
  return b > 32 && b < 127 && !is_url_terminator(c);
}

}  // namespace

std::optional<std::size_t> find_url_in_text(const char* buffer, std::size_t length,
                                            std::size_t& size) {
  for (std::size_t pos = 0; pos < length; ++pos) {
    std::string_view rest(buffer + pos, length - pos);
    std::size_t word = scheme_word_length(rest);
    if (word == 0 || rest.size() <= word) continue;
    std::size_t n = 0;
    while (n < rest.size() && is_url_byte(rest[n])) ++n;
    size = n;
    return pos;
  }
  return std::nullopt;
}

std::optional<std::string> load_link_source(const std::optional<std::string>& name) {
  if (!name || *name == "-") return load_whole_file(stdin);
  file_ptr file(std::fopen(name->c_str(), "rb"));
  if (!file) {
    log_message(log_kind::error, "%s: %s\n", name->c_str(), std::strerror(errno));
    return std::nullopt;
  }
  return load_whole_file(file.get());
}

std::vector<link_pos> links_from_text_file(const std::optional<std::string>& name) {
  std::vector<link_pos> list;
  const std::optional<std::string> loaded = load_link_source(name);
  if (!loaded) return list;
  const std::string& text = *loaded;
  log_debug("Loaded %s (size %lld).\n", name.value_or("-").c_str(), static_cast<long long>(text.size()));

  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t size = 0;
    std::optional<std::size_t> at = find_url_in_text(text.data() + from, text.size() - from, size);
    if (!at) break;
    // Only the URL is filled in; the other fields keep their defaults.
    link_pos link;
    link.url.assign(text, from + *at, size);
    list.push_back(std::move(link));
    // The offset is relative to the current start, so both it and the length are added to move
    // past this match.
    from += *at + size;
  }
  return list;
}

}  // namespace voln
