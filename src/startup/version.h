// The program's version, shown in banners and sent in the User-Agent.
#pragma once

namespace voln {

inline constexpr char version_string[] = "1.5-b4";

}  // namespace voln
