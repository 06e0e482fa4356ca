#!/usr/bin/env bash
# Fails when the product library holds a writable object at namespace scope (or a
# function-local static) that is not on the reviewed allow-list beside this script:
# shared state belongs in the Works record, so that two controllers can run in one
# process and no test sees another's leftovers.
# Usage: scripts/check-globals.sh BUILD_DIR   (after the build; run by scripts/test.sh)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
# The product library is one static library per folder under src/.
libs=("$1"/libtarvik_*.a)
libs=("${libs[@]/*libtarvik_simlib.a}")
read -r -a libs <<<"${libs[*]}"
lib="the product libraries in $1"
allow="$here/check-globals.allow"
[ ${#libs[@]} -gt 0 ] && [ -f "${libs[0]}" ] || { echo "check-globals: no $1/libtarvik_*.a (build first)" >&2; exit 2; }
[ -f "$allow" ] || { echo "check-globals: $allow not found" >&2; exit 2; }

# Every entry of the allow-list is "demangled name  # reason"; an entry without a
# reason has not been reviewed.
if bad=$(grep -vE '^[[:space:]]*(#|$)' "$allow" | grep -vE '[^[:space:]].*[[:space:]]#[[:space:]]*[^[:space:]]'); then
  echo "check-globals: allow-list entries without a '# reason':" >&2
  printf '%s\n' "$bad" | sed 's/^/  /' >&2
  exit 2
fi

# nm's System V format gives each symbol its class letter and its section. Names are
# read mangled (no blanks, no '|') and demangled afterwards.
#
# Counted: defined data objects (classes b B d D, and g G s S small data, v V weak
# objects, u unique objects, C common) whose section is written at run time: .data*,
# .bss*, .tdata*, .tbss* (thread-local state is state too).
# Not counted, because nothing of ours writes them:
#   .data.rel.ro*, .bss.rel.ro*  const objects that need a relocation (tables of const
#                                pointers, typeinfo, vtables): written once by the loader
#                                before main, then read-only (RELRO)
#   _ZGV*   guard variables: the compiler's "initialised" flag of a static with dynamic
#           initialisation (the static itself is still counted and judged)
#   _ZTV* _ZTI* _ZTS* _ZTT* _ZTC*   vtables, typeinfo objects and names, VTTs and
#           construction vtables, wherever a build places them
#   DW.ref.__gxx_personality_v0     the unwinder's pointer to the C++ personality
#           routine, emitted by the compiler with exception tables
#   _ZStL8__ioinit                  <iostream>'s initialiser object (holds no state)
found=$(nm --defined-only --format=sysv "${libs[@]}" 2>/dev/null | awk -F'|' '
  NF >= 7 {
    name = $1; cls = $3; sect = $7
    gsub(/[[:space:]]/, "", name); gsub(/[[:space:]]/, "", cls); gsub(/[[:space:]]/, "", sect)
    if (cls !~ /^[bBdDgGsSvVuC]$/) next
    if (sect !~ /^\.(data|bss|tdata|tbss)/) next
    if (sect ~ /^\.(data|bss)\.rel\.ro/) next
    if (name ~ /^_Z(GV|TV|TI|TS|TT|TC)/) next
    if (name == "DW.ref.__gxx_personality_v0" || name == "_ZStL8__ioinit") next
    print name
  }' | c++filt | sort -u)

allowed=$(grep -vE '^[[:space:]]*(#|$)' "$allow" | sed -E 's/[[:space:]]+#.*$//; s/^[[:space:]]+//' | sort -u)

offenders=$(comm -23 <(printf '%s\n' "$found" | sed '/^$/d') <(printf '%s\n' "$allowed" | sed '/^$/d'))
stale=$(comm -13 <(printf '%s\n' "$found" | sed '/^$/d') <(printf '%s\n' "$allowed" | sed '/^$/d'))

if [ -n "$stale" ]; then
  echo "check-globals: allow-list entries no longer in $lib (remove them):"
  printf '%s\n' "$stale" | sed 's/^/  /'
fi
if [ -n "$offenders" ]; then
  echo "check-globals: writable objects at namespace scope in $lib that are not on"
  echo "scripts/check-globals.allow (move them into the Works record, or review and list them):"
  printf '%s\n' "$offenders" | sed 's/^/  /'
  exit 1
fi
count=$(printf '%s\n' "$found" | sed '/^$/d' | wc -l)
echo "check-globals: $lib: $count writable object(s), all on the allow-list"
