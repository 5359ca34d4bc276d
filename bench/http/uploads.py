#!/usr/bin/python3
"""Large uploads from many clients at once, against the same calls one after the other:

  http.uploads.h2_5x60mb     5 HTTP/2 clients (prior knowledge, a connection each), each sending
                             one `embed` call of about 60 MB at once; the wall time until every
                             answer is in, against the same 5 calls in turn on one connection
  http.uploads.h1_10x60mb    likewise 10 HTTP/1.1 clients, against 10 calls in turn on one
                             kept-alive connection

A call is 2,048 texts of 29,290 bytes at quality 1 on the tiny test models
(tools/gen_test_models.py --tiny): the texts are cut at 128 tokens, so the models cost little; a
call's time is the HTTP path, the JSON reader and the tokenizer over its 60 MB. A call counts as answered when
its reply is HTTP 200 with 2,048 embeddings; every other outcome is printed on standard error.
The goal is a ratio of at most 1.0 with every call answered. When a group cannot get every
answer its figure is the count ("answered 0/5 calls"), and the script exits with status 1 at the
end, once every figure has been printed.

Usage: uploads.py BUILD_DIR [GROUP...] (groups h2, h1). Each client is a process of its own, so
the clients' framing does not share one interpreter lock. HTTP/2 framing is Debian's python3-h2.
"""
import http.client
import json
import multiprocessing
import os
import queue
import select
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_process import Daemon  # noqa: E402

try:
    import h2.config
    import h2.connection
    import h2.events
    import h2.settings
except ImportError:
    sys.exit("bench uploads: the Python h2 package is missing (Debian python3-h2)")

build = os.path.abspath(sys.argv[1])
groups = sys.argv[2:] or ["h2", "h1"]
root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
models = os.path.join(build, "bench-models-tiny")

TEXTS = 2048
TEXT_BYTES = 29290
# A call's outcome must be known by then, measured from the moment every client starts.
CALL_TIMEOUT = float(os.environ.get("UPLOADS_CALL_TIMEOUT", "300"))
WORDS = ["retrieval", "of", "the", "daemon", "vector", "model", "quality", "search", "index",
         "query", "document", "ranking", "token", "text"]


