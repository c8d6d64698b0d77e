# The installers end to end under Wine, in a Wine prefix of their own:
#   - a silent first install without /CONFIG is refused (exit code 7), nothing changed;
#   - the product installer 1.0.0 (scripts/build-installers.sh, signed by the test vendor)
#     installs silently with /CONFIG: layout, signed programs, data folder, both services RUNNING, the
#     agent authorized by courier-devserver and answering a query, no secret in the log;
#   - the agent updates the monitor: a version host on loopback publishes monitor 1.0.1
#     and serves monitor_update_1.0.1.exe (a build with COURIER_VERSION 1.0.1); the agent
#     downloads, verifies and starts it; courierwatch.exe's VERSIONINFO says 1.0.1,
#     VARNMonitor runs, its monitor_status says 1.0.1, config.ini is unchanged, the install
#     log is in the data folder and asked for no restart;
#   - the monitor updates the agent the same way: the link comes back, status says 1.0.1;
#   - rollback: agent 1.0.2 whose program ends at once: the previous agent runs again and
#     the install log says why; meanwhile the monitor's watchdog holds back, and once the
#     install has ended it restarts a stopped agent as before;
#   - refusals: monitor installers signed by another publisher under the same trusted CA,
#     tampered and unsigned are refused, deleted and never started;
#   - a service whose process does not end is ended by the installers' stop;
#   - the uninstaller removes the services and the programs and keeps the data folder.
# Sourced by scripts/windows-check.sh; needs the Linux build (courier-devserver), Xvfb
# (a setup started from a console needs a display under Wine, so the prefix gets one),
# and builds a second Windows tree with COURIER_VERSION 1.0.1 (the programs
# only, from the compiler cache).
inst_passed=0
inst_failed=0
pass() { echo "PASS: $*"; inst_passed=$((inst_passed + 1)); }
fail() { echo "FAIL: $*"; inst_failed=$((inst_failed + 1)); }
source "$ROOT/scripts/windows/product.sh"  # again below, for the new prefix's paths

for tool in "$ROOT/build/bin/courier-devserver" /usr/bin/Xvfb /usr/bin/sqlite3; do
    if [ ! -x "$tool" ]; then
        echo "FAIL: $tool is missing"
        echo "0 passed, 1 failed"
        return 1
    fi
done

work="$BUILD/installer-test"
rm -rf "$work"
mkdir -p "$work/pki" "$work/www/api/agent" "$work/www/files" "$work/out"
pki="$work/pki"
inst_pids=()
main_prefix="$WINEPREFIX"
inst_cleaned=0
inst_cleanup() {
    local pid
    [ "$inst_cleaned" = 0 ] || return 0
    inst_cleaned=1
    exec 7>&- 2>/dev/null || true
    # Only this stage's own prefix: the shared one stays for the other stages.
    [ "$WINEPREFIX" = "$main_prefix" ] || wineserver -k >/dev/null 2>&1 || true
    for pid in "${inst_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    [ -z "${xvfb_pid:-}" ] || kill "$xvfb_pid" 2>/dev/null || true
    for pid in "${inst_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    export WINEPREFIX="$main_prefix"
    [ "${KEEP_INSTALLER_FILES:-0}" = 1 ] || rm -rf "$work"
}
# Also when a step ends the stage early (`quiet` exits this subshell).
trap inst_cleanup EXIT

