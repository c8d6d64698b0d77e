# The product end to end under Wine: the Windows agent as the service VARNAgent and the
# monitor as VARNMonitor, installed as on Windows, against the Linux courier-devserver
# over TLS with verification on (the bundle holds the devserver's CA), the data source
# a SQLite sample database reached through odbc32 (the Linux SQLite driver registered
# as "SQL Server"; it takes db_database as a Unix path).
#   - requests through the link: handshake, ping, a query with parameters, an UPDATE
#     read back, a 20,000-row stream, status, log, monitor_status from VARNMonitor,
#     and a link drop in the middle of a stream with every reply received once;
#   - courierctl status (the Linux build and courierctl.exe) against the agent's
#     status endpoint, with the right key and with a wrong one;
#   - sc stop while a query waits on a locked database: "closing", "shutdown",
#     STOPPED within 10 s with exit code 0;
#   - the monitor restarting the stopped agent;
#   - courierctl.exe diagnose against this installation: every check passes with both
#     services running and the agent connected; with the agent stopped the service and
#     running-agent checks fail.
# Sourced by scripts/windows-check.sh; needs the Linux build ($ROOT/build/bin:
# courier-devserver, courierctl), sqlite3, python3 and ODBCSYSINI in the environment
# the prefix's wineserver started with.
link_passed=0
link_failed=0
pass() { echo "PASS: $*"; link_passed=$((link_passed + 1)); }
fail() { echo "FAIL: $*"; link_failed=$((link_failed + 1)); }
source "$ROOT/scripts/windows/product.sh"

for tool in "$ROOT/build/bin/courier-devserver" "$ROOT/build/bin/courierctl" \
    "$BIN/courierctl.exe" /usr/bin/sqlite3; do
    if [ ! -x "$tool" ] && [ ! -f "$tool" ]; then
        echo "FAIL: $tool is missing (build the Linux tree: ninja -C build courier-devserver courierctl)"
        echo "0 passed, 1 failed"
        return 1
    fi
done
if [ -z "${ODBCSYSINI:-}" ]; then
    echo "FAIL: ODBCSYSINI is not set (scripts/db-setup.sh)"
    echo "0 passed, 1 failed"
    return 1
fi

work="$(mktemp -d "$BUILD/agent-link.XXXXXX")"
link_pids=()
link_cleanup() {
    local pid
    exec 7>&- 2>/dev/null || true
    exec 8>&- 2>/dev/null || true
    remove_product
    for pid in "${link_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${link_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$WINEPREFIX/drive_c/courier-tools"
    [ "${KEEP_LINK_FILES:-0}" = 1 ] || rm -rf "$work"
}

# --- certificates, installation, database -----------------------------------------------
# RSA throughout: Wine's crypt32 rejects some valid ECDSA signatures.
(
    cd "$work"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 365 \
        -subj "/CN=Courier Link Test CA"
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost"
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >san.ext
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial \
        -out server.crt -days 365 -extfile san.ext
) >>"$WINELOG" 2>&1
install_product "$work/ca.crt"
mkdir -p "$WINEPREFIX/drive_c/courier-tools"
cp "$BIN/courierctl.exe" "$WINEPREFIX/drive_c/courier-tools/"
"$ROOT/scripts/make-sample-db.sh" "$work/sample.db" 20000 >>"$WINELOG" 2>&1

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
status_port=$(free_port)
status_key="link-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
source_password="link-source-secret"

# The version host for diagnose: the same certificate, a document announcing the
# installed versions (so no update is due).
mkdir -p "$work/www/api/agent"
printf '{"agent": {"version": "1.0.0", "restart_code": 1}, "monitor": {"version": "1.0.0", "restart_code": 1}}' \
    >"$work/www/api/agent/version"
python3 - "$work" >"$work/version-host.port" 2>>"$WINELOG" <<'PY' &
import http.server, ssl, sys, os, functools
work = sys.argv[1]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=os.path.join(work, "www"))
handler.log_message = lambda *a: None
httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(os.path.join(work, "server.crt"), os.path.join(work, "server.key"))
httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
print(httpd.server_address[1], flush=True)
httpd.serve_forever()
PY
link_pids+=($!)

