# The Windows-only behaviour of the programs under Wine's service manager:
#   - the service entry (platform::run_hosted) with a small hosted program: a console
#     run, start, the stop control as the orderly interrupt, STOPPED within 10 s with
#     exit code 0, a failure at start as a service-specific exit code, a close that
#     never ends stopped by the host's stop limit;
#   - config.ini text in the ANSI code page (1252 pinned through the locale), in UTF-8
#     without a mark and in UTF-16LE; a config.ini held open by another program; the
#     installation and data folder below C:\Société\; log files that others can read,
#     rename and delete while they are open;
#   - the real programs as VARNAgent and VARNMonitor, installed as on Windows
#     (C:\Program Files\Talvero\ca-bundle.crt, agent\sqlcourier.exe + VERSION_agent,
#     monitor\courierwatch.exe + VERSION_monitor; C:\ProgramData\Talvero\Agent\config.ini):
#     "closing" then "shutdown" after sc stop, a failure at start, the monitor restarting
#     the stopped agent.
# Sourced by scripts/windows-check.sh.
e2e_passed=0
e2e_failed=0
pass() { echo "PASS: $*"; e2e_passed=$((e2e_passed + 1)); }
fail() { echo "FAIL: $*"; e2e_failed=$((e2e_failed + 1)); }

drive_c="$WINEPREFIX/drive_c"
source "$ROOT/scripts/windows/product.sh"
# --- the service entry, with a small program hosted like the two programs ----------------
probe_dir="$drive_c/courier-hosted"
mkdir -p "$probe_dir"
cp "$BIN/hosted_probe.exe" "$probe_dir/"
# From a console the program runs without the service manager.
: >"$probe_dir/console.log"
wine 'C:\courier-hosted\hosted_probe.exe' 'C:\courier-hosted\console.log' fail >>"$WINELOG" 2>&1
console_status=$?
if [ "$console_status" = 3 ] && grep -q failed "$probe_dir/console.log"; then
    pass "from a console the program runs as a console program (exit status 3)"
else
    fail "console run: status $console_status, log: $(cat "$probe_dir/console.log")"
fi

quiet wine sc create CourierHosted binPath= '"C:\courier-hosted\hosted_probe.exe" C:\courier-hosted\service.log 0' start= demand
quiet wine sc create CourierHostedFail binPath= '"C:\courier-hosted\hosted_probe.exe" C:\courier-hosted\fail.log fail' start= demand
wine sc start CourierHosted >>"$WINELOG" 2>&1 || true
if wait_state CourierHosted 4 30 && grep -q running "$probe_dir/service.log" 2>/dev/null; then
    pass "under the service manager the body runs as the service"
else
    fail "hosted service not running (state $(state CourierHosted))"
fi
wine sc stop CourierHosted >>"$WINELOG" 2>&1 || true
if wait_state CourierHosted 1 10 && grep -q interrupted "$probe_dir/service.log"; then
    pass "the stop control is the orderly interrupt; STOPPED within 10 s"
else
    fail "stop control: state $(state CourierHosted), log: $(tr '\n' ' ' <"$probe_dir/service.log")"
fi
[ "$(exit_codes CourierHosted)" = "0 0" ] && pass "exit code 0 after the stop" ||
    fail "exit codes after the stop: $(exit_codes CourierHosted)"
# A stopped service reads STOPPED before the start too (exit code 1077, never started):
# wait for the program's own line first, then for the exit codes it reported.
: >"$probe_dir/fail.log"
wine sc start CourierHostedFail >>"$WINELOG" 2>&1 || true
for ((i = 0; i < 60; i++)); do grep -q failed "$probe_dir/fail.log" && break; sleep 0.5; done
if grep -q failed "$probe_dir/fail.log" && wait_codes CourierHostedFail "1066 3" 10 &&
    [ "$(state CourierHostedFail)" = 1 ]; then
    pass "a failure at start: STOPPED with the service-specific exit code 3"
else
    fail "failure at start: state $(state CourierHostedFail), exit codes $(exit_codes CourierHostedFail)"
