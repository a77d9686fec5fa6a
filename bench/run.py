#!/usr/bin/env python3
"""Records one large synthetic stream with marrowquill, with curl (the same
request bytes, the reply body written raw to a file: what the transport
alone costs) and with ffmpeg's MMSH client, on demand and as a live
broadcast, for packets of 3200, 512 and 16000 bytes, and with ring_floor
(the same receives through the same ring, the bodies stored, nothing
else: the floor of marrowquill's own cost); the contenders take turns,
round after round, in a rotating order. Then N recordings at
real-time pace from one live sender (N = 200 and 1000).

The replies come from bench/sender.c, which replays with sendfile the bytes
that the loopback test server (mmsh_server --synthetic) sent for the same
requests, recorded once per stream before the rounds: the sender does no
work per packet, so no client waits for it. Its own CPU time is shown
beside every row.

Every contender is a child of bench/spawn.c; its user and system CPU time
and its peak resident set come from wait4's rusage, its wall time from a
monotonic clock around the spawn and the wait. With --client-cpu,
--sender-cpu and --swarm-cpus the processes are pinned with taskset.

MB below are 10^6 bytes of the recording: the stored file of marrowquill,
header plus packets. Every contender moves the same reply over the same
loopback, so CPU per MB and its ratios compare like with like. A ratio is
taken within a round (the two runs next to each other in time) and shown
with its minimum, median and maximum over the rounds.

With --baseline BINARY another build of marrowquill (an earlier commit,
say) takes its turns too, on demand and live ("baseline", "baseline-live"),
and the CPU ratios of this build to it are shown for every packet size.

Usage: bench/run.py --build DIR [--rounds R] [--mb MB] [--results FILE]
                    [--baseline BINARY]
                    [--client-cpu CPU] [--sender-cpu CPU] [--swarm-cpus LIST]
                    [--swarm 200,1000] [--swarm-seconds S] [--workdir DIR]
The figures replace the part of FILE between the markers
"<!-- figures:begin -->" and "<!-- figures:end -->"; the rest of FILE (the
analysis) is kept. Without markers the figures are appended.
"""

import argparse
import datetime
import os
import platform
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BEGIN = "<!-- figures:begin -->"
END = "<!-- figures:end -->"
HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = (3200, 512, 16000)          # packet sizes; the first is the main row
SWARM_PACKET = 3200
SWARM_INTERVAL_MS = 100             # the synthetic stream's packet spacing: real time
RUN_TIMEOUT = 900                   # s, for any one child of the runner
# The transports whose rows are served by their own test server, with
# ffmpeg's client of the same protocol beside marrowquill. ffmpeg's RTSP
# client reads Windows Media servers' packets poorly: a failed recording of
# it is shown, not fatal.
SERVED = {
    "mmst": {"label": "MMS over TCP", "server": "mmst_server", "scheme": "mmst",
             "client": "mmst", "ffmpeg_input": [], "ffmpeg_may_fail": False,
             "ffmpeg_server": []},
    "rtsp": {"label": "RTSP", "server": "rtsp_server", "scheme": "rtsp",
             "client": "RTSP", "ffmpeg_input": ["-rtsp_transport", "tcp"],
             "ffmpeg_may_fail": True,
             # ffmpeg reads on after the EndOfStream notice until the
             # server closes: for it the server closes at the end instead.
             "ffmpeg_server": ["--no-eos"]},
}


def fail(text):
    print("bench: " + text, file=sys.stderr)
    sys.exit(1)


def pinned(argv, cpus):
    return ["taskset", "-c", cpus] + argv if cpus else argv


# ------------------------------------------------------------------ servers

class Served:
    """A server process that prints "PORT <n>" and leaves by itself."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        m = re.match(r"PORT (\d+)", line)
        if not m:
            self.proc.kill()
            fail("%s did not start: %s" % (argv[0], self.proc.stderr.read().decode()))
        self.port = int(m.group(1))

    def finish(self, wait=30):
        """Waits for the server to leave; gives its rusage (None when it had
        to be stopped)."""
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            pid, status, ru = os.wait4(self.proc.pid, os.WNOHANG)
            if pid == self.proc.pid:
                self.proc.returncode = os.waitstatus_to_exitcode(status)
                return ru
            time.sleep(0.01)
        self.proc.terminate()
        self.proc.wait()
        return None


def read_log(path):
    """Every logged request: '=== request k len\\n' len bytes '\\n=== end\\n'."""
    data = open(path, "rb").read() if os.path.exists(path) else b""
    out, pos = [], 0
    while True:
        m = re.compile(rb"=== request (\d+) (\d+)\n").match(data, pos)
        if not m:
            return out
        n = int(m.group(2))
        out.append(data[m.end():m.end() + n].decode("latin-1"))
        pos = m.end() + n + len("\n=== end\n")


def fetch_to(port, request, path):
    """Sends request to 127.0.0.1:port and stores every byte of the reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s, open(path, "wb") as f:
        s.sendall(request.encode("latin-1"))
        buf = bytearray(1 << 20)
        while True:
            n = s.recv_into(buf)
            if n == 0:
                return
            f.write(buf[:n])


