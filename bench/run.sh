#!/usr/bin/env bash
# Builds voln, the floor reader and the micro-benchmarks (Release, in
# build-bench/ or $VOLN_BENCH_BUILD), installs what is missing, and runs the
# side-by-side suite. Arguments go to bench/run.py (--runs, --size, --only ...).
set -euo pipefail
cd "$(dirname "$0")/.."

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
[ -x /usr/bin/python3 ] || missing+=(python3)
command -v curl >/dev/null || missing+=(curl)
[ -x /usr/bin/time ] || missing+=(time)
[ -x /usr/sbin/nginx ] || missing+=(nginx-light)
[ -x /usr/sbin/vsftpd ] || missing+=(vsftpd)
[ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
command -v gnuplot >/dev/null || missing+=(gnuplot-nox)
source bench/delayed_packages.sh
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

build=${VOLN_BENCH_BUILD:-build-bench}
mkdir -p "$build/etc"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVOLN_BENCHMARKS=ON -DVOLN_TESTS=OFF \
  "-DVOLN_SYSTEM_VOLNRC=$PWD/$build/etc/volnrc" >/dev/null
cmake --build "$build" -j "$(nproc)"
exec /usr/bin/python3 bench/run.py --voln "$build/voln" --floor "$build/bench/floor/voln_floor" \
  --micro "$build/bench/voln_bench" --out "$build/results" "$@"
