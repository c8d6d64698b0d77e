#!/usr/bin/env bash
# Installs what is missing, starts the test databases, builds and runs every test:
# a normal build with the demo and the Windows check, then builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, with ThreadSanitizer (the concurrent parts), and the fuzz targets.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

scripts/install-deps.sh

# Test databases: SQLite behind a private ODBC registration, PostgreSQL on 127.0.0.1:1433.
eval "$(scripts/db-setup.sh | sed 's/^/export /')"
eval "$(scripts/pg-start.sh | sed 's/^/export /')"

JOBS="${JOBS:-$(nproc)}"
# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1

build() {
    local dir="$1"
    shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    ninja -C "$dir" -j "$JOBS"
}

run_tests() {
    local dir="$1"
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 600
}

echo "== release build and tests"
build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_tests build

echo "== the demo, as a user runs it"
demo_out="$(mktemp)"
bash scripts/demo.sh >"$demo_out" 2>&1 || { cat "$demo_out"; echo "demo failed"; exit 1; }
for expect in '"payload": ["pong"]' '201 replies' '20000 rows' '"updating": "agent"' \
    '"authorized": true' 'PASS  agent server TLS' 'PASS  running agent' \
    'agent exited with status 0' 'monitor exited with status 0' 'demo finished'; do
    if ! grep -qF "$expect" "$demo_out"; then
        cat "$demo_out"
        echo "demo output lacks: $expect"
        exit 1
    fi
done
echo "demo ok"
rm -f "$demo_out"

echo "== Windows sources: mingw-w64 build, service checks under Wine"
bash scripts/windows-check.sh

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp:print_suppressions=0"
build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOURIER_SANITIZE=ON -DCOURIER_BENCH=OFF
run_tests build-asan

echo "== ThreadSanitizer build of the concurrent parts"
bash scripts/tsan.sh

echo "== fuzz targets, a short run each so that they keep building and running"
env -u LSAN_OPTIONS bash scripts/fuzz.sh 10
