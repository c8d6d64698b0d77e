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


def round_ratios(data, db, num, den, key="rows_per_s", den_key=None):
    """The ratio within each round: the pipelines of one round run seconds apart, so the
    machine's drift between rounds moves it less than it moves the medians."""
    n = data.get(f"{db}.{num}", {}).get(key, [])
    d = data.get(f"{db}.{den}", {}).get(den_key or key, [])
    return [x / y for x, y in zip(n, d) if y]


def per_round(data, db, num, den):
    ratios = round_ratios(data, db, num, den)
    if not ratios:
        return None, ""
    listed = ", ".join(f"{r:.2f}" for r in ratios)
    return statistics.median(ratios), f"per round {listed}"


def verdict(ok):
    return "PASS" if ok else "MISS"


def main():
    data = load(sys.argv[1])
    rows, small = int(sys.argv[2]), int(sys.argv[3])
    mib = 1024.0

    print(f"{'pipeline':<34}{'sqlite rows/s':>16}{'pg rows/s':>14}")
    for name, tag in (("(a) raw ODBC fetch loop", "raw"),
                      ("(a') same, thread started first", "raw_mt"),
                      ("(a_block) raw loop, blocks of 100", "raw_block"),
                      ("(b) agent end to end (TLS)", "agent"),
                      ("(c) pyodbc fetchmany+json", "python")):
        s, p = med(data, "sqlite." + tag, "rows_per_s"), med(data, "pg." + tag, "rows_per_s")
        if s is None and p is None:
            continue
        print(f"{name:<34}{s or 0:>16,.0f}{p or 0:>14,.0f}")

    # Verdicts on the median of the per-round ratios; the ratio of the medians beside it.
    print()
    for db in ("sqlite", "pg"):
        a = med(data, db + ".raw", "rows_per_s")
        b = med(data, db + ".agent", "rows_per_s")
        c = med(data, db + ".python", "rows_per_s")
        for label, den, target, den_med in (("b/a", "raw", 0.9, a), ("b/c", "python", 1.8, c)):
            ratio, rounds_text = per_round(data, db, "agent", den)
            if ratio is None:
                continue
            of_medians = f", ratio of medians {b / den_med:.2f}" if b and den_med else ""
            print(f"{db}: {label} = {ratio:.2f} (target >= {target}, median of rounds)  "
                  f"{verdict(ratio >= target)}; {rounds_text}{of_medians}")
        # No targets: how close the agent gets to what the driver gives in blocks, to the
        # plain loop in a multi-threaded process, and what a thread costs the loop itself.
        for label, den in (("b/a_block", "raw_block"), ("b/a'", "raw_mt")):
            ratio, rounds_text = per_round(data, db, "agent", den)
            if ratio is not None:
                print(f"{db}: {label} = {ratio:.2f} (reference, median of rounds); {rounds_text}")
        ratio, _ = per_round(data, db, "raw_mt", "raw")
        if ratio is not None:
            print(f"{db}: a'/a = {ratio:.2f} (reference, median of rounds)")
        mbps = med(data, db + ".agent", "mb_per_s")
        if mbps:
            print(f"{db}: agent output {mbps:.1f} MB/s")

    # CPU time of the whole process (start-up included) per million rows.
    print()
    for db in ("sqlite", "pg"):
        raw_cpu = med(data, db + ".raw", "cpu_s")
        agent_cpu = med(data, db + ".agent", "agent_cpu_s")
        block_cpu = med(data, db + ".raw_block", "cpu_s")
        if not raw_cpu or not agent_cpu:
            continue
        per_m = 1e6 / rows
        ratios = round_ratios(data, db, "agent", "raw", "agent_cpu_s", "cpu_s")
        ratio = statistics.median(ratios) if ratios else agent_cpu / raw_cpu
        block = f", raw loop in blocks {block_cpu * per_m:.2f}" if block_cpu else ""
        print(f"{db}: CPU s per million rows: agent {agent_cpu * per_m:.2f}, raw loop "
              f"{raw_cpu * per_m:.2f}{block}; agent/raw {ratio:.2f} (median of rounds)")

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
        e, e_mt = med(data, db + ".raw", "exec_s"), med(data, db + ".raw_mt", "exec_s")
        if e and e_mt:
            print(f"{db}: seconds in SQLExecDirect: raw {e:.2f}, thread started first {e_mt:.2f}")

    # Wide rows: the agent's own share of the peak (its VmHWM less the raw loop's on the same
    # query) against the bound its design gives: the resend cache's byte budget, plus the
    # replies that can be alive at once (the queue's 10, the one being filled, and the one
    # being written: its text, its line, the write buffer and the packing scratch).
    raw, agent = med(data, "wide.raw", "vmhwm_kib"), med(data, "wide.agent", "agent_vmhwm_kib")
    # Replies of 100 rows; the link's few other lines (greeting, pings) are left out.
    rows_wide, size = med(data, "wide.agent", "rows"), med(data, "wide.agent", "bytes")
    lines = -(-rows_wide // 100) if rows_wide else None
    if raw and agent and lines and size:
        reply_mib = size / lines / mib / mib
        bound = 256 + (10 + 1 + 4) * reply_mib
        own = (agent - raw) / mib
        print(f"wide rows ({lines:.0f} replies of {reply_mib:.0f} MiB): agent {agent / mib:.0f} MiB, "
              f"raw loop {raw / mib:.0f} MiB, agent's own {own:+.0f} MiB "
              f"(bound 256 + 15 x reply = {bound:.0f} MiB)  {verdict(own <= bound)}")

    return concurrency(data)


def concurrency(data):
    """Streams and pings per driver, and the request flood. Returns 1 when a phase that
    ran collected no samples (a figure from nothing is not printed)."""
    failed = 0
    streams = (1, 4, 10)
    names = {"sqlite": "sqlite", "sqlite_nostat": "sqlite, library memory statistics off",
             "pg": "pg"}
    for db in ("sqlite", "sqlite_nostat", "pg"):
        tags = {k: f"link.{db}.s{k}" for k in streams}
        if not any(t in data for t in tags.values()):
            continue
        print()
        print(f"{names[db]}: K streams of the same query at once, pings one at a time meanwhile "
              f"(medians of rounds)")
        print(f"   {'K':>3} {'rows/s':>11} {'MB/s':>7} {'raw TLS MB/s':>13} {'agent CPU s':>12} "
              f"{'ping p50/p99 us':>16} {'samples (min)':>14} {'plain loop rows/s':>18}")
        raw_tags = {k: f"raw.{db}.s{k}" for k in streams}

        def plain(k):
            value = med(data, raw_tags[k], "rows_per_s")
            return f"{value:,.0f}" if value else "-"

        for k, tag in tags.items():
            runs = data.get(tag, {})
            busy_n = runs.get("busy_n", [])
            if not busy_n or min(busy_n) == 0 or not runs.get("rows_per_s"):
                print(f"   {k:>3} FAILED: no ping answered while the streams ran, or no run")
                failed = 1
                continue
            g = lambda key: med(data, tag, key)
            print(f"   {k:>3} {g('rows_per_s'):>11,.0f} {g('mb_per_s'):>7.1f} "
                  f"{g('raw_tls_mb_per_s'):>13.1f} {g('agent_cpu_s'):>12.2f} "
                  f"{g('busy_p50_us'):>7.0f}/{g('busy_p99_us'):<8.0f} "
                  f"{g('busy_n'):>7.0f} ({min(busy_n):.0f}) {plain(k):>18}")
        one, ten = data.get(tags[1], {}), data.get(tags[10], {})
        if one.get("rows_per_s") and ten.get("rows_per_s"):
            ratios = [t / o for o, t in zip(one["rows_per_s"], ten["rows_per_s"]) if o]
            r = statistics.median(ratios)
            print(f"   10 streams / 1 stream aggregate: {r:.2f} (target >= 1, median of rounds; "
                  f"rounds {', '.join(f'{x:.2f}' for x in ratios)})  {verdict(r >= 1)}")
        raw_one, raw_ten = data.get(raw_tags[1], {}), data.get(raw_tags[10], {})
        if raw_one.get("rows_per_s") and raw_ten.get("rows_per_s"):
            ratios = [t / o for o, t in zip(raw_one["rows_per_s"], raw_ten["rows_per_s"]) if o]
            print(f"   the plain loop's own 10 / 1: {statistics.median(ratios):.2f}; agent / plain "
                  f"loop at 10 streams: "
                  f"{statistics.median(a / r for a, r in zip(ten['rows_per_s'], raw_ten['rows_per_s'])):.2f}"
                  f" (reference, medians of rounds)")
        if ten.get("busy_p99_us") and ten.get("busy_n") and min(ten["busy_n"]) > 0:
            p99 = med(data, tags[10], "busy_p99_us")
            n = min(ten["busy_n"])
            print(f"   ping p99 under 10 streams: {p99:.0f} us (target <= 1000 with >= 1,000 "
                  f"samples; fewest in a round {n:.0f})  {verdict(p99 <= 1000 and n >= 1000)}")
        idle = med(data, tags[1], "idle_p50_us")
        if idle:
            print(f"   ping idle: p50 {idle:.0f} us, p99 {med(data, tags[1], 'idle_p99_us'):.0f} us")
    if "flood" in data:
        g = lambda key: med(data, "flood", key)
        print()
        print(f"request flood: {g('requests'):.0f} requests of {g('request_bytes'):.0f} bytes "
              f"({g('offered_bytes') / 1e6:.0f} MB) behind nine held-up queries; bound: 256 "
              f"waiting requests or 4 MiB of lines")
        print(f"   the agent took {g('taken_bytes') / 1e6:.1f} MB; resident memory grew "
              f"{g('agent_rss_growth_kib') / 1024:+.1f} MiB (peak {g('agent_vmhwm_growth_kib') / 1024:+.1f}"
              f" MiB), medians of rounds; rounds: "
              f"{', '.join(f'{x / 1024:+.1f}' for x in data['flood']['agent_rss_growth_kib'])} MiB")
    return failed


if __name__ == "__main__":
    if len(sys.argv) > 4 and sys.argv[4] == "--concurrency":
        sys.exit(concurrency(load(sys.argv[1])))
    sys.exit(main())
