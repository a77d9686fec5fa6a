#!/usr/bin/env python3
"""Records one large synthetic stream from the loopback test server with
marrowquill, with curl (the same request bytes, the reply body written raw to
a file: what the transport alone costs) and with ffmpeg's MMSH client, and a
live broadcast of the same packets with marrowquill and curl. The contenders
take turns, round after round, in a rotating order.

Every contender is a child of this script; its user and system CPU time and
its peak resident set come from wait4's rusage, its wall time from a
monotonic clock around the spawn and the wait. The server is started afresh
for every run (unpaced, on 127.0.0.1) and its own CPU time is shown too, so
one can tell when wall time is bound by the sender.

MB below are 10^6 bytes of the recording: the stored file of marrowquill,
header plus packets. Every contender moves the same reply over the same
loopback, so CPU per MB and its ratios compare like with like.

Usage: bench/run.py --build DIR [--packets N] [--size S] [--rounds R]
                    [--results FILE]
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
import statistics
import subprocess
import sys
import tempfile
import time

BEGIN = "<!-- figures:begin -->"
END = "<!-- figures:end -->"


def fail(text):
    print("bench: " + text, file=sys.stderr)
    sys.exit(1)


# ------------------------------------------------------------------ server

class Server:
    def __init__(self, exe, args, workdir, max_connections):
        self.log = os.path.join(workdir, "server-requests.log")
        if os.path.exists(self.log):
            os.unlink(self.log)
        self.proc = subprocess.Popen(
            [exe, "--port", "0", "--log", self.log, "--lifetime", "900",
             "--max-connections", str(max_connections)] + args,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        m = re.match(r"PORT (\d+)", line)
        if not m:
            self.proc.kill()
            fail("the test server did not start: " + self.proc.stderr.read().decode())
        self.port = int(m.group(1))

    def finish(self):
        """Waits for the server to leave after its last connection; gives its
        rusage (None when it had to be stopped)."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            pid, status, ru = os.wait4(self.proc.pid, os.WNOHANG)
            if pid == self.proc.pid:
                self.proc.returncode = os.waitstatus_to_exitcode(status)
                return ru
            time.sleep(0.01)
        self.proc.terminate()
        self.proc.wait()
        return None

    def requests(self):
        """Every logged request: '=== request k len\\n' len bytes '\\n=== end\\n'."""
        data = open(self.log, "rb").read()
        out, pos = [], 0
        while True:
            m = re.compile(rb"=== request (\d+) (\d+)\n").match(data, pos)
            if not m:
                return out
            n = int(m.group(2))
            out.append(data[m.end():m.end() + n].decode("latin-1"))
            pos = m.end() + n + len("\n=== end\n")


# ------------------------------------------------------------ measurement

SPAWN = None  # the compiled bench/spawn.c


def build_spawn(workdir):
    global SPAWN
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "spawn.c")
    exe = os.path.join(workdir, "spawn")
    cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if not cc:
        fail("no C compiler for bench/spawn.c")
    subprocess.run([cc, "-O2", "-o", exe, src], check=True)
    SPAWN = exe


