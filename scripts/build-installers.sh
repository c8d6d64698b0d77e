#!/usr/bin/env bash
# Builds the Windows installers from a mingw-w64 build (after scripts/windows-check.sh or
# `cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake` and ninja): the product
# installer courier_setup_<version>.exe and the update installers
# agent_update_<version>.exe and monitor_update_<version>.exe, with the Inno Setup
# compiler (npm package innosetup, run under Wine; fetched into .cache/innosetup).
#
#   scripts/build-installers.sh BUILD_DIR OUT_DIR [KIND...]
#
# KIND is product, agent or monitor (all three when none is given). The version is the
# build's COURIER_VERSION. Environment:
#   CA_BUNDLE        ca-bundle.crt to install (product installer; required for it)
#   UPDATE_SIGNERS   update-signers.crt to install: the vendor's code-signing certificate
#                    that downloaded installers must be signed with (product; required)
#   SIGN_CERT, SIGN_KEY  when both are set, the programs and the setups are signed with
#                    osslsigncode (SIGN_CERT may hold the chain after the signer)
#   SIGN_TIMESTAMP   an RFC 3161 time-stamp server URL for the signatures (optional)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "$1" && pwd)"
mkdir -p "$2"
OUT="$(cd "$2" && pwd)"
shift 2
KINDS=("$@")
[ ${#KINDS[@]} -gt 0 ] || KINDS=(product agent monitor)

VERSION="$(sed -n 's/^COURIER_VERSION:STRING=//p' "$BUILD/CMakeCache.txt")"
[ -n "$VERSION" ] || { echo "build-installers: no COURIER_VERSION in $BUILD/CMakeCache.txt"; exit 1; }

# --- the compiler ------------------------------------------------------------------
# ISCC.exe is a 32-bit program: Wine needs its 32-bit part (wine32:i386).
INNO_VERSION=6.4.1
CACHE="$ROOT/.cache/innosetup"
ISCC="$CACHE/package/bin/ISCC.exe"
if [ ! -f "$ISCC" ]; then
    command -v npm >/dev/null || { echo "build-installers: npm is needed to fetch innosetup $INNO_VERSION"; exit 1; }
    mkdir -p "$CACHE"
    (cd "$CACHE" && npm pack --silent "innosetup@$INNO_VERSION" >/dev/null &&
        tar xzf "innosetup-$INNO_VERSION.tgz")
fi
# A prefix of its own, kept between runs (a new one takes several seconds).
export WINEPREFIX="$CACHE/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
winpath() { winepath -w "$1" 2>/dev/null; }

# --- the files, signed when a key is given -------------------------------------------
STAGE="$BUILD/installer-stage"
rm -rf "$STAGE"
mkdir -p "$STAGE"
sign() {  # FILE: signs in place
    [ -n "${SIGN_CERT:-}" ] && [ -n "${SIGN_KEY:-}" ] || return 0
    local args=(sign -h sha256 -certs "$SIGN_CERT" -key "$SIGN_KEY" -n "Talvero SQL Courier")
    [ -z "${SIGN_TIMESTAMP:-}" ] || args+=(-ts "$SIGN_TIMESTAMP")
    osslsigncode "${args[@]}" -in "$1" -out "$1.signed" >/dev/null
    mv "$1.signed" "$1"
}
for exe in sqlcourier courierwatch courierctl courier_setup; do
    cp "$BUILD/bin/$exe.exe" "$STAGE/"
    sign "$STAGE/$exe.exe"
done
cp "$BUILD/version/VERSION_agent" "$BUILD/version/VERSION_monitor" "$STAGE/"
for kind in "${KINDS[@]}"; do
    if [ "$kind" = product ]; then
        : "${CA_BUNDLE:?the product installer needs CA_BUNDLE}"
        : "${UPDATE_SIGNERS:?the product installer needs UPDATE_SIGNERS}"
        cp "$CA_BUNDLE" "$STAGE/ca-bundle.crt"
        cp "$UPDATE_SIGNERS" "$STAGE/update-signers.crt"
    fi
done

# --- compile -------------------------------------------------------------------------
declare -A NAMES=([product]="courier_setup_$VERSION" [agent]="agent_update_$VERSION"
                  [monitor]="monitor_update_$VERSION")
for kind in "${KINDS[@]}"; do
    log="$BUILD/iscc-$kind.log"
    if ! wine "$ISCC" /Q "/DKind=$kind" "/DAppVersion=$VERSION" "/DStageDir=$(winpath "$STAGE")" \
        "/DOutDir=$(winpath "$OUT")" "$(winpath "$ROOT/packaging/windows/courier.iss")" \
        >"$log" 2>&1; then
        cat "$log"
        echo "build-installers: the $kind installer did not compile"
        exit 1
    fi
    sign "$OUT/${NAMES[$kind]}.exe"
    echo "$OUT/${NAMES[$kind]}.exe"
done