# --- a second version of the programs ------------------------------------------------------
NEXT="$BUILD-1.0.1"
if [ ! -f "$NEXT/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$NEXT" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCOURIER_VERSION=1.0.1 >>"$WINELOG" 2>&1
fi
if ! ninja -C "$NEXT" -j "${JOBS:-2}" sqlcourier courierwatch courierctl courier_setup >>"$WINELOG" 2>&1; then
    echo "FAIL: the 1.0.1 build (see $WINELOG)"
    echo "0 passed, 1 failed"
    return 1
fi

# --- test PKI: the vendor (a CA the prefix trusts, its code-signing certificate pinned),
# another publisher under the same CA, and the TLS server of the devserver and version host.
(
    cd "$pki"
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj "/CN=Courier Test Vendor CA" \
        -keyout ca.key -out ca.pem -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign"
    openssl x509 -in ca.pem -outform DER -out ca.der
    printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
        "extendedKeyUsage=codeSigning" >codesign.ext
    for who in vendor other; do
        openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=Courier Test $who Signer" \
            -keyout "$who.key" -out "$who.csr"
        openssl x509 -req -sha256 -days 30 -in "$who.csr" -CA ca.pem -CAkey ca.key \
            -CAcreateserial -extfile codesign.ext -out "$who.pem"
        cat "$who.pem" ca.pem >"$who-chain.pem"
    done
    openssl req -x509 -newkey rsa:2048 -nodes -keyout tls-ca.key -out tls-ca.pem -days 30 \
        -subj "/CN=Courier Installer Test TLS CA"
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost"
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >san.ext
    openssl x509 -req -in server.csr -CA tls-ca.pem -CAkey tls-ca.key -CAcreateserial \
        -out server.crt -days 30 -extfile san.ext
) >>"$WINELOG" 2>&1

# --- the installers, each built once ----------------------------------------------------------
build_installers() {  # BUILD_DIR KIND...
    CA_BUNDLE="$pki/tls-ca.pem" UPDATE_SIGNERS="$pki/vendor.pem" SIGN_CERT="$pki/vendor-chain.pem" \
        SIGN_KEY="$pki/vendor.key" bash "$ROOT/scripts/build-installers.sh" "$@" >>"$WINELOG" 2>&1
}
# Agent 1.0.2 whose program ends at once (a console program that is no service): a
# build folder of its own around the 1.0.1 programs.
bad="$work/bad-build"
mkdir -p "$bad/bin" "$bad/version"
cp "$NEXT"/bin/{sqlcourier,courierwatch,courierctl,courier_setup}.exe "$bad/bin/"
cp "$BIN/trust_root.exe" "$bad/bin/sqlcourier.exe"
echo 1.0.2 >"$bad/version/VERSION_agent"
echo 1.0.2 >"$bad/version/VERSION_monitor"
echo "COURIER_VERSION:STRING=1.0.2" >"$bad/CMakeCache.txt"
if ! build_installers "$BUILD" "$work/out" product || ! build_installers "$NEXT" "$work/www/files" agent monitor ||
    ! build_installers "$bad" "$work/www/files" agent; then
    echo "FAIL: the installers did not build (see $WINELOG)"
    echo "0 passed, 1 failed"
    inst_cleanup
    return 1
fi
files="$work/www/files"
# The refused ones: the monitor's 1.0.1 installer signed by the other publisher, with
# bytes changed after signing, and without a signature.
osslsigncode remove-signature -in "$files/monitor_update_1.0.1.exe" -out "$files/monitor_update_1.0.5.exe" >>"$WINELOG" 2>&1
osslsigncode sign -h sha256 -certs "$pki/other-chain.pem" -key "$pki/other.key" \
    -in "$files/monitor_update_1.0.5.exe" -out "$files/monitor_update_1.0.3.exe" >>"$WINELOG" 2>&1
cp "$files/monitor_update_1.0.1.exe" "$files/monitor_update_1.0.4.exe"
printf 'CHANGED' | dd of="$files/monitor_update_1.0.4.exe" bs=1 seek=$((0x440)) conv=notrunc status=none
if osslsigncode verify -CAfile "$pki/ca.pem" -in "$files/monitor_update_1.0.1.exe" >>"$WINELOG" 2>&1 &&
    ! osslsigncode verify -CAfile "$pki/ca.pem" -in "$files/monitor_update_1.0.4.exe" >>"$WINELOG" 2>&1; then
    pass "installers built: product 1.0.0, agent and monitor 1.0.1, agent 1.0.2; signed by the vendor ($(stat -c %s "$work/out/courier_setup_1.0.0.exe") bytes the product's)"
else
    fail "the signed and tampered installers are not what they should be"
fi

# --- a new Wine prefix ------------------------------------------------------------------------
# With a display from its start: a setup started from a console needs one under Wine, and
# the prefix's desktop takes the display of the first program that needs it.
Xvfb -displayfd 9 -nolisten tcp -screen 0 1024x768x24 9>"$work/display" 2>>"$WINELOG" &
xvfb_pid=$!
if ! wait_for 20 test -s "$work/display"; then
    echo "FAIL: Xvfb did not start"
    echo "0 passed, 1 failed"
    inst_cleanup
    return 1
fi
export DISPLAY=":$(head -n 1 "$work/display")"
export WINEPREFIX="$work/prefix"
quiet wineboot -i
quiet wineserver -w
wineserver -p
source "$ROOT/scripts/windows/product.sh"
# Wine gives a service %ALLUSERSPROFILE% = C:\users\Public (see product.sh).
mkdir -p "$WINEPREFIX/drive_c/users/Public"
ln -sfn ../../ProgramData/Talvero "$WINEPREFIX/drive_c/users/Public/Talvero"
cp "$BIN/trust_root.exe" "$pki/ca.der" "$WINEPREFIX/drive_c/"
quiet wine 'C:\trust_root.exe' add 'C:\ca.der'

# --- devserver, version host, database, config --------------------------------------------------
"$ROOT/scripts/make-sample-db.sh" "$work/sample.db" 100 >>"$WINELOG" 2>&1
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
status_port=$(free_port)
status_key="inst-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
source_password="installer-source-secret"
publish() {  # AGENT_VERSION MONITOR_VERSION
    printf '{"agent": {"version": "%s", "restart_code": 1}, "monitor": {"version": "%s", "restart_code": 1}}' \
        "$1" "$2" >"$work/www/api/agent/version.new"
    mv "$work/www/api/agent/version.new" "$work/www/api/agent/version"
}
publish 1.0.0 1.0.0
python3 - "$work" >"$work/version-host.port" 2>>"$WINELOG" <<'PY' &
import http.server, ssl, sys, os, functools
work = sys.argv[1]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=os.path.join(work, "www"))
handler.log_message = lambda self, *a: open(os.path.join(work, "version-host.log"), "a").write((a[0] % a[1:]) + "\n")
httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(os.path.join(work, "pki", "server.crt"), os.path.join(work, "pki", "server.key"))
httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
print(httpd.server_address[1], flush=True)
httpd.serve_forever()
PY
inst_pids+=($!)
mkfifo "$work/requests"
"$ROOT/build/bin/courier-devserver" --cert "$pki/server.crt" --key "$pki/server.key" \
    --listen 127.0.0.1:0 --port-file "$work/server.port" --source "1:$source_password" \
    --keep-running <"$work/requests" >"$work/devserver.out" 2>"$work/devserver.err" &
