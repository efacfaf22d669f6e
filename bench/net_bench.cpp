// Throughput of header line reading and of the body copy over local sockets.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "config/options.h"
#include "http/headers.h"
#include "log/log.h"
#include "net/read_buffer.h"
#include "retr/transfer.h"

namespace voln {
namespace {

struct pair_fds {
  int near = -1;
  int far = -1;
  pair_fds() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      near = fds[0];
      far = fds[1];
    }
  }
  ~pair_fds() {
    if (near != -1) close(near);
    if (far != -1) close(far);
  }
};

std::string header_block() {
  std::string block = "HTTP/1.0 200 OK\r\n";
  block += "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
  block += "Server: bench/1.0\r\n";
  block += "Content-Type: text/html; charset=iso-8859-1\r\n";
  block += "Content-Length: 123456\r\n";
  block += "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
  block += "X-Folded: first part\r\n\tsecond part\r\n";
  for (int i = 0; i < 12; ++i) block += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
  block += "\r\n";
  return block;
}

void BM_ReadHeaderLines(benchmark::State& state) {
  pair_fds fds;
  const std::string block = header_block();
  read_buffer rb;
  read_buffer_open(rb, fds.near, 900);
  std::string line;
  std::int64_t lines = 0;
  for (auto _ : state) {
    if (write(fds.far, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      state.SkipWithError("write failed");
      break;
    }
    do {
      if (read_header_line(rb, line) != HEADER_OK) {
        state.SkipWithError("read failed");
        return;
      }
      ++lines;
    } while (!line.empty());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(block.size()));
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadHeaderLines);

// Copies state.range(0) MiB per iteration; range(1) turns the dot display on.
void BM_CopyBody(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  options opt;
  opt.timeout = 900;
  opt.verbose = static_cast<int>(state.range(1));
  run_state run;
  transfer_context ctx(opt, run);
  if (!log_open("/dev/null", false)) {
    state.SkipWithError("no log");
    return;
  }
  std::FILE* out = std::fopen("/dev/null", "w");
  const std::string chunk(65536, 'b');
  for (auto _ : state) {
    pair_fds fds;
    std::thread writer([&] {
      std::size_t sent = 0;
      while (sent < total) {
        ssize_t n = send(fds.far, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      shutdown(fds.far, SHUT_WR);
    });
    std::int64_t bytes = 0;
    copy_result result = copy_body(ctx, fds.near, out, bytes, 0, static_cast<std::int64_t>(total), nullptr);
    writer.join();
    if (result != copy_result::done || bytes != static_cast<std::int64_t>(total)) {
      state.SkipWithError("copy failed");
      break;
    }
  }
  std::fclose(out);
  log_finish();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(total));
}
BENCHMARK(BM_CopyBody)->Args({64, 0})->Args({64, 1})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace voln