def chunks_of(path):
    """(type letter, body length) of every chunk after the HTTP header."""
    data = open(path, "rb").read()
    pos = data.find(b"\r\n\r\n")
    if pos < 0:
        fail(path + " has no HTTP header")
    pos += 4
    out = []
    while pos + 4 <= len(data):
        n = data[pos + 2] | data[pos + 3] << 8
        out.append((chr(data[pos + 1]), n - 8))
        pos += 4 + n
    return out, len(data) - data.find(b"\r\n\r\n") - 4


# ------------------------------------------------------------ measurement

def compile_c(workdir, name):
    cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if not cc:
        fail("no C compiler for bench/%s.c" % name)
    exe = os.path.join(workdir, name)
    subprocess.run([cc, "-O2", "-o", exe, os.path.join(HERE, name + ".c")], check=True)
    return exe


def parse_rusage_line(words):
    return {"wall": float(words[0]), "user": float(words[1]), "sys": float(words[2]),
            "rss": int(words[3]), "status": int(words[4])}


def curl_argv(request, port, outfile):
    """curl sending the given request's lines: the request line's target and
    HTTP/1.0, every header line as -H (this replaces curl's own Host, Accept
    and User-Agent, so nothing of curl's is added)."""
    lines = request.split("\r\n")
    method, target, version = lines[0].split(" ")
    if method != "GET" or version != "HTTP/1.0":
        fail("unexpected request line: " + lines[0])
    argv = ["curl", "-sS", "--http1.0", "-o", outfile]
    for line in lines[1:]:
        if line:
            argv += ["-H", line]
    return argv + ["http://127.0.0.1:%d%s" % (port, target)]


def same_lines(a, b):
    """The same request lines, whatever their order after the request line."""
    la, lb = a.split("\r\n"), b.split("\r\n")
    return la[0] == lb[0] and sorted(la[1:]) == sorted(lb[1:])


# --------------------------------------------------------------- contenders

