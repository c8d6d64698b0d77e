#!/usr/bin/env bash
# ThreadSanitizer build of the tests, running the suites that exercise threads: the
# response queue, the client with its worker pool, the status endpoint and its
# handlers, the monitor status threads, logging from many threads, the applications.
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

SUITES='QueueTest|QueueStressTest|Client[A-Za-z]*|Status[A-Za-z]*|FakeEndpointTest'
SUITES+='|MonitorFixture|MonitorStatus[A-Za-z]*|Logging[A-Za-z]*|PingHandlerTest|AppFixture'
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 600 -R "^([A-Za-z0-9_]+/)?(${SUITES})\\."
