#include "net/tls_library.h"

#include <dlfcn.h>

namespace voln {

static_assert(OPENSSL_VERSION_MAJOR >= 3, "the TLS code needs OpenSSL 3 or newer");

namespace {

// The file of the library the program was built against; its soname
// changes with each incompatible major version.
std::string library_file() { return "libssl.so." + std::to_string(OPENSSL_VERSION_MAJOR); }

tls_library table;
bool loaded = false;

}  // namespace

const tls_library* tls_library_loaded() { return loaded ? &table : nullptr; }

const tls_library* tls_library_load(std::string& error) {
  if (loaded) return &table;
  const std::string file = library_file();
  // Never closed: the library stays for the rest of the run once mapped.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    error = why ? why : file + ": cannot be loaded";
    return nullptr;
  }
  tls_library found;
  bool complete = true;
  // The crypto library's functions come through libssl's own dependencies.
#define VOLN_TLS_ENTRY(name)                                                 \
  if (complete) {                                                            \
    found.name = reinterpret_cast<decltype(found.name)>(dlsym(handle, #name)); \
    if (found.name == nullptr) {                                             \
      error = file + ": no " #name;                                          \
      complete = false;                                                      \
    }                                                                        \
  }
#include "net/tls_entries.h"
#undef VOLN_TLS_ENTRY
  if (!complete) {
    dlclose(handle);
    return nullptr;
  }
  table = found;
  loaded = true;
  return &table;
}

}  // namespace voln
