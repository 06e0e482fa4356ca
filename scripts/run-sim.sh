#!/usr/bin/env bash
# Builds the system and runs the controller on simulated hardware in a sandbox
# directory (default ./sandbox). Extra arguments go to tarvik-sim (e.g. --seconds 30).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
root="${TARVIK_SANDBOX:-sandbox}"
exec build/tarvik-sim --root "$root" "$@"
