#include "http/http_retrieve.h"

#include <map>

#include <gtest/gtest.h>

namespace voln {
namespace {

// Every code a transaction can give has its own row; every other member of
// the enumeration must come out as unexpected, so a new member is decided
// on before the loop meets it.
TEST(HttpResultAction, EveryStatusMember) {
  const std::map<status_code, http_result_action> decided = {
      {SOCKET_FAILED, http_result_action::retry},
      {CONNECT_FAILED, http_result_action::retry},
      {HEADER_EOF, http_result_action::retry},
      {HEADER_READ_ERROR, http_result_action::retry},
      {RANGE_MISMATCH, http_result_action::retry},
      {WRITE_FAILED, http_result_action::retry},
      {FILE_OPEN_FAILED, http_result_action::cannot_write},
      {FILE_WRITE_FAILED, http_result_action::cannot_write},
      {HOST_NOT_FOUND, http_result_action::stop},
      {CONNECTION_REFUSED, http_result_action::stop},
      {DOCUMENT_CHANGED, http_result_action::restart},
      {TLS_HANDSHAKE_FAILED, http_result_action::retry},
      {TLS_VERIFY_FAILED, http_result_action::stop},
      {PROXY_TUNNEL_FAILED, http_result_action::stop},
      {BODY_CODING_UNKNOWN, http_result_action::stop},
      {CONTENT_DECODING_FAILED, http_result_action::stop},
      {NEW_LOCATION, http_result_action::redirect},
      {RETRIEVAL_FINISHED, http_result_action::evaluate},
  };
  // The members run from CONNECT_OK (0) to CONTENT_DECODING_FAILED (65), with gaps.
  for (int code = CONNECT_OK; code <= CONTENT_DECODING_FAILED + 1; ++code) {
    const auto status = static_cast<status_code>(code);
    auto row = decided.find(status);
    const http_result_action expected = row == decided.end() ? http_result_action::unexpected : row->second;
    EXPECT_EQ(http_result_action_for(status), expected) << code;
  }
}

}  // namespace
}  // namespace voln
