#!/usr/bin/env bash
# Soak run: the development server, the agent and the monitor on a throw-away installation
# with the SQLite sample database, under a steady mix of requests (ping, query, status, log,
# monitor_status) while the link drops at random moments. Both programs are sampled from /proc
# every few seconds into samples.csv in the run folder; at the end the script prints requests
# sent and answered, replies lost and duplicated (from the server's report), the agent's VmRSS
# (first, after warm-up, end, peak), and descriptors and threads of agent and monitor.
# The driver is scripts/soak/driver.py; docs/soak.md explains the verdict.
#
#   scripts/soak.sh [MINUTES]          default 30 minutes of load; the run takes ~3 min more
#
# Exit status 0 when the run was clean; 1 when a reply was lost or duplicated, a request went
# unanswered for a reason other than the link dropping under a ping or query, an error reply
# came back, descriptors or threads of either program grew, the agent's VmRSS grew beyond the
# tolerance after warm-up, or a program died or did not end orderly on an interrupt; 2 when
# the run could not be set up.
#
# Memory tolerance: VmRSS at the end quiet point may exceed VmRSS at the quiet point after the
# warm-up by max(SOAK_MEM_TOLERANCE_MIB, SOAK_MEM_TOLERANCE_PCT % of it), 8 MiB / 10 % by
# default. The warm-up (15 % of MINUTES, at least 90 s, at most 300 s) fills the agent's cache
# of the last 1500 replies, which is meant to hold memory; after it the figure should stay flat.
#
# Environment (all optional):
#   SOAK_BIN        folder of sqlcourier, courierwatch, courier-devserver (default build/bin;
#                   only that default is built, with ninja, and only when a program is missing)
#   SOAK_DIR        run folder (default: a new /tmp/courier-soak.XXXXXX, kept afterwards)
#   SOAK_SEED       seed of the request mix and of all drops (default: random)
#   SOAK_RATE       requests per second (default 8); SOAK_WINDOW requests in flight at most (20)
#   SOAK_MIX        weights, default ping=30,query=20,stream=25,status=10,log=5,monitor_status=10
#   SOAK_DROP_REPLIES  drop after a random reply count MIN:MAX (default 50:1000; empty: none)
#   SOAK_DROP_EVERY    mean seconds between drops at random times (default 20; 0: none)
#   SOAK_SAMPLE     seconds between samples (default 5)
#   SOAK_QUIET      seconds of sampling at each quiet point (default 75)
#   SOAK_MEM_TOLERANCE_MIB, SOAK_MEM_TOLERANCE_PCT   see above
#   SOAK_DEBUG      true: the programs run in debug mode (their logs name every sequence id)
#   SOAK_WARMUP     warm-up seconds instead of the default above
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

MINUTES="${1:-30}"
[[ $MINUTES =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "usage: scripts/soak.sh [MINUTES]" >&2; exit 2; }

BIN="${SOAK_BIN:-$ROOT/build/bin}"
programs=(sqlcourier courierwatch courier-devserver)
missing=()
for p in "${programs[@]}"; do [ -x "$BIN/$p" ] || missing+=("$p"); done
if [ "${#missing[@]}" -gt 0 ]; then
    if [ -n "${SOAK_BIN:-}" ]; then
        echo "soak: missing in $BIN: ${missing[*]}" >&2
        exit 2
    fi
    echo "== building ${missing[*]} in build/"
    export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
    if [ ! -f build/CMakeCache.txt ]; then
        cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    ninja -C build -j2 "${missing[@]}" >/dev/null
fi

# The SQLite registration of the driver name the agent asks for (private odbcinst.ini).
eval "$(scripts/db-setup.sh | sed 's/^/export /')"
export ODBCSYSINI="$COURIER_ODBC_SQLITE"

if [ -n "${SOAK_DIR:-}" ]; then
    RUN="$SOAK_DIR"
    mkdir -p "$RUN"
    [ -z "$(ls -A "$RUN")" ] || { echo "soak: $RUN is not empty" >&2; exit 2; }
else
    RUN="$(mktemp -d /tmp/courier-soak.XXXXXX)"
fi

DRIVER_PID=""
cleanup() {
    local status=$?
    trap - EXIT INT TERM
    if [ -n "$DRIVER_PID" ] && kill -0 "$DRIVER_PID" 2>/dev/null; then
        kill -TERM "$DRIVER_PID" 2>/dev/null || true
        wait "$DRIVER_PID" 2>/dev/null || true
    fi
    # Whatever the driver left behind (it was killed hard, or failed before its own cleanup).
    if [ -f "$RUN/pids" ]; then
        local pid name program
        while read -r pid name; do
            # Only a process that still runs the program we started (ids get reused).
            case "$name" in
                agent) program=sqlcourier ;;
                monitor) program=courierwatch ;;
                *) program=courier-devserver ;;
            esac
            if kill -0 "$pid" 2>/dev/null && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null |
                grep -q "$program"; then
                kill -INT "$pid" 2>/dev/null || true
                for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
                if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
                echo "soak: stopped a leftover $name ($pid)" >&2
            fi
        done <"$RUN/pids"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

