# The Windows agent as the service VARNAgent through a real HTTP proxy: Debian's squid
# on loopback (Basic authentication, CONNECT allowed only to the devserver's port), the
# Linux courier-devserver behind it under a name that only squid resolves, TLS verified
# inside the tunnel against that name. Twice:
#   - from the agent's own setting: proxy = http://127.0.0.1:PORT in config.ini;
#   - from the machine's WinHTTP setting, with no proxy in config.ini: the registry value
#     WinHttpSettings under HKLM\Software\Microsoft\Windows\CurrentVersion\Internet
#     Settings\Connections (the 64-bit view), where `netsh winhttp set proxy` writes
#     it and where Wine's WinHttpGetDefaultProxyConfiguration reads it (Wine takes the
#     layout with the header 0x18, 0, flags, then the length-prefixed proxy and bypass
#     texts; without that value it falls back to the http_proxy variable).
# Each time: the link authorizes, a ping is answered, squid's access log shows the
# tunnel with the proxy user, and agent.log names the proxy and never its password.
# Sourced by scripts/windows-check.sh; reuses scripts/windows/product.sh and needs the
# Linux build's courier-devserver and squid (scripts/install-deps.sh).
proxy_passed=0
proxy_failed=0
pass() { echo "PASS: $*"; proxy_passed=$((proxy_passed + 1)); }
fail() { echo "FAIL: $*"; proxy_failed=$((proxy_failed + 1)); }
source "$ROOT/scripts/windows/product.sh"

for tool in "$ROOT/build/bin/courier-devserver" /usr/sbin/squid /usr/bin/htpasswd; do
    if [ ! -x "$tool" ]; then
        echo "FAIL: $tool is missing (the Linux build and scripts/install-deps.sh)"
        echo "0 passed, 1 failed"
        return 1
    fi
done

work="$(mktemp -d "$BUILD/proxy-link.XXXXXX")"
server_name="courier-server.test"
proxy_user="svc-courier"
proxy_password="proxy-pw-$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')"
source_password="proxy-source-secret"
connections_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections'
proxy_pids=()
proxy_cleanup() {
    local pid
    exec 7>&- 2>/dev/null || true
    remove_product
    wine reg delete "$connections_key" /v WinHttpSettings /f /reg:64 >>"$WINELOG" 2>&1 || true
    "$ROOT/scripts/squid-proxy.sh" stop "$work/squid" || true
    for pid in "${proxy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${proxy_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    [ "${KEEP_LINK_FILES:-0}" = 1 ] || rm -rf "$work"
}

# RSA, as in 35-agent-link.sh: Wine's crypt32 rejects some valid ECDSA signatures.
(
    cd "$work"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 365 \
        -subj "/CN=Courier Proxy Test CA"
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=$server_name"
    printf 'subjectAltName=DNS:%s\n' "$server_name" >san.ext
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial \
        -out server.crt -days 365 -extfile san.ext
) >>"$WINELOG" 2>&1
install_product "$work/ca.crt"

mkfifo "$work/requests"
"$ROOT/build/bin/courier-devserver" --cert "$work/server.crt" --key "$work/server.key" \
    --listen 127.0.0.1:0 --port-file "$work/server.port" --source "1:$source_password" \
    --keep-running <"$work/requests" >"$work/devserver.out" 2>"$work/devserver.err" &
proxy_pids+=($!)
exec 7>"$work/requests"
wait_for 20 test -s "$work/server.port" || true
server_port=$(cat "$work/server.port")

proxy_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# squid runs as the proxy user, which must reach its folder below this one.
chmod 755 "$work"
mkdir -p "$work/squid"
echo "127.0.0.1 $server_name" >"$work/squid/hosts"
htpasswd -b -c "$work/passwords" "$proxy_user" "$proxy_password" >>"$WINELOG" 2>&1
if ! "$ROOT/scripts/squid-proxy.sh" start "$work/squid" "$proxy_port" "$server_port" \
    "$work/passwords" >>"$WINELOG" 2>&1; then
    fail "squid does not start"
    proxy_cleanup
    echo "$proxy_passed passed, $proxy_failed failed"
    return 1
fi