fi
# A program that never ends after the stop control: STOP_PENDING with a check point
# that advances, then after its stop limit (3 s for the probe) STOPPED with
# ERROR_TIMEOUT (1460), and the process gone.
quiet wine sc create CourierHostedHang binPath= '"C:\courier-hosted\hosted_probe.exe" C:\courier-hosted\hang.log hang' start= demand
: >"$probe_dir/hang.log"
wine sc start CourierHostedHang >>"$WINELOG" 2>&1 || true
wait_state CourierHostedHang 4 30 || true
wine sc stop CourierHostedHang >>"$WINELOG" 2>&1 || true
sleep 1.5
hang_query=$(wine sc query CourierHostedHang 2>>"$WINELOG" | tr -d '\r')
hang_point1=$(awk '/CHECKPOINT/ {print $3}' <<<"$hang_query")
hang_state1=$(awk '/STATE/ {print $3}' <<<"$hang_query")
sleep 1
hang_point2=$(wine sc query CourierHostedHang 2>>"$WINELOG" | tr -d '\r' | awk '/CHECKPOINT/ {print $3}')
if [ "$hang_state1" = 3 ] && [ -n "$hang_point1" ] && [ -n "$hang_point2" ] &&
    [ $((hang_point2)) -gt $((hang_point1)) ]; then
    pass "a stuck close: STOP_PENDING with an advancing check point ($hang_point1, $hang_point2)"
else
    fail "a stuck close: state $hang_state1, check points '$hang_point1' '$hang_point2'"
fi
if wait_state CourierHostedHang 1 10 && [ "$(exit_codes CourierHostedHang)" = "1460 0" ] &&
    grep -q interrupted "$probe_dir/hang.log"; then
    pass "a stuck close: STOPPED with exit code 1460 after the stop limit"
else
    fail "a stuck close: state $(state CourierHostedHang), exit codes $(exit_codes CourierHostedHang)"
fi
# The host ended the process: the service starts again at once (no "already running").
if wine sc start CourierHostedHang >>"$WINELOG" 2>&1 && wait_state CourierHostedHang 4 30; then
    pass "a stuck close: the process ended, the service starts again"
else
    fail "a stuck close: no new start (state $(state CourierHostedHang))"
fi
for name in CourierHosted CourierHostedFail CourierHostedHang; do
    wine sc stop "$name" >>"$WINELOG" 2>&1 || true
    wait_state "$name" 1 10 || true
    quiet wine sc delete "$name"
done

# --- the shipped programs: no debug sections, the symbols beside them -------------------
for exe in sqlcourier courierwatch courierctl; do
    if [ -f "$BIN/$exe.exe.debug" ] && ! x86_64-w64-mingw32-objdump -h "$BIN/$exe.exe" | grep -q ' \.debug_' &&
        x86_64-w64-mingw32-objdump -h "$BIN/$exe.exe.debug" | grep -q ' \.debug_info'; then
        pass "$exe.exe has no debug sections; its symbols are in $exe.exe.debug"
    else
        fail "$exe.exe: debug sections left in it, or $exe.exe.debug missing"
    fi
    # The manifest is kept as text in the resources.
    if grep -qa 'longPathAware' "$BIN/$exe.exe" && grep -qa '8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a' "$BIN/$exe.exe"; then
        pass "$exe.exe carries its manifest (long paths, supported Windows versions)"
    else
        fail "$exe.exe has no application manifest"
    fi
done

# --- config.ini and log files (ANSI code page 1252, as an en_US machine has) -----------
work="$drive_c/courier-text"
mkdir -p "$work"
cp "$BIN/text_files_check.exe" "$work/"
if LC_ALL=en_US.UTF-8 LANG=en_US.UTF-8 wine 'C:\courier-text\text_files_check.exe' \
    'C:\courier-text' 2>>"$WINELOG" | tr -d '\r' >"$BUILD/text_files_check.out"; then
    :
fi
while read -r line; do
    case "$line" in
        PASS:*) pass "${line#PASS: }" ;;
        FAIL:*) fail "${line#FAIL: }" ;;
    esac