STATUS_PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
STATUS_KEY="soak-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
SOURCE_PASSWORD="soak-$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')"
BIG_ROWS=20000

echo "== run folder $RUN"
# Update checks point at a closed local port, so a long run never reaches out to the internet.
# They start at once and repeat every 5 minutes: what the first check creates for good (the
# name resolver's thread) then exists before the start figures, and repeated checks are part
# of the soak.
scripts/make-sample-install.sh "$RUN" "$BIN" "debug = ${SOAK_DEBUG:-false}" \
    "status_port = $STATUS_PORT" "status_key = $STATUS_KEY" "update_interval = 300" \
    "version_url = https://127.0.0.1:9/api/agent/version" "update_url = https://127.0.0.1:9" \
    >/dev/null
sed -i 's/^update_wait = true$/update_wait = false/' "$RUN/profile/Talvero/Agent/config.ini"
grep -q '^update_wait = false$' "$RUN/profile/Talvero/Agent/config.ini" ||
    { echo "soak: could not set update_wait in the sample config.ini" >&2; exit 2; }
scripts/make-sample-db.sh "$RUN/sample.db" "$BIG_ROWS" >/dev/null
export ALLUSERSPROFILE="$RUN/profile"
# No service manager here: a stand-in that knows no services, so the monitor's watchdog finds
# the agent's service not installed instead of touching the machine.
printf '#!/bin/sh\nexit 0\n' >"$RUN/systemctl"
chmod +x "$RUN/systemctl"
export COURIER_SYSTEMCTL="$RUN/systemctl"

args=(--bin "$BIN" --run-dir "$RUN" --install "$RUN/install"
      --config "$RUN/profile/Talvero/Agent/config.ini"
      --cert "$RUN/server/server.crt" --key "$RUN/server/server.key"
      --database "$RUN/sample.db" --big-rows "$BIG_ROWS" --source-password "$SOURCE_PASSWORD"
      --minutes "$MINUTES"
      --rate "${SOAK_RATE:-8}" --window "${SOAK_WINDOW:-20}"
      --drop-replies "${SOAK_DROP_REPLIES-50:1000}" --drop-every "${SOAK_DROP_EVERY:-20}"
      --sample-seconds "${SOAK_SAMPLE:-5}" --quiet-seconds "${SOAK_QUIET:-75}"
      --mem-tolerance-mib "${SOAK_MEM_TOLERANCE_MIB:-8}"
      --mem-tolerance-pct "${SOAK_MEM_TOLERANCE_PCT:-10}")
[ -n "${SOAK_SEED:-}" ] && args+=(--seed "$SOAK_SEED")
[ -n "${SOAK_MIX:-}" ] && args+=(--mix "$SOAK_MIX")
[ -n "${SOAK_WARMUP:-}" ] && args+=(--warmup "$SOAK_WARMUP")

python3 "$ROOT/scripts/soak/driver.py" "${args[@]}" &
DRIVER_PID=$!
set +e
wait "$DRIVER_PID"
status=$?
set -e
DRIVER_PID=""
echo "== samples: $RUN/samples.csv; logs: $RUN/profile/Talvero/Agent; transcript: $RUN/devserver.out"
exit "$status"
