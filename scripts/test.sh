#!/usr/bin/env bash
# Builds the controller, the simulators and the tests, checks the product library for
# writable globals, then runs every unit and system test.
# Usage: scripts/test.sh [--sanitize address|thread] [--build-dir DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=""
build=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize="$2"; shift 2 ;;
    --build-dir) build="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$build" ] || build="build${sanitize:+-$sanitize}"
bash scripts/setup.sh
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DTARVIK_WERROR=ON -DTARVIK_SANITIZE="$sanitize" >/dev/null
label=""
targets=""
# The thread-sanitizer build runs the system tests (the whole program with all its threads).
if [ "$sanitize" = "thread" ]; then
  label="-L system"
  targets="--target system_tests tarvik-sim tarvik-remote"
fi
cmake --build "$build" -j "$jobs" $targets
# No writable state at namespace scope in the product library (the normal build only:
# sanitizer runtimes add objects of their own).
if [ -z "$sanitize" ]; then
  bash scripts/check-globals.sh "$build"
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --test-dir "$build" --output-on-failure -j "$jobs" $label
