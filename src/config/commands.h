// The command table: every startup-file line, -e text and option ends here.
#pragma once

#include <string>
#include <string_view>

namespace voln {

// Number of entries in the command table.
inline constexpr int command_count = 83;

// Position of the command named `name` (any letter case), or -1.
int find_command(std::string_view name);

// Name of the entry at `index` (0 <= index < command_count), else empty.
std::string_view command_name(int index);

// Converts `value` by the command's kind and stores it: 1 when accepted, 0
// after printing the kind's message (the field then keeps its old value).
int apply_command(std::string_view name, std::string_view value);

enum class command_line_kind {
  blank,      // empty or comment line: nothing to do
  malformed,  // no "name = value", or an unknown name
  command,    // name and value are set
};

command_line_kind split_command_line(std::string_view line, std::string& name, std::string& value);

}  // namespace voln
