#!/usr/bin/python3
"""The daemon as a whole, against in-process references (bench/embedderd/daemon_reference.cpp):

  daemon.start_to_ready.real5       process start until /health says "ok", all five models of
                                    the real shapes, against loading them in-process
  daemon.embed32.<model>.http       `embed` of 32 texts over HTTP/1.1 (a kept-alive connection,
                                    the reply read whole) against OnnxEmbedder::embed on the same
                                    texts; the target is at most 1.05 x
  http.health_under_load.p99        GET /health over HTTP/1.1 (one kept-alive connection, a
                                    request every 10 ms) while 16 clients run `embed` of 4 texts of
                                    100 words on all four qualities for 20 s; p99 against 50 ms

Usage: daemon.py BUILD_DIR. The random-weight models of the real shapes go to BUILD_DIR/bench-models.
"""
import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

build = os.path.abspath(sys.argv[1])
root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
models = os.path.join(build, "bench-models")
daemon = os.path.join(build, "bin", "tavo_embedderd")
reference = os.path.join(build, "bench", "daemon_reference")

subprocess.run(["/usr/bin/python3", os.path.join(root, "tools", "gen_test_models.py"), "--real", models],
               check=True, stdout=subprocess.DEVNULL)
subprocess.run(["cmake", "--build", build, "--target", "tavo_embedderd", "daemon_reference"],
               check=True, stdout=subprocess.DEVNULL)

WORDS = ["retrieval", "of", "the", "daemon", "vector", "model", "quality", "search", "index",
         "query", "document", "ranking", "token", "text"]
TEXTS = [" ".join(WORDS[(t * 7 + w * 3) % len(WORDS)] for w in range(24)) for t in range(32)]
MODELS = [("SmallInt8", 1), ("SmallFp32", 2)]
LONG_TEXTS = [" ".join(WORDS[(t * 5 + w) % len(WORDS)] for w in range(100)) for t in range(4)]
LOAD_CLIENTS = 16
LOAD_SECONDS = float(os.environ.get("HEALTH_LOAD_SECONDS", "20"))


def health_under_load(port):
    """/health latencies in seconds while LOAD_CLIENTS clients keep `embed` calls running."""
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

    threads = [threading.Thread(target=client, args=(i,)) for i in range(LOAD_CLIENTS)]
    for t in threads:
        t.start()
    time.sleep(1.0)  # every client has a call in flight
    latencies = []
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    end = time.monotonic() + LOAD_SECONDS
    while time.monotonic() < end:
        start = time.perf_counter()
        conn.request("GET", "/health")
        conn.getresponse().read()
        latencies.append(time.perf_counter() - start)
        time.sleep(0.01)
    stop.set()
    for t in threads:
        t.join(timeout=120)
    if failures:
        sys.exit(f"bench daemon: an embed call under load failed: {failures[0]!r}")
    return sorted(latencies)


def run_reference(*args):
    out = subprocess.run([reference, *args], check=True, capture_output=True, text=True,
                         env={**os.environ, "ORT_DYLIB_PATH": os.path.join(build, "bin", "libonnxruntime.so")})
    return {k: float(v) for k, v in (line.split() for line in out.stdout.splitlines())}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def health(port):
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
        conn.request("GET", "/health")
        return json.loads(conn.getresponse().read())
    except (OSError, http.client.HTTPException, ValueError):
        return None


with tempfile.TemporaryDirectory() as work:
    texts_path = os.path.join(work, "texts.txt")
    with open(texts_path, "w") as f:
        f.write("\n".join(TEXTS) + "\n")
    in_process = run_reference("embed", models, texts_path)

    port = free_port()
    env = {"PATH": "/usr/bin:/bin", "HOME": work, "EMBEDDER_MODELS": models,
           "TAVO_EMBEDDERD_PORT": str(port), "TAVO_PROC_SOCKET": os.path.join(work, "none.sock"),
           "TAVO_LOG": "warn"}
    began = time.monotonic()
    proc = subprocess.Popen([daemon], env=env, stdout=subprocess.DEVNULL)
    try:
        while True:
            if proc.poll() is not None:
                sys.exit(f"bench daemon: the daemon exited with {proc.returncode}")
            h = health(port)
            if h and h.get("status") == "ok":
                break
            if time.monotonic() - began > 600:
                sys.exit("bench daemon: not ready after 600 s")
            time.sleep(0.01)
        ready_s = time.monotonic() - began

        # The start-up listener gives way to the final one: wait for the full router.
        conn = None
        while conn is None:
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                c.request("GET", "/openrpc.json")
                if c.getresponse().read() and True:
                    conn = c
            except (OSError, http.client.HTTPException):
                time.sleep(0.01)
        for name, quality in MODELS:
            body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "embed",
                               "params": {"texts": TEXTS, "quality": quality}})
            samples = []
            for i in range(16):
                start = time.perf_counter()
                conn.request("POST", "/rpc", body, {"Content-Type": "application/json"})
                reply = conn.getresponse().read()
                if i:  # the first call warms up
                    samples.append(time.perf_counter() - start)
            assert b'"embeddings"' in reply, reply[:200]
            over_http = statistics.median(samples)
            print(f"daemon.embed32.{name}.http: {over_http * 1e3:.1f} ms "
                  f"({over_http / in_process[name]:.3f} x in-process embed; target 1.05)")
        latencies = health_under_load(port)
        p99 = latencies[max(0, int(len(latencies) * 0.99) - 1)]
        p50 = latencies[len(latencies) // 2]
        print(f"http.health_under_load.p99: {p99 * 1e3:.2f} ms ({p99 / 0.050:.3f} x 50 ms; "
              f"p50 {p50 * 1e3:.2f} ms, max {latencies[-1] * 1e3:.1f} ms, {len(latencies)} polls)")
    finally:
        proc.terminate()
        proc.wait(timeout=60)
    # Loaded in-process after the daemon, so that its files are no colder than they were for it.
    load_s = run_reference("load", models)["load"]
    print(f"daemon.start_to_ready.real5: {ready_s:.2f} s ({ready_s / load_s:.2f} x in-process load)")
