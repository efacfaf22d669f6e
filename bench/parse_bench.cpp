// Throughput of the two parsers every retrieval passes through: FTP listing
// lines and URL texts.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ftp/listing.h"
#include "url/url.h"

namespace voln {
namespace {

// A listing such as a mirror walks: files and directories, recent dates with
// a time and older ones with a year, a symbolic link now and then.
std::vector<std::string> listing_lines() {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) {
    std::string month = months[i % 12];
    std::string day = std::to_string(1 + i % 28);
    if (day.size() == 1) day = " " + day;
    std::string when = i % 3 == 0 ? " 2019" : (i % 2 ? "12:30" : "07:05");
    std::string size = std::to_string(1000 + 7919 * i);
    std::string name = "file-" + std::to_string(i) + ".tar.gz";
    if (i % 10 == 0)
      lines.push_back("drwxr-xr-x   2 ftp      ftp          4096 " + month + " " + day + " " + when +
                      " dir-" + std::to_string(i) + "\r");
    else if (i % 25 == 1)
      lines.push_back("lrwxrwxrwx   1 ftp      ftp            11 " + month + " " + day + " " + when +
                      " link-" + std::to_string(i) + " -> " + name + "\r");
    else
      lines.push_back("-rw-r--r--   1 ftp      ftp     " + size + " " + month + " " + day + " " +
                      when + " " + name + "\r");
  }
  return lines;
}

void BM_ParseListingLine(benchmark::State& state) {
  const std::vector<std::string> lines = listing_lines();
  std::time_t t = 1700000000;
  std::tm now{};
  localtime_r(&t, &now);
  std::int64_t parsed = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& line : lines) {
      auto entry = parse_listing_line(line, now);
      benchmark::DoNotOptimize(entry);
      parsed += entry ? 1 : 0;
      bytes += static_cast<std::int64_t>(line.size());
    }
  }
  if (parsed != static_cast<std::int64_t>(state.iterations() * lines.size()))
    state.SkipWithError("a listing line did not parse");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
  state.SetBytesProcessed(bytes);
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(parsed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseListingLine);

void BM_ParseUrl(benchmark::State& state) {
  const std::vector<std::string> texts = {
      "http://www.example.com/",
      "http://127.0.0.1:8080/some/deeper/path/index.html",
      "ftp://user:secret@ftp.example.org/pub/linux/kernel/v6.x/linux-6.1.tar.xz",
      "http://www.example.com/a%20b/c?query=1&other=two",
      "www.example.com/guess/the/scheme.html",
      "ftp://ftp.example.org/pub/file.txt;type=a",
      "http://[bad/host/../../dots/./here.html",
      "http://example.com/../../../../etc/passwd",
  };
  std::int64_t urls = 0;
  for (auto _ : state) {
    for (const std::string& text : texts) {
      parsed_url u;
      status_code result = parseurl(text, u, false);
      benchmark::DoNotOptimize(result);
      benchmark::DoNotOptimize(u.url.data());
      ++urls;
    }
  }
  state.SetItemsProcessed(urls);
  state.counters["urls/s"] = benchmark::Counter(static_cast<double>(urls), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseUrl);

}  // namespace
}  // namespace voln
