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

bool keep_alive_offered(const options& opt) { return opt.keepalive != 0 && !opt.ignorelength; }

response_framing frame_response(int status, bool head_only, const framing_facts& facts, bool keep) {
  response_framing framing;
  // These never carry a body, whatever their length says; nor does an
  // answer whose status line was not understood.
  const bool bodiless = status < 200 || status == 204 || status == 304;
  const bool offered = keep && facts.keep_alive && !facts.close;
  framing.unframed = offered && facts.length_invalid;
  // Kept only when the end of the body is known from its length and the
  // server offered to keep the connection. A 204 that announces a body is
  // likely to send it.
  framing.reusable = offered && !framing.unframed && (facts.length >= 0 || bodiless) &&
                     !(status == 204 && facts.length > 0);
  if (keep && !framing.reusable)
    framing.not_kept = facts.close              ? "the server closes it"
                       : !facts.keep_alive      ? "the server did not offer to keep it"
                       : framing.unframed       ? "the reply's length is invalid"
                       : status == 204          ? "the reply announces a body it may not have"
                                                : "the reply gives no length";
  if (head_only || bodiless) {
    framing.end = body_end::none;
  } else if (framing.reusable) {
    framing.end = body_end::length;
    framing.length = facts.length;
  }
  // Otherwise the body lasts to the close, whatever length it announced;
  // the caller compares what came with that length.
  return framing;
}

}  // namespace voln
