# The update check under Wine, over Schannel with verification on, against the Linux
# tool https_file_server on loopback (its CA is the installation's CA bundle):
#   - the real agent (sqlcourier.exe as a console program, update_wait = false, so its
#     first check runs 2 seconds after the start) reads the version document; with the
#     monitor's published version equal to the installed one it logs "No new version
#     available" and downloads nothing; with a newer one it downloads the installer,
#     refuses it (unsigned) and deletes it; with a bundle that lacks the server's CA it
#     cannot connect;
#   - update_download.exe (the product's Updater beside the agent) downloads the same
#     installer, several MB sent in writes of odd sizes, and the file must be
#     byte-identical to the server's;
#   - the same document and installer served without a Content-Length, so that each
#     body ends with the server's TLS close-notify (the server then waits for the
#     client's): the agent must see the end of the stream there.
# Sourced by scripts/windows-check.sh; needs the Linux build ($ROOT/build/bin).
upd_passed=0
upd_failed=0
upd_pass() { echo "PASS: $*"; upd_passed=$((upd_passed + 1)); }
upd_fail() { echo "FAIL: $*"; upd_failed=$((upd_failed + 1)); }

server_bin="$ROOT/build/bin/https_file_server"
if [ ! -x "$server_bin" ]; then
    echo "FAIL: $server_bin is missing: build the Linux tree first (ninja -C build https_file_server)"
    echo "0 passed, 1 failed"
    return 1
fi

source "$ROOT/scripts/windows/product.sh"
install=$product_install
data=$product_data

# The server's files: two version documents and an "installer" of 6 MB and a bit
# (random bytes, so unsigned), sent in writes of 7919 bytes.
srv="$BUILD/update-server"
rm -rf "$srv"
mkdir -p "$srv/www/same/api/agent" "$srv/www/newer/api/agent" "$srv/www/files"
printf '{"agent": {"version": "1.0.0", "restart_code": 1}, "monitor": {"version": "1.0.0", "restart_code": 1}}' \
    >"$srv/www/same/api/agent/version"
printf '{"agent": {"version": "1.0.0", "restart_code": 1}, "monitor": {"version": "1.1.0", "restart_code": 1}}' \
    >"$srv/www/newer/api/agent/version"
installer_name=monitor_update_1.1.0.exe
head -c $((6 * 1024 * 1024 + 1234)) /dev/urandom >"$srv/www/files/$installer_name"

"$server_bin" "$srv" --piece 7919 >"$srv/server.out" 2>>"$WINELOG" &
upd_server_pid=$!
while [ ! -f "$srv/port.txt" ]; do
    if ! kill -0 "$upd_server_pid" 2>/dev/null; then
        echo "FAIL: https_file_server ended before serving"
        echo "0 passed, 1 failed"
        return 1
    fi
    sleep 0.2
done
port=$(cat "$srv/port.txt")
install_product "$srv/ca.pem"
cp "$BIN/update_download.exe" "$install/agent/"
base="https://127.0.0.1:$port"

write_config() {  # the version document's path [the folder of the installers]
    printf '%s\r\n' \
        '[DEFAULT]' \
        'debug = true' \
        'retry_timeout = 30' \
        'update_wait = false' \
        'update_interval = 86400' \
        "version_url = $base/$1/api/agent/version" \
        "update_url = $base/${2:-files}" \
        'status_port = 39864' \
        'status_key = update-status-key' \
        '' \
        '[server]' \
        'host = 127.0.0.1' \
        'port = 39862' \
        >"$data/config.ini"
}