class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.mq = os.path.join(self.build, "marrowquill")
        self.server = os.path.join(self.build, "mmsh_server")
        self.floor = os.path.join(self.build, "ring_floor")
        self.baseline = os.path.abspath(args.baseline) if args.baseline else None
        # The transports served by a test server of their own, not replayed.
        self.served_servers = {k: os.path.join(self.build, t["server"])
                               for k, t in SERVED.items()}
        for exe in (self.mq, self.server, self.floor) + ((self.baseline,) if self.baseline else ()):
            if not os.access(exe, os.X_OK):
                fail(exe + " is missing; build it first")
        if not shutil.which("curl"):
            fail("curl is missing (tools/ensure-deps.sh bench installs it)")
        if (args.client_cpu or args.sender_cpu or args.swarm_cpus) and not shutil.which("taskset"):
            fail("taskset is missing (util-linux)")
        self.have_ffmpeg = shutil.which("ffmpeg") is not None
        self.work = tempfile.mkdtemp(prefix="mq-bench-", dir=args.workdir)
        self.spawn = compile_c(self.work, "spawn")
        self.sender = compile_c(self.work, "sender")
        self.replies = os.path.join(self.work, "replies")
        os.mkdir(self.replies)
        # What the launcher alone leaves in a child's peak RSS.
        self.floor_rss = min(self.measure(["true"], self.work, os.devnull)["rss"]
                             for _ in range(3))
        self.requests = {}        # "probe", "ondemand", "live": marrowquill's requests
        self.stream = {}          # per packet size: what the replies hold

    def measure(self, argv, cwd, stdout_path):
        """Runs argv in cwd through bench/spawn.c, pinned to the client CPU."""
        out = subprocess.run(pinned([self.spawn, stdout_path] + argv, self.args.client_cpu),
                             cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             check=True, timeout=RUN_TIMEOUT).stdout.decode().split()
        return parse_rusage_line(out)

    def rundir(self):
        d = os.path.join(self.work, "run")
        shutil.rmtree(d, ignore_errors=True)
        os.mkdir(d)
        return d

    def test_server(self, extra, conns):
        log = os.path.join(self.work, "server-requests.log")
        if os.path.exists(log):
            os.unlink(log)
        s = Served([self.server, "--port", "0", "--log", log, "--lifetime", "900",
                    "--max-connections", str(conns)] + extra)
        s.log = log
        return s

    def learn_requests(self):
        """A short recording of each kind from the test server gives
        marrowquill's probe and stream requests, which record the replies
        and which curl sends."""
        for kind, extra in (("ondemand", []), ("live", ["--live"])):
            d = self.rundir()
            s = self.test_server(["--synthetic", "10,3200"] + extra, 2)
            r = self.measure([self.mq, "http://127.0.0.1:%d/x.asf" % s.port], d,
                             os.path.join(self.work, "mq.out"))
            s.finish()
            reqs = read_log(s.log)
            if r["status"] != 0 or len(reqs) != 2 or "xPlayStrm=1" not in reqs[1]:
                fail("marrowquill did not probe and request the %s stream" % kind)
            self.requests["probe"] = reqs[0]
            self.requests[kind] = reqs[1]

    def record_replies(self, size, packets, live_only=False, tag=None):
        """The test server's replies to marrowquill's requests for a stream
        of packets x size bytes, stored for the sender; and what they hold."""
        tag = tag or str(size)
        info = {"size": size, "packets": packets, "files": {}}
        for kind in (("live",) if live_only else ("ondemand", "live")):
            extra = ["--live"] if kind == "live" else []
            s = self.test_server(["--synthetic", "%d,%d" % (packets, size)] + extra, 2)
            probe = os.path.join(self.replies, "%s-%s.probe" % (tag, kind))
            stream = os.path.join(self.replies, "%s-%s.stream" % (tag, kind))
            fetch_to(s.port, self.requests["probe"], probe)
            fetch_to(s.port, self.requests[kind], stream)
            s.finish()
            chunks, body = chunks_of(stream)
            header = sum(n for t, n in chunks if t == "H")
            data = [n for t, n in chunks if t == "D"]
            if len(data) != packets or any(n != size for n in data) or chunks[-1][0] != "E":
                fail("the recorded %s reply does not hold %d packets of %d bytes" %
                     (kind, packets, size))
            info["files"][kind] = (probe, stream)
            info["expected"] = header + packets * size     # marrowquill's file
            info["body"] = body                            # curl's file
        self.stream[tag] = info
        return info

    def drop_replies(self, tag):
        for probe, stream in self.stream[tag]["files"].values():
            os.unlink(probe)
            os.unlink(stream)

    def sender_for(self, info, kind, conns, interval_ms=0):
        log = os.path.join(self.work, "sender-requests.log")
        if os.path.exists(log):
            os.unlink(log)
        probe, stream = info["files"][kind]
        s = Served(pinned([self.sender, "--probe", probe, "--stream", stream, "--log", log,
                           "--max-connections", str(conns), "--lifetime", str(RUN_TIMEOUT),
                           "--interval-ms", str(interval_ms)], self.args.sender_cpu))
        s.log = log
        return s

    def run_one(self, name, tag):
        info = self.stream[tag]
        live = name.endswith("-live")
        kind = "live" if live else "ondemand"
        d = self.rundir()
        out = os.path.join(self.work, name + ".out")
        s = self.sender_for(info, kind, 1 if name.startswith("curl") or name == "ring-floor" else 2)
        url = "http://127.0.0.1:%d/x.asf" % s.port
        if name.startswith("marrowquill"):
            argv, stored = [self.mq, url], "x.asf"
        elif name.startswith("baseline"):
            argv, stored = [self.baseline, url], "x.asf"
        elif name == "ring-floor":
            request = os.path.join(self.work, "ondemand.request")
            with open(request, "w", encoding="latin-1") as f:
                f.write(self.requests[kind])
            argv, stored = [self.floor, str(s.port), request, "x.asf"], "x.asf"
        elif name.startswith("curl"):
            argv, stored = curl_argv(self.requests[kind], s.port, "x.raw"), "x.raw"
        else:
            argv = ["ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-loglevel", "error",
                    "-y", "-i", "mmsh://127.0.0.1:%d/x.asf" % s.port, "-c", "copy",
                    "-f", "asf", "x.asf"]
            stored = "x.asf"
        r = self.measure(argv, d, out)
        sru = s.finish()
        r["sender"] = (sru.ru_utime + sru.ru_stime) if sru else float("nan")
        path = os.path.join(d, stored)
        r["bytes"] = os.path.getsize(path) if os.path.exists(path) else -1
        r["ok"] = r["status"] == 0 and r["bytes"] > 0
        if name.startswith("marrowquill") or name.startswith("baseline"):
            r["ok"] = r["ok"] and r["bytes"] == info["expected"]
            r["ok"] = r["ok"] and b"Transfer complete.\n" in open(out, "rb").read()
        if name == "ring-floor":
            r["ok"] = r["ok"] and r["bytes"] == info["expected"]
        if name.startswith("curl"):
            sent = read_log(s.log)
            mine = self.requests[kind]
            if len(sent) != 1 or not same_lines(sent[0], mine) or len(sent[0]) != len(mine):
                fail("curl did not send marrowquill's request:\n" + (sent[0] if sent else ""))
            if r["bytes"] != info["body"]:
                fail("curl stored %d bytes, not the %d of the reply body" %
                     (r["bytes"], info["body"]))
        if not r["ok"]:
            print(open(out, "rb").read()[-2000:].decode("latin-1"), file=sys.stderr)
            fail("%s failed (status %d, %d bytes stored)" % (name, r["status"], r["bytes"]))
        shutil.rmtree(d, ignore_errors=True)
        return r

    def served_source(self, size, packets):
        """The ASF file that the served rows (MMS over TCP, RTSP) serve:
        marrowquill's own on-demand recording of the synthetic stream."""
        d = self.rundir()
        s = self.test_server(["--synthetic", "%d,%d" % (packets, size)], 2)
        r = self.measure([self.mq, "http://127.0.0.1:%d/x.asf" % s.port], d,
                         os.path.join(self.work, "mq.out"))
        s.finish()
        src = os.path.join(self.work, "served-source.asf")
        if r["status"] != 0:
            fail("marrowquill did not record the stream for the served rows")
        shutil.move(os.path.join(d, "x.asf"), src)
        self.served_file = src
        self.served_expected = os.path.getsize(src)

    def run_served(self, kind, name):
        """One recording over a served transport from its test server,
        unpaced: marrowquill (KIND-marrowquill) or ffmpeg's client of that
        protocol (KIND-ffmpeg). Each makes one connection (marrowquill's
        play goes on on its probe's), after which the server exits and its
        CPU is known."""
        t = SERVED[kind]
        d = self.rundir()
        out = os.path.join(self.work, name + ".out")
        mine = name == kind + "-marrowquill"
        s = Served(pinned([self.served_servers[kind], "--port", "0", "--asf", self.served_file,
                           "--max-connections", "1",
                           "--lifetime", str(RUN_TIMEOUT)] + ([] if mine else t["ffmpeg_server"]),
                          self.args.sender_cpu))
        url = "%s://127.0.0.1:%d/x.asf" % (t["scheme"], s.port)
        if mine:
            argv = [self.mq, url]
        else:
            argv = (["ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-y"]
                    + t["ffmpeg_input"] + ["-i", url, "-c", "copy", "-f", "asf", "x.asf"])
        r = self.measure(argv, d, out)
        sru = s.finish()
        r["sender"] = (sru.ru_utime + sru.ru_stime) if sru else float("nan")
        path = os.path.join(d, "x.asf")
        r["bytes"] = os.path.getsize(path) if os.path.exists(path) else -1
        r["ok"] = r["status"] == 0 and r["bytes"] > 0
        if mine:
            r["ok"] = (r["ok"] and r["bytes"] == self.served_expected and
                       b"Transfer complete.\n" in open(out, "rb").read())
        if not r["ok"] and (mine or not t["ffmpeg_may_fail"]):
            print(open(out, "rb").read()[-2000:].decode("latin-1"), file=sys.stderr)
            fail("%s failed (status %d, %d bytes stored)" % (name, r["status"], r["bytes"]))
        shutil.rmtree(d, ignore_errors=True)
        return r

    def run_swarm(self, n, packets):
        """n marrowquill recordings of one live stream at real-time pace,
        all at once, from one sender."""
        tag = "swarm"
        info = self.stream.get(tag) or self.record_replies(SWARM_PACKET, packets, True, tag)
        d = self.rundir()
        s = self.sender_for(info, "live", 2 * n, SWARM_INTERVAL_MS)
        url = "http://127.0.0.1:%d/live.asf" % s.port
        t0 = time.monotonic()
        out = subprocess.run(pinned([self.spawn, "--swarm", str(n), d, self.mq, url],
                                    self.args.swarm_cpus),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, check=True,
                             timeout=RUN_TIMEOUT).stdout.decode().splitlines()
        wall = time.monotonic() - t0
        sru = s.finish()
        runs = {}
        for line in out:
            words = line.split()
            runs[int(words[0])] = parse_rusage_line(words[1:])
        failed = 0
        for k in range(n):
            r = runs.get(k)
            f = os.path.join(d, str(k), "live.asf")
            log = os.path.join(d, str(k), "log")
            ok = (r is not None and r["status"] == 0 and os.path.exists(f) and
                  os.path.getsize(f) == info["expected"] and
                  b"Transfer complete.\n" in open(log, "rb").read())
            failed += 0 if ok else 1
        shutil.rmtree(d, ignore_errors=True)
        rs = list(runs.values())
        return {"n": n, "packets": packets, "wall": wall, "failed": failed,
                "cpu": sum(r["user"] + r["sys"] for r in rs),
                "user": sum(r["user"] for r in rs), "sys": sum(r["sys"] for r in rs),
                "rec_wall": statistics.median(r["wall"] for r in rs) if rs else float("nan"),
                "rss_median": statistics.median(r["rss"] for r in rs) if rs else 0,
                "rss_max": max((r["rss"] for r in rs), default=0),
                "sender": (sru.ru_utime + sru.ru_stime) if sru else float("nan"),
                "mb": n * info["expected"] / 1e6}


