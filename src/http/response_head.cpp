/*
 * Reads an HTTP answer up to its blank line and turns it into the status, validators, framing
 * facts and range the transaction decides on. read_final_head loops over heads until one is final;
 * within a head, lines come through read_block_line and are matched against the headers of
 * interest, where for single-valued ones the first usable value stands. One byte count, owned by
 * the caller, runs through the whole sequence.
 */
#include "http/response_head.h"

#include <cerrno>
#include <cstring>

#include "http/limits.h"
#include "log/log.h"
#include "util/strings.h"

namespace voln {

namespace {

// The codings a Content-Encoding line lists, appended to `to`; a list
// without end is not followed past a few, more than any body has.
void note_encodings(std::string_view line, std::vector<std::string>& to) {
  std::string_view value = line.substr(line.find(':') + 1);
  // The test lets the list grow to one past the limit: with a limit of 4, a fifth token is still
  // stored, so take_codings can see there are too many instead of decoding a shortened list.
  while (!value.empty() && to.size() <= MAX_CONTENT_CODINGS) {
    const std::size_t comma = value.find(',');
    std::string_view token = value.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\r'))
      token.remove_suffix(1);
    if (!token.empty()) to.emplace_back(token);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Reads the status line and the header lines into `state` and `head`.
status_code read_response_head(transfer_context& ctx, read_buffer& rb, transaction_state& state,
                               response_head& head, std::size_t& block_size) {
  const options& opt = ctx.opt;
  for (int n = 1;; ++n) {
    std::string line;
    const status_code got = read_block_line(rb, block_size, line);
    // An end of input in the middle of a line is a failure, but one right after a complete line
    // counts as the blank line and ends the head normally.
    if (got == HEADER_READ_ERROR || (got == HEADER_EOF && !line.empty())) return header_failure(got, true);
    // Saved before the blank-line test, so the separator between head and body reaches the file
    // too.
    if (opt.saveheaders) {
      head.saved += line;
      head.saved += '\n';
    }
    if (line.empty()) {
      if (n == 1) state.reason = NO_DATA_REASON;
      return HEADER_OK;
    }
    if (opt.serverresponse && log_wants(log_kind::detail))
      log_message(log_kind::detail, "\n%d %s", n, escape_controls(header_line_masked(line)).c_str());
    if (n == 1) {
      std::optional<std::string_view> phrase;
      state.status_number = parse_status_line(line, phrase);
      note_status_version(line, head.facts);
      if (state.status_number == -1)
        state.reason = "UNKNOWN";
      else if (!phrase || phrase->empty())
        state.reason = "(no description)";
      else
        state.reason = std::string(*phrase);
    }
    note_connection_tokens(line, head.facts);
    note_transfer_codings(line, head.facts);
    if (!opt.ignorelength && starts_with_nocase(line, "Content-length:")) {
      const std::int64_t length = header_content_length(line);
      framing_facts& facts = head.facts;
      // A repeated equal length is harmless; 100 followed by 200 keeps 100 but marks the length
      // invalid.
      if (!header_content_length_plain(line) || (facts.length >= 0 && length != facts.length))
        facts.length_invalid = true;
      if (facts.length < 0) facts.length = length < 0 ? -1 : length;
    }
    if (!head.type) head.type = header_content_type(line);
    if (!state.new_location) state.new_location = header_location(line);
    if (!state.last_modified) state.last_modified = header_last_modified(line);
    if (!state.etag) {
      state.etag = header_etag(line);
      // Remembers that a tag was sent but could not be used, which continuation_unguarded treats
      // differently from no tag at all.
      if (!state.etag && starts_with_nocase(line, "ETag:")) state.etag_dropped = true;
    }
    if (state.unsatisfied_length < 0) state.unsatisfied_length = header_unsatisfied_range(line);
    if (!head.range_seen || head.range_start < 0) {
      // The first start found counts; the first Content-Range line alone
      // says whether the range is whole.
      const std::optional<content_range> range = header_content_range(line);
      if (head.range_start < 0 && range) head.range_start = range->first;
      if (!head.range_seen && starts_with_nocase(line, "Content-Range:")) {
        // Set even when the line does not parse, so a later whole range cannot fill `range`;
        // check_range then reports a mismatch.
        head.range_seen = true;
        if (range && range->whole) head.range = range;
      }
    }
    if (header_ranges_refused(line)) state.ranges_refused = true;
    if (starts_with_nocase(line, "Content-Encoding:")) note_encodings(line, head.encodings);
    if (ctx.run.cookies && starts_with_nocase(line, "Set-Cookie:")) head.set_cookies.push_back(line.substr(11));
  }
}

}  // namespace

status_code read_block_line(read_buffer& rb, std::size_t& block_size, std::string& line) {
  const status_code got = read_header_line(rb, line);
  if (got == HEADER_READ_ERROR) return got;
  // The extra 1 stands for the line break, so even empty lines use up the limit.
  block_size += line.size() + 1;
  if (block_size > MAX_HEADER_BLOCK) {
    errno = EMSGSIZE;
    return HEADER_READ_ERROR;
  }
  return got;
}

status_code header_failure(status_code got, bool end_line) {
  // Copied first, before another call can change errno.
  const int err = errno;
  const log_kind kind = end_line ? log_kind::error_after_progress : log_kind::error;
  if (got == HEADER_EOF)
    log_message(kind, "End of file while parsing headers.\n");
  else
    log_message(kind, "Read error (%s) in headers.\n", std::strerror(err));
  return got;
}

void reset_answer(transaction_state& state) {
  // The offset is kept as it stands now: if check_range set it to 0, a repeated exchange sends no
  // Range line.
  const std::int64_t start_offset = state.start_offset;
  std::optional<document_validators> stored_version = std::move(state.stored_version);
  state = transaction_state{};
  state.start_offset = start_offset;
  state.stored_version = std::move(stored_version);
}

status_code read_final_head(transfer_context& ctx, read_buffer& rb, transaction_state& state,
                            response_head& head) {
  // Declared outside the loop so that interim heads share one limit with the final head, which
  // also bounds how many can be skipped.
  std::size_t block_size = 0;
  for (;;) {
    state.ok = false;
    if (status_code got = read_response_head(ctx, rb, state, head, block_size); got != HEADER_OK) return got;
    const int number = state.status_number;
    if (number < 100 || number > 199 || number == 101) return HEADER_OK;
    log_debug("Skipping the interim answer %d.\n", number);
    reset_answer(state);
    // Without this, an interim answer's cookies, lengths or saved lines would be taken for the
    // final one's.
    head = response_head{};
  }
}

}  // namespace voln