def measure(argv, cwd, stdout_path):
    """Runs argv in cwd through bench/spawn.c; returns wall, user, sys (s),
    peak RSS (kB) and exit status."""
    out = subprocess.run([SPAWN, stdout_path] + argv, cwd=cwd, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, check=True).stdout.decode().split()
    return {"wall": float(out[0]), "user": float(out[1]), "sys": float(out[2]),
            "rss": int(out[3]), "status": int(out[4])}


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
        self.build = os.path.abspath(args.build)
        self.mq = os.path.join(self.build, "marrowquill")
        self.server = os.path.join(self.build, "mmsh_server")
        for exe in (self.mq, self.server):
            if not os.access(exe, os.X_OK):
                fail(exe + " is missing; build it first")
        if not shutil.which("curl"):
            fail("curl is missing (tools/ensure-deps.sh bench installs it)")
        self.have_ffmpeg = shutil.which("ffmpeg") is not None
        self.packets, self.size = args.packets, args.size
        self.synthetic = ["--synthetic", "%d,%d" % (args.packets, args.size)]
        self.work = tempfile.mkdtemp(prefix="mq-bench-", dir=args.workdir)
        build_spawn(self.work)
        # What the launcher alone leaves in a child's peak RSS.
        self.floor_rss = min(measure(["true"], self.work, os.devnull)["rss"]
                             for _ in range(3))
        self.expected = None      # size of marrowquill's recording
        self.requests = {}        # kind -> marrowquill's stream request

    def rundir(self):
        d = os.path.join(self.work, "run")
        shutil.rmtree(d, ignore_errors=True)
        os.mkdir(d)
        return d

    def learn_requests(self):
        """A short recording of each kind (the same header, 10 packets sent)
        gives marrowquill's stream requests for curl to send."""
        for kind, extra in (("ondemand", []), ("live", ["--live"])):
            d = self.rundir()
            s = Server(self.server, self.synthetic + extra + ["--max-packets", "10"],
                       self.work, 2)
            r = measure([self.mq, "http://127.0.0.1:%d/x.asf" % s.port], d,
                        os.path.join(self.work, "mq.out"))
            s.finish()
            reqs = s.requests()
            if len(reqs) != 2 or "xPlayStrm=1" not in reqs[1]:
                fail("marrowquill did not probe and request the %s stream" % kind)
            self.requests[kind] = reqs[1]
            if kind == "ondemand":
                # The stored stream header (Header Object and the first 50
                # bytes of the Data Object), then the 10 packets.
                short = os.path.join(d, "x.asf")
                if r["status"] != 0 or not os.path.exists(short):
                    fail("marrowquill could not record the short stream")
                header = os.path.getsize(short) - 10 * self.size
                self.expected = header + self.packets * self.size

    def run_one(self, name):
        live = name.endswith("-live")
        extra = ["--live"] if live else []
        d = self.rundir()
        out = os.path.join(self.work, name + ".out")
        conns = 1 if name.startswith("curl") else 2
        s = Server(self.server, self.synthetic + extra, self.work, conns)
        url = "http://127.0.0.1:%d/x.asf" % s.port
        if name.startswith("marrowquill"):
            argv, stored = [self.mq, url], "x.asf"
        elif name.startswith("curl"):
            argv = curl_argv(self.requests["live" if live else "ondemand"], s.port, "x.raw")
            stored = "x.raw"
        else:
            argv = ["ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-loglevel", "error",
                    "-y", "-i", "mmsh://127.0.0.1:%d/x.asf" % s.port, "-c", "copy",
                    "-f", "asf", "x.asf"]
            stored = "x.asf"
        r = measure(argv, d, out)
        sru = s.finish()
        r["server_cpu"] = (sru.ru_utime + sru.ru_stime) if sru else float("nan")
        path = os.path.join(d, stored)
        r["bytes"] = os.path.getsize(path) if os.path.exists(path) else -1
        r["ok"] = r["status"] == 0 and r["bytes"] > 0
        if name.startswith("marrowquill"):
            r["ok"] = r["ok"] and r["bytes"] == self.expected_size()
            log = open(out, "rb").read()
            r["ok"] = r["ok"] and b"Transfer complete.\n" in log
        if name.startswith("curl"):
            sent = s.requests()
            mine = self.requests["live" if live else "ondemand"]
            if len(sent) != 1 or not same_lines(sent[0], mine) or len(sent[0]) != len(mine):
                fail("curl did not send marrowquill's request:\n" + (sent[0] if sent else ""))
            # The reply body: the header chunk, one 12-byte chunk header per
            # packet, the 12-byte end chunk.
            body = self.expected + 12 * (self.packets + 2)
            if r["bytes"] != body:
                fail("curl stored %d bytes, not the %d of the reply body" % (r["bytes"], body))
        if not r["ok"]:
            print(open(out, "rb").read()[-2000:].decode("latin-1"), file=sys.stderr)
            fail("%s failed (status %d, %d bytes stored)" % (name, r["status"], r["bytes"]))
        shutil.rmtree(d, ignore_errors=True)
        return r

    def expected_size(self):
        return self.expected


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
    try:
        kind = subprocess.run(["stat", "-f", "-c", "%T", path], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL).stdout.decode().strip()
    except OSError:
        kind = ""
    return "%s (%s)" % (path, kind) if kind else path


def cache_value(build, key):
    try:
        for line in open(os.path.join(build, "CMakeCache.txt")):
            if line.startswith(key + ":"):
                return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def median(xs):
    return statistics.median(xs)


