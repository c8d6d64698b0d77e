#!/usr/bin/env python3
"""Medians, ratios and PASS/MISS lines from the results file scripts/bench.sh writes.

usage: summarize.py RESULTS ROWS SMALL_ROWS
Each results line: "TAG program key=value key=value ...".
"""
import statistics
import sys
from collections import defaultdict


def load(path):
    data = defaultdict(lambda: defaultdict(list))
    for line in open(path):
        parts = line.split()
        if not parts:
            continue
        tag = parts[0]
        for p in parts[1:]:
            if "=" in p:
                k, v = p.split("=", 1)
                try:
                    data[tag][k].append(float(v))
                except ValueError:
                    pass
    return data


def med(data, tag, key):
    values = data.get(tag, {}).get(key)
    return statistics.median(values) if values else None


def per_round(data, db, num, den):
    """The ratio within each round (measured seconds apart), and their median: the
    machine's speed drifts between rounds, which moves the medians of the pipelines apart."""
    n = data.get(f"{db}.{num}", {}).get("rows_per_s", [])
    d = data.get(f"{db}.{den}", {}).get("rows_per_s", [])
    ratios = [x / y for x, y in zip(n, d) if y]
    if len(ratios) < 2:
        return ""
    listed = ", ".join(f"{r:.2f}" for r in ratios)
    return f"; per round {listed}, median {statistics.median(ratios):.2f}"


def verdict(ok):
    return "PASS" if ok else "MISS"


def main():
    data = load(sys.argv[1])
    rows, small = int(sys.argv[2]), int(sys.argv[3])
    mib = 1024.0

    print(f"{'pipeline':<34}{'sqlite rows/s':>16}{'pg rows/s':>14}")
    for name, tag in (("(a) raw ODBC fetch loop", "raw"),
                      ("(a') same, thread started first", "raw_mt"),
                      ("(b) agent end to end (TLS)", "agent"),
                      ("(c) pyodbc fetchmany+json", "python")):
        s, p = med(data, "sqlite." + tag, "rows_per_s"), med(data, "pg." + tag, "rows_per_s")
        if s is None and p is None:
            continue
        print(f"{name:<34}{s or 0:>16,.0f}{p or 0:>14,.0f}")

    print()
    for db in ("sqlite", "pg"):
        a = med(data, db + ".raw", "rows_per_s")
        b = med(data, db + ".agent", "rows_per_s")
        c = med(data, db + ".python", "rows_per_s")
        if a and b:
            print(f"{db}: b/a = {b / a:.2f} (target >= 0.8)  {verdict(b / a >= 0.8)}"
                  f"{per_round(data, db, 'agent', 'raw')}")
        if c and b:
            print(f"{db}: b/c = {b / c:.2f} (target >= 1.7)  {verdict(b / c >= 1.7)}"
                  f"{per_round(data, db, 'agent', 'python')}")
        # No target: how far the agent is from the same loop in a multi-threaded process,
        # and what being multi-threaded costs the loop itself.
        a_mt = med(data, db + ".raw_mt", "rows_per_s")
        if a_mt and b and a:
            print(f"{db}: b/a' = {b / a_mt:.2f}, a'/a = {a_mt / a:.2f} (reference)"
                  f"{per_round(data, db, 'agent', 'raw_mt')}")
        mbps = med(data, db + ".agent", "mb_per_s")
        if mbps:
            print(f"{db}: agent output {mbps:.1f} MB/s")

    print()
    print("peak resident memory (VmHWM, MiB): agent vs raw loop, same driver")
    for db in ("sqlite", "pg"):
        sizes = [(rows, ".raw", ".agent")]
        if rows > small:
            sizes.insert(0, (small, ".raw_small", ".agent_small"))
        for n, raw_tag, agent_tag in sizes:
            raw = med(data, db + raw_tag, "vmhwm_kib")
            agent = med(data, db + agent_tag, "agent_vmhwm_kib")
            if raw is None or agent is None:
                continue
            diff = (agent - raw) / mib
            print(f"{db} {n:>9,} rows: agent {agent / mib:7.1f}  raw {raw / mib:7.1f}  "
                  f"diff {diff:+7.1f} (target <= +16)  {verdict(diff <= 16)}")
    # The part of the difference that does not depend on the query: the agent linked and
    # idle (no driver loaded yet) against the raw loop before it connects.
    idle = med(data, "sqlite.agent", "agent_idle_kib")
    start = med(data, "sqlite.raw", "start_kib")
    if idle is not None and start is not None:
        print(f"fixed footprint: agent idle {idle / mib:.1f}, raw loop before connecting "
              f"{start / mib:.1f} (difference {(idle - start) / mib:+.1f})")
    for db in ("sqlite", "pg"):
        a = med(data, db + ".raw", "cpu_s")
        b = med(data, db + ".agent", "agent_cpu_s")
        if a and b:
            print(f"{db}: CPU seconds for {rows:,} rows: raw {a:.2f}, agent {b:.2f} "
                  f"(whole process, start-up included)")
        e, e_mt = med(data, db + ".raw", "exec_s"), med(data, db + ".raw_mt", "exec_s")
        if e and e_mt:
            print(f"{db}: seconds in SQLExecDirect: raw {e:.2f}, thread started first {e_mt:.2f}")

    if "link" in data:
        print()
        g = lambda k: med(data, "link", k) or 0
        print(f"ping round trip idle: p50 {g('idle_p50_us'):.0f} us, p99 {g('idle_p99_us'):.0f} us")
        print(f"ping round trip with {g('streams'):.0f} streams: p50 {g('busy_p50_us'):.0f} us, "
              f"p99 {g('busy_p99_us'):.0f} us")
        raw = g("raw_tls_mb_per_s")
        print(f"streams: {g('replies_per_s'):,.0f} replies/s, {g('mb_per_s'):.1f} MB/s; raw TLS "
              f"same bytes {raw:.1f} MB/s (ratio {g('mb_per_s') / raw if raw else 0:.2f})")


if __name__ == "__main__":
    main()
