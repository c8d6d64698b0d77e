#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# in build-fuzz and runs each for SECONDS (default 60) on a working copy of its seed
# corpus from fuzz/corpus/<name>, so the seeds in the repository stay small. Prints
# executions and coverage per target; exits non-zero when any target finds a fault.
# Reproduce a finding with: build-fuzz/bin/<name>_fuzz <crash file>
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

SECONDS_EACH="${1:-60}"
JOBS="${JOBS:-$(nproc)}"
BUILD="${FUZZ_BUILD_DIR:-build-fuzz}"
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1

# -fsanitize=function is left out: clang 14 cannot compile coroutines with it
# ("Cannot represent a difference across sections").
FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function"
FLAGS+=" -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD" -G Ninja -DCOURIER_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$FLAGS" >/dev/null

TARGETS=()
for src in fuzz/*_fuzz.cpp; do
    TARGETS+=("$(basename "$src" .cpp)")
done
ninja -C "$BUILD" -j "$JOBS" "${TARGETS[@]}"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/courier-fuzz-run.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

failed=()
for target in "${TARGETS[@]}"; do
    name="${target%_fuzz}"
    mkdir -p "$WORK/$name/corpus" "$WORK/$name/artifacts"
    if [ -d "fuzz/corpus/$name" ]; then
        cp -r "fuzz/corpus/$name/." "$WORK/$name/corpus/"
    fi
    echo "== $target (${SECONDS_EACH}s)"
    log="$WORK/$name/log"
    # The connection-level targets run slowly (a TLS handshake per input); left to
    # libFuzzer's gradual length growth they never get past short inputs, so they may
    # use any length up to the maximum from the start.
    extra=()
    case "$name" in
        client | https) extra=(-len_control=0) ;;
    esac
    # Inputs that hang past 25 s count as faults, like crashes.
    if "$BUILD/bin/$target" -max_total_time="$SECONDS_EACH" -timeout=25 -rss_limit_mb=4096 \
        -max_len=16384 "${extra[@]}" -print_final_stats=1 \
        -artifact_prefix="$WORK/$name/artifacts/" "$WORK/$name/corpus" >"$log" 2>&1; then
        grep -E '^#[0-9]+.*(DONE|pulse|INITED)' "$log" | tail -1 || true
        grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$log" |
            tr '\n' ' '
        echo
    else
        echo "FAULT in $target; last lines of its log:"
        tail -60 "$log"
        mkdir -p "$BUILD/fuzz-findings/$name"
        cp "$WORK/$name/artifacts/"* "$BUILD/fuzz-findings/$name/" 2>/dev/null || true
        echo "inputs kept in $BUILD/fuzz-findings/$name"
        failed+=("$target")
    fi
done

if [ "${#failed[@]}" -ne 0 ]; then
    echo "fuzz targets with faults: ${failed[*]}"
    exit 1
fi
echo "all fuzz targets ran clean"