# --- the development server, driven through a fifo ---------------------------------------
mkfifo "$work/requests"
"$ROOT/build/bin/courier-devserver" --cert "$work/server.crt" --key "$work/server.key" \
    --listen 127.0.0.1:0 --port-file "$work/server.port" --source "1:$source_password" \
    --drop-after 50 --max-drops 1 --keep-running <"$work/requests" >"$work/devserver.out" 2>"$work/devserver.err" &
link_pids+=($!)
exec 7>"$work/requests"
wait_for 20 test -s "$work/server.port" || true
wait_for 20 test -s "$work/version-host.port" || true
server_port=$(cat "$work/server.port")
version_port=$(cat "$work/version-host.port")

write_config() {  # DEBUG (true/false)
    printf '%s\r\n' \
        '[DEFAULT]' \
        "debug = $1" \
        'retry_timeout = 1' \
        'update_wait = true' \
        'update_interval = 86400' \
        "status_port = $status_port" \
        "status_key = $status_key" \
        "version_url = https://127.0.0.1:$version_port/api/agent/version" \
        '' \
        '[server]' \
        'host = 127.0.0.1' \
        "port = $server_port" \
        '' \
        '[db1]' \
        'id = 1' \
        "password = $source_password" \
        'db_host = localhost' \
        'db_user = link' \
        'db_password = link' \
        "db_database = $work/sample.db" \
        >"$product_data/config.ini"
    # Readable by its owner only, as the installer leaves it.
    chmod 600 "$product_data/config.ini"
}
write_config true
create_services

# The greetings the devserver sent, one per authorized link: their count, and whether
# there are more than N.
greetings() { grep -c '^> {"query_id": 0, ' "$work/devserver.out" 2>/dev/null; }
greeted_more_than() { [ "$(greetings)" -gt "$1" ]; }
send() { printf '%s\n' "$1" >&7; }
# summary QID -> JSON {replies, rows, final, errors, first, last, max_rows, ids}
summary() {
    python3 - "$work/devserver.out" "$1" <<'PY'
import json, sys
path, qid = sys.argv[1], sys.argv[2]
out = {"replies": 0, "rows": 0, "final": False, "errors": [], "first": None, "last": None,
       "max_rows": 0, "distinct_first_column": 0, "abandoned": False}
seen = set()
for line in open(path, encoding="utf-8", errors="replace"):
    if not line.startswith("< {"):
        continue
    try:
        msg = json.loads(line[2:])
    except ValueError:
        continue
    if msg.get("query_id") != qid:
        continue
    out["replies"] += 1
    payload = msg.get("payload")
    if out["first"] is None:
        out["first"] = payload
    out["last"] = payload
    if msg.get("final"):
        out["final"] = True
    error = msg.get("error")
    if isinstance(error, dict):
        out["errors"].append(error)
        # REQUEST_ABANDONED: the agent gave the request up at a link drop.
        if error.get("code") == 2:
            out["abandoned"] = True
    if isinstance(payload, dict):
        if "error" in payload:
            out["errors"].append(payload)
        data = payload.get("data")
        if isinstance(data, list):
            out["rows"] += len(data)
            out["max_rows"] = max(out["max_rows"], len(data))
            for row in data:
                if isinstance(row, list) and row:
                    seen.add(json.dumps(row[0]))
out["distinct_first_column"] = len(seen)
print(json.dumps(out, ensure_ascii=False))
PY
}
# The value of a Python expression over the summary `s` of a query.
field() { summary "$1" | python3 -c "import json,sys; s=json.load(sys.stdin); print($2)"; }
has_final() { [ "$(field "$1" 's["final"]')" = True ]; }
has_reply() { [ "$(field "$1" 's["replies"] > 0')" = True ]; }

agent_log="$product_data/agent.log"
: >"$agent_log"
wine sc start VARNMonitor >>"$WINELOG" 2>&1 || true
wine sc start VARNAgent >>"$WINELOG" 2>&1 || true
if wait_state VARNAgent 4 30 && wait_state VARNMonitor 4 30; then
    pass "VARNAgent and VARNMonitor run"
else
    fail "services not running: VARNAgent $(state VARNAgent), VARNMonitor $(state VARNMonitor)"
fi

# --- 1. requests through the link -------------------------------------------------------
if wait_for 30 greeted_more_than 0; then
    pass "TLS with verification and the authorization handshake: data source 1 authorized, greeted"
