// The URL record, its parser and its canonical text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "status/status.h"
#include "url/scheme.h"

namespace voln {

struct parsed_url {
  std::string url;                    // canonical text: the URL's identity
  int proto = URL_UNKNOWN_SCHEME;     // URLHTTP, URLHTTPS or URLFTP once parsed
  std::string host;                   // decoded, letter case kept
  std::uint16_t port = 0;
  char ftp_type = 'I';
  std::string path;                   // encoded request path
  std::string dir;                    // decoded, simplified, no trailing '/'
  std::string file;                   // decoded last component
  std::optional<std::string> user;
  std::optional<std::string> passwd;
  std::unique_ptr<parsed_url> proxy;  // with a proxy: the real target
  std::optional<std::string> referer;
  std::optional<std::string> local;   // local file name, set by the clients
};

std::unique_ptr<parsed_url> url_new();

// A deep copy: the proxy's target is copied too.
parsed_url url_copy(const parsed_url& u);

// `traced`: the debug log follows the parse (a look-up that parses a URL
// again before its own fetch leaves it out).
[[nodiscard]] status_code parseurl(std::string_view text, parsed_url& u, bool strict, bool traced = true);

// nullopt when proto is not a supported scheme.
std::optional<std::string> url_to_string(const parsed_url& u, bool hide_password);

bool urls_equal(std::string_view a, std::string_view b);
const char* url_error_text(status_code status);
status_code guess_scheme(std::string_view text);

// Any URL-looking text with the password in its user part masked by 'x's:
// for every URL the program shows.
std::string mask_url_password(std::string_view text);

std::size_t url_prefix_length(std::string_view text);
bool has_scheme_word(std::string_view text);
std::size_t scheme_prefix_length(std::string_view text);
// Length of the scheme word the text begins with (any case), or 0.
std::size_t scheme_word_length(std::string_view text);
std::size_t userinfo_length(std::string_view text);
void percent_decode(std::string& s);
std::string percent_encode(std::string_view s);
bool needs_encoding(std::string_view s);
void split_path(std::string_view path, std::string& dir, std::string& file);
void parse_userinfo(std::string_view text, std::optional<std::string>& user,
                    std::optional<std::string>& passwd);
std::optional<char> take_ftp_type(std::string& path);

}  // namespace voln