def make_body():
    """One `embed` call of TEXTS texts of TEXT_BYTES bytes each, each starting elsewhere in a
    long run of words."""
    words = []
    size = 0
    while size < 2 * TEXT_BYTES:
        w = WORDS[(len(words) * 5 + len(words) // 7) % len(WORDS)]
        words.append(w)
        size += len(w) + 1
    run = " ".join(words)
    texts = [run[(i * 37) % TEXT_BYTES:][:TEXT_BYTES] for i in range(TEXTS)]
    return json.dumps({"jsonrpc": "2.0", "id": 1, "method": "embed",
                       "params": {"texts": texts, "quality": 1}}).encode()


def outcome(status, reply):
    """None when the reply is an answer with every embedding, else what it is."""
    if status != 200:
        return f"HTTP {status}: {bytes(reply[:120])!r}"
    try:
        result = json.loads(reply)["result"]
        if len(result["embeddings"]) == TEXTS:
            return None
        return f"{len(result['embeddings'])} embeddings"
    except (ValueError, KeyError, TypeError):
        return f"not an answer: {bytes(reply[:120])!r}"


class Call:
    """How one call went: ok, when it ended (monotonic), body bytes sent, what went wrong."""

    def __init__(self, ok, ended, sent, detail=""):
        self.ok, self.ended, self.sent, self.detail = ok, ended, sent, detail


class H1Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def call(self, body, deadline):
        head = (f"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        sent = 0
        try:
            self.sock.settimeout(max(0.1, deadline - time.monotonic()))
            self.sock.sendall(head)
            view = memoryview(body)
            while sent < len(body):
                self.sock.settimeout(max(0.1, deadline - time.monotonic()))
                sent += self.sock.send(view[sent:sent + (1 << 20)])
            self.sock.settimeout(max(0.1, deadline - time.monotonic()))
            response = http.client.HTTPResponse(self.sock)
            response.begin()
            reply = response.read()
            problem = outcome(response.status, reply)
            return Call(problem is None, time.monotonic(), sent, problem or "")
        except (OSError, http.client.HTTPException) as e:
            return Call(False, time.monotonic(), sent, f"{type(e).__name__}: {e}")


class H2Client:
    """One HTTP/2 connection with prior knowledge; the answers' windows are opened wide, so only
    the daemon's windows bound the upload."""

    def __init__(self, port):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.setblocking(False)
        self.h2 = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.h2.initiate_connection()
        self.h2.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: (1 << 31) - 1})
        self.h2.increment_flow_control_window((1 << 31) - 1 - 65535)
        self.out = bytearray(self.h2.data_to_send())
        self.closed = None

    def call(self, body, deadline):
        sid = self.h2.get_next_available_stream_id()
        self.h2.send_headers(sid, [(":method", "POST"), (":scheme", "http"),
                                   (":authority", f"127.0.0.1:{self.port}"), (":path", "/rpc"),
                                   ("content-type", "application/json"),
                                   ("content-length", str(len(body)))])
        self.out += self.h2.data_to_send()
        view = memoryview(body)
        queued = 0
        status = None
        reply = bytearray()
        while True:
            # Frame more of the body while the daemon's windows allow it and little is waiting.
            while queued < len(body) and len(self.out) < (256 << 10) and self.closed is None:
                n = min(len(body) - queued, self.h2.local_flow_control_window(sid),
                        self.h2.max_outbound_frame_size)
                if n <= 0:
                    break
                self.h2.send_data(sid, view[queued:queued + n], end_stream=queued + n == len(body))
                queued += n
                self.out += self.h2.data_to_send()
            sent = max(0, queued - len(self.out))
            if self.closed is not None:
                return Call(False, time.monotonic(), sent, self.closed)
            left = deadline - time.monotonic()
            if left <= 0:
                return Call(False, time.monotonic(), sent, f"no answer within {CALL_TIMEOUT:.0f} s")
            readable, writable, _ = select.select([self.sock], [self.sock] if self.out else [], [],
                                                  left)
            if writable:
                try:
                    del self.out[:self.sock.send(self.out)]
                except BlockingIOError:
                    pass
                except OSError as e:
                    self.closed = f"{type(e).__name__}: {e}"
                    continue
            if not readable:
                continue
            try:
                data = self.sock.recv(1 << 20)
            except BlockingIOError:
                continue
            except OSError as e:
                self.closed = f"{type(e).__name__}: {e}"
                continue
            if not data:
                self.closed = "the connection closed"
                continue
            for event in self.h2.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived) and event.stream_id == sid:
                    status = int(dict(event.headers)[":status"])
                elif isinstance(event, h2.events.DataReceived) and event.stream_id == sid:
                    reply += event.data
                    self.h2.acknowledge_received_data(event.flow_controlled_length, sid)
                elif isinstance(event, h2.events.StreamEnded) and event.stream_id == sid:
                    self.out += self.h2.data_to_send()
                    self._flush(deadline)
                    problem = outcome(status, reply)
                    return Call(problem is None, time.monotonic(), queued, problem or "")
                elif isinstance(event, h2.events.StreamReset) and event.stream_id == sid:
                    self.out += self.h2.data_to_send()
                    return Call(False, time.monotonic(), sent,
                                f"stream reset ({event.error_code!r})")
                elif isinstance(event, h2.events.ConnectionTerminated):
                    self.closed = (f"GOAWAY ({event.error_code!r}, last stream "
                                   f"{event.last_stream_id})")
            self.out += self.h2.data_to_send()

    def _flush(self, deadline):
        """Writes what is waiting (the acknowledgements), so the connection is clean for the next
        call."""
        while self.out and time.monotonic() < deadline:
            select.select([], [self.sock], [], max(0.0, deadline - time.monotonic()))
            try:
                del self.out[:self.sock.send(self.out)]
            except BlockingIOError:
                pass
            except OSError:
                return


CLIENTS = {"h1": H1Client, "h2": H2Client}


def guarded_call(client, body, deadline):
    """The call's outcome; a failure of the client itself (a protocol error) is one too."""
    try:
        return client.call(body, deadline)
    except Exception as e:  # noqa: BLE001 - reported as the call's outcome
        return Call(False, time.monotonic(), 0, f"client failed: {type(e).__name__}: {e}")


