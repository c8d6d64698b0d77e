#!/usr/bin/env python3
"""Soak driver, started by scripts/soak.sh on a prepared sample installation.

Runs courier-devserver, the agent and the monitor; feeds the server a steady, paced mix of
requests while links drop at random moments; samples both programs from /proc into a CSV; at
the end compares the server's per-query report and the /proc figures with what a healthy run
looks like and exits 0 (all good), 1 (a fault was seen) or 2 (the run could not be set up).
"""

import argparse
import csv
import json
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time

KINDS = ("ping", "query", "stream", "status", "log", "monitor_status")
DEFAULT_MIX = "ping=30,query=20,stream=25,status=10,log=5,monitor_status=10"

# The agent writes replies with a fixed key order; anything else falls back to a full parse.
REPLY_HEAD = re.compile(
    r'\{"query_id": ("(?:[^"\\]|\\.)*"|-?\d+), "sequence_id": (-?\d+), "final": (true|false)'
    r'(, "error": )?')
REQUEST_QID = re.compile(r'\{"query_id": ("(?:[^"\\]|\\.)*"|-?\d+)')
RESEND = re.compile(r"Going to resend (\d+) messages")
RESUME_LINE = re.compile(r"Server requested|Going to resend|aren't enough in the cache|"
                         r"Server restarted|server disconnected")
GREETING = '{"query_id": 0, "payload": {"prev_sequence"'
TRANSCRIPT_WIDTH = 200
TREND_MIN_SECONDS = 600


class SetupError(Exception):
    pass


class Interrupted(Exception):
    pass


class RunFault(Exception):
    """A fault that ends the run early (a program died)."""


# A request written this long before a link drop may have been lost with the link.
IN_TRANSIT_S = 2.0


def now():
    return time.monotonic()


# ---- /proc -------------------------------------------------------------------------------

def proc_figures(pid):
    """VmRSS and VmHWM in KiB, open descriptors and threads; None once the process is gone."""
    try:
        rss = hwm = None
        with open(f"/proc/{pid}/status", encoding="ascii", errors="replace") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("VmHWM:"):
                    hwm = int(line.split()[1])
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        threads = len(os.listdir(f"/proc/{pid}/task"))
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return None
    if rss is None:  # a zombie has no memory lines
        return None
    return {"rss": rss, "hwm": hwm, "fds": fds, "threads": threads}


def rss_trend(samples):
    """Slope of the agent's VmRSS over the samples of the load phase, MiB per 10 minutes."""
    points = [(t, a["rss"] / 1024) for t, phase, a, _ in samples if phase == "load"]
    # Over a few minutes the cache's changing mix of reply sizes outweighs any trend.
    if len(points) < 10 or points[-1][0] - points[0][0] < TREND_MIN_SECONDS:
        return None
    n = len(points)
    mean_t = sum(t for t, _ in points) / n
    mean_r = sum(r for _, r in points) / n
    var = sum((t - mean_t) ** 2 for t, _ in points)
    if var == 0:
        return None
    slope = sum((t - mean_t) * (r - mean_r) for t, r in points) / var
    return slope * 600


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


# ---- the development server's output -----------------------------------------------------

