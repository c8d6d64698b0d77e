#!/usr/bin/env bash
# Runs the benchmarks and prints medians, ratios and PASS/MISS per target (informational).
#
#   scripts/bench.sh [--quick]
#
# Builds the release programs (BUILD_DIR, default <repo>/build), sets up the SQLite file and
# the PostgreSQL test cluster with a bench_rows table, then runs every measurement ROUNDS times,
# interleaved (raw ODBC loop, the same loop in a multi-threaded process, agent end to end,
# Python pipeline, for each driver in turn), so that load from other processes spreads over all
# of them alike. --quick: 100,000 rows, 1 round.
# Exits 0 unless a program failed.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$repo/build}
rows=1000000
rounds=${ROUNDS:-7}
if [[ ${1:-} == --quick ]]; then
    rows=100000
    rounds=1
fi
small=100000
# The system interpreter carries the distribution's pyodbc.
python=${COURIER_BENCH_PYTHON:-/usr/bin/python3}
work=${COURIER_BENCH_DIR:-$repo/.cache/bench}
mkdir -p "$work"
results=$work/results.txt
: >"$results"

echo "== build ($build, release)"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# COURIER_BENCH_FAULT=0 leaves out the fault-injection run at the end (and building its
# test program).
fault_targets=courier_e2e_tests
[[ ${COURIER_BENCH_FAULT:-1} == 0 ]] && fault_targets=
ninja -C "$build" -j2 sqlcourier courierwatch courier-devserver link_bench odbc_fetch \
    codec_bench codec_bench_windows_libs $fault_targets >/dev/null
bin=$build/bin

echo "== databases"
eval "$("$repo/scripts/db-setup.sh" | sed 's/^/export /')"
eval "$("$repo/scripts/pg-start.sh" | sed 's/^/export /')"
sqlite_db=$work/bench.db
pg_psql() {
    PGPASSWORD=$COURIER_PG_PASSWORD psql -X -q -v ON_ERROR_STOP=1 -h "$COURIER_PG_HOST" \
        -p "$COURIER_PG_PORT" -U "$COURIER_PG_USER" -d "$COURIER_PG_DATABASE" "$@"
}
# Rebuilt only when too small; the queries select the first $rows rows.
if (( $(sqlite3 "$sqlite_db" 'SELECT count(*) FROM bench_rows' 2>/dev/null || echo 0) < rows )); then
    sed "s/@ROWS@/$rows/" "$repo/bench/bench_table_sqlite.sql" | sqlite3 "$sqlite_db"
fi
if (( $(pg_psql -tAc 'SELECT count(*) FROM bench_rows' 2>/dev/null || echo 0) < rows )); then
    pg_psql -v rows="$rows" -f "$repo/bench/bench_table_pg.sql" >/dev/null
fi

echo "== sample installation"
root=$work/install
"$repo/scripts/make-sample-install.sh" "$root" "$bin" >/dev/null
cp "$bin/sqlcourier" "$root/install/agent/sqlcourier"  # always the freshly built one
export ALLUSERSPROFILE=$root/profile
config=$root/profile/Talvero/Agent/config.ini
write_template() {  # file host database user password
    cat >"$1" <<INI
[DEFAULT]
retry_timeout = 2
update_wait = true
[server]
host = 127.0.0.1
port = @PORT@
[db1]
id = 1
password = bench-pw
db_host = $2
db_database = $3
db_user = $4
db_password = $5
INI
}
write_template "$work/sqlite.ini" 127.0.0.1 "$sqlite_db" bench bench
write_template "$work/pg.ini" "$COURIER_PG_HOST" "$COURIER_PG_DATABASE" "$COURIER_PG_USER" \
    "$COURIER_PG_PASSWORD"
conn_sqlite="DRIVER={SQL Server};SERVER=127.0.0.1;PORT=1433;DATABASE=$sqlite_db;UID=bench;PWD=bench"
conn_pg="DRIVER={SQL Server};SERVER=$COURIER_PG_HOST;PORT=1433;DATABASE=$COURIER_PG_DATABASE;UID=$COURIER_PG_USER;PWD=$COURIER_PG_PASSWORD"
base="SELECT id, amount, label, created, flag, ratio FROM bench_rows"
sql="$base WHERE id <= $rows"
sql_small="$base WHERE id <= $small"
common=(--cert "$root/server/server.crt" --key "$root/server/server.key"
        --agent "$root/install/agent/sqlcourier" --config "$config")

record() {  # tag, then the program's output line on stdin
    local line
    line=$(cat)
    echo "   $1: $line"
    echo "$1 $line" >>"$results"
}

