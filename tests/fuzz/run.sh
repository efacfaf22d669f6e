#!/usr/bin/env bash
# Builds every fuzz target (clang++, libFuzzer, ASan + UBSan) and runs each
# for SECONDS seconds from its seeds (corpus/NAME) and its past findings
# (regressions/NAME), printing "NAME: N execs, F findings" per target. New
# inputs stay in a scratch folder; a finding is kept under the build folder
# (findings/NAME) with the reason the target gave, and the exit status is
# non-zero. Copy a finding into regressions/NAME once it is mended: the
# normal suite replays that folder. Names after SECONDS run only those targets.
set -euo pipefail
seconds=${1:-10}
case "$seconds" in '' | *[!0-9]*) echo "usage: $0 SECONDS [TARGET...]" >&2; exit 2 ;; esac
shift || true
only=" $* "
here=$(cd "$(dirname "$0")" && pwd)
build=${VOLN_FUZZ_BUILD:-$here/../../build-fuzz}

if ! command -v clang++ >/dev/null; then
  echo "clang++ is missing: install clang (and libclang-rt-dev for libFuzzer)" >&2
  exit 2
fi
mkdir -p "$build"
if ! { CXX=clang++ cmake -S "$here" -B "$build" && cmake --build "$build" -j "$(nproc)"; } >"$build/build.log" 2>&1; then
  cat "$build/build.log" >&2
  echo "the fuzz build failed" >&2
  exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/voln-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
status=0
while IFS= read -r name; do
  [ "$only" = "  " ] || [[ "$only" == *" $name "* ]] || continue
  work=$scratch/$name
  mkdir -p "$work/corpus" "$work/artifacts"
  dirs=("$work/corpus")
  for dir in "$here/corpus/$name" "$here/regressions/$name"; do
    [ -d "$dir" ] && dirs+=("$dir")
  done
  rc=0
  # The targets' own output is closed away; the fuzzer's report is kept.
  (cd "$work" && TMPDIR=$work "$build/fuzz_$name" -max_total_time="$seconds" -timeout=10 \
     -rss_limit_mb=2048 -max_len=8192 -close_fd_mask=3 -print_final_stats=1 \
     -artifact_prefix="$work/artifacts/" "${dirs[@]}") >"$work/log" 2>&1 || rc=$?
  execs=$(grep -a -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$' || true)
  [ -n "$execs" ] || execs=$(grep -a -o '^#[0-9]*' "$work/log" | tail -n 1 | tr -d '#' || true)
  findings=$(find "$work/artifacts" -type f | wc -l)
  echo "$name: ${execs:-0} execs, $findings findings"
  if [ "$findings" -gt 0 ] || [ "$rc" -ne 0 ]; then
    status=1
    mkdir -p "$build/findings/$name"
    cp "$work/artifacts/"* "$build/findings/$name/" 2>/dev/null || true
    cp "$work/log" "$build/findings/$name/log"
    grep -a -m 3 -E '^fuzz target |ERROR: |runtime error' "$work/log" | sed 's/^/  /' || true
    [ "$findings" -gt 0 ] || echo "  the fuzzer stopped with status $rc: $build/findings/$name/log"
  fi
done <"$build/targets.txt"
exit $status
