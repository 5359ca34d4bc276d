"""The built daemon as a process for the HTTP benchmarks: a free port, a temporary HOME, no
supervisor, and a wait until the final router answers."""
import http.client
import json
import os
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def health(port):
    """The /health document, or None while nothing answers."""
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
        conn.request("GET", "/health")
        return json.loads(conn.getresponse().read())
    except (OSError, http.client.HTTPException, ValueError):
        return None


class Daemon:
    """`with Daemon(build, models, work) as d:` starts build/bin/tavo_embedderd on d.port and
    waits until /health says "ok" (d.ready_s after the start) and the final router serves;
    leaving the block stops it with SIGTERM."""

    def __init__(self, build, models, work, env=None, ready_timeout=600):
        self.port = free_port()
        self.ready_s = None
        self._env = {"PATH": "/usr/bin:/bin", "HOME": work, "EMBEDDER_MODELS": models,
                     "TAVO_EMBEDDERD_PORT": str(self.port),
                     "TAVO_PROC_SOCKET": os.path.join(work, "none.sock"), "TAVO_LOG": "warn",
                     **(env or {})}
        self._daemon = os.path.join(build, "bin", "tavo_embedderd")
        self._ready_timeout = ready_timeout
        self.proc = None

    def __enter__(self):
        began = time.monotonic()
        self.proc = subprocess.Popen([self._daemon], env=self._env, stdout=subprocess.DEVNULL)
        try:
            self._wait_ready(began)
        except BaseException:
            self._stop()
            raise
        return self

    def __exit__(self, *exc):
        self._stop()

    def _wait_ready(self, began):
        while True:
            if self.proc.poll() is not None:
                raise SystemExit(f"bench: the daemon exited with {self.proc.returncode}")
            h = health(self.port)
            if h and h.get("status") == "ok":
                break
            if time.monotonic() - began > self._ready_timeout:
                raise SystemExit(f"bench: the daemon is not ready after {self._ready_timeout} s")
            time.sleep(0.01)
        self.ready_s = time.monotonic() - began
        # The start-up listener gives way to the final one: wait for the full router.
        while True:
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
                c.request("GET", "/openrpc.json")
                if c.getresponse().status == 200:
                    c.close()
                    return
            except (OSError, http.client.HTTPException):
                pass
            time.sleep(0.01)

    def _stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
