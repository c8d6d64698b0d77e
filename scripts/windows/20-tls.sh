# TLS through Schannel: tls_check.exe (the client side of the TLS case table) against
# the Linux tool tls_case_server on loopback, which generates the certificates into
# the prefix's drive_c and serves one TLS server per case.
# Sourced by scripts/windows-check.sh; needs the Linux build ($ROOT/build/bin).
server_bin="$ROOT/build/bin/tls_case_server"
if [ ! -x "$server_bin" ]; then
    echo "FAIL: $server_bin is missing: build the Linux tree first (ninja -C build tls_case_server)"
    echo "0 passed, 1 failed"
    return 1
fi

dir="$WINEPREFIX/drive_c/courier-tls"
rm -rf "$dir"
mkdir -p "$dir"
cp "$BIN/tls_check.exe" "$dir/"

"$server_bin" "$dir" >>"$WINELOG" 2>&1 &
server_pid=$!
stop_server() {
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
}
# The manifest appears once every server listens.
while [ ! -f "$dir/cases.txt" ]; do
    if ! kill -0 "$server_pid" 2>/dev/null; then
        tail -n 20 "$WINELOG"
        echo "FAIL: tls_case_server ended before serving"
        echo "0 passed, 1 failed"
        return 1
    fi
    sleep 0.2
done

# The program writes Windows line ends. A hung run is ended after 15 minutes.
result=0
timeout 900 wine 'C:\courier-tls\tls_check.exe' 'C:\courier-tls' 2>>"$WINELOG" | tr -d '\r' ||
    result=1
stop_server
return "$result"
