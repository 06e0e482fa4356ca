#!/usr/bin/env bash
# Builds the product with clang's thread-safety analysis (-Wthread-safety, warnings as
# errors): every field marked GUARDED_BY must be touched with its lock held.
# Usage: scripts/check-threads.sh [--build-dir DIR]
# (CI runs the same analysis in its clang tree, together with the sanitizers: .ci/run)
set -euo pipefail
cd "$(dirname "$0")/.."
build="build-clang-tsa"
[ "${1:-}" = "--build-dir" ] && build="$2"
bash scripts/setup.sh
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DTARVIK_WERROR=ON -DTARVIK_TESTS=OFF \
  -DTARVIK_THREAD_SAFETY=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target tarvik tarvik-sim
echo "check-threads: the thread-safety analysis found nothing"