inst_pids+=($!)
exec 7>"$work/requests"
wait_for 20 test -s "$work/server.port" || true
wait_for 20 test -s "$work/version-host.port" || true
version_base="https://127.0.0.1:$(cat "$work/version-host.port")"
printf '%s\r\n' '[DEFAULT]' 'debug = true' 'retry_timeout = 1' 'update_wait = false' \
    'update_interval = 8' "status_port = $status_port" "status_key = $status_key" \
    "version_url = $version_base/api/agent/version" "update_url = $version_base/files" '' \
    '[server]' 'host = 127.0.0.1' "port = $(cat "$work/server.port")" '' \
    '[db1]' 'id = 1' "password = $source_password" 'db_host = localhost' 'db_user = inst' \
    'db_password = inst-db-secret' "db_database = $work/sample.db" >"$work/config.ini"

send() { printf '%s\n' "$1" >&7; }
# The payload of the final reply to QID as JSON ("null" until it has come).
final_payload() {
    python3 - "$work/devserver.out" "$1" <<'PY'
import json, sys
last = None
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    if not line.startswith("< {"):
        continue
    try:
        msg = json.loads(line[2:])
    except ValueError:
        continue
    if msg.get("query_id") == sys.argv[2] and msg.get("final"):
        last = msg.get("payload")
print(json.dumps(last))
PY
}
# ask QID METHOD EXPRESSION: sends the request until the final reply's payload `p`
# makes the Python expression true (20 s).
ask() {
    local i
    for ((i = 1; i <= 10; i++)); do
        send "{\"query_id\": \"$1-$i\", \"payload\": {\"method\": \"$2\"}}"
        if wait_for 2 reply_is "$1-$i" "$3"; then return 0; fi
    done
    return 1
}
reply_is() { [ "$(final_payload "$1" | python3 -c "import json,sys; p=json.load(sys.stdin); print(bool($2))" 2>/dev/null)" = True ]; }
greetings() { grep -c '^> {"query_id": 0, ' "$work/devserver.out" 2>/dev/null; }
greeted_more_than() { [ "$(greetings)" -gt "$1" ]; }
# The version in a program's VERSIONINFO (its FileVersion text).
exe_version() {
    python3 - "$1" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
key = "FileVersion".encode("utf-16-le") + b"\0\0"
at = data.find(key)
if at < 0:
    print("none"); sys.exit()
at += len(key)
while data[at:at + 2] == b"\0\0":
    at += 2
end = at
while data[end:end + 2] != b"\0\0":
    end += 2
print(data[at:end].decode("utf-16-le"))
PY
}
setup() {  # SETUP_EXE ARGS...: a setup from the console; one that hangs (an unanswered
    # message box) fails after 2 minutes, and the prefix's end ends it.
    timeout 120 wine "$@" >>"$WINELOG" 2>&1
}
inst="$product_install"
data="$product_data"
# The data folder as the services name it: Wine gives a service %ALLUSERSPROFILE% =
# C:\users\Public (Windows: C:\ProgramData); the link above makes both the one folder.
win_data='C:\users\Public\Talvero\Agent'
win_data_json='C:\\users\\Public\\Talvero\\Agent'  # as the argument list's log shows it
agent_log="$data/agent.log"
monitor_log="$data/monitor.log"