# ------------------------------------------------------------------ report

def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def version_of(argv):
    try:
        out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             timeout=20).stdout.decode(errors="replace")
        line = out.splitlines()[0].strip() if out else "unknown"
        return re.split(r" \(| Copyright", line)[0]
    except (OSError, subprocess.TimeoutExpired):
        return "absent"


def fs_of(path):
    """The path and the type of the file system it is on, from the mount
    with the longest mount point that holds it (stat -f calls ext4
    "ext2/ext3")."""
    kind, best = "", -1
    try:
        real = os.path.realpath(path)
        for line in open("/proc/mounts"):
            words = line.split()
            point = words[1]
            inside = real == point or real.startswith(point.rstrip("/") + "/")
            if len(words) > 2 and inside and len(point) > best:
                kind, best = words[2], len(point)
    except OSError:
        pass
    return "%s (%s)" % (path, kind) if kind else path


def cache_value(build, key):
    try:
        for line in open(os.path.join(build, "CMakeCache.txt")):
            if line.startswith(key + ":"):
                return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def cpu(r):
    return r["user"] + r["sys"]


def spread(xs):
    return min(xs), statistics.median(xs), max(xs)


def ratios(results, a, b):
    """a's CPU over b's, round by round."""
    return [cpu(x) / cpu(y) for x, y in zip(results[a], results[b])]


