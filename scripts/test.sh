#!/usr/bin/env bash
# Builds the controller, the simulators and the tests, checks the product library for
# writable globals, then runs every unit and system test.
# With --arch armhf the tree is cross-built for the device and the tests run under
# user-mode ARM emulation (qemu-arm with the multiarch libraries); --unit-only builds
# and runs just the unit tests (CI's emulated step).
# Usage: scripts/test.sh [--sanitize address|thread] [--arch amd64|armhf] [--unit-only]
#                        [--build-dir DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=""
build=""
arch=""
unitOnly=0
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize="$2"; shift 2 ;;
    --build-dir) build="$2"; shift 2 ;;
    --arch) arch="$2"; shift 2 ;;
    --unit-only) unitOnly=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
[ "$arch" != "amd64" ] || arch=""
cross=()
case "$arch" in
  "") ;;
  armhf)
    [ -z "$sanitize" ] || { echo "sanitizer builds are native only" >&2; exit 2; }
    cross=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/armhf.cmake")
    # The emulator finds the armhf libraries and loader in the multiarch directories.
    export QEMU_LD_PREFIX=/
    ;;
  *) echo "unknown architecture $arch (amd64 or armhf)" >&2; exit 2 ;;
esac
[ -n "$build" ] || build="build${sanitize:+-$sanitize}${arch:+-$arch}"
bash scripts/setup.sh ${arch:+--arch "$arch"}
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DTARVIK_WERROR=ON -DTARVIK_SANITIZE="$sanitize" "${cross[@]}" >/dev/null
label=""
targets=""
if [ "$unitOnly" -eq 1 ]; then
  label="-L unit"
  targets="--target unit_tests"
fi
# The thread-sanitizer build runs the system tests (the whole program with all its threads).
if [ "$sanitize" = "thread" ]; then
  label="-L system"
  targets="--target system_tests tarvik-sim tarvik-remote"
fi
cmake --build "$build" -j "$jobs" $targets
# No writable state at namespace scope in the product library (the normal build only:
# sanitizer runtimes add objects of their own).
if [ -z "$sanitize" ] && [ -z "$arch" ] && [ "$unitOnly" -eq 0 ]; then
  bash scripts/check-globals.sh "$build"
  bash scripts/check-fields.sh "$build"  # fields read but never written at run time, names kept twice
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctestJobs=$jobs
# Under emulation the unit tests mostly wait (timers, pseudo-terminals, sockets): twice
# as many at once as there are cores halves the emulated step's time.
if [ -n "$arch" ] && [ "$unitOnly" -eq 1 ]; then ctestJobs=$((jobs * 2)); fi
ctest --test-dir "$build" --output-on-failure -j "$ctestJobs" $label
