#!/usr/bin/env bash
# Runs the benchmarks and prints medians, ratios and PASS/MISS per target (informational).
#
#   scripts/bench.sh [--quick | --wine | --wide | --concurrency]
#
# Builds the release programs (BUILD_DIR, default <repo>/build), sets up the SQLite file and
# the PostgreSQL test cluster with a bench_rows table, then runs every measurement ROUNDS times,
# interleaved (raw ODBC loop, the same loop in a multi-threaded process, agent end to end,
# Python pipeline, for each driver in turn), so that load from other processes spreads over all
# of them alike. --quick: 100,000 rows, 1 round. At the end, when the Windows build exists,
# the same measurements of the Windows build under Wine (see "What Wine costs" below);
# --wine runs only that step, --wide only the wide-rows memory step, --concurrency only the
# streams-and-pings and request-flood steps (3 rounds of 100,000-row streams unless ROUNDS and
# CONCURRENCY_ROWS say otherwise).
# A step that collects no samples (no ping answered under load, no CPU time read) fails the
# run instead of printing a figure.
# Exits 0 unless a program failed.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$repo/build}
rows=1000000
rounds=${ROUNDS:-7}
only_wine=0
only_wide=0
only_concurrency=0
if [[ ${1:-} == --quick ]]; then
    rows=100000
    rounds=1
elif [[ ${1:-} == --wine ]]; then
    rows=100000
    rounds=${ROUNDS:-3}
    only_wine=1
elif [[ ${1:-} == --wide ]]; then
    rounds=0
    only_wide=1
elif [[ ${1:-} == --concurrency ]]; then
    rounds=${ROUNDS:-3}
    only_concurrency=1
fi
# Rows of each stream of the concurrency step: 1, 4 and 10 streams of the same query.
concurrency_rows=${CONCURRENCY_ROWS:-$(( rows / 10 ))}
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
if [[ $only_wine == 1 ]]; then
    ninja -C "$build" -j2 sqlcourier courierwatch courier-devserver https_file_server \
        tls_stream_read >/dev/null
elif [[ $only_wide == 1 || $only_concurrency == 1 ]]; then
    ninja -C "$build" -j2 sqlcourier courierwatch courier-devserver link_bench odbc_fetch sqlite_memstat_off >/dev/null
else
    ninja -C "$build" -j2 sqlcourier courierwatch courier-devserver link_bench odbc_fetch \
        sqlite_memstat_off codec_bench codec_bench_windows_libs https_file_server tls_stream_read \
        scrub_bench \
        $fault_targets >/dev/null
fi
bin=$build/bin
# The Windows build, when it has been configured (cmake/mingw-w64-x86_64.cmake).
winbuild=${WINE_BUILD_DIR:-$repo/build-windows}
if [[ $only_wide == 0 && $only_concurrency == 0 && -f $winbuild/build.ninja ]]; then
    echo "== build ($winbuild, Windows programs for the Wine step)"
    ninja -C "$winbuild" -j2 sqlcourier tls_stream_read >/dev/null
fi

echo "== databases"
eval "$("$repo/scripts/db-setup.sh" | sed 's/^/export /')"
eval "$("$repo/scripts/pg-start.sh" | sed 's/^/export /')"
sqlite_db=$work/bench.db
pg_psql() {
    PGPASSWORD=$COURIER_PG_PASSWORD psql -X -q -v ON_ERROR_STOP=1 -h "$COURIER_PG_HOST" \
        -p "$COURIER_PG_PORT" -U "$COURIER_PG_USER" -d "$COURIER_PG_DATABASE" "$@"
}
# Rebuilt only when too small; the queries select the first $rows rows.
if ((only_wide == 0)) && (( $(sqlite3 "$sqlite_db" 'SELECT count(*) FROM bench_rows' 2>/dev/null || echo 0) < rows )); then
    sed "s/@ROWS@/$rows/" "$repo/bench/bench_table_sqlite.sql" | sqlite3 "$sqlite_db"
fi
if ((only_wide == 0)) && (( $(pg_psql -tAc 'SELECT count(*) FROM bench_rows' 2>/dev/null || echo 0) < rows )); then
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