def size_section(b, tag, names, results, rounds):
    info = b.stream[tag]
    mb = info["expected"] / 1e6
    out = ["### %d-byte packets" % info["size"], ""]
    out.append("%d packets; the recording is %d bytes (%.1f MB). Medians over %d rounds "
               "(peak RSS: median and largest); sender CPU s is the sender's user + sys for the "
               "same run (median, and the largest share of the client's wall time in any run)." %
               (info["packets"], info["expected"], mb, rounds))
    out.append("")
    out.append("| contender | wall s | user s | sys s | CPU s | CPU ms/MB "
               "| peak RSS kB, median / max | MB/s | sender CPU s | sender CPU / wall, max |")
    out.append("|---|---|---|---|---|---|---|---|---|---|")
    for n in names:
        rs = results[n]
        med = lambda k: statistics.median(r[k] for r in rs)
        c = statistics.median(cpu(r) for r in rs)
        out.append("| %s | %.3f | %.3f | %.3f | %.3f | %.2f | %d / %d | %.0f | %.3f | %.2f |" % (
            n, med("wall"), med("user"), med("sys"), c, 1000 * c / mb, med("rss"),
            max(r["rss"] for r in rs), statistics.median(mb / r["wall"] for r in rs),
            med("sender"), max(r["sender"] / r["wall"] for r in rs)))
    out.append("")
    out.append("CPU ratios, taken within each round:")
    out.append("")
    out.append("| ratio | min | median | max |")
    out.append("|---|---|---|---|")
    pairs = [("marrowquill", "curl"), ("marrowquill-live", "curl-live"),
             ("marrowquill", "ffmpeg"), ("marrowquill-live", "marrowquill"),
             ("ring-floor", "curl"), ("marrowquill", "ring-floor"),
             ("marrowquill", "baseline"), ("marrowquill-live", "baseline-live"),
             ("baseline", "curl"), ("baseline-live", "curl-live")]
    for a, c in pairs:
        if a in results and c in results:
            out.append("| %s / %s | %.2f | %.2f | %.2f |" % ((a, c) + spread(ratios(results, a, c))))
    out.append("")
    out.append("<details><summary>Every round (wall s, CPU s)</summary>")
    out.append("")
    out.append("| round | " + " | ".join(names) + " |")
    out.append("|---|" + "---|" * len(names))
    for i in range(rounds):
        cells = ["%.3f, %.3f" % (results[n][i]["wall"], cpu(results[n][i])) for n in names]
        out.append("| %d | %s |" % (i + 1, " | ".join(cells)))
    out.append("")
    out.append("</details>")
    out.append("")
    return out


