#include "startup/task_list.h"

#include <unistd.h>

#include <cstring>

namespace voln {

namespace {

// This platform keeps no shared task list: the program's own entry lives here,
// which is all the title logic needs.
task_entry own_entry;
constexpr task_handle own_handle = 1;

}  // namespace

task_handle task_query_handle(unsigned long /*window*/, int process_id) {
  if (process_id != static_cast<int>(getpid())) return 0;
  own_entry.process_id = process_id;
  return own_handle;
}

bool task_query_entry(task_handle handle, task_entry& entry) {
  if (handle != own_handle) return false;
  std::memcpy(&entry, &own_entry, sizeof entry);
  return true;
}

bool task_change_entry(task_handle handle, const task_entry& entry) {
  if (handle != own_handle) return false;
  std::memcpy(&own_entry, &entry, sizeof own_entry);
  own_entry.title[task_title_size - 1] = '\0';
  return true;
}

}  // namespace voln
