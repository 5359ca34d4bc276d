#!/usr/bin/python3
"""The daemon as a whole, against in-process references (bench/embedderd/daemon_reference.cpp):

  daemon.start_to_ready.real5       process start until /health says "ok", all five models of
                                    the real shapes, against loading them in-process
  daemon.embed32.<model>.http       `embed` of 32 texts over HTTP/1.1 (a kept-alive connection,
                                    the reply read whole) against OnnxEmbedder::embed on the same
                                    texts in a process of its own, the two calls alternated, on
                                    each quality; medians; the target is at most 1.05 x
  daemon.embed32.contended.<model>  the same while one busy loop per core runs at nice 19 from
                                    before the first call to after the last; at most 1.05 x
  http.health_under_load.p99        GET /health over HTTP/1.1 (one kept-alive connection, a
                                    request every 10 ms) while 16 clients run `embed` of 4 texts of
                                    100 words on all four qualities for 20 s; p99 against 50 ms
  http.health_under_load.fresh.p99  the same polls at the same time on a fresh connection each
                                    (as a supervisor's curl makes them), connecting included

Usage: daemon.py BUILD_DIR. The random-weight models of the real shapes go to BUILD_DIR/bench-models.
DAEMON_BENCH (comma-separated: embed32, contended, health, ready) runs only those parts;
EMBED32_ROUNDS (default 15) sets the alternated calls per model.
"""
import http.client
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_process import Daemon  # noqa: E402

build = os.path.abspath(sys.argv[1])
root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
models = os.path.join(build, "bench-models")
reference = os.path.join(build, "bench", "daemon_reference")

subprocess.run(["/usr/bin/python3", os.path.join(root, "tools", "gen_test_models.py"), "--real", models],
               check=True, stdout=subprocess.DEVNULL)
subprocess.run(["cmake", "--build", build, "--target", "tavo_embedderd", "daemon_reference"],
               check=True, stdout=subprocess.DEVNULL)

WORDS = ["retrieval", "of", "the", "daemon", "vector", "model", "quality", "search", "index",
         "query", "document", "ranking", "token", "text"]
TEXTS = [" ".join(WORDS[(t * 7 + w * 3) % len(WORDS)] for w in range(24)) for t in range(32)]
MODELS = [("SmallInt8", 1), ("SmallFp32", 2), ("BaseInt8", 3), ("BaseFp32", 4)]
ROUNDS = int(os.environ.get("EMBED32_ROUNDS", "15"))
SETTLE_S = 0.05
# The first calls after start-up run slow, up to 2.5 x, on whichever side started first while
# the other loaded its models; warm-up calls on each side leave them out of the figures.
WARM_UP = 8
LONG_TEXTS = [" ".join(WORDS[(t * 5 + w) % len(WORDS)] for w in range(100)) for t in range(4)]
LOAD_CLIENTS = 16
LOAD_SECONDS = float(os.environ.get("HEALTH_LOAD_SECONDS", "20"))


def health_under_load(port):
    """/health latencies in seconds, (kept-alive, fresh connections), while LOAD_CLIENTS clients
    keep `embed` calls running."""
    stop = threading.Event()
    failures = []

    def client(i):
        body = json.dumps({"jsonrpc": "2.0", "id": i, "method": "embed",
                           "params": {"texts": LONG_TEXTS, "quality": i % 4 + 1}})
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        while not stop.is_set():
            conn.request("POST", "/rpc", body, {"Content-Type": "application/json"})
            reply = conn.getresponse().read()
            if b'"embeddings"' not in reply:
                failures.append(reply[:200])
                return

    def poll(fresh, latencies):
        conn = None
        end = time.monotonic() + LOAD_SECONDS
        while time.monotonic() < end:
            start = time.perf_counter()
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            conn.request("GET", "/health")
            conn.getresponse().read()
            if fresh:
                conn.close()
                conn = None
            latencies.append(time.perf_counter() - start)
            time.sleep(0.01)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(LOAD_CLIENTS)]
    for t in threads:
        t.start()
    time.sleep(1.0)  # every client has a call in flight
    kept, fresh = [], []
    pollers = [threading.Thread(target=poll, args=(False, kept)),
               threading.Thread(target=poll, args=(True, fresh))]
    for t in pollers:
        t.start()
    for t in pollers:
        t.join()
    stop.set()
    for t in threads:
        t.join(timeout=120)
    if failures:
        sys.exit(f"bench daemon: an embed call under load failed: {failures[0]!r}")
    return sorted(kept), sorted(fresh)