# --- 1. a fresh install with /CONFIG ----------------------------------------------------------------
# Silent without a configuration: refused before anything is changed.
setup "$work/out/courier_setup_1.0.0.exe" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP- '/LOG=C:\no-config.log'
rc=$?
if [ "$rc" = 7 ] && [ ! -e "$inst/agent/sqlcourier.exe" ] && ! wine sc query VARNAgent >/dev/null 2>&1 &&
    grep -q 'a silent first install needs /CONFIG' "$WINEPREFIX/drive_c/no-config.log"; then
    pass "a silent first install without /CONFIG stops before it changes anything (exit code 7)"
else
    fail "silent install without /CONFIG: exit code $rc; $(tail -n 3 "$WINEPREFIX/drive_c/no-config.log" 2>/dev/null | tr '\n' ' ')"
fi
cp "$work/config.ini" "$WINEPREFIX/drive_c/prepared.ini"
setup "$work/out/courier_setup_1.0.0.exe" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP- \
    '/CONFIG=C:\prepared.ini' '/LOG=C:\courier-install.log'
rc=$?
install_log="$WINEPREFIX/drive_c/courier-install.log"
cp "$install_log" "$work/" 2>/dev/null
layout_ok=1
for f in ca-bundle.crt update-signers.crt courierctl.exe agent/sqlcourier.exe agent/VERSION_agent \
    monitor/courierwatch.exe monitor/VERSION_monitor; do
    [ -f "$inst/$f" ] || { layout_ok=0; echo "missing: $inst/$f"; }
done
if [ "$rc" = 0 ] && [ "$layout_ok" = 1 ] && cmp -s "$data/config.ini" "$work/config.ini" &&
    [ "$(tr -d '\r\n' <"$inst/agent/VERSION_agent")" = 1.0.0 ] &&
    [ "$(exe_version "$inst/monitor/courierwatch.exe")" = 1.0.0 ]; then
    pass "the product installer (silent, /CONFIG): the layout of docs/deploy.md, config.ini copied, version 1.0.0 in the VERSION files and VERSIONINFO"
else
    fail "product install: exit code $rc; $(tail -n 15 "$install_log" 2>/dev/null | tr '\n' ' ')"
fi
signed_ok=1
for f in courierctl.exe agent/sqlcourier.exe monitor/courierwatch.exe; do
    osslsigncode verify -CAfile "$pki/ca.pem" -in "$inst/$f" >>"$WINELOG" 2>&1 || { signed_ok=0; echo "not signed: $f"; }
done
[ "$signed_ok" = 1 ] && pass "the installed programs carry the vendor's signature" ||
    fail "an installed program is not signed by the vendor"
# Wine keeps the read-only attribute as a file mode without write permission.
if [ -z "$(find "$inst/ca-bundle.crt" "$inst/update-signers.crt" -perm /222 2>/dev/null)" ]; then
    pass "ca-bundle.crt and update-signers.crt are installed read-only"
