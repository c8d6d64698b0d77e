#!/usr/bin/env bash
# ThreadSanitizer build of the unit tests, running every suite except those listed in
# tests/tsan-excluded-suites.txt: a new suite is covered unless someone decides otherwise
# and says why.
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

# Suites left out, each with its reason: tests/tsan-excluded-suites.txt (CMake leaves out
# the sources that hold nothing else).
mapfile -t EXCLUDED < <(grep -vE '^[[:space:]]*(#|$)' tests/tsan-excluded-suites.txt)
EXCLUDE="$(IFS='|'; echo "${EXCLUDED[*]}")"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# Only courier_tests is built here: the other test programs' placeholders are left out.
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 600 \
    -E "^([A-Za-z0-9_]+/)?(${EXCLUDE})\\.|_NOT_BUILT$"