else
    fail "no authorized link within 30 s"; tail -n 20 "$work/devserver.out" "$agent_log"
fi

stream_check() {  # QID -> true when 20,000 distinct rows came, at most 100 per reply
    [ "$(field "$1" 's["final"] and s["rows"] == 20000 and s["distinct_first_column"] == 20000 and s["max_rows"] == 100 and not s["errors"]')" = True ]
}
# A link drop in the middle of a stream: the devserver drops the first link after 50
# replies (--drop-after 50 --max-drops 1); the agent reconnects, is greeted with what the
# server holds and resends the replies it had sent past it. A query still producing when
# the link drops is given up by the agent (it logs that it did not finish it), as it is
# on Linux, and its last reply is then the final REQUEST_ABANDONED error (code 2), sent on
# the new link after the rows it had queued: whether the query had ended by then depends
# on the machine's speed, so both endings are accepted, and in both every reply the agent
# sent arrives exactly once and the request gets its final reply.
send '{"query_id": "q-5", "agent_id": 1, "payload": {"method": "query", "sql": "SELECT id, amount, label, stamp, flag, ratio FROM big"}}'
greeting_after_drop() {  # the sequence id the second greeting names
    grep '^> {"query_id": 0, ' "$work/devserver.out" | sed -n 2p | sed 's/.*"prev_sequence": \([0-9]*\).*/\1/'
}
q5_given_up() { grep -q "didn't finish query in progress q-5" "$agent_log"; }
# The resend has arrived: q-5 is the only request so far, so the agent numbered its
# replies 1..N, N being the number it logs when the greeting asks for less.
resend_arrived() {
    local numbered
    numbered=$(sed -n 's/.*and the previous sequence was \([0-9]*\).*/\1/p' "$agent_log" | head -n 1)
    if [ -n "$numbered" ]; then
        [ "$(field q-5 "s['replies'] >= $numbered")" = True ]
    else
        grep -q "No resume required" "$agent_log"
    fi
}
q5_settled() { has_final q-5 && { ! q5_given_up || { greeted_more_than 1 && resend_arrived; }; }; }
q5_abandoned=0
if wait_for 60 q5_settled; then
    if has_final q-5 && stream_check q-5 &&
        [ "$(greeting_after_drop)" -lt "$(field q-5 's["replies"]')" ]; then
        pass "a link drop inside a stream (after reply $(greeting_after_drop) of $(field q-5 's["replies"]')): the agent reconnected and resent the rest"
    elif q5_given_up && [ "$(field q-5 's["abandoned"] and len(s["errors"]) == 1 and s["last"] is None')" = True ]; then
        q5_abandoned=1
        pass "a link drop inside a stream (after reply $(greeting_after_drop)): the agent reconnected, resent what it had sent past the greeting and gave up the query still running with a final REQUEST_ABANDONED reply"
    else
        fail "drop and resume: $(field q-5 '{k: v for k, v in s.items() if k not in ("first", "last")}')"
    fi
else
    fail "drop and resume: $(field q-5 '{k: v for k, v in s.items() if k not in ("first", "last")}') greetings $(greetings), second greeting $(greeting_after_drop)"
    # What the two sides saw of the drop, for the failure's report.
    grep -v '^[<>] ' "$work/devserver.out" | tail -n 20
    grep -n -i -E "disconnect|connected|resend|resume|q-5|keep alive|error|task" "$agent_log" |
        grep -v "sending query id\\|qty_data" | tail -n 60
fi

send '{"query_id": "p-1", "payload": {"method": "ping"}}'
wait_for 20 has_final p-1 && [ "$(field p-1 'not s["errors"]')" = True ] &&
    pass "ping answered" || fail "ping: $(summary p-1)"

send '{"query_id": "q-1", "agent_id": 1, "payload": {"method": "query", "sql": "SELECT id, name, city, active, created FROM customers WHERE id >= ? AND active = ? ORDER BY id", "params": [2, 1]}}'
expected='[[2, "Bo Chen 陈", "Shanghai", true, "2023-03-02 14:05:10.250000"], [4, "Dev 🚀 Team", "Berlin", true, "2024-02-29 00:00:00"]]'
if wait_for 20 has_final q-1 &&
    [ "$(field q-1 'json.dumps([r for p in ([s["first"]] if s["replies"] == 1 else []) for r in p.get("data", [])], ensure_ascii=False)')" = "$expected" ]; then
    pass "a query with parameters through odbc32: the two rows, text and date-times intact"