class Link:
    """What the server's transcript tells about the link and the requests."""

    def __init__(self, transcript_path):
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.transcript = open(transcript_path, "w", encoding="utf-8")
        self.port = None
        self.state = "down"  # down, connected, ready (greeted: requests flow)
        self.ready_since = None
        self.connections = 0
        self.drops_by_count = 0
        self.drops_timed = 0
        self.replies = 0
        self.sent = {}  # query id -> time the server wrote it to the agent
        self.disconnects = []  # times of every end of a link
        self.last_reply = now()
        self.queued = {}  # query id -> (kind, time handed to the server)
        self.outstanding = {}  # query id -> time handed over, until its first final reply
        self.answered = {}  # query id -> seconds from hand-over to the first final reply
        self.timed_out = set()
        self.late = set()
        self.report = None
        self.ended = False

    def feed(self, raw):
        line = raw.decode("utf-8", errors="replace").rstrip("\r\n")
        shown = line
        if len(line) > TRANSCRIPT_WIDTH:
            shown = f"{line[:TRANSCRIPT_WIDTH]} ...[{len(line)} chars]"
        self.transcript.write(shown + "\n")
        with self.lock:
            if line.startswith("< {"):
                self._on_reply(line[2:])
            elif line.startswith("> {"):
                self._on_sent(line[2:])
            elif line.startswith("# "):
                self._on_event(line[2:])
            elif line.startswith("listening "):
                self.port = int(line.split()[2])
            elif line.startswith("report-json "):
                self.report = json.loads(line[len("report-json "):])
            self.changed.notify_all()

    def _on_reply(self, text):
        m = REPLY_HEAD.match(text)
        if m:
            key, final = m.group(1), m.group(3) == "true" or m.group(4) is not None
        else:
            try:
                doc = json.loads(text)
                key = json.dumps(doc["query_id"], ensure_ascii=False)
                final = doc.get("final") is True or doc.get("error") is not None
            except (ValueError, KeyError, TypeError):
                return
        self.replies += 1
        self.last_reply = now()
        if not final:
            return
        qid = json.loads(key)
        if qid in self.outstanding:
            handed = self.outstanding.pop(qid)
            self.answered[qid] = now() - handed
            if qid in self.timed_out:
                self.late.add(qid)

    def _on_sent(self, text):
        if text.startswith(GREETING):
            self.state = "ready"
            self.ready_since = now()
            return
        m = REQUEST_QID.match(text)
        if m:
            self.sent.setdefault(json.loads(m.group(1)), now())

    def _on_event(self, text):
        if text.startswith("connected "):
            self.connections += 1
            self.state = "connected"
            self.ready_since = None
        elif text.startswith("disconnected"):
            self.disconnects.append(now())
            self.state = "down"
            self.ready_since = None
        elif text.startswith("dropping the connection after"):
            self.drops_by_count += 1
        elif text.startswith("dropping the connection (script)"):
            self.drops_timed += 1

    def wait_for(self, predicate, timeout):
        deadline = now() + timeout
        with self.lock:
            while not predicate():
                left = deadline - now()
                if left <= 0:
                    return False
                self.changed.wait(min(left, 0.5))
            return True


# ---- requests ----------------------------------------------------------------------------

def parse_mix(text):
    weights = {}
    for item in text.split(","):
        name, _, value = item.partition("=")
        name = name.strip()
        if name not in KINDS or not value.strip().isdigit():
            raise SetupError(f"--mix: expected KIND=WEIGHT with KIND one of {', '.join(KINDS)}")
        weights[name] = int(value)
    if not any(weights.values()):
        raise SetupError("--mix: all weights are 0")
    return weights


def make_request(kind, qid, rng, big_rows):
    if kind == "query":
        payload = {"method": "query",
                   "sql": "SELECT id, name, city, active, created FROM customers "
                          "WHERE id >= ? AND active = ?",
                   "params": [rng.randint(1, 4), 1]}
    elif kind == "stream":
        # 50 to 3000 rows of the big table: from one reply up to 30 of 100 rows.
        count = rng.randint(50, 3000)
        first = rng.randint(0, max(0, big_rows - count))
        payload = {"method": "query",
                   "sql": "SELECT id, amount, label, stamp, flag, ratio FROM big "
                          "WHERE id > ? AND id <= ?",
                   "params": [first, first + count]}
    else:
        payload = {"method": kind}
    envelope = {"query_id": qid}
    if kind in ("query", "stream"):
        envelope["agent_id"] = 1
    envelope["payload"] = payload
    return json.dumps(envelope, ensure_ascii=True)


# ---- the run -----------------------------------------------------------------------------

