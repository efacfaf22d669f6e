// Hard limits on what an FTP server may make the client hold in memory.
#pragma once

#include <cstddef>

namespace voln {

inline constexpr std::size_t MAX_REPLY_LINE = 64 * 1024;  // one line of a reply
inline constexpr std::size_t MAX_REPLY = 1024 * 1024;     // all lines of one reply
inline constexpr std::size_t LAST_REPLY_KEPT = 127;       // characters of the final line kept

// A listing is read from its file line by line; past these the rest of it is
// left unread and the entries read so far are used.
inline constexpr std::size_t MAX_LISTING = 16 * 1024 * 1024;  // bytes of one listing
inline constexpr std::size_t MAX_LISTING_LINE = 64 * 1024;    // longer lines are skipped
inline constexpr std::size_t MAX_LISTING_ENTRIES = 100000;    // entries of one listing

}  // namespace voln
