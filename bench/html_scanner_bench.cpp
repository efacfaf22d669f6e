// Throughput of the HTML link scanner over a link-dense page.
#include <string>

#include <benchmark/benchmark.h>

#include "log/log.h"
#include "recur/html_scanner.h"

namespace voln {
namespace {

std::string sample_page() {
  std::string page = "<html><head><title>t</title><base href=\"http://h/d/\"></head><body>\n";
  for (int i = 0; i < 4000; ++i) {
    page += "<p class=x>Some text with <b>markup</b> around ";
    page += "<a href=\"/dir/page" + std::to_string(i) + ".html#frag\" title='t'>a link</a> and ";
    page += "<img src=img" + std::to_string(i % 40) + ".gif alt=\"\"></p>\n";
  }
  return page + "</body></html>\n";
}

void BM_HtmlScanner(benchmark::State& state) {
  log_set_debug(false);
  const std::string page = sample_page();
  std::size_t links = 0;
  for (auto _ : state) {
    html_scan_state scan;
    std::size_t from = 0;
    bool reset = true;
    for (;;) {
      std::size_t size = 0;
      auto at = html_next_link(scan, std::string_view(page).substr(from), size, reset);
      reset = false;
      if (!at) break;
      from += *at + size;
      ++links;
    }
  }
  benchmark::DoNotOptimize(links);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_HtmlScanner);

}  // namespace
}  // namespace voln