else
    fail "query with parameters: $(summary q-1)"
fi

send '{"query_id": "q-2", "agent_id": 1, "payload": {"method": "query", "sql": "UPDATE products SET price = ? WHERE id = ?", "params": ["13.75", 1]}}'
wait_for 20 has_reply q-2 || true
send '{"query_id": "q-3", "agent_id": 1, "payload": {"method": "query", "sql": "SELECT id, price FROM products WHERE id = 1"}}'
if wait_for 20 has_final q-3 && [ "$(field q-2 'json.dumps(s["first"])')" = '{"fields": ["success"], "data": [[true]]}' ] &&
    [ "$(field q-3 'json.dumps(s["first"]["data"])')" = '[[1, "13.75"]]' ] &&
    [ "$(sqlite3 "$work/sample.db" 'SELECT price FROM products WHERE id = 1')" = 13.75 ]; then
    pass "an UPDATE is committed: read back through the link and in the database file"
else
    fail "UPDATE: $(summary q-2) / $(summary q-3)"
fi

send '{"query_id": "q-4", "agent_id": 1, "payload": {"method": "query", "sql": "SELECT id, amount, label, stamp, flag, ratio FROM big"}}'
if wait_for 60 has_final q-4 && stream_check q-4; then
    pass "a 20,000-row query streams every row, 100 per reply ($(field q-4 's["replies"]') replies)"
else
    fail "stream: $(field q-4 '{k: v for k, v in s.items() if k not in ("first", "last")}')"
fi

send '{"query_id": "s-1", "payload": {"method": "status"}}'
if wait_for 20 has_final s-1 &&
    [ "$(field s-1 'all(k in s["first"] for k in ("run_time", "connected_time", "host", "message_stats")) and s["first"]["database"]["1"]["password"] == "*" * len("link") and s["first"]["connected_time"] >= 0')" = True ]; then
    pass "status: the agent's record ($(field s-1 's["first"]["host"]["windows_version"]'))"
else
    fail "status: $(summary s-1 | head -c 600)"
fi

send '{"query_id": "l-1", "payload": {"method": "log"}}'
if wait_for 20 has_final l-1 &&
    [ "$(field l-1 '"application" in "".join(p.get("data", "") for p in [s["first"]] if isinstance(p, dict)) and not s["errors"]')" = True ]; then
    pass "log: agent.log through the link"
else
    fail "log: $(summary l-1 | head -c 600)"
fi

monitor_answers() {
    send "{\"query_id\": \"m-$1\", \"payload\": {\"method\": \"monitor_status\"}}"
    wait_for 10 has_final "m-$1" && [ "$(field "m-$1" '"pid" in s["first"] and "run_time" in s["first"]')" = True ]
}
# The monitor answers once its status endpoint is up; ask again until it does.
ok=0
for attempt in 1 2 3 4 5 6; do
    if monitor_answers "$attempt"; then ok=1; break; fi
done
if [ "$ok" = 1 ]; then
    pass "monitor_status: the record of courierwatch.exe running as VARNMonitor"
else
    fail "monitor_status: $(summary m-6 | head -c 600)"
fi

# --- 2. courierctl status against the Windows agent's endpoint --------------------------
sed "s/^status_key = .*/status_key = not-the-agents-key\r/" "$product_data/config.ini" \
    >"$product_data/wrong-key.ini"
ctl_status() {  # linux|windows CONFIG_NAME -> output in $work/ctl.out; the exit status
    if [ "$1" = linux ]; then
        "$ROOT/build/bin/courierctl" status --timeout 10 --file "$product_data/$2" \
            >"$work/ctl.out" 2>&1
    else
        wine 'C:\courier-tools\courierctl.exe' status --timeout 10 \
            --file "C:\\ProgramData\\Talvero\\Agent\\$2" 2>>"$WINELOG" | tr -d '\r' >"$work/ctl.out"
        return "${PIPESTATUS[0]}"
    fi
}
for build in linux windows; do
    ctl_status "$build" config.ini
    code=$?
    if [ "$code" = 0 ] && python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); sys.exit(0 if "connected_time" in r and "run_time" in r else 1)' "$work/ctl.out" 2>/dev/null; then
        pass "courierctl status ($build) with the agent's key: the record"
    else
        fail "courierctl status ($build): exit $code: $(head -c 400 "$work/ctl.out")"
    fi
    ctl_status "$build" wrong-key.ini
    code=$?
    if [ "$code" = 4 ]; then
        pass "courierctl status ($build) with a wrong key: refused (exit 4)"
    else
        fail "courierctl status ($build) with a wrong key: exit $code: $(head -c 400 "$work/ctl.out")"
    fi