class Soak:
    def __init__(self, args):
        self.args = args
        self.run = args.run_dir
        self.rng = random.Random(args.seed)
        self.weights = parse_mix(args.mix)
        self.procs = {}  # name -> Popen
        self.link = Link(os.path.join(self.run, "devserver.out"))
        self.samples = []  # (elapsed, phase, agent figures, monitor figures)
        self.phase = "start"
        self.t0 = None
        self.stop_sampling = threading.Event()
        self.counter = 0
        self.per_kind = {k: 0 for k in KINDS}
        self.notes = []

    # -- processes --

    def start_process(self, name, argv, **kwargs):
        err = open(os.path.join(self.run, f"{name}.err"), "wb")
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        proc = subprocess.Popen(argv, stderr=err, **kwargs)
        err.close()
        self.procs[name] = proc
        with open(os.path.join(self.run, "pids"), "a", encoding="ascii") as f:
            f.write(f"{proc.pid} {name}\n")
        return proc

    def alive(self, name):
        proc = self.procs.get(name)
        return proc is not None and proc.poll() is None

    def start_server(self):
        a = self.args
        argv = [os.path.join(a.bin, "courier-devserver"), "--cert", a.cert, "--key", a.key,
                "--listen", "127.0.0.1:0", "--source", f"1:{a.source_password}",
                "--keep-running", "--seed", str(a.seed)]
        if a.drop_replies:
            argv += ["--drop-random", a.drop_replies]
        # A request the agent gave up at a link drop (REQUEST_ABANDONED), or one whose
        # result lost replies, is sent again under a new id: every request must end with
        # a whole result.
        argv += ["--resend-abandoned"]
        proc = self.start_process("devserver", argv, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        threading.Thread(target=self.read_server, args=(proc,), daemon=True).start()
        if not self.link.wait_for(lambda: self.link.port is not None, 15):
            raise SetupError("courier-devserver did not start listening (see devserver.err)")
        return self.link.port

    def read_server(self, proc):
        for raw in proc.stdout:
            self.link.feed(raw)
        with self.link.lock:
            self.link.ended = True
            self.link.transcript.flush()
            self.link.changed.notify_all()

    def script(self, line):
        server = self.procs["devserver"]
        try:
            server.stdin.write(line.encode("utf-8") + b"\n")
            server.stdin.flush()
        except (BrokenPipeError, OSError):
            raise RunFault("courier-devserver stopped reading its script") from None

    def write_config(self, port):
        a = self.args
        with open(a.config, "a", encoding="utf-8") as f:
            f.write(f"\n[server]\nhost = 127.0.0.1\nport = {port}\n\n"
                    f"[db1]\nid = 1\npassword = {a.source_password}\ndb_host = localhost\n"
                    f"db_user = soak\ndb_password = soak\ndb_database = {a.database}\n")

    def stop_program(self, name, timeout=20):
        """Interrupt (the programs' orderly end) and return the exit status, or None."""
        proc = self.procs.get(name)
        if proc is None:
            return None
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.notes.append(f"{name} did not end within {timeout} s of an interrupt")
                proc.kill()
                proc.wait()
                return None
        return proc.returncode

    def kill_all(self):
        for proc in self.procs.values():
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
        deadline = now() + 10
        for proc in self.procs.values():
            try:
                proc.wait(max(0.1, deadline - now()))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    # -- sampling --

    def sample_pair(self):
        return (proc_figures(self.procs["agent"].pid), proc_figures(self.procs["monitor"].pid))

    def sampler(self):
        path = os.path.join(self.run, "samples.csv")
        with open(path, "w", newline="", encoding="ascii") as f:
            out = csv.writer(f)
            out.writerow(["time", "elapsed_s", "phase",
                          "agent_rss_kib", "agent_hwm_kib", "agent_fds", "agent_threads",
                          "monitor_rss_kib", "monitor_fds", "monitor_threads",
                          "requests_sent", "answered", "outstanding", "replies",
                          "link", "connections", "drops"])
            while True:
                agent, monitor = self.sample_pair()
                elapsed = now() - self.t0
                if agent:
                    self.samples.append((elapsed, self.phase, agent, monitor))
                with self.link.lock:
                    link = self.link
                    row = [len(link.sent), len(link.answered), len(link.outstanding),
                           link.replies, link.state, link.connections,
                           link.drops_by_count + link.drops_timed]
                a = agent or {}
                m = monitor or {}
                out.writerow([time.strftime("%Y-%m-%dT%H:%M:%S"), f"{elapsed:.1f}", self.phase,
                              a.get("rss", ""), a.get("hwm", ""), a.get("fds", ""),
                              a.get("threads", ""), m.get("rss", ""), m.get("fds", ""),
                              m.get("threads", "")] + row)
                f.flush()
                if self.stop_sampling.wait(self.args.sample_seconds):
                    return

    def check_programs(self):
        for name in ("agent", "monitor", "devserver"):
            if not self.alive(name):
                code = self.procs[name].returncode
                raise RunFault(f"{name} ended during the run (exit status {code}); "
                               f"see {name}.err and the logs")

    # -- load --

    def send_request(self):
        kinds = list(self.weights)
        kind = self.rng.choices(kinds, weights=[self.weights[k] for k in kinds])[0]
        self.counter += 1
        qid = f"{kind}-{self.counter}"
        line = make_request(kind, qid, self.rng, self.args.big_rows)
        with self.link.lock:
            t = now()
            self.link.queued[qid] = (kind, t)
            self.link.outstanding[qid] = t
        self.per_kind[kind] += 1
        self.script(line)

    def expire(self):
        """Requests without a final reply for too long leave the window, so one lost reply
        does not stall the load; they are judged at the end."""
        limit = now() - self.args.request_timeout
        with self.link.lock:
            for qid, handed in self.link.outstanding.items():
                if handed < limit and qid not in self.link.timed_out:
                    self.link.timed_out.add(qid)

    def in_window(self):
        with self.link.lock:
            return len(self.link.outstanding) - len(
                self.link.timed_out.intersection(self.link.outstanding))

    def load(self, until):
        a = self.args
        rate = a.rate
        next_request = now()
        next_drop = now() + self.rng.expovariate(1 / a.drop_every) if a.drop_every else None
        while now() < until:
            self.check_programs()
            self.expire()
            t = now()
            if next_drop is not None and t >= next_drop:
                if self.link.state == "ready":
                    self.script("!drop")
                next_drop = t + self.rng.expovariate(1 / a.drop_every)
            if t >= next_request and self.in_window() < a.window:
                self.send_request()
                # A full window delays requests; don't make up for it with a burst.
                next_request = max(next_request, t - 1) + self.rng.expovariate(rate)
            wake = min(x for x in (next_request, next_drop, until) if x is not None)
            time.sleep(min(max(0.0, wake - now()), 0.05))

    def quiet_point(self, label):
        """No requests in flight and the link up for a while: descriptors and threads of
        this moment compare with those of another quiet moment."""
        self.phase = f"quiet-{label}"
        link = self.link

        # A request abandoned at a link drop never gets a reply; once nothing has arrived
        # for a while on a live link, whatever is still open stays open.
        def settled():
            if not set(link.outstanding) - link.timed_out:
                return True
            return (link.state == "ready" and now() - link.ready_since >= 3
                    and now() - link.last_reply >= 10)

        deadline = now() + self.args.request_timeout
        while not link.wait_for(settled, 1):
            self.check_programs()
            self.expire()
            if now() > deadline:
                self.notes.append(f"requests still in flight at the {label} quiet point")
                break
        if not link.wait_for(lambda: link.state == "ready" and now() - link.ready_since >= 3, 60):
            self.notes.append(f"the link was not up at the {label} quiet point")
        # A finished connection of the status endpoint keeps its descriptors until the agent
        # accepts the next client, and on a quiet link the next client is the monitor's
        # next watch. So the window outlasts one watch period, and its figures are the
        # medians of its last ten seconds: the settled state after a watch, with a watch
        # that happens to run right then outvoted.
        figures = []
        for _ in range(int(self.args.quiet_seconds)):
            time.sleep(1)
            self.check_programs()
            figures.append(self.sample_pair())
        result = {}
        for index, name in enumerate(("agent", "monitor")):
            values = [f[index] for f in figures[-10:] if f[index]]
            result[name] = {key: sorted(v[key] for v in values)[len(values) // 2]
                            for key in ("rss", "fds", "threads")}
            self.dump_handles(name, label)
        self.phase = "load"
        return result

    def dump_handles(self, name, label):
        """What the descriptors point at and the thread names, for reading a growth later."""
        pid = self.procs[name].pid
        lines = []
        try:
            for fd in sorted(os.listdir(f"/proc/{pid}/fd"), key=int):
                try:
                    lines.append(f"fd {fd} {os.readlink(f'/proc/{pid}/fd/{fd}')}")
                except OSError:
                    pass
            for tid in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
                try:
                    with open(f"/proc/{pid}/task/{tid}/comm", encoding="utf-8") as f:
                        lines.append(f"thread {tid} {f.read().strip()}")
                except OSError:
                    pass
        except OSError:
            return
        with open(os.path.join(self.run, f"handles-{name}-{label}.txt"), "w",
                  encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")

    # -- end --

    def finish_server(self):
        self.script("!quit")
        if not self.link.wait_for(lambda: self.link.report is not None or self.link.ended, 60):
            raise SetupError("courier-devserver printed no report")
        try:
            self.procs["devserver"].wait(15)
        except subprocess.TimeoutExpired:
            self.notes.append("courier-devserver did not exit after its report")
        if self.link.report is None:
            raise SetupError("courier-devserver ended without a report")
        return self.link.report

    def main(self):
        a = self.args
        port = self.start_server()
        self.write_config(port)
        agent_exe = os.path.join(a.install, "agent", "sqlcourier")
        monitor_exe = os.path.join(a.install, "monitor", "courierwatch")
        self.start_process("agent", [agent_exe])
        self.start_process("monitor", [monitor_exe])
        if not self.link.wait_for(lambda: self.link.state == "ready", 60):
            raise SetupError("the agent did not connect and get greeted within 60 s "
                             "(see agent.err and agent.log)")
        self.t0 = now()
        sampler = threading.Thread(target=self.sampler, daemon=True)
        sampler.start()

        total = a.minutes * 60
        warmup = a.warmup if a.warmup is not None else min(max(90.0, 0.15 * total), 300.0)
        warmup = min(warmup, total / 2)
        print(f"soak: {a.minutes:g} min, warm-up {warmup:.0f} s, seed {a.seed}, "
              f"rate {a.rate:g}/s, window {a.window}, drops after {a.drop_replies or '-'} "
              f"replies and every ~{a.drop_every:g} s", flush=True)
        self.phase = "warm-up"
        self.load(self.t0 + warmup)
        start = self.quiet_point("start")
        print(f"soak: start figures taken at {now() - self.t0:.0f} s; "
              f"{total - warmup:.0f} s of load follow", flush=True)
        # The quiet points don't count as load time.
        self.load(now() + total - warmup)
        end = self.quiet_point("end")
        self.phase = "stop"
        report = self.finish_server()
        agent_status = self.stop_program("agent")
        monitor_status = self.stop_program("monitor")
        self.stop_sampling.set()
        sampler.join(timeout=self.args.sample_seconds + 5)
        return self.judge(report, start, end, agent_status, monitor_status)

    def agent_log(self):
        try:
            with open(os.path.join(os.path.dirname(self.args.config), "agent.log"),
                      encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    @staticmethod
    def last_attempt(queries, qid):
        """The report's entry of the last repetition of a request (the server sends a
        request again under a new id when the agent abandoned it or it ended with loss)."""
        q = queries.get(qid, {})
        seen = {qid}
        while q.get("retried_as") is not None and q["retried_as"] not in seen:
            seen.add(q["retried_as"])
            q = queries.get(q["retried_as"], {})
        return q

    def classify_unanswered(self, unanswered, queries):
        """Splits requests without a whole result into those the link explains and the rest.
        Every request the agent has read ends with a final reply, REQUEST_ABANDONED when it
        was given up at a drop (and then sent again); but requests have no acknowledgement,
        so one written just before a drop (within IN_TRANSIT_S of it, the first write or a
        repetition) may never have reached the agent, whatever its kind."""
        in_transit, unexplained = [], []
        for qid in unanswered:
            attempts = [qid]
            q = queries.get(qid, {})
            while q.get("retried_as") is not None and q["retried_as"] not in attempts:
                attempts.append(q["retried_as"])
                q = queries.get(q["retried_as"], {})
            written = [self.link.sent.get(a) for a in attempts]
            if any(t is not None and any(t <= d <= t + IN_TRANSIT_S
                                         for d in self.link.disconnects) for t in written):
                in_transit.append(qid)
            else:
                unexplained.append(qid)
        return in_transit, unexplained

    def first_figures(self, index):
        """The earliest sample of a program that shows it fully started."""
        for sample in self.samples:
            figures = sample[2 + index]
            if figures and figures["rss"] > 0:
                return figures
        return None

    def judge(self, report, start, end, agent_status, monitor_status):
        a = self.args
        link = self.link
        totals = report["totals"]
        queries = {q["query_id"]: q for q in report["queries"]}
        log = self.agent_log()
        faults = []

        queued = list(link.queued)
        never_sent = [q for q in queued if not queries.get(q, {}).get("sent")]

        def whole(qid):
            q = self.last_attempt(queries, qid)
            return (q.get("final") and q.get("complete") and not q.get("abandoned")
                    and not q.get("ended_with_loss"))
        unanswered = [q for q in queued if not whole(q)]
        abandoned = sum(1 for q in report["queries"] if q.get("abandoned"))
        retried = totals.get("retried", 0)
        in_transit, unexplained = self.classify_unanswered(unanswered, queries)
        confirmed, unconfirmed = [], in_transit
        overflows = [line for line in log if "aren't enough in the cache" in line]
        gaps, dups = totals["gaps"], totals["duplicates"]
        # Error replies other than the abandoned ones: nothing in the mix should fail.
        errors = sum(1 for q in report["queries"] if q.get("errors") and not q.get("abandoned"))
        if never_sent:
            faults.append(f"{len(never_sent)} requests never left the server")
        if unexplained:
            faults.append(f"{len(unexplained)} requests without a final reply")
        if dups:
            faults.append(f"{dups} duplicated replies")
        if gaps and not overflows:
            faults.append(f"{gaps} replies lost (sequence ids never received)")
        if errors:
            faults.append(f"{errors} error replies (the mix holds no request that should fail)")

        samples = self.samples
        peak_rss = max([s[2]["rss"] for s in samples] + [start["agent"]["rss"],
                                                          end["agent"]["rss"]])
        hwm = max([s[2]["hwm"] for s in samples] or [0])
        tolerance = max(a.mem_tolerance_mib * 1024,
                        a.mem_tolerance_pct / 100 * start["agent"]["rss"])
        grown = end["agent"]["rss"] - start["agent"]["rss"]
        if grown > tolerance:
            faults.append(f"agent VmRSS grew by {mib(grown)} after warm-up "
                          f"(allowed {mib(tolerance)})")
        for name in ("agent", "monitor"):
            for key, label in (("fds", "open descriptors"), ("threads", "threads")):
                if end[name][key] > start[name][key]:
                    faults.append(f"{name} {label} grew from {start[name][key]} "
                                  f"to {end[name][key]}")
        if agent_status != 0:
            faults.append(f"agent exit status {agent_status} after the interrupt")
        if monitor_status != 0:
            faults.append(f"monitor exit status {monitor_status} after the interrupt")

        lines = []
        out = lines.append
        kinds = ", ".join(f"{k} {n}" for k, n in self.per_kind.items() if n)
        duration = (samples[-1][0] if samples else 0) / 60
        out(f"== soak result: {duration:.1f} min, seed {a.seed}, run folder {self.run}")
        out(f"requests   {len(queued)} sent ({kinds})")
        out(f"           {len(queued) - len(never_sent)} written to the agent, "
            f"{len(queued) - len(unanswered)} answered with a final reply "
            f"({len(link.late)} after more than {a.request_timeout:g} s)")
        out(f"           {abandoned} abandoned by the agent at a link drop (REQUEST_ABANDONED), "
            f"{retried} sent again by the server; {len(unanswered)} without a whole result: "
            f"{len(unconfirmed)} written just before a drop (lost unread); unexplained "
            f"{len(unexplained)}")
        latencies = sorted(link.answered.values())
        if latencies:
            out(f"           time to the final reply: median {latencies[len(latencies) // 2]:.2f}"
                f" s, 99th percentile {latencies[int(len(latencies) * 0.99)]:.2f} s, "
                f"max {latencies[-1]:.2f} s")
        resends = [int(m.group(1)) for m in map(RESEND.search, log) if m]
        out(f"replies    {totals['replies']} received, {gaps} lost (gaps), {dups} duplicated, "
            f"{errors} requests with error replies other than abandoned, {totals['malformed']} malformed; the agent resent "
            f"{sum(resends)} in {len(resends)} resumes, {totals['resent']} of them arrived twice "
            f"(asked again from below a hole)")
        out(f"link       {totals['connections']} connections, {link.drops_by_count} drops after "
            f"a reply count, {link.drops_timed} at random times, {len(overflows)} resumes "
            f"refused for want of cache")
        fa, fm = self.first_figures(0), self.first_figures(1)
        out(f"agent      VmRSS first {mib(fa['rss']) if fa else '-'}, after warm-up "
            f"{mib(start['agent']['rss'])}, end {mib(end['agent']['rss'])}, peak sampled "
            f"{mib(peak_rss)} (VmHWM {mib(hwm)}); allowed growth {mib(tolerance)}")
        trend = rss_trend(samples)
        if trend is not None:
            out(f"           VmRSS trend under load after warm-up: {trend:+.2f} MiB per 10 min "
                f"(least squares over {sum(1 for x in samples if x[1] == 'load')} samples)")
        else:
            out(f"           VmRSS trend: load after warm-up too short (under "
                f"{TREND_MIN_SECONDS // 60} min)")
        out(f"           descriptors {start['agent']['fds']} -> {end['agent']['fds']}, "
            f"threads {start['agent']['threads']} -> {end['agent']['threads']}"
            + (f" (first sample {fa['fds']} / {fa['threads']})" if fa else ""))
        out(f"monitor    VmRSS first {mib(fm['rss']) if fm else '-'}, after warm-up "
            f"{mib(start['monitor']['rss'])}, end {mib(end['monitor']['rss'])}; descriptors "
            f"{start['monitor']['fds']} -> {end['monitor']['fds']}, threads "
            f"{start['monitor']['threads']} -> {end['monitor']['threads']}")
        out(f"exit       agent {agent_status}, monitor {monitor_status} (after an interrupt)")
        for note in self.notes:
            out(f"note       {note}")
        listed = set(unanswered)
        detail = [q for q in report["queries"]
                  if q["query_id"] in listed or q["gaps"] or q["duplicates"]]
        if detail:
            out("details    query id: what the server received (sequence ids)")
            for q in detail[:60]:
                qid = q["query_id"]
                why = ("abandoned, logged" if qid in confirmed else
                       "written just before a drop" if qid in unconfirmed else
                       "unexplained" if qid in unexplained else "")
                out(f"           {qid}: count={q['count']} min={q['min']} max={q['max']} "
                    f"gaps={q['gaps']} missing={q['missing']} duplicates={q['duplicates']} "
                    f"final={q['final']}" + (f" ({why})" if why else ""))
        if unexplained or (gaps and not overflows) or dups:
            out("           the agent log's resume lines:")
            for line in [x for x in log if RESUME_LINE.search(x)][-40:]:
                out(f"           {line}")
        verdict = "PASS" if not faults else "FAIL: " + "; ".join(faults)
        out(f"verdict    {verdict}")
        text = "\n".join(lines)
        print(text, flush=True)
        with open(os.path.join(self.run, "summary.txt"), "w", encoding="utf-8") as f:
            f.write(text + "\n")
        return 0 if not faults else 1


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--bin", required=True, help="folder of courier-devserver")
    p.add_argument("--run-dir", required=True)
    p.add_argument("--install", required=True, help="installation folder (agent/, monitor/)")
    p.add_argument("--config", required=True, help="config.ini of the sample installation")
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--database", required=True, help="SQLite sample database")
    p.add_argument("--big-rows", type=int, default=20000)
    p.add_argument("--source-password", required=True)
    p.add_argument("--minutes", type=float, default=30)
    p.add_argument("--warmup", type=float, default=None, help="seconds (default 15 %%, 90-300)")
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--rate", type=float, default=8.0, help="requests per second")
    p.add_argument("--window", type=int, default=20, help="requests in flight at most")
    p.add_argument("--mix", default=DEFAULT_MIX)
    p.add_argument("--drop-replies", default="50:1000",
                   help="drop the link after a random reply count MIN:MAX ('' for none)")
    p.add_argument("--drop-every", type=float, default=20.0,
                   help="mean seconds between timed drops (0 for none)")
    p.add_argument("--request-timeout", type=float, default=30.0,
                   help="seconds after which a request leaves the window of requests in flight")
    p.add_argument("--sample-seconds", type=float, default=5.0)
    p.add_argument("--quiet-seconds", type=float, default=75.0,
                   help="length of the sampling window of each quiet point")
    p.add_argument("--mem-tolerance-mib", type=float, default=8.0)
    p.add_argument("--mem-tolerance-pct", type=float, default=10.0)
    args = p.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1, 2**31)

    soak = Soak(args)

    def on_signal(signum, _frame):
        raise Interrupted(signal.Signals(signum).name)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        return soak.main()
    except SetupError as e:
        print(f"soak: {e}", file=sys.stderr)
        return 2
    except RunFault as e:
        print(f"soak: FAIL: {e}", file=sys.stderr)
        return 1
    except Interrupted as e:
        print(f"soak: interrupted ({e})", file=sys.stderr)
        return 130
    finally:
        soak.stop_sampling.set()
        soak.kill_all()


if __name__ == "__main__":
    sys.exit(main())
