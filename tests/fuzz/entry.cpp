// The libFuzzer entry of one target, chosen when the binary is built.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "targets/fuzz_targets.h"

#ifndef VOLN_FUZZ_TARGET
#error "VOLN_FUZZ_TARGET names the target this binary runs"
#endif

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A reader that stops early must not kill the target through its pipe.
  std::signal(SIGPIPE, SIG_IGN);
  // Kept before the fuzzer closes standard error, for the findings' reasons.
  const int fd = dup(2);
  if (fd >= 0) voln::fuzz::set_report_fd(fd);
  if (voln::fuzz::find_target(VOLN_FUZZ_TARGET) == nullptr) {
    std::fprintf(stderr, "no fuzz target named %s\n", VOLN_FUZZ_TARGET);
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const voln::fuzz::target* const t = voln::fuzz::find_target(VOLN_FUZZ_TARGET);
  t->run(data, size);
  return 0;
}