def served_section(b, kind, results, rounds):
    t = SERVED[kind]
    mb = b.served_expected / 1e6
    mine, theirs = kind + "-marrowquill", kind + "-ffmpeg"
    out = ["### %s, %d-byte packets" % (t["label"], SIZES[0]), ""]
    out.append("The same %.1f MB file served by the %s test server (%s, unpaced; its CPU is "
               "the sender's), recorded by marrowquill (%s://) and by ffmpeg's %s client "
               "(`%s-c copy`); beside them marrowquill's HTTP path on the same stream from the "
               "replay sender. Medians over %d rounds." % (
                   mb, t["label"], t["server"], t["scheme"], t["client"],
                   "".join(a + " " for a in t["ffmpeg_input"]), rounds))
    out.append("")
    out.append("| contender | wall s | user s | sys s | CPU s | CPU ms/MB | peak RSS kB, median / max "
               "| sender CPU s | stored bytes, median |")
    out.append("|---|---|---|---|---|---|---|---|---|")
    for n, rs in results.items():
        med = lambda k: statistics.median(r[k] for r in rs)
        c = statistics.median(cpu(r) for r in rs)
        out.append("| %s | %.3f | %.3f | %.3f | %.3f | %.2f | %d / %d | %.3f | %d |" % (
            n, med("wall"), med("user"), med("sys"), c, 1000 * c / mb, med("rss"),
            max(r["rss"] for r in rs), med("sender"), med("bytes") if "bytes" in rs[0] else -1))
    out.append("")
    out.append("| ratio | min | median | max |")
    out.append("|---|---|---|---|")
    for a, c in ((mine, theirs), (mine, "marrowquill")):
        if a in results and c in results:
            out.append("| %s / %s | %.2f | %.2f | %.2f |" % ((a, c) + spread(ratios(results, a, c))))
    out.append("")
    if theirs in results and not ffmpeg_whole(b, results[theirs]):
        rs = results[theirs]
        stored = statistics.median(r["bytes"] for r in rs) / 1e6
        mine_mb = statistics.median(cpu(r) for r in results[mine]) / mb
        theirs_mb = statistics.median(cpu(r) for r in rs) / stored if stored > 0 else float("nan")
        out.append("ffmpeg's %s client did not record the stream whole in every round (it "
                   "exited with an error, or stored less than 90 %% of the bytes): its row "
                   "is shown, but it is no reference. Per MB it stored, its CPU was %.2f ms "
                   "against marrowquill's %.2f ms per MB of the whole file (%.2fx)." % (
                       t["client"], 1000 * theirs_mb, 1000 * mine_mb, mine_mb / theirs_mb))
        out.append("")
    return out


def ffmpeg_whole(b, rs):
    return all(r["status"] == 0 and r["bytes"] >= 0.9 * b.served_expected for r in rs)