done <"$BUILD/text_files_check.out"
# config.ini's encodings, a config.ini held open by another program, and the
# installation and data folder below C:\Société\.
cp "$BIN/config_file_check.exe" "$work/"
# A UTF-8 locale that exists on the machine, so that Wine can name C:\Société\ on the
# Unix side; the ANSI code page stays 1252.
LC_ALL=C.UTF-8 wine 'C:\courier-text\config_file_check.exe' \
    'C:\courier-text' 2>>"$WINELOG" | tr -d '\r' >"$BUILD/config_file_check.out" || true
grep -q ' passed, ' "$BUILD/config_file_check.out" || fail "config_file_check.exe did not finish"
while read -r line; do
    case "$line" in
        PASS:*) pass "${line#PASS: }" ;;
        FAIL:*) fail "${line#FAIL: }" ;;
    esac
done <"$BUILD/config_file_check.out"
# courierctl takes its arguments from the wide command line: a path below C:\Société\.
cp "$BIN/courierctl.exe" "$work/"
ctl_out=$(LC_ALL=C.UTF-8 wine 'C:\courier-text\courierctl.exe' config --file 'C:\Société\Agent\config.ini' \
    2>>"$WINELOG" | tr -d '\r')
if grep -q '"get_agent_sections": \["db1"\]' <<<"$ctl_out" && grep -q '"file_encoding": "UTF-8"' <<<"$ctl_out"; then
    pass "courierctl.exe config --file C:\Société\Agent\config.ini reads that file (UTF-8)"
else
    fail "courierctl.exe config --file below C:\Société\: $ctl_out"
fi
rm -rf "$drive_c/Société"
cp "$BIN/process_info_check.exe" "$work/"
wine 'C:\courier-text\process_info_check.exe' 2>>"$WINELOG" | tr -d '\r' >"$BUILD/process_info_check.out" || true
grep -q ' passed, ' "$BUILD/process_info_check.out" || fail "process_info_check.exe did not finish"
while read -r line; do
    case "$line" in
        PASS:*) pass "${line#PASS: }" ;;
        FAIL:*) fail "${line#FAIL: }" ;;
    esac
done <"$BUILD/process_info_check.out"

# --- the agent and the monitor as VARNAgent and VARNMonitor -----------------------------
if [ ! -f "$BIN/sqlcourier.exe" ] || [ ! -f "$BIN/courierwatch.exe" ]; then
    fail "sqlcourier.exe and courierwatch.exe are not built (see cmake/windows.cmake)"
else
    install="$product_install"
    data="$product_data"
    # A throwaway CA for the bundle (the agent loads it at start even with verification off).
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=courier test CA" \
        -keyout "$BUILD/e2e-ca.key" -out "$BUILD/e2e-ca.crt" >>"$WINELOG" 2>&1
    install_product "$BUILD/e2e-ca.crt"

    # Nothing listens on the server port: the agent retries in the background, which is
    # all the service checks below need.
    printf '%s\r\n' \
        '[DEFAULT]' \
        'debug = true' \
        'retry_timeout = 1' \
        'update_wait = true' \
        'update_interval = 86400' \
        'status_port = 39854' \
        'status_key = e2e-status-key' \
        '' \
        '[server]' \
        'host = 127.0.0.1' \
        'port = 39852' \
        >"$data/config.ini"

    # --- the services ---------------------------------------------------------------------
    create_services

    log_has() { grep -q "$1" "$data/agent.log" 2>/dev/null; }

    : >"$data/agent.log"
    wine sc start VARNAgent >>"$WINELOG" 2>&1 || true
    if wait_state VARNAgent 4 30; then pass "VARNAgent runs the agent"; else fail "VARNAgent does not run"; fi
    for ((i = 0; i < 60; i++)); do log_has "application *starting" && break; sleep 0.5; done
    if log_has "application *starting"; then pass "agent.log in the data folder: starting"
    else fail "agent.log has no starting line"; fi

    start_ns=$(date +%s%N)
    wine sc stop VARNAgent >>"$WINELOG" 2>&1 || true
    if wait_state VARNAgent 1 10; then
        pass "sc stop VARNAgent: STOPPED after $((($(date +%s%N) - start_ns) / 1000000)) ms"
    else
        fail "sc stop VARNAgent: not STOPPED within 10 s (state $(state VARNAgent))"
    fi
    closing=$(grep -n "closing" "$data/agent.log" | head -1 | cut -d: -f1)
    shutdown=$(grep -n "application *shutdown" "$data/agent.log" | head -1 | cut -d: -f1)
    if [ -n "$closing" ] && [ -n "$shutdown" ] && [ "$closing" -lt "$shutdown" ]; then
        pass "the stop control is the orderly interrupt: closing, then shutdown"
    else
        fail "closing/shutdown missing or out of order in agent.log"; tail -5 "$data/agent.log"
    fi
    if [ "$(exit_codes VARNAgent)" = "0 0" ]; then pass "exit code 0 after an orderly stop"
    else fail "exit codes after stop: $(exit_codes VARNAgent)"; fi

    # The status port still in use when the agent starts. On Windows a restarted agent
    # meets its port so while the connections its previous run accepted still close;
    # Wine lets such a bind through, so another program's listener holds the port here.
    # The agent waits for the port, logs the wait, and binds once the port is free.
    python3 - 39854 "$BUILD/status-holder.ready" >>"$WINELOG" 2>&1 <<'PY' &
