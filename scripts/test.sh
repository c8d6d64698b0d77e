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

# Each stage is timed; the table at the end (also printed when a stage fails) shows where
# the run's time went.
STAGE_TIMES=()
run_start=$SECONDS
print_stage_times() {
    local status=$?
    echo "== stage wall times"
    local line
    for line in "${STAGE_TIMES[@]}"; do echo "$line"; done
    printf '%-40s %5d s\n' "whole run" $((SECONDS - run_start))
    return $status
}
trap print_stage_times EXIT
stage() {
    local name="$1"
    shift
    echo "== $name"
    local start=$SECONDS
    "$@"
    STAGE_TIMES+=("$(printf '%-40s %5d s' "$name" $((SECONDS - start)))")
}

stage "release build" build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
stage "release tests" run_tests build

demo_check() {
    local demo_out
    demo_out="$(mktemp)"
    bash scripts/demo.sh >"$demo_out" 2>&1 || { cat "$demo_out"; echo "demo failed"; return 1; }
    local expect
    for expect in '"payload": ["pong"]' '201 replies' '20000 rows' '"updating": "agent"' \
        '"authorized": true' 'PASS  agent server TLS' 'PASS  running agent' \
        'agent exited with status 0' 'monitor exited with status 0' 'demo finished'; do
        if ! grep -qF "$expect" "$demo_out"; then
            cat "$demo_out"
            echo "demo output lacks: $expect"
            return 1
        fi
    done
    echo "demo ok"
    rm -f "$demo_out"
}
stage "the demo, as a user runs it" demo_check

stage "Debian package: lintian, a clean root" bash scripts/deb-check.sh build

stage "Windows: mingw-w64 build, checks under Wine" bash scripts/windows-check.sh

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp:print_suppressions=0"
stage "ASan+UBSan build" build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOURIER_SANITIZE=ON -DCOURIER_BENCH=OFF
stage "ASan+UBSan tests" run_tests build-asan

stage "ThreadSanitizer build and tests" bash scripts/tsan.sh

stage "fuzz targets, 10 s each" env -u LSAN_OPTIONS bash scripts/fuzz.sh 10
