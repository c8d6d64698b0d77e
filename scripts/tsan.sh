#!/usr/bin/env bash
# ThreadSanitizer build of the unit tests, running every suite except those listed in
# EXCLUDED below: a new suite is covered unless someone decides otherwise and says why.
# Any race report fails the run (halt_on_error).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

JOBS="${JOBS:-$(nproc)}"
BUILD="${TSAN_BUILD_DIR:-build-tsan}"
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1

# g++ warns (and -Werror fails) on the fence inside Asio's signal handling, which
# ThreadSanitizer does not model; the warning says nothing about our code.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOURIER_TSAN=ON \
    -DCMAKE_CXX_FLAGS=-Wno-tsan \
    -DCOURIER_BENCH=OFF >/dev/null
ninja -C "$BUILD" -j "$JOBS" courier_tests courierctl

# Suites left out, each with its reason. Everything else runs, threaded or not.
EXCLUDED=(
    # Parsing and formatting of values on the test thread alone: no threads to watch.
    'Config[A-Za-z]*' 'Ini[A-Za-z]*' 'ParseIni[A-Za-z]*' 'JsonText[A-Za-z]*'
    'Message[A-Za-z]*' 'QueryIdTest' 'VersionCompare' 'DecimalText' 'WideText'
    'ConnectionString' 'HttpsUrl' 'LoggingFormat' 'LoggingDescribe' 'ServiceName'
    # Reads the source tree on one thread.
    'SecretScan[A-Za-z]*'
    # One test thread talking to the database through ODBC driver libraries that are not
    # built with the sanitizer, which cannot see their locking; the ASan stage runs them.
    'DatabaseTest' 'QueryTest' 'BlockFetchTest'
)
EXCLUDE="$(IFS='|'; echo "${EXCLUDED[*]}")"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# Only courier_tests is built here: the other test programs' placeholders are left out.
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 600 \
    -E "^([A-Za-z0-9_]+/)?(${EXCLUDE})\\.|_NOT_BUILT$"
