// What the program knows about each URL scheme it retrieves: one row each.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/options.h"
#include "status/status.h"

namespace voln {

// Which client fetches a scheme's URLs; the dispatcher maps each to its
// retrieval (url/ sits below the clients and cannot name them).
enum class retrieval_kind : std::size_t { http, ftp };
inline constexpr std::size_t retrieval_kind_count = 2;

struct scheme_facts {
  int proto;                       // URLHTTP, ...: the value parsed_url::proto holds
  std::string_view prefix;         // "http://", matched in any letter case
  std::uint16_t default_port;
  bool secure;                     // spoken over TLS
  std::optional<std::string> options::*proxy_setting;
  const char* proxy_variable;      // the environment's fallback
  retrieval_kind retrieval;
  // Whether a crawl follows links of this scheme from any page; otherwise
  // only from a page of the same scheme or when the options ask.
  bool followed_by_recursion;
};

// Searched in this order; the only schemes the program retrieves.
inline constexpr std::array<scheme_facts, 3> schemes = {{
    {URLHTTP, "http://", 80, false, &options::httpproxy, "http_proxy", retrieval_kind::http, true},
    {URLHTTPS, "https://", 443, true, &options::httpsproxy, "https_proxy", retrieval_kind::http, true},
    {URLFTP, "ftp://", 21, false, &options::ftpproxy, "ftp_proxy", retrieval_kind::ftp, false},
}};

// The row of a parsed URL's scheme, or null.
constexpr const scheme_facts* scheme_of(int proto) {
  for (const scheme_facts& row : schemes)
    if (row.proto == proto) return &row;
  return nullptr;
}

// The row whose prefix `text` starts with (any letter case), or null.
const scheme_facts* scheme_of_text(std::string_view text);

// Whether the HTTP client fetches URLs of this scheme (over TLS or not).
constexpr bool is_http_scheme(int proto) {
  const scheme_facts* row = scheme_of(proto);
  return row != nullptr && row->retrieval == retrieval_kind::http;
}

// Whether the FTP client fetches URLs of this scheme.
constexpr bool is_ftp_scheme(int proto) {
  const scheme_facts* row = scheme_of(proto);
  return row != nullptr && row->retrieval == retrieval_kind::ftp;
}

}  // namespace voln