def report(b, names, results, args):
    mb = b.expected_size() / 1e6
    rows = {}
    for n in names:
        rs = results[n]
        cpu = [r["user"] + r["sys"] for r in rs]
        rows[n] = {
            "wall": median([r["wall"] for r in rs]),
            "user": median([r["user"] for r in rs]),
            "sys": median([r["sys"] for r in rs]),
            "cpu": median(cpu),
            "rss": max(r["rss"] for r in rs),
            "mbs": median([mb / r["wall"] for r in rs]),
            "server": median([r["server_cpu"] for r in rs]),
        }

    def ratio(n, ref):
        if ref not in rows:
            return "-"
        return "%.2f" % (rows[n]["cpu"] / rows[ref]["cpu"])

    out = []
    out.append("Run %s UTC, %d rounds, contenders in rotating order." %
               (datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M"), args.rounds))
    out.append("")
    out.append("Machine: %d CPUs (nproc), %s, Linux %s." %
               (os.cpu_count() or 0, cpu_model(), platform.release()))
    out.append("Tools: %s; %s." % (version_of(["curl", "--version"]),
                                   version_of(["ffmpeg", "-version"]) if b.have_ffmpeg
                                   else "ffmpeg absent"))
    out.append("Build: %s (CMAKE_BUILD_TYPE=%s, %s)." % (
        os.path.relpath(b.build, os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), cache_value(b.build, "CMAKE_BUILD_TYPE"),
                                                        cache_value(b.build, "CMAKE_CXX_COMPILER")))
    out.append("")
    out.append("Stream: `mmsh_server --synthetic %d,%d`, unpaced, 127.0.0.1; the "
               "recording is %d bytes (%.1f MB). Figures are medians over the "
               "rounds (CPU s is the median of user + sys), peak RSS the largest. Every contender's standard output and error "
               "go to a log file (marrowquill's holds one progress line per packet); "
               "every recording goes to a file in a fresh directory under %s." %
               (b.packets, b.size, b.expected_size(), mb, fs_of(os.path.dirname(b.work))))
    out.append("")
    out.append("| contender | wall s | user s | sys s | CPU s | CPU ms/MB | peak RSS kB "
               "| MB/s | CPU vs curl | CPU vs ffmpeg | server CPU s |")
    out.append("|---|---|---|---|---|---|---|---|---|---|---|")
    for n in names:
        r = rows[n]
        ref = "curl-live" if n.endswith("-live") else "curl"
        out.append("| %s | %.3f | %.3f | %.3f | %.3f | %.2f | %d | %.0f | %s | %s | %.3f |" % (
            n, r["wall"], r["user"], r["sys"], r["cpu"], 1000 * r["cpu"] / mb, r["rss"],
            r["mbs"], ratio(n, ref), ratio(n, "ffmpeg") if not n.endswith("-live") else "-",
            r["server"]))
    out.append("")
    out.append("Ratios of the live rows are against curl fetching the live reply. "
               "Every round:")
    out.append("")
    out.append("| round | " + " | ".join(names) + " |")
    out.append("|---|" + "---|" * len(names))
    for i in range(args.rounds):
        cells = []
        for n in names:
            r = results[n][i]
            cells.append("%.3f s, %.3f CPU" % (r["wall"], r["user"] + r["sys"]))
        out.append("| %d | %s |" % (i + 1, " | ".join(cells)))
    out.append("")
    out.append("Peak RSS floor: /bin/true started the same way (forked from "
               "bench/spawn.c) peaks at %d kB." % b.floor_rss)
    out.append("")
    out.append("Targets (reported, not asserted):")
    out.append("")
    mqc = rows["marrowquill"]["cpu"]

    def verdict(ok):
        return "met" if ok else "MISSED"
    out.append("- CPU per MB at most 2x curl's: %.2fx, %s." %
               (mqc / rows["curl"]["cpu"], verdict(mqc <= 2 * rows["curl"]["cpu"])))
    if "ffmpeg" in rows:
        out.append("- CPU per MB below ffmpeg's: %.2fx, %s." %
                   (mqc / rows["ffmpeg"]["cpu"], verdict(mqc < rows["ffmpeg"]["cpu"])))
    else:
        out.append("- CPU per MB below ffmpeg's: not measured (ffmpeg absent).")
    rss = max(rows["marrowquill"]["rss"], rows["marrowquill-live"]["rss"])
    out.append("- peak RSS at most 4 MB (4096 kB): %d kB, %s." % (rss, verdict(rss <= 4096)))
    live = rows["marrowquill-live"]["cpu"]
    out.append("- live at most 1.25x the CPU of on-demand: %.2fx, %s." %
               (live / mqc, verdict(live <= 1.25 * mqc)))
    out.append("")
    out.append("Checks: every marrowquill run stored %d bytes and ended with "
               "\"Transfer complete.\"; every curl run stored the whole reply body "
               "(%d bytes: the chunks); curl's request, as the server logged it, has "
               "the same length and lines as marrowquill's stream request (only Host "
               "comes first)." % (b.expected_size(), b.expected_size() + 12 * (b.packets + 2)))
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
    ap.add_argument("--packets", type=int, default=84000)
    ap.add_argument("--size", type=int, default=3200)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--results", help="RESULTS.md to update")
    ap.add_argument("--workdir", help="where the recordings go (default: TMPDIR)")
    args = ap.parse_args()
    if args.packets * args.size < 256 * 1024 * 1024:
        print("bench: note: a stream below 256 MiB", file=sys.stderr)

    b = Bench(args)
    try:
        b.learn_requests()
        names = ["marrowquill", "curl"] + (["ffmpeg"] if b.have_ffmpeg else []) + \
                ["marrowquill-live", "curl-live"]
        if not b.have_ffmpeg:
            print("bench: ffmpeg is absent; it is left out", file=sys.stderr)
        results = {n: [] for n in names}
        for i in range(args.rounds):
            order = names[i % len(names):] + names[:i % len(names)]
            for n in order:
                r = b.run_one(n)
                results[n].append(r)
                print("round %d %-17s wall %.3f s  user %.3f s  sys %.3f s  rss %d kB" %
                      (i + 1, n, r["wall"], r["user"], r["sys"], r["rss"]), flush=True)
        text = report(b, names, results, args)
    finally:
        shutil.rmtree(b.work, ignore_errors=True)
    print()
    print(text, end="")
    if args.results:
        write_results(args.results, text)
        print("bench: figures written to " + args.results)


if __name__ == "__main__":
    main()
