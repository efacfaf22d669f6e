// The fuzz targets: each takes one input of any bytes and aborts when an
// invariant breaks. libFuzzer drives them (tests/fuzz/run.sh); the normal
// suite replays their seeds and every input that ever failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace voln::fuzz {

using one_input = void (*)(const std::uint8_t* data, std::size_t size);

struct target {
  std::string_view name;
  one_input run;
};

// Every target; the name is also its folder under corpus/ and regressions/.
const std::vector<target>& all_targets();
const target* find_target(std::string_view name);

// Says which invariant broke (and, when replaying, for which input), then
// aborts: the fuzzer and the replay both take that as a finding.
[[noreturn]] void broken(std::string_view target, std::string_view what, std::string_view detail = {});

// Named by the replay, so that `broken` can say which file failed.
void set_input_label(std::string_view label);

// Where `broken` writes (standard error unless set): the fuzzer closes
// standard error for the targets' own chatter.
void set_report_fd(int fd);

// Writes `stream` into a pipe in fragments of the given sizes (whole when
// none), each only once the reader has taken the last, while `reader` reads
// the pipe's other end; what the reader leaves is drained.
void through_pipe(std::string_view target, std::string_view stream, const std::vector<std::size_t>& fragments,
                  const std::function<void(int fd)>& reader);

// Fragment sizes taken from the front of an input: the first byte says how
// many sizes follow it. `data` and `size` are left at the rest.
std::vector<std::size_t> leading_fragments(const std::uint8_t*& data, std::size_t& size);

// A folder of this process's own for the targets that need files, made
// under TMPDIR on first use (the fuzz runner gives each target its own).
std::string scratch_dir_path(std::string_view target);

void url_input(const std::uint8_t* data, std::size_t size);
void header_lines_input(const std::uint8_t* data, std::size_t size);
void status_line_input(const std::uint8_t* data, std::size_t size);
void header_values_input(const std::uint8_t* data, std::size_t size);
void http_date_input(const std::uint8_t* data, std::size_t size);
void chunked_input(const std::uint8_t* data, std::size_t size);
void commands_input(const std::uint8_t* data, std::size_t size);
void netrc_input(const std::uint8_t* data, std::size_t size);
void merge_link_input(const std::uint8_t* data, std::size_t size);
void simplify_path_input(const std::uint8_t* data, std::size_t size);
void set_cookie_input(const std::uint8_t* data, std::size_t size);
void cookie_file_input(const std::uint8_t* data, std::size_t size);
void ftp_reply_input(const std::uint8_t* data, std::size_t size);
void pasv_input(const std::uint8_t* data, std::size_t size);
void listing_input(const std::uint8_t* data, std::size_t size);
void html_links_input(const std::uint8_t* data, std::size_t size);
void rewrite_links_input(const std::uint8_t* data, std::size_t size);
void robots_input(const std::uint8_t* data, std::size_t size);
void content_decoding_input(const std::uint8_t* data, std::size_t size);
void css_links_input(const std::uint8_t* data, std::size_t size);

}  // namespace voln::fuzz
