// The system and the user startup file.
#pragma once

#include <optional>
#include <string>

namespace voln {

// Path of the system-wide startup file (fixed when the program is configured).
const char* system_startup_file();

std::optional<std::string> home_directory();

// Sets `path` to VOLNRC when set and not empty, else to $HOME/.volnrc when
// it exists, else to nullopt. False, after a message on standard error, when
// VOLNRC names a file that is not there: the program must not go on.
[[nodiscard]] bool user_startup_file(std::optional<std::string>& path);

void run_startup_file(const std::string& path);

// Defaults, then the system file, then the user's file; false as
// user_startup_file.
[[nodiscard]] bool load_startup_files();

}  // namespace voln
