#!/usr/bin/env bash
# Stops the throwaway PostgreSQL cluster of scripts/pg-start.sh. With --remove, also
# deletes its data folder. Does nothing when the cluster is not running.
set -euo pipefail

pgbin=${COURIER_PG_BIN:-/usr/lib/postgresql/15/bin}
data=${COURIER_PG_DATA:-/tmp/courier-pg-$(id -u)}

as_owner() {
    if [[ $(id -u) -eq 0 ]]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

if [[ -f $data/PG_VERSION ]] && as_owner "$pgbin/pg_ctl" -D "$data" status >/dev/null 2>&1; then
    as_owner "$pgbin/pg_ctl" -D "$data" -m fast -w stop >/dev/null
fi
if [[ ${1:-} == --remove ]]; then
    rm -rf "$data" "$data.initdb.log"
fi
