#!/usr/bin/env bash
# Builds the Debian package from an optimised build without the tests, unpacks it
# into a scratch root with dpkg -x, checks what it holds and declares, and starts
# the installed host under Xvfb until the installed backend answers.
#   package_test.sh <source dir> <package build dir> <cmake> <cpack> [compiler launcher]
set -euo pipefail
src=$1 build=$2 cmake=$3 cpack=$4 launcher=${5:-}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

launch=()
if [[ -n $launcher ]]; then
  launch=(-DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher")
fi
echo "--- building the package in $build"
# The install step builds only what it installs; the simulator and benchmarks are left out.
"$cmake" -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALCYRA_TESTS=OFF \
  -DHALCYRA_TEST_HOOKS=OFF -DHALCYRA_SANITIZE=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  "${launch[@]}" >/dev/null
"$cmake" --build "$build" --parallel 2 --target halcyra halcyra-backend halcyra-keeper \
  halcyra-webcam-output halcyra-clipboard-gtk halcyra-mpris-dbus halcyra-sound-pulse \
  halcyra-notifications-dbus
rm -f "$build"/halcyra_*.deb
(cd "$build" && "$cpack" -G DEB >/dev/null)
debs=("$build"/halcyra_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one halcyra_*.deb, found: ${debs[*]}"
deb=${debs[0]}
echo "--- $(basename "$deb"): $(du -h "$deb" | cut -f1)"

root=$(mktemp -d /tmp/halcyra-package-XXXXXX)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"

echo "--- contents"
expected="./usr/bin/halcyra -> ../lib/halcyra/halcyra
./usr/lib/halcyra/halcyra
./usr/lib/halcyra/halcyra-backend
./usr/lib/halcyra/halcyra-clipboard-gtk.so
./usr/lib/halcyra/halcyra-keeper
./usr/lib/halcyra/halcyra-mpris-dbus.so
./usr/lib/halcyra/halcyra-notifications-dbus.so
./usr/lib/halcyra/halcyra-sound-pulse.so
./usr/lib/halcyra/halcyra-webcam-output
./usr/share/applications/halcyra.desktop
./usr/share/halcyra/autostart/halcyra.desktop
./usr/share/icons/hicolor/128x128/apps/halcyra.png
./usr/share/icons/hicolor/256x256/apps/halcyra.png
./usr/share/icons/hicolor/32x32/apps/halcyra.png
./usr/share/icons/hicolor/scalable/apps/halcyra.svg"
actual=$(cd "$root" && find . \( -type f -printf '%p\n' \) -o \( -type l -printf '%p -> %l\n' \) |
  LC_ALL=C sort)
echo "$actual"
[[ $actual == "$expected" ]] || fail "unexpected contents:
$(diff <(echo "$expected") <(echo "$actual") || true)"

# The shipped host has no test hooks; the keeper carries no toolkit.
for hook in HALCYRA_TEST_PROBE_JS HALCYRA_TEST_CLOSE_AFTER_MS HALCYRA_TEST_CRASH; do
  if grep -q "$hook" "$root/usr/lib/halcyra/halcyra"; then fail "the installed host has the test hook $hook"; fi
done
keeper_libs=$(readelf -d "$root/usr/lib/halcyra/halcyra-keeper" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
echo "keeper links: $(echo $keeper_libs)"
for lib in $keeper_libs; do
  [[ $lib =~ ^lib(c|m|stdc\+\+|gcc_s)\.so ]] || fail "the keeper links $lib"
done
# The backend maps neither codecs, a toolkit, GIO nor PulseAudio's client until a camera streams,
# a display, a session bus or a sound server is there.
backend_libs=$(readelf -d "$root/usr/lib/halcyra/halcyra-backend" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
echo "backend links: $(echo $backend_libs)"
for lib in $backend_libs; do
  if [[ $lib =~ ^lib(av|sw|gtk|gdk|gio|gobject|glib|pulse) ]]; then fail "the backend links $lib"; fi
done
for program in halcyra halcyra-backend halcyra-keeper halcyra-webcam-output halcyra-clipboard-gtk.so \
  halcyra-mpris-dbus.so halcyra-sound-pulse.so halcyra-notifications-dbus.so; do
  if ldd "$root/usr/lib/halcyra/$program" | grep -q "not found"; then
    fail "$program misses a library: $(ldd "$root/usr/lib/halcyra/$program" | grep "not found")"
  fi
done

echo "--- control"
dpkg-deb -f "$deb" Package Version Architecture Depends
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libwebkit2gtk-4.1-0 libgtk-3-0 libglib2.0-0 libsqlite3-0 libssl3 libbrotli1 \
  libstdc++6 libc6 gstreamer1.0-libav gstreamer1.0-plugins-good; do
  [[ ", $depends," == *", $needed"[\ ,]* ]] || fail "Depends lacks $needed: $depends"
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$root/usr/share/applications/halcyra.desktop"
  desktop-file-validate "$root/usr/share/halcyra/autostart/halcyra.desktop"
fi

echo "--- starting the installed host"
export HALCYRA_HOST_BIN=$root/usr/bin/halcyra HALCYRA_PACKAGE_ROOT=$root
cd "$src"
ui/node_modules/.bin/vitest run --config tests/vitest.config.mjs tests/package/installed_host.test.mjs
echo "PASS"
