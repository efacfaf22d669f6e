// The TLS library, mapped into the process only when a connection needs it:
// a run without https:// does not pay the memory of loading it.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

namespace voln {

// The library's entry points this program calls, found by name at load time.
struct tls_library {
#define VOLN_TLS_ENTRY(name) decltype(&::name) name = nullptr;
#include "net/tls_entries.h"
#undef VOLN_TLS_ENTRY
};

// The loaded library, or null with `error` set (the library's file and the
// loader's reason). Loaded at most once; a failure is retried on the next call.
const tls_library* tls_library_load(std::string& error);

// The table once loaded, else null; for the library's callbacks.
const tls_library* tls_library_loaded();

}  // namespace voln
