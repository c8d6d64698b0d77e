#!/usr/bin/env bash
# A throw-away HTTP proxy on loopback for the tests: Debian's squid with a config of
# our own in a folder of its own.
#
#   squid-proxy.sh start DIR PORT ALLOWED_PORTS [PASSWORD_FILE]
#       Writes DIR/squid.conf, starts `squid -f DIR/squid.conf -N` in the background
#       and returns once it listens on 127.0.0.1:PORT. CONNECT is allowed only to the
#       ports of ALLOWED_PORTS (comma-separated); other CONNECTs get 403. With
#       PASSWORD_FILE (htpasswd format) every request needs Basic authentication.
#       Names listed in DIR/hosts (hosts-file format, written by the caller before
#       start) are resolved from that file by squid, so a test can give a loopback
#       server a name that the program under test does not resolve itself.
#       The access log is DIR/access.log, squid's own log DIR/cache.log. squid runs as
#       the proxy user: the folders above DIR must let it through.
#   squid-proxy.sh stop DIR
#       Stops the squid started in DIR and waits for it to end.
set -euo pipefail

usage() { sed -n '2,17p' "$0" >&2; exit 2; }

SQUID="${SQUID:-/usr/sbin/squid}"
cmd="${1:-}"
case "$cmd" in
start)
    [ $# -ge 4 ] || usage
    dir="$(realpath -m "$2")"; port="$3"; allowed="$4"; passwords="${5:-}"
    mkdir -p "$dir"
    [ -f "$dir/hosts" ] || : > "$dir/hosts"
    {
        echo "http_port 127.0.0.1:$port"
        echo "pid_filename $dir/squid.pid"
        echo "access_log stdio:$dir/access.log"
        echo "cache_log $dir/cache.log"
        echo "cache_store_log none"
        echo "coredump_dir $dir"
        echo "cache deny all"
        echo "hosts_file $dir/hosts"
        echo "shutdown_lifetime 0 seconds"
        echo "visible_hostname courier-test-proxy"
        echo "acl CONNECT method CONNECT"
        echo "acl allowed_ports port ${allowed//,/ }"
        echo "http_access deny CONNECT !allowed_ports"
        if [ -n "$passwords" ]; then
            echo "auth_param basic program /usr/lib/squid/basic_ncsa_auth $(realpath "$passwords")"
            echo "auth_param basic realm courier-test"
            echo "acl authed proxy_auth REQUIRED"
            echo "http_access allow authed"
        else
            echo "http_access allow CONNECT"
        fi
        echo "http_access deny all"
    } > "$dir/squid.conf"
    # squid drops to the proxy user, which must write the logs and read the passwords.
    if [ "$(id -u)" -eq 0 ] && id proxy >/dev/null 2>&1; then
        chown -R proxy:proxy "$dir"
        [ -z "$passwords" ] || chown proxy "$passwords"
    fi
    "$SQUID" -f "$dir/squid.conf" -N > "$dir/squid.out" 2>&1 &
    echo $! > "$dir/squid.launcher.pid"
    for _ in $(seq 1 300); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then exit 0; fi
        if ! kill -0 "$(cat "$dir/squid.launcher.pid")" 2>/dev/null; then
            echo "squid-proxy: squid ended at start:" >&2
            cat "$dir/squid.out" "$dir/cache.log" >&2 2>/dev/null || true
            exit 1
        fi
        sleep 0.1
    done
    echo "squid-proxy: squid does not listen on 127.0.0.1:$port after 30 s" >&2
    exit 1
    ;;
stop)
    [ $# -ge 2 ] || usage
    dir="$(realpath -m "$2")"
    [ -f "$dir/squid.launcher.pid" ] || exit 0
    pid="$(cat "$dir/squid.launcher.pid")"
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$dir/squid.launcher.pid"
    ;;
*)
    usage
    ;;
esac