# Concurrency: K streams of the same query at once (K = 1, 4, 10) on each driver, pings one
# at a time meanwhile; then a flood of 60 kB requests against an agent whose bulk workers
# are held up, for its memory. link_bench exits non-zero when no ping was answered. Beside
# each, the plain fetch loop with K connections in one process (odbc_fetch --streams).
# sqlite_nostat: the SQLite driver with the library's memory statistics turned off (a
# preloaded module, bench/sqlite_memstat_off.c): with them on, every allocation of the
# library takes one process-wide lock, on which concurrent SQLite queries queue.
concurrency_round() {
    local db k ini preload
    for db in sqlite sqlite_nostat pg; do
        ini=${db%_nostat}
        preload=
        [[ $db == sqlite_nostat ]] && preload=$bin/sqlite_memstat_off.so
        export ODBCSYSINI=$( [[ $ini == sqlite ]] && echo "$COURIER_ODBC_SQLITE" || echo "$COURIER_ODBC_PG" )
        for k in 1 4 10; do
            timeout 900 env ${preload:+LD_PRELOAD=$preload} "$bin/link_bench" link "${common[@]}" \
                --config-template "$work/$ini.ini" \
                --sql "$base WHERE id <= $concurrency_rows" --rows "$concurrency_rows" \
                --streams "$k" --pings 200 | paste -sd' ' | record "link.$db.s$k"
            # The plain ODBC loop on K connections in one process: what the driver gives any
            # single client process with K queries at once.
            timeout 900 env ${preload:+LD_PRELOAD=$preload} "$bin/odbc_fetch" --streams "$k" \
                "$( [[ $ini == sqlite ]] && echo "$conn_sqlite" || echo "$conn_pg" )" \
                "$base WHERE id <= $concurrency_rows" | record "raw.$db.s$k"
        done
    done
    export ODBCSYSINI=$COURIER_ODBC_SQLITE
    timeout 300 "$bin/link_bench" flood "${common[@]}" --config-template "$work/sqlite.ini" \
        --sql "$sql_small" --requests 2000 --request-bytes 60000 | record "flood"
}

for ((round = 1; round <= rounds; round++)); do
    [[ $only_wine == 1 ]] && break
    echo "== round $round/$rounds"
    if ((only_concurrency)); then
        concurrency_round
        continue
    fi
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
    concurrency_round
done
if ((only_concurrency)); then
    python3 "$repo/bench/summarize.py" "$results" "$rows" "$small" --concurrency
    exit $?
fi

# Memory with wide rows: one query of 5,000 rows of 1 MB text cells (50 replies of 100 rows,
# about 100 MB each), the agent's peak against the raw loop's on the same query: the driver
# holds the whole result (about 5 GB) in both. PostgreSQL makes the cells (random hex, so that
# packing for the resend cache gains only about half) in about a minute; the SQLite driver
# takes over ten to build the same result. Skipped by --quick and by COURIER_BENCH_WIDE=0.
if [[ ( ${1:-} == "" && ${COURIER_BENCH_WIDE:-1} != 0 ) || $only_wide == 1 ]]; then
    echo "== wide rows"
    export ODBCSYSINI=$COURIER_ODBC_PG
    wide_sql="SELECT n, (SELECT string_agg(md5(random()::text || n::text || g::text), '')
FROM generate_series(1, 31250) AS g) AS cell FROM generate_series(1, 5000) AS n"
    "$bin/odbc_fetch" "$conn_pg" "$wide_sql" | record "wide.raw"
    timeout 1800 "$bin/link_bench" query "${common[@]}" --config-template "$work/pg.ini" \
        --sql "$wide_sql" --rows 5000 --label wide | record "wide.agent"
    if ((only_wide)); then
        python3 "$repo/bench/summarize.py" "$results" "$rows" "$small" | grep '^wide rows'
        exit 0
    fi
fi

