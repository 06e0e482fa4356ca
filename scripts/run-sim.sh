#!/usr/bin/env bash
# Runs the controller on simulated hardware in a sandbox directory (default ./sandbox),
# with the virtual front panel on a free port. Builds only what it runs (tarvik-sim and
# tarvik-remote) in a tree of its own, build-run/, so that scripts/test.sh's build/ is
# left as it is. tarvik-sim prints where everything is (the panel's URL, the sandbox,
# the remote port and passphrase) and how to stop; its diagnostics go to
# <sandbox>/log/console.txt unless --verbose is given.
# Extra arguments go to tarvik-sim (e.g. --seconds 30, --http 8080, --verbose).
# Environment: TARVIK_SANDBOX (the sandbox), TARVIK_JOBS (cores used to build),
# TARVIK_RUN_BUILD (the build tree), TARVIK_RUN_SKIP_BUILD=1 (run what that tree holds:
# no set-up, no build; the tests use it).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${TARVIK_RUN_BUILD:-build-run}"
root="${TARVIK_SANDBOX:-sandbox}"
if [ "${TARVIK_RUN_SKIP_BUILD:-0}" != "1" ]; then
  bash scripts/setup.sh
  jobs=${TARVIK_JOBS:-$(nproc)}
  echo "run-sim: building tarvik-sim and tarvik-remote in $build/ ($jobs jobs)" >&2
  cmake -S . -B "$build" -G Ninja -DTARVIK_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
  cmake --build "$build" -j "$jobs" --target tarvik-sim tarvik-remote
fi
[ -x "$build/tarvik-sim" ] || { echo "run-sim: no $build/tarvik-sim (run without TARVIK_RUN_SKIP_BUILD)" >&2; exit 2; }
# The virtual panel on a free port unless the arguments name one.
http=(--http 0)
for a in "$@"; do
  [ "$a" != "--http" ] || http=()
done
# TARVIK_RUN_LAUNCHER: the emulator of a cross-built tree (with its arguments), empty for a
# native one.
# shellcheck disable=SC2086
exec ${TARVIK_RUN_LAUNCHER:-} "$build/tarvik-sim" --root "$root" "${http[@]}" "$@"