def client_process(kind, port, body, barrier, results, index):
    try:
        client = CLIENTS[kind](port)
    except OSError as e:
        barrier.wait()
        results.put((index, Call(False, time.monotonic(), 0, f"connect: {e}").__dict__))
        return
    barrier.wait()
    begun = time.monotonic()
    results.put((index, guarded_call(client, body, begun + CALL_TIMEOUT).__dict__))


def concurrent(kind, port, body, clients):
    """Every client on a connection of its own, started together: (start, calls)."""
    ctx = multiprocessing.get_context("fork")
    barrier = ctx.Barrier(clients + 1)
    results = ctx.Queue()
    procs = [ctx.Process(target=client_process, args=(kind, port, body, barrier, results, i))
             for i in range(clients)]
    for p in procs:
        p.start()
    barrier.wait()
    start = time.monotonic()
    calls = [None] * clients
    for _ in range(clients):
        try:
            index, fields = results.get(timeout=CALL_TIMEOUT + 60)
        except queue.Empty:
            break
        calls[index] = Call(**fields)
    for p in procs:
        p.join(timeout=10)
        if p.is_alive():
            p.kill()
    return start, [c or Call(False, time.monotonic(), 0, "the client process gave no outcome")
                   for c in calls]


def in_turn(kind, port, body, count):
    """The calls one after the other on one connection: (start, calls)."""
    client = CLIENTS[kind](port)
    start = time.monotonic()
    calls = []
    for _ in range(count):
        calls.append(guarded_call(client, body, time.monotonic() + CALL_TIMEOUT))
    return start, calls


def warm_up(kind, port):
    """One call of short texts, so that the model's first runs are behind us."""
    texts = [" ".join(WORDS[(t + w) % len(WORDS)] for w in range(150)) for t in range(TEXTS)]
    body = json.dumps({"jsonrpc": "2.0", "id": 0, "method": "embed",
                       "params": {"texts": texts, "quality": 1}}).encode()
    call = guarded_call(CLIENTS[kind](port), body, time.monotonic() + CALL_TIMEOUT)
    if not call.ok:
        sys.exit(f"bench uploads: the warm-up call failed: {call.detail}")


def report(name, calls, start, what):
    for i, c in enumerate(calls):
        if not c.ok:
            print(f"{name}: {what} call {i + 1}: {c.detail} at {c.ended - start:.1f} s after "
                  f"{c.sent / 1e6:.1f} MB sent", file=sys.stderr)
    return sum(c.ok for c in calls), max(c.ended for c in calls) - start


def group(kind, clients, body, work):
    name = f"http.uploads.{kind}_{clients}x60mb"
    with Daemon(build, models, work) as daemon:
        warm_up(kind, daemon.port)
        seq_start, seq_calls = in_turn(kind, daemon.port, body, clients)
        seq_ok, seq_s = report(name, seq_calls, seq_start, "in turn:")
    # A daemon of its own for the clients at once, so the first part leaves nothing behind.
    with Daemon(build, models, work) as daemon:
        warm_up(kind, daemon.port)
        start, calls = concurrent(kind, daemon.port, body, clients)
        ok, wall = report(name, calls, start, "at once:")
    ended = [f"{t:.1f}" for t in sorted(c.ended - start for c in calls if c.ok)]
    reference = (f"{clients} calls in turn on one connection {seq_s:.2f} s, "
                 f"{seq_ok}/{clients} answered")
    if ok == clients:
        print(f"{name}: {wall:.2f} s ({wall / seq_s:.3f} x {reference}; answers at "
              f"{', '.join(ended)} s; goal 1.0)", flush=True)
    else:
        # No time until every answer is in: the count is the figure.
        print(f"{name}: answered {ok}/{clients} calls (the last ended at {wall:.2f} s; "
              f"{reference}; answers at {', '.join(ended) or '-'} s; goal all within 1.0 x)",
              flush=True)
    return ok == clients and seq_ok == clients


subprocess.run(["/usr/bin/python3", os.path.join(root, "tools", "gen_test_models.py"), "--tiny", models],
               check=True, stdout=subprocess.DEVNULL)
subprocess.run(["cmake", "--build", build, "--target", "tavo_embedderd"], check=True,
               stdout=subprocess.DEVNULL)
body = make_body()
all_answered = True
with tempfile.TemporaryDirectory() as work:
    for kind in groups:
        clients = {"h2": 5, "h1": 10}[kind]
        all_answered &= group(kind, clients, body, work)
sys.exit(0 if all_answered else 1)