import signal, socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(1)
open(sys.argv[2], "w").close()
signal.signal(signal.SIGTERM, lambda *_: (s.close(), sys.exit(0)))
while True:
    time.sleep(1)
PY
    holder=$!
    for ((i = 0; i < 40; i++)); do [ -f "$BUILD/status-holder.ready" ] && break; sleep 0.25; done
    rm -f "$BUILD/status-holder.ready"
    : >"$data/agent.log"
    wine sc start VARNAgent >>"$WINELOG" 2>&1 || true
    for ((i = 0; i < 60; i++)); do log_has "status port 39854 in use" && break; sleep 0.25; done
    if log_has "status port 39854 in use"; then
        pass "the status port in use at start: the wait for it is logged"
    else
        fail "no wait for the status port logged: $(grep -E 'stat_srv' "$data/agent.log" | tail -2)"
    fi
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
    status_bound() { python3 -c 'import socket; socket.create_connection(("127.0.0.1", 39854), 1).close()' 2>/dev/null; }
    if wait_for 15 status_bound && ! log_has "unable to start server"; then
        pass "the status port is bound once the other program let it go"
    else
        fail "status port not bound after it was free: $(grep stat_srv "$data/agent.log" | tail -2)"
    fi
    wine sc stop VARNAgent >>"$WINELOG" 2>&1 || true
    wait_state VARNAgent 1 10 || true

    # A failure at start: without the CA bundle the agent cannot build its TLS context.
    mv "$install/ca-bundle.crt" "$install/ca-bundle.crt.away"
    wine sc start VARNAgent >>"$WINELOG" 2>&1 || true
    if wait_codes VARNAgent "1066 1" 30 && [ "$(state VARNAgent)" = 1 ]; then
        pass "a failure at start: STOPPED with service-specific exit code 1"
    else
        fail "failure at start: state $(state VARNAgent), exit codes $(exit_codes VARNAgent)"
    fi
    mv "$install/ca-bundle.crt.away" "$install/ca-bundle.crt"

    # The monitor (debug mode: a watchdog round every 2 s) restarts the stopped agent.
    wine sc start VARNMonitor >>"$WINELOG" 2>&1 || true
    if wait_state VARNMonitor 4 30; then pass "VARNMonitor runs the monitor"; else fail "VARNMonitor does not run"; fi
    if wait_state VARNAgent 4 60; then pass "the monitor started the stopped VARNAgent"
    else fail "VARNAgent not restarted by the monitor (state $(state VARNAgent))"; fi

    remove_product
fi
echo "$e2e_passed passed, $e2e_failed failed"
[ "$e2e_failed" -eq 0 ]