done
rm -f "$product_data/wrong-key.ini"

# --- 3. sc stop while a query waits on a locked database ---------------------------------
# The monitor would restart the agent at once: it stops first (and starts again below).
wine sc stop VARNMonitor >>"$WINELOG" 2>&1 || true
wait_state VARNMonitor 1 10 || fail "VARNMonitor does not stop"
mkfifo "$work/lock"
sqlite3 "$work/sample.db" <"$work/lock" >"$work/lock.out" 2>&1 &
lock_pid=$!
link_pids+=($lock_pid)
exec 8>"$work/lock"
printf '%s\n' 'CREATE TABLE held (n INTEGER);' 'BEGIN EXCLUSIVE;' 'INSERT INTO held VALUES (1);' \
    '.print locked' >&8
if wait_for 10 grep -q locked "$work/lock.out"; then
    send '{"query_id": "held", "agent_id": 1, "payload": {"method": "query", "sql": "SELECT n FROM held"}}'
    wait_for 20 grep -q "query_id: held, payload" "$agent_log" || fail "the held query did not start"
    # The handler goes on into the driver, which waits for the lock.
    sleep 0.3
    start_ns=$(date +%s%N)
    wine sc stop VARNAgent >>"$WINELOG" 2>&1 || true
    if wait_state VARNAgent 1 10; then
        pass "sc stop with a query waiting on a lock: STOPPED after $((($(date +%s%N) - start_ns) / 1000000)) ms"
    else
        fail "sc stop with a query waiting on a lock: not STOPPED within 10 s (state $(state VARNAgent))"
    fi
    closing=$(grep -n "application closing" "$agent_log" | tail -1 | cut -d: -f1)
    shutdown=$(grep -n "application shutdown" "$agent_log" | tail -1 | cut -d: -f1)
    if [ -n "$closing" ] && [ -n "$shutdown" ] && [ "$closing" -lt "$shutdown" ]; then
        pass "agent.log: closing, then shutdown"
    else
        fail "closing/shutdown missing or out of order"; tail -n 8 "$agent_log"
    fi
    if [ "$(exit_codes VARNAgent)" = "0 0" ]; then
        pass "the agent reported STOPPED itself with exit code 0"
    else
        fail "exit codes after the stop: $(exit_codes VARNAgent)"
    fi
    kill -0 "$lock_pid" 2>/dev/null && pass "the lock was held throughout" ||
        fail "the lock was released before the stop"
else
    fail "sqlite3 could not take the lock: $(cat "$work/lock.out")"
fi
exec 8>&-
wait "$lock_pid" 2>/dev/null || true

# --- 4. the monitor restarts the stopped agent ------------------------------------------
greeted_before=$(greetings)
wine sc start VARNMonitor >>"$WINELOG" 2>&1 || true
if wait_state VARNAgent 4 60; then pass "VARNMonitor started the stopped VARNAgent"
else fail "VARNAgent not restarted by the monitor (state $(state VARNAgent))"; fi
wait_for 30 greeted_more_than "$greeted_before" ||
    fail "the restarted agent did not come back to its server"

# --- the devserver's account of the link -------------------------------------------------
send '!quit'
exec 7>&-
wait_for 20 grep -q '^report totals' "$work/devserver.out" || true
totals=$(grep '^report totals' "$work/devserver.out")
for qid in q-4 q-5; do
    line=$(grep -E "^report query \"?$qid\"? " "$work/devserver.out")
    if [[ "$line" == *" duplicates=0 gaps=0 final=yes errors=0 complete=yes"* ]]; then
        pass "devserver report for $qid: 0 duplicates, 0 gaps, complete"
    elif [ "$qid" = q-5 ] && [ "$q5_abandoned" = 1 ] &&
        [[ "$line" == *" duplicates=0 gaps=0 final=yes errors=1 complete=yes abandoned=yes"* ]]; then
        pass "devserver report for $qid (given up at the drop): 0 duplicates, 0 gaps, abandoned"
    else
        fail "devserver report for $qid: ${line:-missing}"
    fi