write_config() {  # PROXY_LINE (empty: none)
    local lines=('[DEFAULT]' 'debug = true' 'retry_timeout = 1' 'update_wait = true'
        "status_port = $(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
        'status_key = proxy-stage-status-key' ''
        '[server]' "host = $server_name" "port = $server_port")
    [ -z "$1" ] || lines+=("$1")
    lines+=("proxy_user = $proxy_user" "proxy_password = $proxy_password" ''
        '[db1]' 'id = 1' "password = $source_password")
    printf '%s\r\n' "${lines[@]}" >"$product_data/config.ini"
    chmod 600 "$product_data/config.ini"
}
# WINHTTP_SETTINGS: what `netsh winhttp set proxy proxy-server=TEXT` leaves behind, in
# the layout Wine reads.
winhttp_setting() {  # TEXT -> hex of the REG_BINARY value
    python3 -c 'import struct, sys
p = sys.argv[1].encode()
print((struct.pack("<III", 0x18, 0, 3) + struct.pack("<I", len(p)) + p + struct.pack("<I", 0)).hex())' "$1"
}
create_services
greetings() { grep -c '^> {"query_id": 0, ' "$work/devserver.out" 2>/dev/null; }
greeted_more_than() { [ "$(greetings)" -gt "$1" ]; }
answered() { grep -q "^< {\"query_id\": \"$1\"" "$work/devserver.out"; }
tunnels() { grep -c "TCP_TUNNEL/200 .* CONNECT $server_name:$server_port $proxy_user " "$work/squid/access.log" 2>/dev/null; }

run_once() {  # LABEL SOURCE_TEXT
    local before_greet before_tunnels agent_log="$product_data/agent.log"
    before_greet=$(greetings)
    before_tunnels=$(tunnels)
    : >"$agent_log"
    wine sc start VARNAgent >>"$WINELOG" 2>&1 || true
    if wait_for 30 greeted_more_than "$before_greet"; then
        pass "$1: VARNAgent linked through squid and was authorized"
    else
        fail "$1: no authorized link within 30 s"; tail -n 15 "$agent_log"
    fi
    printf '%s\n' "{\"query_id\": \"ping-$1\", \"payload\": {\"method\": \"ping\"}}" >&7
    wait_for 20 answered "ping-$1" && pass "$1: ping answered through the tunnel" ||
        fail "$1: no ping answer"
    if grep -q "outbound connections go through the proxy http://127.0.0.1:$proxy_port (set by $2) as user $proxy_user" "$agent_log" &&
        grep -q "Connected to $server_name:$server_port via http://127.0.0.1:$proxy_port" "$agent_log"; then
        pass "$1: agent.log names the proxy (set by $2) and the tunnel"
    else
        fail "$1: agent.log: $(grep -E 'proxy|Connected|unable' "$agent_log" | head -n 5)"
    fi
    wine sc stop VARNAgent >>"$WINELOG" 2>&1 || true
    wait_state VARNAgent 1 10 || fail "$1: VARNAgent does not stop"
    # squid logs a tunnel when it closes.
    if wait_for 10 test "$(tunnels)" -gt "$before_tunnels"; then
        pass "$1: squid's access log shows the CONNECT tunnel of $proxy_user"
    else
        fail "$1: squid's access log: $(tail -n 3 "$work/squid/access.log")"
    fi
    if grep -qF "$proxy_password" "$agent_log"; then
        fail "$1: the proxy password is in agent.log"
    else
        pass "$1: the proxy password is nowhere in agent.log"
    fi
}

write_config "proxy = http://127.0.0.1:$proxy_port"
run_once "own setting" "config.ini"

write_config ""
# /reg:64: the registry view of the 64-bit agent (a plain `wine reg` may be the 32-bit
# reg.exe, which writes below Wow6432Node where the agent does not look).
quiet wine reg add "$connections_key" /v WinHttpSettings /t REG_BINARY \
    /d "$(winhttp_setting "127.0.0.1:$proxy_port")" /f /reg:64
run_once "machine WinHTTP setting" "WinHTTP"

proxy_cleanup
echo "$proxy_passed passed, $proxy_failed failed"
[ "$proxy_failed" -eq 0 ]
