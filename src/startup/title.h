// The program's entry in the task list shows the URL being fetched.
#pragma once

#include <string_view>

namespace voln {

enum class title_mode {
  prepare = 1,   // remember the current title
  show = 0,      // set it to "Voln [text]"
  restore = -1,  // put the remembered title back
};

// A value outside the three does nothing.
void switch_title(title_mode mode, std::string_view text);

}  // namespace voln