# Runs the agent until its log shows the line (grep -F text) or 90 s pass, then ends it.
# Returns 0 when the line appeared.
run_agent_until() {
    local i found=1
    rm -f "$data/agent.log"
    wine 'C:\Program Files\Talvero\agent\sqlcourier.exe' >>"$WINELOG" 2>&1 &
    local agent_pid=$!
    for ((i = 0; i < 180; i++)); do
        if grep -qF "$1" "$data/agent.log" 2>/dev/null; then found=0; break; fi
        kill -0 "$agent_pid" 2>/dev/null || break
        sleep 0.5
    done
    kill "$agent_pid" 2>/dev/null
    wait "$agent_pid" 2>/dev/null
    cp "$data/agent.log" "$BUILD/update-agent-$2.log" 2>/dev/null
    return "$found"
}
log_has() { grep -qF "$1" "$data/agent.log" 2>/dev/null; }

installer="$data/$installer_name"

# --- published version equal to the installed one ---------------------------------------
write_config same
if run_agent_until "No new version available for monitor. Running 1.0.0" same &&
    log_has "version response string: {\"agent\""; then
    upd_pass "same version: the document is read over Schannel, \"No new version available\""
else
    upd_fail "same version: agent log: $(tail -n 5 "$data/agent.log" 2>/dev/null | tr '\n' ' ')"
fi
[ ! -e "$installer" ] && ! log_has "updating monitor" && upd_pass "same version: nothing downloaded" ||
    upd_fail "same version: an update was started"

# --- a newer published version: download, refused as unsigned, deleted -------------------
write_config newer
if run_agent_until "has no valid signature" newer &&
    log_has "updating monitor from version 1.0.0 to 1.1.0" &&
    log_has "finished download from $base/files/$installer_name to C:\\ProgramData\\Talvero\\Agent\\$installer_name"; then
    upd_pass "newer version: installer downloaded, then refused by the signature check"
else
    upd_fail "newer version: agent log: $(tail -n 8 "$data/agent.log" 2>/dev/null | tr '\n' ' ')"
fi
if [ ! -e "$installer" ] && log_has "deleted" && ! log_has "executed"; then
    upd_pass "newer version: the unsigned installer is deleted and not started"
else
    upd_fail "newer version: installer still present or started ($(ls -l "$installer" 2>&1))"
fi

# --- the same download through the product's Updater, compared byte for byte --------------
# With and without a Content-Length (the body then ends with the close-notify).
for files in files eof/files; do
    write_config same "$files"
    rm -f "$installer"
    wine 'C:\Program Files\Talvero\agent\update_download.exe' 1.1.0 \
        2>>"$WINELOG" | tr -d '\r' >"$BUILD/update-download.out"
    if grep -q '^downloaded ' "$BUILD/update-download.out" &&
        cmp -s "$installer" "$srv/www/files/$installer_name"; then
        upd_pass "download from /$files: $(stat -c %s "$installer") bytes, identical to the server's file"
    else
        upd_fail "download from /$files: $(cat "$BUILD/update-download.out");" \
            "$(cmp "$installer" "$srv/www/files/$installer_name" 2>&1)"
    fi
    rm -f "$installer"
done

# --- a version document that ends with the close-notify ----------------------------------
write_config eof/same
if run_agent_until "No new version available for monitor. Running 1.0.0" eof &&
    ! log_has "unable to connect"; then
    upd_pass "a document without Content-Length ends at the server's close-notify"
else
    upd_fail "document ended by close-notify: agent log: $(tail -n 5 "$data/agent.log" 2>/dev/null | tr '\n' ' ')"
fi

# --- verification is on: a bundle without the server's CA ---------------------------------
write_config newer
cp "$srv/certs/untrusted-ca.pem" "$install/ca-bundle.crt"
if run_agent_until "unable to connect to $base/newer/api/agent/version" untrusted &&
    ! log_has "updating monitor"; then
    upd_pass "a server certificate from a CA outside the bundle: \"unable to connect\""
else
    upd_fail "untrusted server: agent log: $(tail -n 5 "$data/agent.log" 2>/dev/null | tr '\n' ' ')"
fi

kill "$upd_server_pid" 2>/dev/null
wait "$upd_server_pid" 2>/dev/null
remove_product
echo "$upd_passed passed, $upd_failed failed"
[ "$upd_failed" = 0 ]
