// Hard limits on what an FTP server may make the client hold in memory.
#pragma once

#include <cstddef>

namespace voln {

inline constexpr std::size_t MAX_REPLY_LINE = 64 * 1024;  // one line of a reply
inline constexpr std::size_t MAX_REPLY = 1024 * 1024;     // all lines of one reply
inline constexpr std::size_t LAST_REPLY_KEPT = 127;       // characters of the final line kept

}  // namespace voln
