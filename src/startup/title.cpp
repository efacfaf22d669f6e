/*
 * Replaces the title in the program's own task-list entry and later puts the old one back, using a
 * handle, a working copy and a saved title shared between calls. Prepare has to come first: while
 * the handle is 0, show and restore do nothing.
 */
#include "startup/title.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "startup/task_list.h"

namespace voln {

namespace {

task_handle handle = 0;
task_entry entry;
char saved_title[task_title_size] = {};

}  // namespace

void switch_title(title_mode mode, std::string_view text) {
  switch (mode) {
    case title_mode::prepare:
      handle = task_query_handle(0, static_cast<int>(getpid()));
      if (handle == 0 || !task_query_entry(handle, entry)) {
        handle = 0;
        return;
      }
      // Preparing again after show would save the shown title as the one to restore.
      std::memcpy(saved_title, entry.title, sizeof saved_title);
      break;
    // The field holds 63 characters, so a text longer than 56 loses the closing bracket.
    case title_mode::show:
      if (handle == 0) return;
      // snprintf cuts the text to the field; the entry keeps its null.
      std::snprintf(entry.title, sizeof entry.title, "Voln [%.*s]",
                    static_cast<int>(std::min<std::size_t>(text.size(), sizeof entry.title)),
                    text.empty() ? "" : text.data());
      task_change_entry(handle, entry);
      break;
    case title_mode::restore:
      // Also run from the termination handler: copies only.
      if (handle == 0) return;
      std::memcpy(entry.title, saved_title, sizeof entry.title);
      task_change_entry(handle, entry);
      break;
    default:
      break;
  }
}

}  // namespace voln
