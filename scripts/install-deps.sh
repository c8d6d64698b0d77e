#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the benchmarks
# need. Idempotent; does nothing but a dpkg query when everything is present.
set -euo pipefail

PACKAGES=(
    # toolchain
    g++ cmake ninja-build ccache pkg-config git python3
    # libraries
    libboost1.81-dev libssl-dev openssl unixodbc unixodbc-dev nlohmann-json3-dev libfmt-dev
    libgmp-dev libzstd-dev zlib1g-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
    # databases and their ODBC drivers (tests, demo, benchmarks)
    libsqliteodbc odbc-postgresql sqlite3 postgresql-15 postgresql-client-15
    # update signature checks on POSIX
    osslsigncode binutils
    # benchmarks compare against a Python pipeline
    python3-pyodbc
    # a real HTTP proxy for the proxy tests (scripts/squid-proxy.sh)
    squid apache2-utils
    # fuzzing (libFuzzer comes with clang)
    clang libclang-rt-14-dev
)

missing=()
for pkg in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
