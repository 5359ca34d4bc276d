"""Fixtures for driving the built daemon as a process: a temporary HOME, the tiny generated
models, a fake curl first on PATH, the stand-in supervisor, HTTP/1.1 and HTTP/2 clients."""
import http.client
import json
import os
import random
import select
import shutil
import signal
import socket
import subprocess
import time

import pytest

DAEMON = os.environ.get("TAVO_DAEMON", "")
MODELS = os.environ.get("TAVO_TEST_MODELS_DIR", "")
SOURCE = os.environ.get("TAVO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
HERE = os.path.dirname(os.path.abspath(__file__))
MODEL_DIRS = ("bge-small", "bge-base", "bge-reranker-base")

START_TIMEOUT = 30.0
EXIT_TIMEOUT = 15.0


def pytest_configure(config):
    if not DAEMON or not os.access(DAEMON, os.X_OK):
        raise pytest.UsageError("TAVO_DAEMON must name the built tavo_embedderd")
    if not MODELS or not os.path.isdir(os.path.join(MODELS, "bge-small")):
        raise pytest.UsageError("TAVO_TEST_MODELS_DIR must hold the tiny test models")


def free_port():
    """A port that was free a moment ago. It is drawn below the kernel's ephemeral range, so the
    client sockets that other tests open meanwhile (which take ephemeral ports) cannot take it
    before the daemon binds it."""
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    rng = random.SystemRandom()
    for _ in range(100):
        port = rng.randrange(max(1024, low - 12000), low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def copy_models(dest, skip=()):
    """The tiny models as a models directory of their own, without the files in `skip`
    (paths such as "bge-small/tokenizer.json")."""
    for d in MODEL_DIRS:
        os.makedirs(os.path.join(dest, d), exist_ok=True)
        for name in os.listdir(os.path.join(MODELS, d)):
            rel = f"{d}/{name}"
            if rel in skip or name.endswith(".expected.txt"):
                continue
            shutil.copyfile(os.path.join(MODELS, d, name), os.path.join(dest, d, name))
    return str(dest)


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case names
        self.body = body

    def json(self):
        return json.loads(self.body)


def http1(port, method, path, body=None, headers=None, timeout=10.0):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        data = r.read()
        return Response(r.status, {k.lower(): v for k, v in r.getheaders()}, data)
    finally:
        conn.close()


def http2(port, method, path, body=None, headers=None, timeout=10.0, tmp=None):
    """One request over HTTP/2 with prior knowledge through nghttp: one run for the status and
    headers (its frame trace), one for the body alone."""
    args = ["nghttp", "-t", str(int(timeout)), "-H", f":method: {method}"]
    for k, v in (headers or {}).items():
        args += ["-H", f"{k}: {v}"]
    if body is not None:
        assert tmp is not None, "a request body needs a temporary directory"
        body_path = os.path.join(tmp, "h2-body")
        with open(body_path, "wb") as f:
            f.write(body if isinstance(body, bytes) else body.encode())
        args += ["-d", body_path]
    args.append(f"http://127.0.0.1:{port}{path}")
    trace = subprocess.run(args[:1] + ["-v", "-n"] + args[1:], capture_output=True,
                           timeout=timeout + 5).stdout.decode("utf-8", "replace")
    status, seen = None, {}
    for line in trace.splitlines():
        # "[  0.012] recv (stream_id=13) content-type: application/json"
        if "] recv (stream_id=" not in line:
            continue
        name, _, value = line.split(") ", 1)[1].partition(": ")
        if name == ":status":
            status = int(value)
        elif not name.startswith(":"):
            seen[name] = value
    data = subprocess.run(args, capture_output=True, timeout=timeout + 5).stdout
    return Response(status, seen, data)


def rpc(port, method, params=None, id_=1):
    request = {"jsonrpc": "2.0", "method": method, "id": id_}
    if params is not None:
        request["params"] = params
    r = http1(port, "POST", "/rpc", json.dumps(request), {"Content-Type": "application/json"})
    assert r.status == 200, r.body
    return r.json()


class Daemon:
    """tavo_embedderd as a child process with its own HOME and a fake curl first on PATH."""

    def __init__(self, tmp, models_dir=MODELS, port=None, env=None, supervisor=None,
                 close_std=False, curl=None, broken_stderr=False, nice=None):
        self.tmp = str(tmp)
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home, exist_ok=True)
        self.port = port if port is not None else free_port()
        self.models_dir = models_dir
        self.curl_log = os.path.join(self.tmp, "curl.jsonl")
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        with open(os.path.join(bin_dir, "curl"), "w") as f:
            f.write("#!/bin/sh\n"
                    "FAKE_CURL_SIGIGN=\"$(grep SigIgn /proc/$$/status)\" "
                    f"exec /usr/bin/python3 {os.path.join(HERE, 'fake_curl.py')} \"$@\"\n")
        os.chmod(os.path.join(bin_dir, "curl"), 0o755)
        self.env = {
            "PATH": bin_dir + ":/usr/bin:/bin",
            "HOME": self.home,
            "EMBEDDER_MODELS": models_dir,
            "TAVO_EMBEDDERD_PORT": str(self.port),
            "TAVO_PROC_SOCKET": supervisor.socket if supervisor else os.path.join(self.tmp, "no-supervisor.sock"),
            "TAVO_LOG": "warn",
            "TAVO_WORKER_THREADS": "4",
            "FAKE_CURL_LOG": self.curl_log,
            "FAKE_CURL_SOURCE": MODELS,
        }
        # A sanitizer build's options reach the daemon, so that its reports end it.
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        self.env.update(curl or {})
        self.env.update(env or {})
        self.env = {k: v for k, v in self.env.items() if v is not None}
        self.stdout_path = os.path.join(self.tmp, "stdout.txt")
        self.stderr_path = os.path.join(self.tmp, "stderr.txt")
        self.close_std = close_std
        self.broken_stderr = broken_stderr
        # Under `nice -n N` when given; nice execs the daemon, so the child's pid stays its own.
        self.command = [shutil.which("nice") or "/usr/bin/nice", "-n", str(nice), DAEMON] \
            if nice is not None else [DAEMON]
        self.proc = None

    def start(self):
        env = {os.fsencode(k): v if isinstance(v, bytes) else os.fsencode(v) for k, v in self.env.items()}
        if self.close_std:
            self.proc = subprocess.Popen(
                ["/bin/sh", "-c", 'exec 0<&- 1>&- 2>&- "$0"', DAEMON], env=env,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elif self.broken_stderr:
            # Standard error is a pipe whose reader has gone before the first line is written.
            read_end, write_end = os.pipe()
            os.close(read_end)
            with open(self.stdout_path, "wb") as out:
                self.proc = subprocess.Popen([DAEMON], env=env, stdin=subprocess.DEVNULL,
                                             stdout=out, stderr=write_end)
            os.close(write_end)
        else:
            with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
                self.proc = subprocess.Popen(self.command, env=env, stdin=subprocess.DEVNULL,
                                             stdout=out, stderr=err)
        return self

    def health(self):
        try:
            return http1(self.port, "GET", "/health", timeout=2.0).json()
        except (OSError, http.client.HTTPException, ValueError):
            return None

    def wait_ready(self, timeout=START_TIMEOUT):
        def ready():
            if self.proc.poll() is not None:
                raise AssertionError(f"daemon exited with {self.proc.returncode}: {self.stderr()}")
            h = self.health()
            return h if h and h.get("status") == "ok" else None
        wait_until(ready, timeout, "the daemon to be ready")
        # The start-up listener answers "ok" just before it is replaced by the final one.
        wait_until(lambda: self.serving(), timeout, "the final listener")
        return self

    def serving(self):
        try:
            return http1(self.port, "GET", "/openrpc.json", timeout=2.0).status == 200
        except (OSError, http.client.HTTPException):
            return False

    def wait_exit(self, timeout=EXIT_TIMEOUT):
        return self.proc.wait(timeout=timeout)

    def terminate(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.wait_exit()

    def stderr(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def curl_runs(self):
        try:
            with open(self.curl_log) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def log_files(self):
        root = os.path.join(self.home, "tavo", "var", "logs")
        found = []
        for dirpath, _, files in os.walk(root):
            found += [os.path.join(dirpath, f) for f in files]
        return found

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=EXIT_TIMEOUT)


class Supervisor:
    """The stand-in supervisor on a socket of its own; `requests()` reads what it received."""

    def __init__(self, tmp):
        self.socket = os.path.join(str(tmp), "sup.sock")
        self.record = os.path.join(str(tmp), "sup-record.jsonl")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(SOURCE, "tools", "stand_in_supervisor.py"),
             "--socket", self.socket, "--record", self.record],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10.0)
        assert ready, "the stand-in supervisor did not start"
        line = self.proc.stdout.readline()
        assert line.strip() == b"ready", line

    def lines(self):
        """The logs.insert parameters received so far, in arrival order."""
        out = []
        try:
            with open(self.record) as f:
                entries = [json.loads(line) for line in f]
        except FileNotFoundError:
            return out
        for e in entries:
            if e.get("kind") != "request":
                continue
            body = json.loads(e["body"])
            if body.get("method") != "logs.insert":
                continue
            params = body["params"]
            out.append(params[0] if isinstance(params, list) else params)
        return out

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def daemon_factory(tmp_path):
    started = []

    def make(**kwargs):
        d = Daemon(tmp_path / f"d{len(started)}", **kwargs)
        started.append(d)
        return d

    yield make
    for d in started:
        d.stop()


@pytest.fixture
def supervisor(tmp_path):
    s = Supervisor(tmp_path)
    yield s
    s.stop()
