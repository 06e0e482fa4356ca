#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz) and runs every one of them.
# Usage: scripts/fuzz.sh [--build-dir DIR] [SECONDS]
#   without SECONDS: a fixed number of runs each (CI);
#   with SECONDS: each target runs that long;
#   --build-dir: a tree configured with -DTARVIK_FUZZ=ON already (CI's checking build,
#   scripts/test.sh --clang --fuzz): only its fuzz targets are built there.
# The parsers' own standard output is dropped; libFuzzer reports on standard error,
# kept in build-fuzz/<what>.log. New inputs go to build-fuzz/corpus/<what>/ (the seeds
# in tests/fuzz/corpus/<what>/ are only read); a failing input is kept as
# build-fuzz/artifacts/<what>-crash-*.
set -euo pipefail
cd "$(dirname "$0")/.."
build=""
if [ "${1:-}" = "--build-dir" ]; then
  build="$2"
  shift 2
fi
seconds="${1:-}"
if [ -n "$seconds" ] && ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh [--build-dir DIR] [SECONDS]" >&2
  exit 2
fi
runs=4000
bash scripts/setup.sh
jobs=${TARVIK_JOBS:-$(nproc)}
[ "$jobs" -le 6 ] || jobs=6
if [ -z "$build" ]; then
  build=build-fuzz
  cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTARVIK_FUZZ=ON -DTARVIK_TESTS=OFF -DTARVIK_WERROR=ON >/dev/null
elif ! grep -q '^TARVIK_FUZZ:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "fuzz: $build is not configured with -DTARVIK_FUZZ=ON" >&2
  exit 2
fi
cmake --build "$build" -j "$jobs" --target fuzz_all
mkdir -p "$build/artifacts"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=0
for bin in "$build"/tests/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  what=${name#fuzz_}
  mkdir -p "$build/corpus/$what"
  seeds=()
  [ -d "tests/fuzz/corpus/$what" ] && seeds=("tests/fuzz/corpus/$what")
  if [ -n "$seconds" ]; then
    limit=(-max_total_time="$seconds")
  else
    limit=(-runs="$runs")
  fi
  echo "== $name ${limit[*]}"
  if ! "$bin" "${limit[@]}" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$build/artifacts/$what-" -print_final_stats=1 \
      "$build/corpus/$what" "${seeds[@]}" >/dev/null 2>"$build/$what.log"; then
    tail -n 40 "$build/$what.log" >&2
    echo "FUZZ FAILED: $name (log: $build/$what.log)" >&2
    failed=1
  else
    grep -E '^stat::number_of_executed_units' "$build/$what.log" || true
  fi
done
exit $failed