else
    fail "not read-only: $(stat -c '%A %n' "$inst/ca-bundle.crt" "$inst/update-signers.crt" | tr '\n' ' ')"
fi
if grep -q 'SYSTEM and Administrators only' "$install_log" &&
    grep -q 'service VARNAgent created' "$install_log" && grep -q 'service VARNMonitor created' "$install_log" &&
    grep -q 'recovery of VARNAgent: restart after 60 s' "$install_log" &&
    grep -q 'event log source VARNAgent: messages from' "$install_log" &&
    grep -q 'Need to restart Windows? No' "$install_log"; then
    pass "services registered with recovery actions and event log sources, the data folder's access list set, no restart"
else
    fail "install log lacks the service, access list or restart lines"
fi
if ! grep -qF -e "$status_key" -e "$source_password" -e inst-db-secret "$install_log"; then
    pass "the install log holds no secret"
else
    fail "the install log shows a secret of config.ini"
fi
start_type() {  # NAME -> the service's Start value (2: automatic)
    wine reg query "HKLM\\System\\CurrentControlSet\\Services\\$1" /v Start 2>>"$WINELOG" |
        tr -d '\r' | awk '/Start/ {print $3}'
}
if [ "$(state VARNAgent)" = 4 ] && [ "$(state VARNMonitor)" = 4 ] &&
    [ "$(start_type VARNAgent)" = 0x2 ] && [ "$(start_type VARNMonitor)" = 0x2 ]; then
    pass "VARNAgent and VARNMonitor RUNNING, automatic start"
else
    fail "services: VARNAgent $(state VARNAgent) start $(start_type VARNAgent), VARNMonitor $(state VARNMonitor) start $(start_type VARNMonitor)"
fi
if wait_for 30 greeted_more_than 0; then
    send '{"query_id": "q-1", "agent_id": 1, "payload": {"method": "query", "sql": "SELECT id, name FROM customers WHERE id = ?", "params": [3]}}'
    if wait_for 20 reply_is q-1 'isinstance(p, dict) and p.get("data") and p["data"][0][0] == 3'; then
        pass "the installed agent is authorized by courier-devserver and answers a query"
    else
        fail "query: $(final_payload q-1 | head -c 300)"
    fi
else
    fail "no authorized link: $(tail -n 5 "$agent_log" | tr '\n' ' ')"
fi
config_sum="$(sha256sum <"$data/config.ini")"

# --- 2. the agent updates the monitor -------------------------------------------------------------
publish 1.0.0 1.0.1
monitor_updated() {
    [ "$(exe_version "$inst/monitor/courierwatch.exe")" = 1.0.1 ] && [ "$(state VARNMonitor)" = 4 ] &&
        grep -q 'Log closed.' "$data/monitor_install_1.0.1.log" 2>/dev/null
}
if wait_for 90 monitor_updated; then
    mlog="$data/monitor_install_1.0.1.log"
    if grep -qF "executed $win_data\\monitor_update_1.0.1.exe, args: [\"/VERYSILENT\", \"/SUPPRESSMSGBOXES\", \"/NORESTART\", \"/SP-\", \"/NOCLOSEAPPLICATIONS\", \"/LOG=$win_data_json\\\\monitor_install_1.0.1.log\"]" "$agent_log" &&
        grep -q 'Need to restart Windows? No' "$mlog" && grep -q 'the monitor 1.0.1 is running' "$mlog" &&
        [ "$(tr -d '\r\n' <"$inst/monitor/VERSION_monitor")" = 1.0.1 ] &&
        [ "$(exe_version "$inst/agent/sqlcourier.exe")" = 1.0.0 ]; then
        pass "the agent updated the monitor: courierwatch.exe 1.0.1 (VERSIONINFO), VARNMonitor RUNNING, the install log in the data folder, no restart asked, the agent untouched"
    else
        fail "monitor update: $(grep -i 'executed\|updater' "$agent_log" | tail -n 3 | tr '\n' ' ') $(tail -n 8 "$mlog" | tr '\n' ' ')"
    fi
else
    fail "the monitor was not updated: $(grep -i 'updat' "$agent_log" | tail -n 4 | tr '\n' ' ') $(tail -n 8 "$data/monitor_install_1.0.1.log" 2>/dev/null | tr '\n' ' ')"
