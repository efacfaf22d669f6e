#include "http/framing.h"

#include "util/strings.h"

namespace voln {

void note_connection_tokens(std::string_view line, framing_facts& facts) {
  std::string_view value;
  if (starts_with_nocase(line, "Connection:"))
    value = line.substr(11);
  else if (starts_with_nocase(line, "Proxy-Connection:"))
    value = line.substr(17);
  else
    return;
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view token = value.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\r'))
      token.remove_suffix(1);
    if (token.size() == 10 && starts_with_nocase(token, "keep-alive")) facts.keep_alive = true;
    if (token.size() == 5 && starts_with_nocase(token, "close")) facts.close = true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

void note_status_version(std::string_view status_line, framing_facts& facts) {
  // "HTTP/" major "." minor: 1.1 and later, 2 and later.
  if (!starts_with_nocase(status_line, "HTTP/")) return;
  std::string_view rest = status_line.substr(5);
  std::size_t i = 0;
  std::int64_t major = 0;
  for (; i < rest.size() && i < 4 && rest[i] >= '0' && rest[i] <= '9'; ++i) major = major * 10 + (rest[i] - '0');
  if (i == 0 || i >= rest.size() || rest[i] != '.') return;
  const bool minor_positive = i + 1 < rest.size() && rest[i + 1] >= '1' && rest[i + 1] <= '9';
  facts.persistent_version = major > 1 || (major == 1 && minor_positive);
}

void note_transfer_codings(std::string_view line, framing_facts& facts) {
  if (!starts_with_nocase(line, "Transfer-Encoding:")) return;
  std::string_view value = line.substr(18);
  facts.transfer_coded = true;
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view token = value.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\r'))
      token.remove_suffix(1);
    if (!token.empty()) {
      if (!facts.codings.empty()) facts.codings += ", ";
      facts.codings += token;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  // Chunked alone: any other coding, or chunked twice, cannot be read.
  facts.chunked = facts.codings.size() == 7 && starts_with_nocase(facts.codings, "chunked");
}

bool keep_alive_offered(const options& opt) {
  return (opt.keepalive != 0 || opt.httpversion >= 11) && !opt.ignorelength;
}

response_framing frame_response(int status, bool head_only, const framing_facts& facts, bool keep,
                                bool http11) {
  response_framing framing;
  // These never carry a body, whatever their length says; nor does an
  // answer whose status line was not understood, and its connection
  // carries nothing that can be trusted after it.
  const bool understood = status != -1;
  const bool bodiless = status < 200 || status == 204 || status == 304;
  const bool coded = http11 && facts.transfer_coded;
  const bool chunked = coded && facts.chunked;
  framing.coding_unknown = coded && !chunked;
  const bool persists = http11 && facts.persistent_version ? true : facts.keep_alive;
  const bool offered = keep && persists && !facts.close;
  // The chunks tell where the body ends; a length beside them is not read.
  framing.unframed = offered && facts.length_invalid && !coded;
  // A length beside the chunks means one of the two on the way may have
  // framed the body otherwise: nothing after it is trusted.
  const bool both = chunked && (facts.length >= 0 || facts.length_invalid);
  const bool announces = facts.length > 0 || chunked;
  // Kept only when the end of the body is known from its length or its
  // chunks and the server offered to keep the connection. A 204 that
  // announces a body is likely to send it.
  framing.reusable = offered && understood && !framing.unframed && !framing.coding_unknown && !both &&
                     (facts.length >= 0 || chunked || bodiless) && !(status == 204 && announces);
  if (keep && !framing.reusable)
    framing.not_kept = facts.close              ? "the server closes it"
                       : !persists              ? "the server did not offer to keep it"
                       : !understood            ? "the reply's status line is not understood"
                       : framing.unframed       ? "the reply's length is invalid"
                       : framing.coding_unknown ? "the reply's transfer coding is unknown"
                       : both                   ? "the reply has both a length and chunks"
                       : status == 204          ? "the reply announces a body it may not have"
                                                : "the reply gives no length";
  if (head_only || bodiless) {
    framing.end = body_end::none;
  } else if (chunked) {
    framing.end = body_end::chunked;
  } else if (framing.reusable) {
    framing.end = body_end::length;
    framing.length = facts.length;
  }
  // Otherwise the body lasts to the close, whatever length it announced;
  // the caller compares what came with that length.
  return framing;
}

}  // namespace voln
