#!/usr/bin/env bash
# The amd64 device package, unpacked into a scratch root (dpkg -x), holds every file the
# controller opens at start-up: the controller runs on simulated hardware under strace,
# each file it reads is taken back to its device path, and that path must be in the
# package or come from a package it depends on. Files of the device's system image and
# settings partition (/opt/set, /dev, /etc/network/interfaces) are not the package's.
# Usage: test_install.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src="$1"
build="$2"
tmp=$(mktemp -d /tmp/tarvik-install-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

bash "$src/scripts/package.sh" --build-dir "$build" --out "$tmp/dist" >"$tmp/package.log" 2>&1 ||
  { cat "$tmp/package.log" >&2; fail "scripts/package.sh"; }
debs=("$tmp"/dist/tarvik_*_amd64.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single tarvik_<version>_amd64.deb in $tmp/dist"
deb="${debs[0]}"
version=$(basename "$deb" _amd64.deb)
version=${version#tarvik_}
root="$tmp/root"
dpkg -x "$deb" "$root"

# The packaged program reports the version the package is named after.
got=$("$root/usr/bin/tarvik" --version)
[ "$got" = "Tarvik version $version" ] || fail "tarvik --version printed '$got', package version $version"

depends=$(dpkg-deb -f "$deb" Depends)
workdir=$(sed -n 's/^WorkingDirectory=//p' "$root/lib/systemd/system/tarvik.service")
[ -n "$workdir" ] || fail "the unit names no WorkingDirectory"
grep -qx 'ExecStart=/usr/bin/tarvik' "$root/lib/systemd/system/tarvik.service" || fail "the unit does not start /usr/bin/tarvik"

# A host file counts when a package named in Depends owns it.
fromDepends() {
  local owner
  owner=$(dpkg -S "$1" 2>/dev/null | head -1 | cut -d: -f1) || return 1
  [ -n "$owner" ] && printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$owner"
}

sandbox="$tmp/sandbox"
strace -f -qq -s 4096 -e trace=open,openat -o "$tmp/trace" \
  "$build/tarvik-sim" --root "$sandbox" --seconds 16 >"$tmp/sim.log" 2>&1 ||
  { tail -20 "$tmp/sim.log" >&2; fail "tarvik-sim did not end cleanly"; }

# Every file opened for reading below the sandbox root, once each.
grep -oE 'open(at)?\((AT_FDCWD, )?"[^"]*", O_RDONLY' "$tmp/trace" | sed -E 's/^[^"]*"([^"]*)".*/\1/' |
  grep -F "$sandbox/" | sed "s|^$sandbox||" | sort -u >"$tmp/opened"

checked=0
missing=()
while read -r p; do
  case "$p" in
    /log/*|/screen.png*) continue ;;                            # the simulator's own outputs
    /opt/set|/opt/set/*|/dev/*|/etc/network/interfaces|/tmp/*) continue ;;  # system image
    /*/*) device="$p" ;;
    /*.png) device="$workdir$p" ;;                              # the working directory
    *) device="$p" ;;
  esac
  checked=$((checked + 1))
  echo "$device" >>"$tmp/devicepaths"
  if [ -L "$root$device" ]; then
    target=$(readlink "$root$device")
    case "$target" in /*) ;; *) target="$(dirname "$device")/$target" ;; esac
    if [ -f "$root$target" ] || { [ -f "$target" ] && fromDepends "$target"; }; then continue; fi
    missing+=("$device -> $target")
  elif [ -f "$root$device" ]; then
    continue
  elif [ -f "$device" ] && fromDepends "$device"; then
    continue
  else
    missing+=("$device")
  fi
done <"$tmp/opened"

# The run must have reached the files every start-up opens, or the check saw nothing.
for must in "$workdir/statusB.png" /opt/fonts/PTS55F_W.ttf /opt/fonts/PTS75F_W.ttf \
            /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf; do
  grep -qxF "$must" "$tmp/devicepaths" || fail "the controller did not open $must at start-up (trace parse?)"
done
if [ ${#missing[@]} -gt 0 ]; then
  printf 'not in the package nor in its Depends: %s\n' "${missing[@]}" >&2
  fail "${#missing[@]} of $checked files the controller opens at start-up"
fi
echo "ok: $checked files the controller opens at start-up are in $(basename "$deb") or its Depends"
