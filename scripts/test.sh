#!/usr/bin/env bash
# Builds the controller, the simulators and the tests, checks the product library for
# writable globals, then runs every unit and system test.
# With --arch armhf the tree is cross-built for the device and the tests run under
# user-mode ARM emulation (qemu-arm with the multiarch libraries); --unit-only builds
# and runs just the unit tests (CI's emulated step).
# CI's checking build: --clang builds with clang, --thread-safety adds its lock analysis
# (-Wthread-safety, see check-threads.sh) and --fuzz the libFuzzer targets' coverage
# instrumentation and the targets themselves (run by scripts/fuzz.sh --build-dir), so one
# tree carries the lock analysis, AddressSanitizer+UndefinedBehaviorSanitizer and the fuzz
# targets at once.
# Every tree built here keeps line tables only (-g1): backtraces and sanitizer reports still
# name file and line, and the build is much quicker (configure a tree of your own for full
# debug information). TARVIK_JOBS overrides the number of cores used (default nproc).
# Usage: scripts/test.sh [--sanitize address|thread] [--arch amd64|armhf] [--unit-only]
#                        [--clang] [--thread-safety] [--fuzz] [--build-dir DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=""
build=""
arch=""
unitOnly=0
clang=0
threadSafety=0
fuzz=0
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize="$2"; shift 2 ;;
    --build-dir) build="$2"; shift 2 ;;
    --arch) arch="$2"; shift 2 ;;
    --unit-only) unitOnly=1; shift ;;
    --clang) clang=1; shift ;;
    --thread-safety) threadSafety=1; shift ;;
    --fuzz) fuzz=1; shift ;;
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
if [ "$threadSafety" -eq 1 ] || [ "$fuzz" -eq 1 ]; then
  [ "$clang" -eq 1 ] || { echo "--thread-safety and --fuzz need --clang" >&2; exit 2; }
fi
[ "$clang" -eq 0 ] || [ -z "$arch" ] || { echo "--clang builds are native only" >&2; exit 2; }
if [ -z "$build" ]; then
  build=build
  [ "$clang" -eq 0 ] || build+=-clang
  build+="${sanitize:+-$sanitize}${arch:+-$arch}"
fi
bash scripts/setup.sh ${arch:+--arch "$arch"}
jobs=${TARVIK_JOBS:-$(nproc)}
config=(-DTARVIK_WERROR=ON -DTARVIK_SANITIZE="$sanitize" -DTARVIK_THREAD_SAFETY=$([ "$threadSafety" -eq 1 ] && echo ON || echo OFF)
        -DTARVIK_FUZZ=$([ "$fuzz" -eq 1 ] && echo ON || echo OFF))
[ "$clang" -eq 0 ] || config+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
config+=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
cmake -S . -B "$build" -G Ninja "${config[@]}" "${cross[@]}" >/dev/null
label=""
targets=""
if [ "$unitOnly" -eq 1 ]; then
  label="-L unit"
  targets="--target unit_tests"
fi
# A sanitizer tree builds what its tests run (the benchmarks are built and compiled
# in the normal tree).
if [ "$sanitize" = "address" ] && [ "$unitOnly" -eq 0 ]; then
  targets="--target unit_tests system_tests tarvik"
fi
# The thread-sanitizer build runs the system tests (the whole program with all its threads).
if [ "$sanitize" = "thread" ]; then
  label="-L system"
  targets="--target system_tests tarvik-sim tarvik-remote"
fi
[ "$fuzz" -eq 0 ] || targets="${targets:---target all} fuzz_all"
cmake --build "$build" -j "$jobs" $targets
# No writable state at namespace scope in the product library (the normal build only:
# sanitizer runtimes add objects of their own).
if [ -z "$sanitize" ] && [ -z "$arch" ] && [ "$unitOnly" -eq 0 ]; then
  bash scripts/check-globals.sh "$build"
  bash scripts/check-fields.sh "$build"  # fields read but never written at run time, names kept twice
  /usr/bin/python3 scripts/check-includes.py  # the include graph between folders against its allowed list
  /usr/bin/python3 scripts/check-thread-starts.py  # threads created and joined only by app's thread table
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# The system tests mostly wait (the simulated devices run at the real rate) and so do the
# emulated unit tests (timers, pseudo-terminals, sockets): up to twice as many tests at
# once as there are cores; a native unit test counts as two (tests/CMakeLists.txt), so
# those stay at one per core. Each test has its own sandbox, ports and pseudo-terminals.
ctestJobs=$((jobs * 2))
ctest --test-dir "$build" --output-on-failure -j "$ctestJobs" $label
