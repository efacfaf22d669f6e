// Network addresses of either family, as texts and as socket addresses.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/address_family.h"

namespace voln {

struct ip_address {
  int family = AF_INET;                    // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};  // network order; IPv4 uses the first 4
  bool operator==(const ip_address&) const = default;
};

bool family_allowed(address_family allowed, const ip_address& address);

// "1.2.3.4" or "::1": the numeric text, lower case, zeros compressed.
std::string address_text(const ip_address& address);
// As a URL or a message shows it: an IPv6 address in brackets.
std::string address_host_text(const ip_address& address);

// Whether the text begins with "[" (the URL form of an IPv6 literal).
bool is_bracketed(std::string_view host);
// The host without the brackets of an IPv6 literal; other hosts unchanged.
std::string_view unbracketed(std::string_view host);

// An IPv6 literal, bare or in brackets, in its canonical numeric text
// (without brackets); nullopt when the text is not one.
std::optional<std::string> canonical_ipv6(std::string_view text);

// A numeric host: an IPv6 literal, bare or in brackets, or an IPv4 address
// by the classic rules (one to four parts, decimal, octal or hexadecimal),
// filling the whole text.
std::optional<ip_address> numeric_host(const std::string& host);

// The socket address of `address` and `port`; `length` gets its size.
sockaddr_storage to_sockaddr(const ip_address& address, std::uint16_t port, socklen_t& length);
// The address and port of an IPv4 or IPv6 socket address; nullopt otherwise.
std::optional<ip_address> from_sockaddr(const sockaddr* sa, std::uint16_t* port = nullptr);

}  // namespace voln
