#include "net/tls_library.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace voln {
namespace {

bool mapped(const std::string& piece) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(piece) != std::string::npos) return true;
  return false;
}

// The program must not pay for the library before a connection needs it.
TEST(TlsLibrary, MappedOnlyOnceLoaded) {
  EXPECT_FALSE(mapped("libssl.so")) << "the TLS library is linked, not loaded on demand";
  EXPECT_FALSE(mapped("libcrypto.so"));
  std::string error;
  const tls_library* lib = tls_library_load(error);
  ASSERT_NE(lib, nullptr) << error;
  EXPECT_TRUE(mapped("libssl.so"));
  EXPECT_NE(lib->SSL_read, nullptr);
  EXPECT_NE(lib->X509_verify_cert_error_string, nullptr);
  EXPECT_EQ(tls_library_load(error), lib);
  // The crypto library's functions are found through the TLS library.
  EXPECT_STREQ(lib->X509_verify_cert_error_string(X509_V_ERR_CERT_HAS_EXPIRED), "certificate has expired");
}

}  // namespace
}  // namespace voln