if [[ $only_wine == 0 ]]; then
echo "== medians (rows=$rows, rounds=$rounds; loaded machine: figures are noisy)"
summary_status=0
python3 "$repo/bench/summarize.py" "$results" "$rows" "$small" || summary_status=$?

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

# The support bundle's secret masking: a 5 MiB log tail in which a secret occurs every few
# bytes against one in which it never occurs, in turns; the program fails when a round
# collected nothing.
echo "== support bundle masking: 5 MiB log tails, dense with a secret against clean"
"$bin/scrub_bench" "$rounds" | sed 's/^/   /'

# The test suite's fault-injection case at a larger size: links dropped at random points
# while "random" requests stream 100 replies each; everything the server received across
# all links is checked for gaps and duplicates. --quick keeps the suite's own size.
if [[ ${COURIER_BENCH_FAULT:-1} != 0 ]]; then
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
fi
fi  # only_wine

# What Wine costs: the Windows build under Wine against the Linux build on this machine, in
# interleaved rounds (Linux then Windows in each). Runs when build-windows holds the Windows
# programs (WINE_BUILD_DIR overrides; COURIER_BENCH_WINE=0 skips it); --wine runs only this
# step, 3 rounds unless ROUNDS says otherwise. Ratios for information, no targets.
#   (a) tls_stream_read (same source, tls::Stream: Schannel under Wine, OpenSSL on Linux)
#       reading 128 MB of 100-byte lines from https_file_server over loopback;
#   (b) the agent (sqlcourier.exe as a console program under Wine, sqlcourier on Linux, the
#       same config and SQLite file) answering one query of $small rows to
#       courier-devserver --count-only, timed from the request to the server's exit.
# CPU: the client's or agent's own process, and for Wine also the wineserver's share, read
# from /proc before and after.
winbin=$winbuild/bin
if [[ $only_wine == 1 || ( ${COURIER_BENCH_WINE:-1} != 0 && -x $winbin/sqlcourier.exe ) ]]; then
    echo "== wine: the Windows build under Wine against the Linux build"
    [[ -f $winbin/sqlcourier.exe && -f $winbin/tls_stream_read.exe ]] || {
        echo "   $winbin lacks sqlcourier.exe or tls_stream_read.exe (build the Windows tree)"
        exit 1
    }
    wdir=$work/wine
    mkdir -p "$wdir/tls/www"
    wine_results=$wdir/results.txt
    : >"$wine_results"
    export WINEPREFIX=$wdir/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    if [[ ! -f $WINEPREFIX/system.reg ]]; then
        echo "   creating the Wine prefix (once)"
        wineboot -i >/dev/null 2>&1
        wineserver -w
    fi
    # Persistent: no server start inside a measurement (fails when one runs already).
    wineserver -p >/dev/null 2>&1 || true
    trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
    wine cmd /c exit >/dev/null 2>&1  # starts it
    # The prefix's wineserver: the process whose working folder is the prefix's server
    # folder, named after the prefix's device and inode.
    server_dir=$(printf 'server-%x-%x' "$(stat -c %d "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")
    wineserver_pid=
    for p in /proc/[0-9]*; do
        if [[ $(readlink "$p/cwd" 2>/dev/null) == */"$server_dir" ]]; then wineserver_pid=${p#/proc/}; fi
    done
    [[ -n $wineserver_pid ]] || echo "   (the wineserver was not found: its CPU is not counted)"
    cpu_ticks() {  # PID -> user+system clock ticks of that process, 0 when it is gone
        awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0
    }
    tick=$(getconf CLK_TCK)
    server_cpu() { [[ -n $wineserver_pid ]] && cpu_ticks "$wineserver_pid" || echo 0; }
    # The process that runs a Windows program of this prefix: `wine` hands the program to
    # a process of its own (the pid of `wine` itself accumulates next to nothing), found by
    # its command line and the prefix in its environment.
    wine_process_of() {  # program name -> pid, empty when none runs
        local p
        for p in /proc/[0-9]*; do
            { tr '\0' '\n' <"$p/cmdline"; } 2>/dev/null | grep -qi "$1\$" || continue
            { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" || continue
            echo "${p#/proc/}"
            return
        done
    }

    drive_c=$WINEPREFIX/drive_c
    # (a) the line stream and its server (a fresh certificate per run)
    lines=$wdir/tls/www/lines
    if [[ ! -f $lines ]] || (( $(stat -c %s "$lines") != 128000000 )); then
        python3 -c "
import sys
chunk = (b'x' * 99 + b'\n') * 10000
with open(sys.argv[1], 'wb') as f:
    for _ in range(128):
        f.write(chunk)" "$lines"
    fi
    rm -f "$wdir/tls/port.txt"
    "$build/bin/https_file_server" "$wdir/tls" --piece 65536 >"$wdir/tls/server.out" 2>&1 &
    file_server_pid=$!
    trap 'kill "$file_server_pid" 2>/dev/null || true; wineserver -k >/dev/null 2>&1 || true' EXIT
    for ((i = 0; i < 100; i++)); do [[ -f $wdir/tls/port.txt ]] && break; sleep 0.1; done
    tls_url="https://127.0.0.1:$(cat "$wdir/tls/port.txt")/lines"
    cp "$winbin/tls_stream_read.exe" "$drive_c/tls_stream_read.exe"
    cp "$wdir/tls/ca.pem" "$drive_c/tls-bench-ca.pem"

    # (b) both installations with the same configuration and database
    install=$drive_c/Program\ Files/Talvero
    wdata=$drive_c/ProgramData/Talvero/Agent
    mkdir -p "$install/agent" "$install/monitor" "$wdata"
    cp "$winbin/sqlcourier.exe" "$install/agent/"
    cp "$root/install/ca-bundle.crt" "$install/ca-bundle.crt"
    echo 1.0.0 >"$install/agent/VERSION_agent"
    echo 1.0.0 >"$install/monitor/VERSION_monitor"
    export ODBCSYSINI=$COURIER_ODBC_SQLITE
    request="{\"query_id\": \"q-1\", \"agent_id\": 1, \"payload\": {\"method\": \"query\", \"sql\": \"$sql_small\"}}"
    # One measurement: KIND (linux|wine) -> "wall_s=... cpu_s=... server_cpu_s=... replies=..."
    agent_run() {
        local kind=$1 fifo=$wdir/script.fifo portfile=$wdir/devserver.port log agent_pid i
        rm -f "$fifo" "$portfile"
        mkfifo "$fifo"
        "$bin/courier-devserver" --cert "$root/server/server.crt" --key "$root/server/server.key" \
            --listen 127.0.0.1:0 --port-file "$portfile" --count-only --quiet \
            <"$fifo" >"$wdir/devserver.out" 2>&1 &
        local dev_pid=$!
        exec 7>"$fifo"
        for ((i = 0; i < 100; i++)); do [[ -s $portfile ]] && break; sleep 0.1; done
        local port
        port=$(cat "$portfile")
        if [[ $kind == linux ]]; then
            log=$root/profile/Talvero/Agent/agent.log
            sed "s/@PORT@/$port/" "$work/sqlite.ini" >"$config"
            rm -f "$log"
            "$root/install/agent/sqlcourier" >/dev/null 2>&1 7>&- &
        else
            log=$wdata/agent.log
            sed "s/@PORT@/$port/" "$work/sqlite.ini" >"$wdata/config.ini"
            rm -f "$log"
            wine 'C:\Program Files\Talvero\agent\sqlcourier.exe' >/dev/null 2>&1 7>&- &
        fi
        agent_pid=$!
        local launcher_pid=$agent_pid
        # Connected, then a second for the authorization and the greeting; the clock
        # starts when the request is written.
        for ((i = 0; i < 600; i++)); do
            grep -q "Connected to" "$log" 2>/dev/null && break
            sleep 0.1
        done
        sleep 1
        if [[ $kind == wine ]]; then
            agent_pid=$(wine_process_of sqlcourier.exe)
            if [[ -z $agent_pid ]]; then
                echo "the process running sqlcourier.exe was not found: its CPU cannot be read" >&2
                return 1
            fi
        fi
        local c0 s0 t0 t1 c1 s1
        c0=$(cpu_ticks "$agent_pid"); s0=$(server_cpu); t0=$(date +%s.%N)
        printf '%s\n' "$request" >&7
        exec 7>&-
        wait "$dev_pid"
        t1=$(date +%s.%N); c1=$(cpu_ticks "$agent_pid"); s1=$(server_cpu)
        kill "$agent_pid" "$launcher_pid" 2>/dev/null; wait "$launcher_pid" 2>/dev/null || true
        if ((c1 <= c0)); then
            echo "no CPU time read for the $kind agent (pid $agent_pid): not a figure" >&2
            return 1
        fi
        local replies
        replies=$(python3 -c "
import json, sys
for line in open(sys.argv[1]):
    if line.startswith('report-json '):
        t = json.loads(line[len('report-json '):])['totals']
        print(t['replies'] if t['final_replies'] == 1 and t['errors'] == 0 else 'failed')" \
            "$wdir/devserver.out")
        echo "wall_s=$(echo "$t1 - $t0" | bc) cpu_s=$(echo "scale=3; ($c1 - $c0) / $tick" | bc)" \
            "server_cpu_s=$(echo "scale=3; ($s1 - $s0) / $tick" | bc) replies=$replies"
    }
    tls_run() {  # linux|wine
        local s0 s1 out
        s0=$(server_cpu)
        if [[ $1 == linux ]]; then
            out=$("$build/bin/tls_stream_read" "$tls_url" "$wdir/tls/ca.pem")
        else
            out=$(wine 'C:\tls_stream_read.exe' "$tls_url" 'C:\tls-bench-ca.pem' | tr -d '\r')
        fi
        s1=$(server_cpu)
        echo "$out server_cpu_s=$(echo "scale=3; ($s1 - $s0) / $tick" | bc)"
    }
    wine_record() {
        local line
        line=$(cat)
        echo "   $1: $line"
        echo "$1 $line" >>"$wine_results"
    }
    for ((round = 1; round <= rounds; round++)); do
        echo "== wine round $round/$rounds"
        tls_run linux | wine_record tls.linux
        tls_run wine | wine_record tls.wine
        agent_run linux | wine_record agent.linux
        agent_run wine | wine_record agent.wine
    done
    kill "$file_server_pid" 2>/dev/null; wait "$file_server_pid" 2>/dev/null || true
    python3 - "$wine_results" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    tag, *fields = line.split()
    runs.setdefault(tag, []).append(dict(f.split("=", 1) for f in fields))
def med(tag, key):
    return statistics.median(float(r[key]) for r in runs[tag])
for what, label in (("tls", "TLS stream, 128 MB of lines"), ("agent", "agent, query of rows")):
    lin, win = runs[f"{what}.linux"], runs[f"{what}.wine"]
    if what == "agent" and any(r["replies"] == "failed" for r in lin + win):
        print(f"   {label}: a run did not complete (see the lines above)")
        continue
    ratios = [float(w["wall_s"]) / float(l["wall_s"]) for l, w in zip(lin, win)]
    cpu = [(float(w["cpu_s"]) + float(w["server_cpu_s"])) / float(l["cpu_s"]) for l, w in zip(lin, win)]
    print(f"   {label}: Linux {med(what + '.linux', 'wall_s'):.3f} s wall / "
          f"{med(what + '.linux', 'cpu_s'):.3f} s CPU; Wine {med(what + '.wine', 'wall_s'):.3f} s wall / "
          f"{med(what + '.wine', 'cpu_s'):.3f} s CPU + {med(what + '.wine', 'server_cpu_s'):.3f} s wineserver")
    print(f"      wine/linux wall: median of per-round ratios {statistics.median(ratios):.2f} "
          f"(rounds: {' '.join(f'{r:.2f}' for r in ratios)}); "
          f"CPU incl. wineserver: {statistics.median(cpu):.2f}")
PY
fi
if [[ $only_wine == 0 && ${summary_status:-0} != 0 ]]; then
    echo "== FAILED: a measurement above collected no samples (see the summary)"
    exit 1
fi
