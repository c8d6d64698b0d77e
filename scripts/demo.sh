#!/usr/bin/env bash
# The product's main job on a throw-away installation: a development agent server,
# the agent and the monitor; requests of every kind travel through the link and the
# replies are shown with their timings. Everything stops with an interrupt at the end.
#
#   scripts/demo.sh [--keep]      --keep leaves the demo folder in place
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
KEEP=0
[ "${1:-}" = "--keep" ] && KEEP=1

scripts/install-deps.sh
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build sqlcourier courierwatch courierctl courier-devserver >/dev/null
BIN="$ROOT/build/bin"

# The SQLite registration of the "SQL Server" driver name (private odbcinst.ini).
eval "$(scripts/db-setup.sh | sed 's/^/export /')"
export ODBCSYSINI="$COURIER_ODBC_SQLITE"

DEMO="$(mktemp -d /tmp/courier-demo.XXXXXX)"
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
    exec 7>&- 2>/dev/null || true
    wait 2>/dev/null || true
    if [ "$KEEP" = 0 ]; then rm -rf "$DEMO"; fi
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
STATUS_PORT="$(free_port)"
STATUS_KEY="demo-$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')"
DB_PASSWORD="demo-source-secret"

echo "== laying out a sample installation in $DEMO"
scripts/make-sample-install.sh "$DEMO" "$BIN" "debug = ${DEMO_DEBUG:-false}" "status_port = $STATUS_PORT" \
    "status_key = $STATUS_KEY" >/dev/null
scripts/make-sample-db.sh "$DEMO/sample.db" 20000 >/dev/null
DATA="$DEMO/profile/Talvero/Agent"
export ALLUSERSPROFILE="$DEMO/profile"
# No service manager in a demo: a stand-in that knows no services, so the monitor's
# watchdog reports the agent's service as not installed instead of touching the machine.
printf '#!/bin/sh\nexit 0\n' >"$DEMO/systemctl"
chmod +x "$DEMO/systemctl"
export COURIER_SYSTEMCTL="$DEMO/systemctl"

echo "== starting courier-devserver (the agent server)"
mkfifo "$DEMO/requests"
"$BIN/courier-devserver" --cert "$DEMO/server/server.crt" --key "$DEMO/server/server.key" \
    --listen 127.0.0.1:0 --port-file "$DEMO/server.port" --source "1:$DB_PASSWORD" --keep-running \
    <"$DEMO/requests" >"$DEMO/devserver.out" 2>"$DEMO/devserver.err" &
PIDS+=($!)
exec 7>"$DEMO/requests"
for _ in $(seq 100); do [ -s "$DEMO/server.port" ] && break; sleep 0.05; done
SERVER_PORT="$(cat "$DEMO/server.port")"

cat >>"$DATA/config.ini" <<INI

[server]
host = 127.0.0.1
port = $SERVER_PORT

[db1]
id = 1
password = $DB_PASSWORD
db_host = localhost
db_user = demo
db_password = demo
db_database = $DEMO/sample.db
INI

echo "== starting the agent and the monitor"
"$DEMO/install/agent/sqlcourier" 2>"$DEMO/agent.err" &
AGENT_PID=$!
PIDS+=($AGENT_PID)
"$DEMO/install/monitor/courierwatch" >"$DEMO/monitor.out" 2>"$DEMO/monitor.err" &
MONITOR_PID=$!
PIDS+=($MONITOR_PID)
for _ in $(seq 200); do grep -q '^# authorized\|^# connected' "$DEMO/devserver.out" 2>/dev/null && break; sleep 0.05; done
sleep 0.5

now_ms() { date +%s%3N; }