fi
if ask ms monitor_status 'isinstance(p, dict) and p.get("version") == "1.0.1"'; then
    pass "monitor_status through the link says version 1.0.1"
else
    fail "monitor_status: $(final_payload ms-10 | head -c 300)"
fi
[ "$(sha256sum <"$data/config.ini")" = "$config_sum" ] && pass "config.ini byte-identical after the update" ||
    fail "config.ini changed by the update"

# --- 3. the monitor updates the agent --------------------------------------------------------------
before=$(greetings)
publish 1.0.1 1.0.1
agent_updated() {
    [ "$(exe_version "$inst/agent/sqlcourier.exe")" = 1.0.1 ] && [ "$(state VARNAgent)" = 4 ] &&
        grep -q 'Log closed.' "$data/agent_install_1.0.1.log" 2>/dev/null
}
if wait_for 90 agent_updated && wait_for 30 greeted_more_than "$before" &&
    ask st status 'isinstance(p, dict) and p.get("version") == "1.0.1"'; then
    pass "the monitor updated the agent: sqlcourier.exe 1.0.1, the link came back, status says 1.0.1"
else
    fail "agent update: $(grep -i 'updat\|executed' "$monitor_log" | tail -n 4 | tr '\n' ' ') $(tail -n 8 "$data/agent_install_1.0.1.log" 2>/dev/null | tr '\n' ' ') status: $(final_payload st-10 | head -c 200)"
fi
[ "$(sha256sum <"$data/config.ini")" = "$config_sum" ] && pass "config.ini byte-identical after the second update" ||
    fail "config.ini changed by the agent's update"

# --- 4. rollback, and the watchdog during the agent's install ---------------------------------------
publish 1.0.2 1.0.1
alog="$data/agent_install_1.0.2.log"
# The install takes a second here; to see the watchdog during a longer one, the setup is
# paused as soon as it runs and the agent's service stopped, as the setup itself does
# first: for 6 s the agent is down and the install has not ended.
setup_pid() { pgrep -f 'agent_update_1\.0\.2\.tmp' | head -n 1; }
setup_runs() { [ -n "$(setup_pid)" ]; }
if wait_for 60 setup_runs; then
    paused=$(setup_pid)
    kill -STOP "$paused"
    wine sc stop VARNAgent >>"$WINELOG" 2>&1 || true
    sleep 6
    kill -CONT "$paused"
fi
if wait_for 120 grep -q 'Log closed.' "$alog" 2>/dev/null; then
    publish 1.0.1 1.0.1
    if grep -q 'rolling back: the agent 1.0.2 did not keep running; putting version 1.0.1 back' "$alog" &&
        grep -q 'rolled back: the agent 1.0.1 runs again' "$alog" &&
        grep -q 'exit code 9' "$alog" && [ "$(state VARNAgent)" = 4 ] &&
        [ "$(exe_version "$inst/agent/sqlcourier.exe")" = 1.0.1 ] &&
        [ "$(tr -d '\r\n' <"$inst/agent/VERSION_agent")" = 1.0.1 ]; then
        pass "rollback: agent 1.0.2 did not start, 1.0.1 runs again, the install log says why ($(grep -m1 'cannot start service\|did not start:\|stopped after its start' "$alog" | sed 's/^[0-9: .-]*//'))"
    else
        fail "rollback: VARNAgent $(state VARNAgent); $(grep -i 'roll\|did not\|exit code' "$alog" | tr '\n' ' ')"
    fi
else
    publish 1.0.1 1.0.1
    fail "the agent's 1.0.2 install did not end: $(tail -n 5 "$alog" 2>/dev/null | tr '\n' ' ')"
fi
if grep -q 'not restarting the agent: its installer, started' "$monitor_log"; then
    pass "the watchdog held back during the agent's install: $(grep 'not restarting the agent' "$monitor_log" | tail -n 1 | sed 's/^.*status *//' | cut -c1-100)..."
else
    fail "no hold-back of the watchdog in monitor.log"
fi
wait_for 30 grep -q "the agent's install has ended" "$monitor_log" || true
quiet wine sc stop VARNAgent
if wait_state VARNAgent 1 20 && wait_state VARNAgent 4 30; then
    pass "after the install the watchdog restarts a stopped agent as before"
