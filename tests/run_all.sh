#!/usr/bin/env bash
# Installs what the tests need (only what is missing), then builds and runs the
# whole suite twice: a release build with warnings as errors, and an
# AddressSanitizer + UndefinedBehaviorSanitizer build. The release build also
# runs each micro-benchmark once, briefly, to prove it still runs. A third,
# ThreadSanitizer build makes only the program and the unit tests of the parts
# that run transfers side by side, and runs the tests named Parallel; last,
# each fuzz target runs briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# The suite's servers come from Debian's packages, so the suite runs under the
# interpreter those packages serve (tests/CMakeLists.txt picks it too).
python=/usr/bin/python3

missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
[ -x "$python" ] || missing+=(python3)
command -v curl >/dev/null || missing+=(curl)
[ -f /usr/include/openssl/ssl.h ] || missing+=(libssl-dev)
command -v openssl >/dev/null || missing+=(openssl)
[ -x /usr/sbin/nginx ] || missing+=(nginx-light)
[ -x /usr/bin/tinyproxy ] || [ -x /usr/sbin/tinyproxy ] || missing+=(tinyproxy)
[ -x /usr/sbin/vsftpd ] || missing+=(vsftpd)
{ [ -x "$python" ] && "$python" -c 'import pyftpdlib' 2>/dev/null; } || missing+=(python3-pyftpdlib)
[ -f /usr/include/zlib.h ] || missing+=(zlib1g-dev)
[ -f /usr/include/brotli/decode.h ] || missing+=(libbrotli-dev)
[ -f /usr/include/zstd.h ] || missing+=(libzstd-dev)
[ -f /usr/include/libpsl.h ] || missing+=(libpsl-dev)
[ -f /usr/include/nghttp2/nghttp2.h ] || missing+=(libnghttp2-dev)
{ [ -x "$python" ] && "$python" -c 'import h2' 2>/dev/null; } || missing+=(python3-h2)
command -v pkg-config >/dev/null || missing+=(pkg-config)
{ [ -x "$python" ] && "$python" -c 'import brotli, zstandard' 2>/dev/null; } || missing+=(python3-brotli python3-zstandard)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
command -v groff >/dev/null || missing+=(groff-base)
command -v parallel >/dev/null || missing+=(parallel)
command -v strace >/dev/null || missing+=(strace)
# The offline-copy checks drive Debian's chromium with playwright-core.
command -v chromium >/dev/null || missing+=(chromium)
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
source bench/delayed_packages.sh
command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)
command -v clang++ >/dev/null || missing+=(clang)
compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null ||
  missing+=(libclang-rt-dev)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

# playwright-core, pinned in the folder's lock file; the test says why it is
# skipped if this could not install it.
if [ ! -d tests/e2e/browser/node_modules/playwright-core ]; then
  (cd tests/e2e/browser && npm ci --no-audit --no-fund --silent) ||
    echo "npm ci in tests/e2e/browser failed" >&2
fi

# Runs every benchmark binary of build folder $1 once, for the shortest time
# the library allows: a crash fails the run, the timings are not looked at.
smoke_benchmarks() {
  local benches=() bench min_time=0.01
  while IFS= read -r bench; do benches+=("$bench"); done < <(
    find "$1/bench" -maxdepth 1 -type f -executable | sort)
  if [ ${#benches[@]} -eq 0 ]; then
    echo "no benchmark binary in $1/bench" >&2
    return 1
  fi
  for bench in "${benches[@]}"; do
    # Newer versions of the library want a unit on the time; 1.7 rejects one.
    if "$bench" --help 2>&1 | grep -q '<float>s'; then min_time=0.01s; fi
    echo "--- $bench"
    "$bench" "--benchmark_min_time=$min_time" || { echo "benchmark failed: $bench" >&2; return 1; }
  done
}

jobs=$(nproc)
status=0
for variant in release asan tsan; do
  dir="build-test-$variant"
  flags=(-DVOLN_TESTS=ON -DVOLN_WERROR=ON "-DVOLN_SYSTEM_VOLNRC=$PWD/$dir/etc/volnrc")
  targets=()
  selected=()
  sanitizer_env=()
  case $variant in
    asan)
      flags+=(-DVOLN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DVOLN_BENCHMARKS=OFF)
      # LeakSanitizer comes with AddressSanitizer; named here so that options
      # from outside cannot turn it off. A leak fails the program that has it.
      sanitizer_env=("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1") ;;
    tsan)
      flags+=(-DVOLN_SANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=Debug -DVOLN_BENCHMARKS=OFF)
      targets=(--target voln log_tests url_tests retr_tests)
      selected=(-R 'Parallel|e2e_test_parallel')
      # A report fails the program that has it, at its first race.
      sanitizer_env=("TSAN_OPTIONS=${TSAN_OPTIONS:+$TSAN_OPTIONS:}halt_on_error=1:suppressions=$PWD/tests/tsan.supp") ;;
    *)
      flags+=(-DVOLN_BENCHMARKS=ON) ;;
  esac
  echo "=== $variant build"
  cmake -S . -B "$dir" "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" "${targets[@]}"
  mkdir -p "$dir/etc"
  echo "=== $variant tests"
  (cd "$dir" && env "${sanitizer_env[@]}" ctest -j "$jobs" "${selected[@]}" --output-on-failure --timeout 900) ||
    status=1
  if [ "$variant" = release ]; then
    echo "=== $variant benchmarks (smoke run, timings not checked)"
    smoke_benchmarks "$dir" || status=1
  fi
done

# Every parser under the fuzzer for a few seconds: a finding fails the run.
echo "=== fuzz (3 s per target)"
VOLN_FUZZ_BUILD="$PWD/build-test-fuzz" bash tests/fuzz/run.sh 3 || status=1
exit $status
