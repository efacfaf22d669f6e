// Hard limits on what a server may make the client hold in memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace voln {

inline constexpr std::size_t MAX_HEADER_LINE = 64 * 1024;     // one header line, continuations included
inline constexpr std::size_t MAX_HEADER_BLOCK = 1024 * 1024;  // one response's header block
inline constexpr int MAX_REDIRECTIONS = 20;                   // passes of one retrieve call
// The longest body of a reply that stores nothing (a redirection, an error)
// read and thrown away to keep its connection for the next request.
inline constexpr std::int64_t MAX_DISCARDED_BODY = 64 * 1024;
// The most content codings one body may be decoded through.
inline constexpr std::size_t MAX_CONTENT_CODINGS = 4;

}  // namespace voln
