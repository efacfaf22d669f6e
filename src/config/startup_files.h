// The system and the user startup file.
#pragma once

#include <optional>
#include <string>

namespace voln {

// Path of the system-wide startup file (fixed when the program is configured).
const char* system_startup_file();

std::optional<std::string> home_directory();

// VOLNRC when set and not empty (a missing file ends the program with status
// 1), else $HOME/.volnrc when it exists, else nullopt.
std::optional<std::string> user_startup_file();

void run_startup_file(const std::string& path);

// Defaults, then the system file, then the user's file.
void load_startup_files();

}  // namespace voln