# Sends one request and waits for its final reply; prints a readable summary.
exchange() {
    local title="$1" qid="$2" request="$3" until="${4:-final}"
    local start end pattern='"final": true'
    # An UPDATE is answered by one reply that is not marked final.
    [ "$until" = "any" ] && pattern='"sequence_id"'

    start="$(now_ms)"
    printf '%s\n' "$request" >&7
    for _ in $(seq 600); do
        if grep -F "\"query_id\": \"$qid\"" "$DEMO/devserver.out" | grep -q "$pattern"; then break; fi
        sleep 0.05
    done
    end="$(now_ms)"
    echo
    echo "-- $title  ($((end - start)) ms)"
    echo "   > $request"
    python3 - "$DEMO/devserver.out" "$qid" <<'PY'
import json, sys
path, qid = sys.argv[1], sys.argv[2]
replies = []
for line in open(path, encoding="utf-8", errors="replace"):
    if not line.startswith("< {"):
        continue
    try:
        msg = json.loads(line[2:])
    except ValueError:
        continue
    if msg.get("query_id") == qid:
        replies.append((line[2:].rstrip("\n"), msg))
rows = 0
for text, msg in replies:
    data = (msg.get("payload") or {}).get("data") if isinstance(msg.get("payload"), dict) else None
    if isinstance(data, list):
        rows += len(data)
print(f"   < {len(replies)} replies, sequence ids "
      f"{replies[0][1].get('sequence_id') if replies else '-'}..{replies[-1][1].get('sequence_id') if replies else '-'}"
      + (f", {rows} rows" if rows else ""))
for text, _ in replies[:2]:
    print("   < " + (text if len(text) <= 300 else text[:300] + " ..."))
if len(replies) > 3:
    print(f"   < ... {len(replies) - 3} more ...")
if len(replies) > 2:
    text = replies[-1][0]
    print("   < " + (text if len(text) <= 300 else text[:300] + " ..."))
PY
}

echo
echo "== requests through the link"
exchange "ping" "p-1" '{"query_id": "p-1", "payload": {"method": "ping"}}'
exchange "query with parameters" "q-1" \
    '{"query_id": "q-1", "agent_id": 1, "payload": {"method": "query", "sql": "SELECT id, name, city, active, created FROM customers WHERE id >= ? AND active = ?", "params": [2, 1]}}'
exchange "UPDATE (committed)" "q-2" \
    '{"query_id": "q-2", "agent_id": 1, "payload": {"method": "query", "sql": "UPDATE products SET price = ? WHERE id = ?", "params": ["13.75", 1]}}' any
exchange "read back the update" "q-3" \
    '{"query_id": "q-3", "agent_id": 1, "payload": {"method": "query", "sql": "SELECT id, name, price FROM products WHERE id = 1"}}'
exchange "large streamed query (20000 rows, 100 per reply)" "q-4" \
    '{"query_id": "q-4", "agent_id": 1, "payload": {"method": "query", "sql": "SELECT id, amount, label, stamp, flag, ratio FROM big"}}'
exchange "status" "s-1" '{"query_id": "s-1", "payload": {"method": "status"}}'
exchange "monitor_status (relayed from courierwatch)" "m-1" '{"query_id": "m-1", "payload": {"method": "monitor_status"}}'
exchange "log (the agent's log file in pieces)" "l-1" '{"query_id": "l-1", "payload": {"method": "log"}}'

echo
echo "== courierctl status (the configurator's view over the local status endpoint)"
"$BIN/courierctl" status --file "$DATA/config.ini" --timeout 5 || echo "(courierctl status exited $?)"

echo
echo "== courierctl diagnose (the installation checked end to end; the demo has no version host"
echo "   and no service manager, so those checks fail or warn)"
"$BIN/courierctl" diagnose --install "$DEMO/install" || echo "(courierctl diagnose exited $?)"

echo
echo "== stopping everything with an interrupt"
kill -INT "$AGENT_PID" "$MONITOR_PID"
wait "$AGENT_PID" && echo "agent exited with status 0"
wait "$MONITOR_PID" && echo "monitor exited with status 0"
PIDS=("${PIDS[0]}")
echo "!quit" >&7
exec 7>&-
wait "${PIDS[0]}" 2>/dev/null || true
PIDS=()
grep '^report ' "$DEMO/devserver.out" | head -5 || true

echo
if [ "$KEEP" = 1 ]; then
    echo "== logs: $DATA/agent.log, $DATA/monitor.log; server transcript: $DEMO/devserver.out"
else
    echo "== logs were in $DATA (agent.log, monitor.log); run with --keep to keep them"
    echo "   last lines of agent.log:"
    tail -n 5 "$DATA/agent.log" | sed 's/^/   /'
fi
echo "demo finished"
