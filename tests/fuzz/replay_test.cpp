// Replays every fuzz target's seeds and every input that once failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/targets/fuzz_targets.h"
#include "net/test_support.h"

namespace voln::fuzz {

void PrintTo(const target& t, std::ostream* os) { *os << t.name; }

}  // namespace voln::fuzz

namespace voln {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_of(std::string_view target) {
  std::vector<fs::path> files;
  for (const char* kind : {"corpus", "regressions"}) {
    const fs::path dir = fs::path(VOLN_FUZZ_DIR) / kind / std::string(target);
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class FuzzReplay : public ::testing::TestWithParam<fuzz::target> {
 protected:
  test::fresh_settings fresh;
};

// A broken invariant aborts the run, with the target, the reason and the
// input's name on standard error.
TEST_P(FuzzReplay, SeedsAndPastFindingsPass) {
  const fuzz::target& t = GetParam();
  const std::vector<fs::path> files = inputs_of(t.name);
  EXPECT_FALSE(files.empty()) << "no seeds for " << t.name;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fuzz::set_input_label(file.string());
    t.run(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  fuzz::set_input_label("");
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(fuzz::all_targets()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace voln
