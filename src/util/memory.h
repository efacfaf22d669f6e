// Allocation that never returns failure.
#pragma once

#include <cstddef>

namespace voln {

// Logs "voln: <operation>: Not enough memory." and exits with status 1.
[[noreturn]] void out_of_memory(const char* operation);

// Makes a failing operator new end the program the same way.
void install_new_handler();

void* xmalloc(std::size_t size);
void* xrealloc(void* block, std::size_t size);
char* xstrdup(const char* text);

}  // namespace voln
