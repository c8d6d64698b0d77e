#!/usr/bin/env bash
# Lays out a sample installation for the demo, the soak run and manual tests:
#
#   ROOT/install/ca-bundle.crt        test CA that signed ROOT/server/server.crt
#   ROOT/install/agent/sqlcourier     copies of the built programs and their
#   ROOT/install/monitor/courierwatch   version files
#   ROOT/profile/Talvero/Agent/       the data folder (config.ini, logs)
#   ROOT/server/server.{crt,key}      certificate of the development server (127.0.0.1)
#
# Usage: make-sample-install.sh ROOT BIN_DIR [extra config.ini lines for DEFAULT]
set -euo pipefail
ROOT="$1"
BIN="$2"
shift 2

mkdir -p "$ROOT/install/agent" "$ROOT/install/monitor" "$ROOT/profile/Talvero/Agent" "$ROOT/server"

# A throw-away CA and a server certificate for 127.0.0.1 / localhost.
if [ ! -f "$ROOT/server/server.crt" ]; then
    (
        cd "$ROOT/server"
        openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 365 \
            -subj "/CN=Courier Demo CA" >/dev/null 2>&1
        openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr \
            -subj "/CN=localhost" >/dev/null 2>&1
        printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >san.ext
        openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial \
            -out server.crt -days 365 -extfile san.ext >/dev/null 2>&1
        chmod 600 ca.key server.key
    )
fi
cp "$ROOT/server/ca.crt" "$ROOT/install/ca-bundle.crt"

cp "$BIN/sqlcourier" "$ROOT/install/agent/sqlcourier"
cp "$BIN/courierwatch" "$ROOT/install/monitor/courierwatch"
printf '1.0.0\n' >"$ROOT/install/agent/VERSION_agent"
printf '1.0.0\n' >"$ROOT/install/monitor/VERSION_monitor"

CONFIG="$ROOT/profile/Talvero/Agent/config.ini"
if [ ! -f "$CONFIG" ]; then
    {
        echo "[DEFAULT]"
        echo "retry_timeout = 2"
        echo "update_wait = true"
        for line in "$@"; do echo "$line"; done
    } >"$CONFIG"
    chmod 600 "$CONFIG"
fi
echo "$ROOT"
