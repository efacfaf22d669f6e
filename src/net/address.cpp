/*
 * Converts between host texts, ip_address values and socket addresses, with ip_address as the form
 * in the middle. Text is tried as IPv6 first and then as IPv4. Address bytes stay in network order
 * throughout, so only ports are byte-swapped. Input that does not parse, or a socket address of
 * another family, gives nullopt; nothing here keeps state or asks a resolver.
 */
#include "net/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace voln {

bool family_allowed(address_family allowed, const ip_address& address) {
  switch (allowed) {
    case address_family::inet4:
      return address.family == AF_INET;
    case address_family::inet6:
      return address.family == AF_INET6;
    case address_family::any:
      break;
  }
  return true;
}

std::string address_text(const ip_address& address) {
  char text[INET6_ADDRSTRLEN] = "";
  // A family inet_ntop does not know yields an empty text.
  if (!inet_ntop(address.family, address.bytes.data(), text, sizeof text)) return {};
  return text;
}

std::string address_host_text(const ip_address& address) {
  std::string text = address_text(address);
  return address.family == AF_INET6 ? "[" + text + "]" : text;
}

bool is_bracketed(std::string_view host) { return !host.empty() && host.front() == '['; }

std::string_view unbracketed(std::string_view host) {
  // Both brackets must be there: "[::1]" gives "::1", while "[::1" and a lone "[" come back
  // unchanged. The result views the caller's characters.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

namespace {

std::optional<ip_address> parse_ipv6(std::string_view text) {
  text = unbracketed(text);
  // inet_pton takes no zone index and nothing after the address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // A view need not end in a null byte, which inet_pton relies on.
  const std::string bare(text);
  ip_address a;
  a.family = AF_INET6;
  if (inet_pton(AF_INET6, bare.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

}  // namespace

std::optional<std::string> canonical_ipv6(std::string_view text) {
  std::optional<ip_address> a = parse_ipv6(text);
  if (!a) return std::nullopt;
  // Parsing and printing again makes spellings equal: "[0:0:0:0:0:0:0:1]" and "::1" both give
  // "::1".
  return address_text(*a);
}

std::optional<ip_address> numeric_host(const std::string& host) {
  if (std::optional<ip_address> six = parse_ipv6(host)) return six;
  // inet_aton alone stops at white space and takes what came before, so
  // "127.0.0.1 evil" would pass: the address must fill the text.
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != 'x' && c != 'X' && c != '.') return std::nullopt;
  }
  in_addr four{};
  // Short forms pass: "127.1" and "0x7f.1" both become 127.0.0.1.
  if (inet_aton(host.c_str(), &four) == 0) return std::nullopt;
  ip_address a;
  a.family = AF_INET;
  // The other 12 bytes stay zero, so equal IPv4 addresses compare equal over the whole array.
  std::memcpy(a.bytes.data(), &four.s_addr, 4);
  return a;
}

sockaddr_storage to_sockaddr(const ip_address& address, std::uint16_t port, socklen_t& length) {
  // Zeroed first, so the IPv6 flow label and scope are 0.
  sockaddr_storage ss{};
  if (address.family == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    std::memcpy(&sa->sin6_addr, address.bytes.data(), 16);
    length = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    std::memcpy(&sa->sin_addr.s_addr, address.bytes.data(), 4);
    length = sizeof *sa;
  }
  return ss;
}

std::optional<ip_address> from_sockaddr(const sockaddr* sa, std::uint16_t* port) {
  ip_address a;
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 six{};
    // `sa` must point to a whole sockaddr_in6; copying it out avoids relying on its alignment.
    std::memcpy(&six, sa, sizeof six);
    a.family = AF_INET6;
    std::memcpy(a.bytes.data(), &six.sin6_addr, 16);
    if (port) *port = ntohs(six.sin6_port);
    return a;
  }
  if (sa->sa_family == AF_INET) {
    sockaddr_in four{};
    std::memcpy(&four, sa, sizeof four);
    a.family = AF_INET;
    std::memcpy(a.bytes.data(), &four.sin_addr.s_addr, 4);
    if (port) *port = ntohs(four.sin_port);
    return a;
  }
  return std::nullopt;
}

}  // namespace voln
