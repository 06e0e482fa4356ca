#!/usr/bin/env bash
# Fails when a field of the shared record (Works and the records it holds) is read by
# product code but written by nothing in product code that runs (only its default
# initialiser, the defaults and the settings reader, or the tests), or when a field name
# is defined in two sub-records, unless the field or name is on the reviewed list
# scripts/check-fields.allow with its reason. The accesses come from clang's AST of every
# product translation unit (src/) in BUILD_DIR/compile_commands.json: a small clang tool,
# built once into BUILD_DIR, lists them; check-fields.py judges them. See docs/checks.md.
# It also fails on a write into another folder's sub-record that the list does not name,
# and when the "who writes which record" table of docs/architecture.md differs from the
# writes measured (--write regenerates it).
# Usage: scripts/check-fields.sh BUILD_DIR [--write]   (after configuring; run by scripts/test.sh)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
[ $# -eq 1 ] || { [ $# -eq 2 ] && [ "$2" = "--write" ]; } || { echo "usage: $0 BUILD_DIR [--write]" >&2; exit 2; }
build="$(cd "$1" && pwd)"
[ -f "$build/compile_commands.json" ] || { echo "check-fields: no $build/compile_commands.json (configure first)" >&2; exit 2; }
llvm=/usr/lib/llvm-14
resource="$(clang++ -print-resource-dir)"
[ -d "$llvm/include/clang/AST" ] || { echo "check-fields: clang's headers are missing (scripts/setup.sh installs libclang-14-dev)" >&2; exit 2; }

# The scanner, built into the build directory when its source is newer.
scanner="$build/check-fields/check-fields-scan"
if [ ! -x "$scanner" ] || [ "$here/check-fields-scan.cpp" -nt "$scanner" ]; then
  mkdir -p "$build/check-fields"
  c++ -std=c++17 -O1 -fno-rtti -I"$llvm/include" -D_GNU_SOURCE -D__STDC_CONSTANT_MACROS \
    -D__STDC_FORMAT_MACROS -D__STDC_LIMIT_MACROS "$here/check-fields-scan.cpp" -o "$scanner.tmp.$$" \
    -L"$llvm/lib" -l:libclang-cpp.so.14 -lLLVM-14 -Wl,-rpath,"$llvm/lib"
  mv "$scanner.tmp.$$" "$scanner"
fi

# The check's own test first: a small record with one field per way of writing it
# (check-fields-selftest/), which must report exactly the fields of expected.txt.
selftest="$here/check-fields-selftest"
tmp="$(mktemp -d)"
printf '[{"directory": "%s", "file": "%s", "command": "c++ -std=c++20 -I%s -c %s"}]\n' \
  "$selftest/src" "$selftest/src/app/Main.cpp" "$selftest/src" "$selftest/src/app/Main.cpp" >"$tmp/compile_commands.json"
/usr/bin/python3 "$here/check-fields.py" "$scanner" "$tmp" "$selftest/src" "$resource" \
  "$selftest/check-fields.allow" 1 >"$tmp/out" 2>&1 || true
sed -n -E 's/^  ([A-Za-z_:]+)  \(works->.*/\1/p; s/^  ([A-Za-z_]+): .*/duplicate \1/p;
  s/^  ([^ ]+->[a-z]+)  \(.*/cross \1/p; s/^  \[([a-z-]+)\] (.*)/stale \1 \2/p' "$tmp/out" | LC_ALL=C sort >"$tmp/got"
if ! diff -u "$selftest/expected.txt" "$tmp/got" >"$tmp/diff"; then
  echo "check-fields: the self-test (scripts/check-fields-selftest) reports other fields than expected:" >&2
  cat "$tmp/diff" "$tmp/out" >&2
  rm -rf "$tmp"
  exit 2
fi
rm -rf "$tmp"

exec /usr/bin/python3 "$here/check-fields.py" "$scanner" "$build" "$root/src" "$resource" \
  "$here/check-fields.allow" "$(nproc)" "$root/docs/architecture.md" ${2:+"$2"}
