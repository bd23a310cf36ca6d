#!/usr/bin/env bash
# Builds the host's Windows bodies (child process, tree kill, OS random) and
# their unit tests with the mingw-w64 cross compiler, then runs the tests under
# wine64.
#   windows_bodies_test.sh <repo> <build-dir>
set -euo pipefail
repo=$1
build=$2
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

echo "== mingw-w64 build of src/platform/win"
cmake -S "$repo/src/platform/win" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" "${launcher[@]}" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j2

wine=/usr/lib/wine/wine64
[ -x "$wine" ] || { echo "wine64 is not installed (tools/install-deps installs it)" >&2; exit 1; }
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The prefix's own server must not outlive the test.
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT
echo "== the tests under $("$wine" --version)"
"$wine" "$build/halcyra_win_tests.exe"