def print_latencies(name, latencies):
    p99 = latencies[max(0, int(len(latencies) * 0.99) - 1)]
    p50 = latencies[len(latencies) // 2]
    print(f"{name}: {p99 * 1e3:.2f} ms ({p99 / 0.050:.3f} x 50 ms; "
          f"p50 {p50 * 1e3:.2f} ms, max {latencies[-1] * 1e3:.1f} ms, {len(latencies)} polls)")


REFERENCE_ENV = {**os.environ, "ORT_DYLIB_PATH": os.path.join(build, "bin", "libonnxruntime.so")}


def run_reference(*args):
    out = subprocess.run([reference, *args], check=True, capture_output=True, text=True,
                         env=REFERENCE_ENV)
    return {k: float(v) for k, v in (line.split() for line in out.stdout.splitlines())}


class Reference:
    """`daemon_reference serve`: one in-process call on request, its seconds back."""

    def __init__(self, texts_path):
        self.proc = subprocess.Popen([reference, "serve", models, texts_path], env=REFERENCE_ENV,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            sys.exit("bench daemon: the in-process reference did not start")

    def call(self, name):
        self.proc.stdin.write(name + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            sys.exit("bench daemon: the in-process reference ended")
        return float(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def http_call(conn, body):
    start = time.perf_counter()
    conn.request("POST", "/rpc", body, {"Content-Type": "application/json"})
    reply = conn.getresponse().read()
    elapsed = time.perf_counter() - start
    assert b'"embeddings"' in reply, reply[:200]
    return elapsed


def embed32(port, ref, figure):
    """Each model's call over HTTP and in process, alternated (the order swapped every round),
    after WARM_UP calls of each; prints the ratio of the medians. A call that follows the
    other side's at once shares the cores with its runtime threads, which spin a while after a
    run: a short pause before each call keeps the two from measuring each other."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    for name, quality in MODELS:
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "embed",
                           "params": {"texts": TEXTS, "quality": quality}})
        for _ in range(WARM_UP):
            http_call(conn, body)
            ref.call(name)
        over_http, in_process = [], []
        for i in range(ROUNDS):
            # Each call starts once the other side's runtime threads have stopped spinning.
            calls = [lambda: over_http.append(http_call(conn, body)),
                     lambda: in_process.append(ref.call(name))]
            for call in calls if i % 2 == 0 else reversed(calls):
                time.sleep(SETTLE_S)
                call()
        h, p = statistics.median(over_http), statistics.median(in_process)
        print(f"{figure(name)}: {h * 1e3:.1f} ms ({h / p:.3f} x in-process embed {p * 1e3:.1f} ms; "
              f"target 1.05)", flush=True)
    conn.close()


class BusyLoops:
    """One busy loop per core at nice 19 while the block runs."""

    def __enter__(self):
        # At nice 19 itself, not 19 above this script's value.
        self.procs = [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"],
                                       preexec_fn=lambda: os.setpriority(os.PRIO_PROCESS, 0, 19))
                      for _ in range(os.cpu_count() or 1)]
        time.sleep(0.5)
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


only = set(filter(None, os.environ.get("DAEMON_BENCH", "").split(",")))  # empty: every part

with tempfile.TemporaryDirectory() as work:
    texts_path = os.path.join(work, "texts.txt")
    with open(texts_path, "w") as f:
        f.write("\n".join(TEXTS) + "\n")

    with Daemon(build, models, work) as daemon:
        if not only or "embed32" in only or "contended" in only:
            ref = Reference(texts_path)
            try:
                if not only or "embed32" in only:
                    embed32(daemon.port, ref, lambda name: f"daemon.embed32.{name}.http")
                if not only or "contended" in only:
                    with BusyLoops():
                        embed32(daemon.port, ref, lambda name: f"daemon.embed32.contended.{name}")
            finally:
                ref.close()
        if not only or "health" in only:
            kept, fresh = health_under_load(daemon.port)
            print_latencies("http.health_under_load.p99", kept)
            print_latencies("http.health_under_load.fresh.p99", fresh)
        ready_s = daemon.ready_s
    if not only or "ready" in only:
        # Loaded in-process after the daemon, so that its files are no colder than they were for it.
        load_s = run_reference("load", models)["load"]
        print(f"daemon.start_to_ready.real5: {ready_s:.2f} s ({ready_s / load_s:.2f} x in-process load)")
