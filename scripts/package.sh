#!/usr/bin/env bash
# Builds the device package dist/tarvik_<version>_<arch>.deb from the CMake install rules
# (component "device": the controller, its page images, the font links, the systemd
# unit), with Depends computed from the shared libraries the controller links, then
# checks it with lintian and the unit with systemd-analyze.
# Usage: scripts/package.sh [--arch amd64|armhf] [--build-dir DIR] [--out DIR]
#   --build-dir  use (and build in) this configured tree instead of build-package-<arch>
#   --out        where the package goes (default dist/)
set -euo pipefail
cd "$(dirname "$0")/.."
src="$PWD"
arch=amd64
build=""
out="$src/dist"
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch="$2"; shift 2 ;;
    --build-dir) build="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
cross=()
case "$arch" in
  amd64) ;;
  armhf) cross=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/armhf.cmake"); export QEMU_LD_PREFIX=/ ;;
  *) echo "unknown architecture $arch (amd64 or armhf)" >&2; exit 2 ;;
esac
bash scripts/setup.sh --arch "$arch"

version=$(sed -n 's/^constexpr const char\* kVersion = "\([0-9.]*\)";/\1/p' src/core/Works.h)
[ -n "$version" ] || { echo "package: no version text in src/core/Works.h" >&2; exit 1; }

# Debian's build flags: hardening (fortify, stack protector, relro with bindnow, PIE)
# and -ffile-prefix-map, so that the build path leaves no trace in the program.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
export DEB_HOST_ARCH="$arch"
flags=(-DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS) -ffile-prefix-map=$src=."
       -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS) -ffile-prefix-map=$src=."
       -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)")
if [ -z "$build" ]; then
  build="$src/build-package-$arch"
  cmake -S . -B "$build" -G Ninja -DTARVIK_WERROR=ON -DTARVIK_TESTS=OFF "${flags[@]}" "${cross[@]}" >/dev/null
fi
jobs=$(nproc)
[ "$jobs" -le 6 ] || jobs=6
cmake --build "$build" -j "$jobs" --target tarvik pages

work=$(mktemp -d /tmp/tarvik-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
stage="$work/tarvik"
umask 022
DESTDIR="$stage" cmake --install "$build" --component device --prefix /usr >/dev/null

# The debug symbols go to a package of their own beside the .deb (tarvik-dbgsym), found
# by the program's build id, for crash reports; the program itself is stripped.
objcopy=objcopy
[ "$arch" = amd64 ] || objcopy=arm-linux-gnueabihf-objcopy
bin="$stage/usr/bin/tarvik"
buildid=$(readelf -n "$bin" | sed -n 's/^ *Build ID: *//p')
[ -n "$buildid" ] || { echo "package: the controller has no build id" >&2; exit 1; }
dbg="$work/tarvik-dbgsym"
dbgfile="$dbg/usr/lib/debug/.build-id/${buildid:0:2}/${buildid:2}.debug"
mkdir -p "$(dirname "$dbgfile")"
$objcopy --only-keep-debug --compress-debug-sections "$bin" "$dbgfile"
chmod 0644 "$dbgfile"
$objcopy --strip-unneeded --remove-section=.comment --remove-section=.note "$bin" "$bin.tmp"
$objcopy --add-gnu-debuglink="$dbgfile" "$bin.tmp"
mv "$bin.tmp" "$bin"
chmod 0755 "$bin"

# The package's dates follow the last commit, so the same tree gives the same package.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
maintainer="Tarvik developers <tarvik@example.com>"
doc="$stage/usr/share/doc/tarvik"
{
  echo "tarvik ($version) unstable; urgency=medium"
  echo
  echo "  * Controller version $version."
  echo
  echo " -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n >"$doc/changelog.gz"
gzip -9n "$doc/device.md" "$stage/usr/share/man/man1/tarvik.1" "$stage/usr/share/man/man1/myamixer.1" \
  "$stage/usr/share/man/man1/my_temp.1"

# Depends: the packages of the shared libraries the controller links (dpkg-shlibdeps
# reads the :armhf libraries' information for a cross build), plus the fonts it opens.
mkdir -p "$work/debian"
printf 'Source: tarvik\n\nPackage: tarvik\nArchitecture: any\n' >"$work/debian/control"
shlibs=$(cd "$work" && DEB_HOST_ARCH="$arch" dpkg-shlibdeps -O -e"$stage/usr/bin/tarvik" 2>/dev/null |
         sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "package: dpkg-shlibdeps found no libraries" >&2; exit 1; }

mkdir -p "$stage/DEBIAN"
install -m 0755 packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm "$stage/DEBIAN/"
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
   xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
cat >"$stage/DEBIAN/control" <<CONTROL
Package: tarvik
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $shlibs, fonts-dejavu-core, fonts-dejavu-extra, fonts-paratype, alsa-utils, usbutils, gawk | mawk
Recommends: ifupdown, sudo, fbgrab
Section: hamradio
Priority: optional
Description: front-panel controller of the Tarvik HF linear amplifier
 The controller of the Tarvik HF linear amplifier and its automatic antenna
 tuner as it runs on the Raspberry Pi inside the amplifier: the panel screen
 and buttons, the amplifier link, the tuner search, the protections and the
 remote operation server. A systemd unit starts it at boot.
CONTROL
find "$stage" -depth -newermt "@$SOURCE_DATE_EPOCH" -exec touch --no-dereference -d "@$SOURCE_DATE_EPOCH" {} +

mkdir -p "$out"
deb="$out/tarvik_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "package: $deb"

mkdir -p "$dbg/DEBIAN" "$dbg/usr/share/doc"
ln -s tarvik "$dbg/usr/share/doc/tarvik-dbgsym"
cat >"$dbg/DEBIAN/control" <<CONTROL
Package: tarvik-dbgsym
Source: tarvik
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(du -sk "$dbg/usr" | cut -f1)
Depends: tarvik (= $version)
Section: debug
Priority: optional
Description: debug symbols for tarvik
Build-Ids: $buildid
CONTROL
find "$dbg" -depth -newermt "@$SOURCE_DATE_EPOCH" -exec touch --no-dereference -d "@$SOURCE_DATE_EPOCH" {} +
ddeb="$out/tarvik-dbgsym_${version}_${arch}.ddeb"
dpkg-deb --root-owner-group -Zxz --build "$dbg" "$ddeb" >/dev/null
echo "package: $ddeb (build id $buildid)"
# Lintian's remaining findings are the overrides shipped in the package (the fixed
# device paths under /opt); anything else fails the build.
lintian --fail-on error,warning "$deb"
# systemd-analyze looks for the program on this machine: it checks a copy of the unit
# that names the staged program instead, everything else unchanged.
mkdir -p "$work/unit"
sed "s|^ExecStart=/usr/bin/tarvik|ExecStart=$stage/usr/bin/tarvik|" \
  "$stage/lib/systemd/system/tarvik.service" >"$work/unit/tarvik.service"
# It only warns about unknown keys and bad values: any line it prints fails the build.
if ! findings=$(systemd-analyze verify --man=no "$work/unit/tarvik.service" 2>&1) || [ -n "$findings" ]; then
  echo "package: systemd-analyze verify on the unit:" >&2
  printf '%s\n' "$findings" >&2
  exit 1
fi
echo "package: lintian and systemd-analyze verify passed"
