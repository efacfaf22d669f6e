#!/usr/bin/env bash
# Gathers the figures of the README's "Reliability" section: each fuzz
# target run for SECONDS (tests/fuzz/run.sh), then the hostile-peer cases
# against a release build, with their outcome and the figures the cases
# note (peak memory, descriptors, confinement, resumed downloads).
# Usage: bash tests/reliability/report.sh [SECONDS]   (default 60)
set -uo pipefail
seconds=${1:-60}
cd "$(dirname "$0")/../.."
build=${VOLN_REPORT_BUILD:-$PWD/build-reliability}
python=/usr/bin/python3

mkdir -p "$build/etc"
if ! { cmake -S . -B "$build" -DVOLN_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
         "-DVOLN_SYSTEM_VOLNRC=$build/etc/volnrc" && cmake --build "$build" -j "$(nproc)" --target voln; } \
       >"$build/build.log" 2>&1; then
  cat "$build/build.log" >&2
  exit 2
fi

status=0
echo "## Fuzz targets ($seconds s each)"
VOLN_FUZZ_BUILD="$PWD/build-test-fuzz" bash tests/fuzz/run.sh "$seconds" || status=1

figures=$(mktemp)
trap 'rm -f "$figures"' EXIT
echo
echo "## Hostile-peer cases"
log="$build/hostile.log"
(cd tests/e2e && VOLN_BIN="$build/voln" VOLN_SYSTEM_VOLNRC="$build/etc/volnrc" VOLN_RELIABILITY_FIGURES="$figures" \
   "$python" -m unittest -v test_hostile_peers test_hostile_bounds test_resume_cuts \
   test_http_scripted.Redirections test_ftp_scripted.Listings) >"$log" 2>&1 || status=1
# "test_name (module.Class.test_name) ... ok" becomes "Class.test_name: ok".
sed -n 's/^\(test_[A-Za-z0-9_]*\) ([A-Za-z0-9_]*\.\([A-Za-z0-9_]*\)\.[A-Za-z0-9_]*) \.\.\. \(.*\)$/\2.\1: \3/p' "$log"
tail -n 3 "$log" | grep -E '^(OK|FAILED)' || true
grep -q . "$figures" || status=1
echo
echo "## Figures"
sort "$figures" | awk -F '\t' '{ printf "%s: %s\n", $1, $2 }'
exit $status