else
    fail "the stopped agent was not restarted: $(tail -n 5 "$monitor_log" | tr '\n' ' ')"
fi

# --- 5. refusals -----------------------------------------------------------------------------------
for case in "1.0.3 another publisher under the trusted CA" "1.0.4 a tampered installer" "1.0.5 an unsigned installer"; do
    v="${case%% *}"
    what="${case#* }"
    publish 1.0.1 "$v"
    if wait_for 60 grep -qF "installer $win_data\\monitor_update_$v.exe has no valid signature" "$agent_log" &&
        [ ! -e "$data/monitor_update_$v.exe" ] && [ ! -e "$data/monitor_install_$v.log" ] &&
        ! grep -qF "executed $win_data\\monitor_update_$v.exe" "$agent_log"; then
        pass "$what is refused, deleted and never started ($(grep -F "monitor_update_$v.exe has no valid" "$agent_log" | head -n 1 | sed 's/.*signature (//; s/); deleted.*//'))"
    else
        fail "$what: $(grep -F "monitor_update_$v" "$agent_log" | tail -n 3 | tr '\n' ' ')"
    fi
done
publish 1.0.1 1.0.1
[ "$(exe_version "$inst/monitor/courierwatch.exe")" = 1.0.1 ] && [ "$(state VARNMonitor)" = 4 ] &&
    pass "after the refusals the monitor 1.0.1 still runs" || fail "the monitor changed or stopped after the refusals"

# --- a service process that does not end ---------------------------------------------------------------
# The installers' stop (the helper the product installs beside the programs, as the
# setups run it) on a service that holds STOP_PENDING for a minute: after the given 3 s
# the helper ends its process (Windows then shows the service STOPPED; Wine's service
# manager keeps STOP_PENDING, so the process's end is what is checked here).
cp "$BIN/service_probe.exe" "$WINEPREFIX/drive_c/"
quiet wine sc create CourierSlowStop binPath= 'C:\service_probe.exe 0 60000' start= demand
wine sc start CourierSlowStop >>"$WINELOG" 2>&1 || true
if wait_state CourierSlowStop 4 20; then
    wine 'C:\Program Files\Talvero\courier_setup.exe' stop CourierSlowStop 3 2>>"$WINELOG" | tr -d '\r' >"$work/stop.out"
    stop_rc=${PIPESTATUS[0]}
    if [ "$stop_rc" = 0 ] && grep -q 'did not stop within 3 s (state STOP_PENDING' "$work/stop.out" &&
        grep -q -e 'service CourierSlowStop stopped' -e 'of service CourierSlowStop has ended' "$work/stop.out"; then
        pass "a service whose process does not end is ended after the wait: $(tail -n 1 "$work/stop.out")"
    else
        fail "stop of a service that does not end: $(tr '\n' ' ' <"$work/stop.out") state $(state CourierSlowStop)"
    fi
else
    fail "the slow-stopping probe service did not start"
fi
wine sc delete CourierSlowStop >>"$WINELOG" 2>&1 || true

# --- 6. uninstall ---------------------------------------------------------------------------------------
setup 'C:\Program Files\Talvero\unins000.exe' /VERYSILENT /SUPPRESSMSGBOXES /NORESTART
rc=$?
wait_for 20 test ! -e "$inst/agent/sqlcourier.exe" || true
if [ "$rc" = 0 ] && ! wine sc query VARNAgent >/dev/null 2>&1 && ! wine sc query VARNMonitor >/dev/null 2>&1 &&
    [ ! -e "$inst/agent/sqlcourier.exe" ] && [ ! -e "$inst/monitor/courierwatch.exe" ] &&
    [ "$(sha256sum <"$data/config.ini")" = "$config_sum" ] && [ -s "$agent_log" ] && [ -s "$monitor_log" ]; then
    pass "uninstall: both services and the programs gone, the data folder (config.ini, logs) kept"
else
    fail "uninstall: exit code $rc; $(ls -R "$inst" 2>&1 | head -n 5 | tr '\n' ' '); $(wine sc query VARNAgent 2>&1 | tr -d '\r' | head -n 2 | tr '\n' ' ')"
fi

inst_cleanup
echo "$inst_passed passed, $inst_failed failed"
[ "$inst_failed" = 0 ]
