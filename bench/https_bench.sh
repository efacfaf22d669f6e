#!/usr/bin/env bash
# https side by side: builds voln (Release, in build-https-bench/ or
# $VOLN_BENCH_BUILD), then fetches one large file from nginx over TLS on
# loopback with voln and with curl, to /dev/null and to a file, alternating
# the two. Arguments go to bench/https_bench.py (--size, --runs).
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in cmake g++ curl openssl /usr/bin/time /usr/sbin/nginx /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (see tests/run_all.sh)" >&2; exit 1; }
done
build=${VOLN_BENCH_BUILD:-build-https-bench}
mkdir -p "$build/etc"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVOLN_TESTS=OFF \
  "-DVOLN_SYSTEM_VOLNRC=$PWD/$build/etc/volnrc" >/dev/null
cmake --build "$build" -j "$(nproc)" --target voln
exec /usr/bin/python3 bench/https_bench.py --voln "$build/voln" "$@"