def report(b, names, all_results, swarms, args, served_results=None):
    out = []
    out.append("Run %s UTC, %d rounds per packet size, contenders in rotating order." %
               (datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M"),
                args.rounds))
    out.append("")
    out.append("Machine: %d CPUs (nproc), %s, Linux %s." %
               (os.cpu_count() or 0, cpu_model(), platform.release()))
    out.append("Tools: %s; %s." % (version_of(["curl", "--version"]),
                                   version_of(["ffmpeg", "-version"]) if b.have_ffmpeg
                                   else "ffmpeg absent"))
    out.append("Build: %s (CMAKE_BUILD_TYPE=%s, %s)." % (
        os.path.basename(b.build), cache_value(b.build, "CMAKE_BUILD_TYPE"),
        cache_value(b.build, "CMAKE_CXX_COMPILER")))
    pins = []
    if args.client_cpu:
        pins.append("every contender on CPU %s" % args.client_cpu)
    if args.sender_cpu:
        pins.append("the sender on CPU %s" % args.sender_cpu)
    if args.swarm_cpus:
        pins.append("the concurrent recorders on CPUs %s" % args.swarm_cpus)
    out.append("Pinning (taskset): %s." % ("; ".join(pins) if pins else "none"))
    out.append("")
    out.append("Sender: bench/sender.c replays, with sendfile from the page cache, the replies "
               "that `mmsh_server --synthetic N,SIZE` (with `--live` for the live rows) sent to "
               "marrowquill's probe and stream requests, recorded once before the rounds; "
               "127.0.0.1, unpaced. Every contender's standard output and error go to a log file "
               "(marrowquill's holds one progress line per packet); every recording goes to a "
               "file in a fresh directory under %s." % fs_of(os.path.dirname(b.work)))
    out.append("")
    for tag in all_results:
        out += size_section(b, tag, names, all_results[tag], args.rounds)
    for kind, res in (served_results or {}).items():
        out += served_section(b, kind, res, args.mmst_rounds)
    if swarms:
        out.append("### Concurrent live recordings at real-time pace")
        out.append("")
        w = swarms[0]
        out.append("N marrowquill processes started at once, each recording the same live "
                   "broadcast of %d packets of %d bytes (one every %d ms: %.0f s of stream, "
                   "%.2f MB each) from one paced sender. CPU s is the sum of every recorder's "
                   "user + sys; RSS is each recorder's peak (median and largest); a recording "
                   "counts as stored completely when it exited with 0, said \"Transfer "
                   "complete.\" and stored every packet." %
                   (w["packets"], SWARM_PACKET, SWARM_INTERVAL_MS,
                    w["packets"] * SWARM_INTERVAL_MS / 1000.0, w["mb"] / w["n"]))
        out.append("")
        out.append("| recordings | wall s, all | wall s per recording (median) | CPU s, all "
                   "| user s | sys s | CPU ms/MB | peak RSS kB, median / max "
                   "| not stored completely | sender CPU s |")
        out.append("|---|---|---|---|---|---|---|---|---|---|")
        for w in swarms:
            out.append("| %d | %.1f | %.1f | %.2f | %.2f | %.2f | %.2f | %d / %d | %d | %.2f |" % (
                w["n"], w["wall"], w["rec_wall"], w["cpu"], w["user"], w["sys"],
                1000 * w["cpu"] / w["mb"], w["rss_median"], w["rss_max"], w["failed"],
                w["sender"]))
        out.append("")
    out.append("Peak RSS floor: /bin/true started the same way (forked from "
               "bench/spawn.c) peaks at %d kB." % b.floor_rss)
    out.append("")

    def verdict(ok):
        return "met" if ok else "MISSED"

    def line(text, xs, limit):
        lo, med, hi = spread(xs)
        return "- %s: median %.2fx (min %.2f, max %.2f), %s." % (text, med, lo, hi,
                                                                 verdict(med <= limit))
    out.append("Targets (reported, not asserted; a ratio target is judged by its median):")
    out.append("")
    main = all_results.get(str(SIZES[0]))
    small = all_results.get("512")
    if main:
        out.append(line("CPU at most 1.1x curl's, 3200-byte packets, on demand",
                        ratios(main, "marrowquill", "curl"), 1.1))
        out.append(line("CPU at most 1.1x curl's, 3200-byte packets, live",
                        ratios(main, "marrowquill-live", "curl-live"), 1.1))
    if small:
        out.append(line("CPU at most 1.5x curl's, 512-byte packets, on demand",
                        ratios(small, "marrowquill", "curl"), 1.5))
        out.append(line("CPU at most 1.5x curl's, 512-byte packets, live",
                        ratios(small, "marrowquill-live", "curl-live"), 1.5))
    if main and "ffmpeg" in main:
        out.append(line("CPU at most 0.4x ffmpeg's, 3200-byte packets",
                        ratios(main, "marrowquill", "ffmpeg"), 0.4))
    for kind, res in (served_results or {}).items():
        t = SERVED[kind]
        mine, theirs = kind + "-marrowquill", kind + "-ffmpeg"
        if theirs in res and ffmpeg_whole(b, res[theirs]):
            out.append(line("%s: CPU at most 0.4x ffmpeg's %s client, 3200-byte packets" % (
                t["label"], t["client"]), ratios(res, mine, theirs), 0.4))
        elif theirs in res:
            # ffmpeg stored a part: its CPU per MB of what it stored beside
            # the CPU of its whole run.
            stored = statistics.median(r["bytes"] for r in res[theirs])
            per_mb = [(cpu(a) / b.served_expected) / (cpu(c) / c["bytes"])
                      for a, c in zip(res[mine], res[theirs]) if c["bytes"] > 0]
            lo, med, hi = spread(ratios(res, mine, theirs))
            ok = med <= 0.4 and per_mb and statistics.median(per_mb) <= 0.4
            out.append("- %s: CPU at most 0.4x ffmpeg's %s client, 3200-byte packets: ffmpeg "
                       "stored %d of the %d bytes; median %.2fx of its CPU (min %.2f, max "
                       "%.2f), %.2fx of its CPU per MB it stored, %s." % (
                           t["label"], t["client"], stored, b.served_expected, med, lo, hi,
                           statistics.median(per_mb) if per_mb else float("nan"),
                           "met" if ok else "MISSED"))
        out.append(line("%s: CPU at most 1.2x marrowquill's HTTP path, 3200-byte packets" %
                        t["label"], ratios(res, mine, "marrowquill"), 1.2))
    for tag, res in all_results.items():
        for a, c in (("marrowquill", "baseline"), ("marrowquill-live", "baseline-live")):
            if a in res and c in res:
                lo, med, hi = spread(ratios(res, a, c))
                out.append("- %s-byte packets, %s / %s: median %.3fx (min %.3f, max %.3f)." %
                           (tag, a, c, med, lo, hi))
    rss = [r["rss"] for res in all_results.values() for n in res if n.startswith("marrowquill")
           for r in res[n]]
    if rss:
        out.append("- peak RSS at most 2 MB (2048 kB), every marrowquill run: largest %d kB "
                   "(median %d kB), %s." % (max(rss), statistics.median(rss),
                                            verdict(max(rss) <= 2048)))
    for w in swarms:
        out.append("- %d recordings at real-time pace, none failed: %d not stored completely, %s." %
                   (w["n"], w["failed"], verdict(w["failed"] == 0)))
    share = [r["sender"] / r["wall"] for res in all_results.values() for rs in res.values()
             for r in rs]
    if share:
        out.append("- the sender is not the bottleneck: its CPU time is at most %.2f of the "
                   "client's wall time in any run." % max(share))
    out.append("")
    out.append("Checks: every marrowquill run stored the whole recording and ended with "
               "\"Transfer complete.\"; every curl run stored the whole reply body; curl's "
               "request, as the sender logged it, has the same length and lines as "
               "marrowquill's stream request (only Host comes first).")
    return "\n".join(out) + "\n"


