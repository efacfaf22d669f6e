// The program's version, shown in banners and sent in the User-Agent.
#pragma once

namespace voln {

// The build passes the project's version (CMakeLists.txt), so that there is
// one version to change.
#ifndef VOLN_VERSION
#error "VOLN_VERSION is set by the build from the project's version"
#endif
inline constexpr char version_string[] = VOLN_VERSION;

// What the program calls itself to servers unless the user names another agent.
inline constexpr char default_user_agent[] = "Voln/" VOLN_VERSION;

}  // namespace voln
