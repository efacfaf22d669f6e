// The program's entry in the task list shows the URL being fetched.
#pragma once

#include <string_view>

namespace voln {

// 1 prepare (remember the current title), 0 set to "Voln [text]", -1 restore;
// any other mode does nothing.
void switch_title(int mode, std::string_view text);

}  // namespace voln