def write_results(path, text):
    old = open(path).read() if os.path.exists(path) else ""
    block = BEGIN + "\n" + text + END
    if BEGIN in old and END in old:
        new = old[:old.index(BEGIN)] + block + old[old.index(END) + len(END):]
    else:
        new = old + ("\n" if old else "") + block + "\n"
    with open(path, "w") as f:
        f.write(new)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", required=True, help="build directory (Release)")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--mb", type=float, default=268.8,
                    help="MB of packets per stream (default 268.8: 84000 of 3200 bytes)")
    ap.add_argument("--sizes", default=",".join(str(s) for s in SIZES),
                    help="packet sizes, the first the main row")
    ap.add_argument("--swarm", default="200,1000", help="numbers of concurrent recordings")
    ap.add_argument("--swarm-seconds", type=int, default=30,
                    help="stream seconds of each concurrent recording")
    ap.add_argument("--client-cpu", help="taskset CPU list for every contender")
    ap.add_argument("--sender-cpu", help="taskset CPU list for the sender")
    ap.add_argument("--swarm-cpus", help="taskset CPU list for the concurrent recorders")
    ap.add_argument("--results", help="RESULTS.md to update")
    ap.add_argument("--workdir", help="where the recordings go (default: TMPDIR)")
    ap.add_argument("--baseline", help="another marrowquill binary, measured beside this one")
    ap.add_argument("--mmst-rounds", type=int, default=9,
                    help="rounds of the rows of the served transports, MMS over TCP and "
                         "RTSP (0: none)")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",") if s]
    counts = [int(s) for s in args.swarm.split(",") if s]

    b = Bench(args)
    try:
        b.learn_requests()
        names = ["marrowquill", "curl"] + (["ffmpeg"] if b.have_ffmpeg else []) + \
                ["marrowquill-live", "curl-live", "ring-floor"] + \
                (["baseline", "baseline-live"] if b.baseline else [])
        if not b.have_ffmpeg:
            print("bench: ffmpeg is absent; it is left out", file=sys.stderr)
        all_results = {}
        for size in sizes:
            tag = str(size)
            b.record_replies(size, int(round(args.mb * 1e6 / size)))
            results = {n: [] for n in names}
            for i in range(args.rounds):
                order = names[i % len(names):] + names[:i % len(names)]
                for n in order:
                    r = b.run_one(n, tag)
                    results[n].append(r)
                    print("%5d B round %d %-17s wall %.3f s  user %.3f s  sys %.3f s  "
                          "rss %d kB  sender %.3f s" % (size, i + 1, n, r["wall"], r["user"],
                                                         r["sys"], r["rss"], r["sender"]),
                          flush=True)
            b.drop_replies(tag)
            all_results[tag] = results
        served_results = {}
        for kind in SERVED:
            if args.mmst_rounds <= 0 or not os.access(b.served_servers[kind], os.X_OK):
                continue
            size = SIZES[0]
            packets = int(round(args.mb * 1e6 / size))
            b.served_source(size, packets)
            tag = kind
            b.record_replies(size, packets, tag=tag)
            mnames = [kind + "-marrowquill", "marrowquill"] + \
                     ([kind + "-ffmpeg"] if b.have_ffmpeg else [])
            res = {n: [] for n in mnames}
            for i in range(args.mmst_rounds):
                order = mnames[i % len(mnames):] + mnames[:i % len(mnames)]
                for n in order:
                    r = b.run_one(n, tag) if n == "marrowquill" else b.run_served(kind, n)
                    res[n].append(r)
                    print("%s round %d %-17s wall %.3f s  user %.3f s  sys %.3f s  rss %d kB  "
                          "sender %.3f s" % (kind, i + 1, n, r["wall"], r["user"], r["sys"],
                                             r["rss"], r["sender"]), flush=True)
            b.drop_replies(tag)
            os.unlink(b.served_file)
            served_results[kind] = res
        swarms = []
        packets = args.swarm_seconds * 1000 // SWARM_INTERVAL_MS
        for n in counts:
            w = b.run_swarm(n, packets)
            swarms.append(w)
            print("swarm %d: wall %.1f s, CPU %.2f s, rss %d/%d kB, sender %.2f s, failed %d" %
                  (n, w["wall"], w["cpu"], w["rss_median"], w["rss_max"], w["sender"],
                   w["failed"]), flush=True)
        text = report(b, names, all_results, swarms, args, served_results)
    finally:
        shutil.rmtree(b.work, ignore_errors=True)
    print()
    print(text, end="")
    if args.results:
        write_results(args.results, text)
        print("bench: figures written to " + args.results)


if __name__ == "__main__":
    main()
