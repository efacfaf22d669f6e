// Allocation that never returns failure.
#pragma once

#include <cstddef>

namespace voln {

// Where "voln: <operation>: Not enough memory." goes; the program's entry
// points it at the log. Without one the text goes to standard error.
using out_of_memory_reporter = void (*)(const char* text);
void set_out_of_memory_reporter(out_of_memory_reporter report);

// Reports "voln: <operation>: Not enough memory." and exits with status 1.
[[noreturn]] void out_of_memory(const char* operation);

// Makes a failing operator new end the program the same way.
void install_new_handler();

// A null block is allocated afresh; size 0 still gives a block, never null.
void* xrealloc(void* block, std::size_t size);

}  // namespace voln