done
if [[ "$totals" == *" duplicates=0 gaps=0 "* ]] && [[ "$totals" == *" drops=1 "* ]]; then
    pass "devserver totals: 0 duplicates, 0 gaps over the one drop"
else
    fail "devserver totals: ${totals:-missing}"
fi

# --- 5. courierctl.exe diagnose ----------------------------------------------------------
# A second devserver for the agent to stay connected to while diagnose runs (the first
# one has given its report).
mkfifo "$work/requests2"
"$ROOT/build/bin/courier-devserver" --cert "$work/server.crt" --key "$work/server.key" \
    --listen "127.0.0.1:$server_port" --source "1:$source_password" --keep-running \
    <"$work/requests2" >"$work/devserver2.out" 2>"$work/devserver2.err" &
link_pids+=($!)
exec 7>"$work/requests2"
# Debug mode is a WARN of diagnose: both services restart without it.
for name in VARNMonitor VARNAgent; do
    wine sc stop "$name" >>"$WINELOG" 2>&1 || true
    wait_state "$name" 1 10 || fail "$name does not stop"
done
write_config false
wine sc start VARNAgent >>"$WINELOG" 2>&1 || true
wine sc start VARNMonitor >>"$WINELOG" 2>&1 || true
wait_state VARNAgent 4 30 && wait_state VARNMonitor 4 30 || fail "services do not start again"
wait_for 30 grep -q '^> {"query_id": 0, ' "$work/devserver2.out" ||
    fail "the agent did not connect to the second devserver"

diagnose() {  # -> JSON report in $work/diagnose.json; the exit status
    wine 'C:\courier-tools\courierctl.exe' diagnose --json --install 'C:\Program Files\Talvero' \
        2>>"$WINELOG" | tr -d '\r' >"$work/diagnose.json"
    return "${PIPESTATUS[0]}"
}
# outcomes -> "id OUTCOME" per check
outcomes() {
    python3 -c 'import json,sys
r = json.load(open(sys.argv[1]))
for c in r["checks"]:
    print(c["id"], c["outcome"], c.get("problem", ""))' "$work/diagnose.json" 2>&1
}
diagnose
code=$?
not_passed=$(outcomes | grep -v '^[^ ]* PASS')
if [ "$code" = 0 ] && [ -z "$not_passed" ] && [ "$(outcomes | wc -l)" -gt 10 ]; then
    pass "courierctl.exe diagnose: every check passes ($(outcomes | wc -l) checks), exit 0"
else
    fail "courierctl.exe diagnose: exit $code; not passed: $not_passed"
fi

# The stopped agent (the monitor stopped first, or it would start it again).
for name in VARNMonitor VARNAgent; do
    wine sc stop "$name" >>"$WINELOG" 2>&1 || true
    wait_state "$name" 1 10 || fail "$name does not stop"
done
# config.ini readable by every user as well: Wine gives the file an access-control list
# made from its Unix mode, with an entry for Everyone when "other" may read it.
chmod 644 "$product_data/config.ini"
diagnose
code=$?
service_line=$(outcomes | grep '^service.agent ')
status_line=$(outcomes | grep '^agent.status ')
rights_line=$(outcomes | grep '^files.config_rights ')
if [ "$code" = 1 ] && [[ "$service_line" == "service.agent FAIL VARNAgent is stopped"* ]] &&
    [[ "$status_line" == "agent.status FAIL the agent does not answer"* ]]; then
    pass "diagnose with the agent stopped: service.agent and agent.status FAIL, exit 1"
else
    fail "diagnose with the agent stopped: exit $code; $service_line; $status_line"
fi
if [[ "$rights_line" == "files.config_rights WARN config.ini can be read by every user"* ]]; then
    pass "diagnose: a config.ini that every user may read is a WARN"
else
    fail "diagnose, config.ini readable by all: ${rights_line:-missing}"
fi

send '!quit'
link_cleanup
echo "$link_passed passed, $link_failed failed"
[ "$link_failed" -eq 0 ]