for ((round = 1; round <= rounds; round++)); do
    echo "== round $round/$rounds"
    for db in sqlite pg; do
        if [[ $db == sqlite ]]; then sysini=$COURIER_ODBC_SQLITE; conn=$conn_sqlite
        else sysini=$COURIER_ODBC_PG; conn=$conn_pg; fi
        export ODBCSYSINI=$sysini
        "$bin/odbc_fetch" "$conn" "$sql" | record "$db.raw"
        "$bin/odbc_fetch" --threaded "$conn" "$sql" | record "$db.raw_mt"
        "$bin/odbc_fetch" --block "$conn" "$sql" | record "$db.raw_block"
        timeout 900 "$bin/link_bench" query "${common[@]}" --config-template "$work/$db.ini" --sql "$sql" \
            --rows "$rows" --label "$db" | record "$db.agent"
        "$python" "$repo/bench/pyodbc_fetch.py" "$conn" "$sql" | record "$db.python"
        if ((rows > small)); then
            "$bin/odbc_fetch" "$conn" "$sql_small" | record "$db.raw_small"
            timeout 900 "$bin/link_bench" query "${common[@]}" --config-template "$work/$db.ini" \
                --sql "$sql_small" --rows "$small" --label "$db" | record "$db.agent_small"
        fi
    done
    export ODBCSYSINI=$COURIER_ODBC_SQLITE
    timeout 900 "$bin/link_bench" link "${common[@]}" --config-template "$work/sqlite.ini" \
        --sql "$base WHERE id <= $((rows / 20))" --streams 10 --pings 200 | paste -sd' ' \
        | record "link"
done

# Memory with wide rows: one query of 5,000 rows of 1 MB text cells (50 replies of 100 rows,
# about 100 MB each) on SQLite, the agent's peak against the raw loop's on the same query:
# the driver holds the whole result (about 5 GB) in both. Skipped by --quick and by
# COURIER_BENCH_WIDE=0.
if [[ ${1:-} != --quick && ${COURIER_BENCH_WIDE:-1} != 0 ]]; then
    echo "== wide rows"
    export ODBCSYSINI=$COURIER_ODBC_SQLITE
    wide_sql="WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 5000)
SELECT n, hex(randomblob(500000)) AS cell FROM g"
    "$bin/odbc_fetch" "$conn_sqlite" "$wide_sql" | record "wide.raw"
    timeout 1800 "$bin/link_bench" query "${common[@]}" --config-template "$work/sqlite.ini" \
        --sql "$wide_sql" --rows 5000 --label wide | record "wide.agent"
fi

echo "== medians (rows=$rows, rounds=$rounds; loaded machine: figures are noisy)"
python3 "$repo/bench/summarize.py" "$results" "$rows" "$small"

# The platform's big numbers and reply compression: the POSIX libraries (GMP, zstd) against
# the Windows build's (Boost.Multiprecision, zlib), compiled for this machine, in turns.
codec_results=$work/codecs.txt
: >"$codec_results"
echo "== platform codecs: 99 numbers below 2^102400 to decimal; 100-row replies packed"
for ((round = 1; round <= rounds; round++)); do
    for variant in codec_bench codec_bench_windows_libs; do
        line=$("$bin/$variant")
        echo "   $variant: $line"
        echo "$variant $line" >>"$codec_results"
    done
done
python3 - "$codec_results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    tag, *fields = line.split()
    rows.setdefault(tag, []).append(dict(f.split("=", 1) for f in fields))
for tag, runs in rows.items():
    med = lambda k: statistics.median(float(r[k]) for r in runs)
    print(f"   {tag} ({runs[0]['numbers']}, {runs[0]['compression']}): numbers "
          f"{med('numbers_wall_s'):.3f} s wall / {med('numbers_cpu_s'):.3f} s CPU; per reply of "
          f"{runs[0]['reply_bytes']} bytes: pack {med('pack_us'):.1f} us wall / "
          f"{med('pack_cpu_us'):.1f} us CPU, unpack {med('unpack_us'):.1f} us, "
          f"kept {med('ratio') * 100:.1f}% of the bytes")
PY

# The test suite's fault-injection case at a larger size: links dropped at random points
# while "random" requests stream 100 replies each; everything the server received across
# all links is checked for gaps and duplicates. --quick keeps the suite's own size.
[[ ${COURIER_BENCH_FAULT:-1} == 0 ]] && exit 0
fault_requests=${COURIER_FAULT_REQUESTS:-120}
[[ ${1:-} == --quick ]] && fault_requests=12
fault_seed=${COURIER_FAULT_SEED:-$RANDOM}
echo "== fault injection: $fault_requests streaming requests, random link drops, seed $fault_seed"
if COURIER_FAULT_REQUESTS=$fault_requests COURIER_FAULT_SEED=$fault_seed \
    "$bin/courier_e2e_tests" --gtest_filter='AgentServerTest.RandomDrops*' >"$work/fault.txt" 2>&1; then
    grep -h '^fault-injection totals' "$work/fault.txt" | sed 's/^/   /'
    echo "   no reply lost or duplicated ($(grep -o '[0-9]* ms' "$work/fault.txt" | tail -1))"
else
    cat "$work/fault.txt"
    echo "   fault injection FAILED (seed $fault_seed)"
    exit 1
fi
