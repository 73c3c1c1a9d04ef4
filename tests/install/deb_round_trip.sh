#!/usr/bin/env bash
# The Debian packages, made and used as a user would:
#
#   1. `cpack -G DEB` in the build tree makes asynchat-dev and
#      asynchat-examples (cmake/AsynchatPackage.cmake);
#   2. their fields: names, sections, and dependencies that this system's
#      package archive can satisfy (apt-get --simulate installs both);
#   3. dpkg installs both into a fresh root, a scratch directory with a dpkg
#      database of its own, without root and without touching the system;
#   4. the guide's first program is built against that root twice, with
#      find_package(asynchat) and with pkg-config, and answers as the guide
#      shows (tests/guide/check_guide.py --installed);
#   5. the example programs from that root run, and httpd serves the demo
#      site that the package brings.
#
# What the fresh root does not prove: that a system with nothing but the
# declared dependencies builds and runs them. The compiler, CMake and the
# dependencies themselves are this machine's; step 2 shows only that the
# dependencies name packages the archive has and that fit together. The
# dependencies of the programs are read off their binaries by
# dpkg-shlibdeps, those of the development files are the ones a static
# library needs beyond the compiler (libssl-dev, and liburing-dev in a build
# with the io_uring backend).
#
# usage: deb_round_trip.sh BUILD_DIR SOURCE_DIR WORK_DIR PYTHON
# Exits 77 (skipped) where dpkg is missing: not a Debian system.
set -euo pipefail
build=$1 source=$2 work=$3 python=$4
for tool in dpkg dpkg-deb dpkg-shlibdeps apt-get cpack; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is missing (Debian's dpkg, dpkg-dev, apt and CMake's cpack)"
    exit 77
  fi
done
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
step() { echo "=== $*"; }

step "cpack -G DEB"
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log") || { cat "$work/cpack.log"; exit 1; }
dev=$(ls "$work"/out/asynchat-dev_*.deb)
examples=$(ls "$work"/out/asynchat-examples_*.deb)

step "fields"
field() { dpkg-deb --field "$1" "$2"; }
[ "$(field "$dev" Package)" = asynchat-dev ] && [ "$(field "$dev" Section)" = libdevel ]
[ "$(field "$examples" Package)" = asynchat-examples ]
dev_depends=libssl-dev
if grep -q io_uring "$build/generated/pollers.inc"; then dev_depends="libssl-dev, liburing-dev"; fi
[ "$(field "$dev" Depends)" = "$dev_depends" ] ||
  { echo "asynchat-dev depends on: $(field "$dev" Depends), not $dev_depends"; exit 1; }
for want in libc6 libssl3 libstdc++6; do
  field "$examples" Depends | grep -q "\b$want\b" ||
    { echo "asynchat-examples does not depend on $want: $(field "$examples" Depends)"; exit 1; }
done
# The library is static: a program links it, and nothing installs a shared
# libasynchat that would have to be packaged on its own.
dpkg-deb --contents "$dev" >"$work/dev.list"
dpkg-deb --contents "$examples" >"$work/examples.list"
grep -q '/libasynchat\.a$' "$work/dev.list"
! grep -q 'libasynchat\.so' "$work/dev.list" "$work/examples.list"
! grep -q '/usr/bin/echo$' "$work/examples.list"
apt-get install --simulate --no-install-recommends "$dev" "$examples" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; echo "the packages' dependencies cannot be satisfied"; exit 1; }

step "dpkg -i into a fresh root"
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# The dependencies are this system's, not the fresh root's: checked above.
dpkg --root="$root" --force-not-root --force-depends --force-bad-path --log=/dev/null \
  -i "$dev" "$examples" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }
for p in asynchat-dev asynchat-examples; do
  dpkg --root="$root" --force-not-root -s "$p" | grep -q '^Status: install ok installed$'
done
test -f "$root/usr/include/asynchat/asynchat.h"

step "the guide's first program against the root"
# An asynchat installed on the system itself could be found instead.
for dir in /usr/lib /usr/lib/*-linux-gnu /usr/local/lib /usr/local/lib64; do
  if [ -e "$dir/cmake/asynchat" ] || [ -e "$dir/pkgconfig/asynchat.pc" ]; then
    echo "an asynchat is installed in $dir: remove it, it would hide the fresh root's"
    exit 1
  fi
done
"$python" "$source/tests/guide/check_guide.py" "$source/docs/guide.md" --installed "$root/usr" \
  --shell-blocks 2

step "the example programs from the root"
for p in echo chat httpd kv; do
  "$root/usr/bin/asynchat-$p" --version | grep -q "^$p (asynchat) "
done
"$root/usr/bin/asynchat-httpd" --root "$root/usr/share/asynchat/www" --port 0 --quiet \
  >"$work/httpd.out" 2>&1 &
httpd=$!
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/httpd.out")
  [ -n "$port" ] && break
  sleep 0.1
done
status=$(curl -s -o "$work/index.html" -w '%{http_code}' "http://127.0.0.1:${port:?httpd did not listen}/")
kill -TERM "$httpd"
wait "$httpd"
[ "$status" = 200 ] && grep -q '<title>asynchat</title>' "$work/index.html"
echo "packages: $(basename "$dev") $(basename "$examples"): ok"
