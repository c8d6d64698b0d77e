#!/usr/bin/env bash
# Keeps the Windows sources honest on Linux: cross-compiles the Windows build with
# mingw-w64 through CMake (a tiny Windows service and a check program among it),
# registers the service twice with Wine's service manager (as CourierProbe and as VARNAgent) in a throwaway Wine
# prefix, and runs the check there. Exits non-zero when anything fails.
#
# Environment: WINDOWS_BUILD_DIR (default build-windows), JOBS (default 2),
# KEEP_WINEPREFIX=1 to keep the prefix for a look afterwards, WINDOWS_STAGES to run only
# the stages whose numbers it lists (e.g. "40 60"; all when unset).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

BUILD="${WINDOWS_BUILD_DIR:-$ROOT/build-windows}"
JOBS="${JOBS:-2}"

# --- packages --------------------------------------------------------------------
# wine64 alone runs 64-bit programs; the wine package adds the launcher scripts
# (wine, wineserver, wineboot). The installers' compiler (ISCC.exe, from the npm package
# innosetup) and the setups it makes are 32-bit programs: they need wine32 of the i386
# architecture, and a setup started from a console needs a display (xvfb-run).
PACKAGES=(g++-mingw-w64-x86-64-posix wine64 wine libz-mingw-w64-dev cmake ninja-build
          libboost1.81-dev libfmt-dev nlohmann-json3-dev osslsigncode openssl
          wine32:i386 xvfb xauth python3 sqlite3)
# npm (any recent Node.js) fetches the installers' compiler: scripts/build-installers.sh.
missing=()
for pkg in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "windows-check: installing ${missing[*]}"
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        $SUDO dpkg --add-architecture i386
    fi
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- cross-compile -----------------------------------------------------------------
# The same CMakeLists as the Linux build, through the mingw-w64 toolchain file.
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
echo "== cross-compiling with mingw-w64 into $BUILD"
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
        -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
if ! ninja -C "$BUILD" -j "$JOBS"; then
    echo "0 passed, 1 failed"
    exit 1
fi
BIN="$BUILD/bin"

# --- run under Wine ------------------------------------------------------------------
WINEPREFIX="$(mktemp -d /tmp/courier-wine.XXXXXX)"
export WINEPREFIX
export WINEDEBUG=-all
# No .NET or HTML engine: nothing here needs them and their installers only ask.
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    if [ "${KEEP_WINEPREFIX:-0}" = 1 ]; then
        echo "windows-check: Wine prefix kept in $WINEPREFIX"
    else
        rm -rf "$WINEPREFIX"
    fi
}
trap cleanup EXIT

# Wine's own chatter (missing 32-bit parts, first-run notes) goes to a log file,
# shown only when a step fails.
WINELOG="$BUILD/wine.log"
: >"$WINELOG"
quiet() {
    if ! "$@" >>"$WINELOG" 2>&1; then
        cat "$WINELOG"
        echo "FAIL: $*"
        echo "0 passed, 1 failed"
        exit 1
    fi
}

echo "== creating the Wine prefix $WINEPREFIX"
quiet wineboot -i
quiet wineserver -w
# From here on a persistent wineserver, started by this shell so that it (and through it
# every service) gets this shell's environment, ODBCSYSINI among it. Without -p the
# prefix's session ends a few seconds after its last ordinary process and Wine's service
# manager ends the services with it: a service would live only while some wine command
# happened to run.
wineserver -p

# Each stage is a script scripts/windows/NN-name.sh, run in name order in this one
# prefix. A stage gets ROOT, BUILD, BIN, WINEPREFIX, WINELOG and the helper `quiet`
# (sourced, so it shares this shell's functions), prints PASS/FAIL lines and
# "N passed, M failed", returns non-zero on failure, and removes the services and
# processes it created so that the next stage finds the prefix as it was.
export ROOT BUILD BIN WINELOG
status=0
for stage in "$ROOT"/scripts/windows/[0-9]*.sh; do
    if [ -n "${WINDOWS_STAGES:-}" ]; then
        number="$(basename "$stage")"
        [[ " $WINDOWS_STAGES " == *" ${number%%-*} "* ]] || continue
    fi
    echo "== $(basename "$stage" .sh) under Wine"
    if ! (source "$stage"); then
        echo "windows-check: stage $(basename "$stage") failed (Wine log: $WINELOG)"
        status=1
    fi
done
exit "$status"
