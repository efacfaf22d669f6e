// The content decoders: any bytes in any pieces, in any coding this build
// has, under a tight bound.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "retr/content_coding.h"

namespace voln::fuzz {

namespace {

class counting_sink final : public body_writer {
 public:
  bool write(std::string_view piece) override {
    bytes += static_cast<std::int64_t>(piece.size());
    return true;
  }
  std::int64_t bytes = 0;
};

}  // namespace

// The first byte picks the coding (and a second one stacked under it when
// its high bit is set), then come the fragment sizes, then the body.
void content_decoding_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const content_coding codings[] = {content_coding::gzip, content_coding::deflate, content_coding::br,
                                    content_coding::zstd};
  const std::uint8_t pick = data[0];
  ++data;
  --size;
  std::vector<content_coding> stack = {codings[pick & 3]};
  if (pick & 0x80) stack.insert(stack.begin(), codings[(pick >> 2) & 3]);
  for (content_coding c : stack)
    if (!coding_available(c)) return;
  const std::vector<std::size_t> fragments = leading_fragments(data, size);
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  counting_sink sink;
  decoding_guard guard;
  guard.ratio = 50;
  guard.allowance = 1 << 20;
  {
    decoder_chain chain(sink);
    add_content_rows(chain, stack, guard);
    bool ok = true;
    std::size_t at = 0;
    for (std::size_t i = 0; ok && at < body.size(); ++i) {
      const std::size_t step = fragments.empty() ? body.size() : std::max<std::size_t>(1, fragments[i % fragments.size()]);
      ok = chain.write(body.substr(at, step));
      at += std::min(step, body.size() - at);
    }
    ok = ok && chain.finish();
    // The sinks never fail here: a refused body always says why.
    if (ok != guard.failure.empty()) broken("content_decoding", "result and reason disagree", guard.failure);
  }
  if (guard.encoded != static_cast<std::int64_t>(body.size()) && guard.failure.empty())
    broken("content_decoding", "encoded bytes miscounted");
  if (sink.bytes > guard.ratio * guard.encoded + guard.allowance + 64 * 1024)
    broken("content_decoding", "the bound let too much through", std::to_string(sink.bytes));
  if (sink.bytes != guard.decoded && guard.failure.empty()) broken("content_decoding", "decoded bytes miscounted");
}

}  // namespace voln::fuzz
