#!/usr/bin/env bash
# Keeps the Windows sources honest on Linux: cross-compiles every Windows platform
# source and the service layer with mingw-w64 into a static library, builds a tiny
# Windows service and a check program against it, registers the service twice with
# Wine's service manager (as CourierProbe and as VARNAgent) in a throwaway Wine
# prefix, and runs the check there. Exits non-zero when anything fails.
#
# Environment: WINDOWS_BUILD_DIR (default build-windows), JOBS (default 2),
# KEEP_WINEPREFIX=1 to keep the prefix for a look afterwards.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

BUILD="${WINDOWS_BUILD_DIR:-$ROOT/build-windows}"
JOBS="${JOBS:-2}"

# --- packages --------------------------------------------------------------------
# wine64 alone runs 64-bit programs; the wine package adds the launcher scripts
# (wine, wineserver, wineboot). No i386 architecture is needed.
PACKAGES=(g++-mingw-w64-x86-64-posix wine64 wine libboost1.81-dev libfmt-dev nlohmann-json3-dev)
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
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- cross-compile -----------------------------------------------------------------
CXX=(x86_64-w64-mingw32-g++-posix)
if command -v ccache >/dev/null; then CXX=(ccache "${CXX[@]}"); fi

# Only the platform-neutral header libraries may be seen by the cross compiler,
# never the rest of /usr/include.
INCLUDE="$BUILD/include"
mkdir -p "$BUILD/obj" "$INCLUDE"
for lib in boost fmt nlohmann; do ln -sfn "/usr/include/$lib" "$INCLUDE/$lib"; done

CXXFLAGS=(-std=c++20 -O2 -Wall -Wextra -Werror -I "$ROOT/src" -isystem "$INCLUDE"
          -D_WIN32_WINNT=0x0A00 -DFMT_HEADER_ONLY -DBOOST_ASIO_NO_DEPRECATED -DBOOST_ALL_NO_LIB)
LIBS=(-lws2_32 -lmswsock -lwintrust -lpsapi)

# Every Windows platform source, the shared platform sources and the service layer.
SOURCES=()
for f in src/platform/*.cpp src/config_app/*.cpp; do
    case "$f" in *_posix.cpp) continue ;; esac
    SOURCES+=("$f")
done
TOOLS=(tests/windows/service_probe.cpp tests/windows/service_check.cpp)

object_of() { local f="${1//\//_}"; echo "$BUILD/obj/${f%.cpp}.o"; }

echo "== cross-compiling ${#SOURCES[@]} sources and ${#TOOLS[@]} test programs"
rm -f "$BUILD"/obj/*.o
errors="$BUILD/compile-errors.txt"
: >"$errors"
running=0
for f in "${SOURCES[@]}" "${TOOLS[@]}"; do
    (
        if ! out="$("${CXX[@]}" "${CXXFLAGS[@]}" -c "$f" -o "$(object_of "$f")" 2>&1)"; then
            printf 'FAIL: compile %s\n%s\n' "$f" "$out" >>"$errors"
        fi
    ) &
    running=$((running + 1))
    if [ "$running" -ge "$JOBS" ]; then
        wait -n || true
        running=$((running - 1))
    fi
done
wait
if [ -s "$errors" ]; then
    cat "$errors"
    echo "0 passed, 1 failed"
    exit 1
fi

LIB="$BUILD/libcourier_windows.a"
rm -f "$LIB"
objects=()
for f in "${SOURCES[@]}"; do objects+=("$(object_of "$f")"); done
x86_64-w64-mingw32-ar rcs "$LIB" "${objects[@]}"

LINK=(x86_64-w64-mingw32-g++-posix -static -O2)
"${LINK[@]}" -municode -o "$BUILD/service_probe.exe" \
    "$(object_of tests/windows/service_probe.cpp)" "$LIB" "${LIBS[@]}"
"${LINK[@]}" -o "$BUILD/service_check.exe" \
    "$(object_of tests/windows/service_check.cpp)" "$LIB" "${LIBS[@]}"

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

mkdir -p "$WINEPREFIX/drive_c/courier"
cp "$BUILD/service_probe.exe" "$BUILD/service_check.exe" "$WINEPREFIX/drive_c/courier/"

# The probe holds each pending state this long (ms), so STARTING and STOPPING show.
quiet wine sc create CourierProbe binPath= 'C:\courier\service_probe.exe 3000' \
    DisplayName= "Courier Probe Service" start= demand
quiet wine sc create VARNAgent binPath= 'C:\courier\service_probe.exe 500' \
    DisplayName= "Courier Agent Probe" start= demand

echo "== running the service checks under Wine"
# The program writes Windows line ends.
if ! wine 'C:\courier\service_check.exe' 'C:\courier' 2>>"$WINELOG" | tr -d '\r'; then
    echo "windows-check: failures above (Wine log: $WINELOG)"
    exit 1
fi
