// The system task list, as far as the program uses it: one entry per process,
// whose title field can be read and written.
#pragma once

namespace voln {

inline constexpr int task_title_size = 64;  // 63 characters and the null

struct task_entry {
  int process_id = 0;
  char title[task_title_size] = {};
};

using task_handle = unsigned long;  // 0: no entry

// The entry of the process `process_id`; `window` 0 means "any window".
task_handle task_query_handle(unsigned long window, int process_id);

// Copies the entry out / writes it back: false for an unknown handle. Both
// are async-signal-safe, so the termination handler may restore a title.
bool task_query_entry(task_handle handle, task_entry& entry);
bool task_change_entry(task_handle handle, const task_entry& entry);

}  // namespace voln
