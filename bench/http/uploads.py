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

  http.uploads.h2_1conn_8x20mb   8 `embed` calls of 20,000,000 bytes as 8 streams of ONE HTTP/2
                                 connection at once: the wall time until every answer is in,
                                 against the same 8 calls on 8 connections at once (one process
                                 drives both, so the client's framing costs the same). A call is
                                 64 texts of 100 words padded with white space to its size, so
                                 that moving its bytes is most of its cost. Goal at most 1.5.
  http.uploads.edge_mix.peak_rss every framing at once at the body limit's edges: HTTP/1.1
                                 chunked and declared, HTTP/2 with and without content-length,
                                 each at 64 MiB and 64 MiB - 1, two HTTP/2 streams whose reader
                                 takes nothing (stream window 0), two that declare 64 MiB and are
                                 reset after 64 MiB - 1; calls of 2,048 texts. The figure is the
                                 daemon's peak resident size (VmHWM, reset before each round) over
                                 its idle size, the largest of the rounds, against the bound: the
                                 body budget + one body limit + one parsed body (the heap a parsed
                                 64 MiB call holds, measured by build/bench/rpc_body_memory).

Usage: uploads.py BUILD_DIR [GROUP...] (groups h2, h1, h2_1conn, edge_mix). Each client of the
60 MB groups is a process of its own, so the clients' framing does not share one interpreter
lock. HTTP/2 framing is Debian's python3-h2.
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
    import h2_streams
except ImportError:
    sys.exit("bench uploads: the Python h2 package is missing (Debian python3-h2)")

build = os.path.abspath(sys.argv[1])
groups = sys.argv[2:] or ["h2", "h1", "h2_1conn", "edge_mix"]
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


def outcome(status, reply, texts=TEXTS):
    """None when the reply is an answer with every embedding, else what it is."""
    if status != 200:
        return f"HTTP {status}: {bytes(reply[:120])!r}"
    try:
        result = json.loads(reply)["result"]
        if len(result["embeddings"]) == texts:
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
        self.sock, self.h2 = h2_streams.connect(port)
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


MiB = 1 << 20
# The daemon's bounds that the memory figure is held against (src/embedderd/http/listener.h).
BODY_BUDGET = 256 * MiB
BODY_LIMIT = 64 * MiB
PAD_TEXTS = 64


def padded_body(size):
    """A valid `embed` call of exactly `size` bytes: PAD_TEXTS texts of 100 words, then white
    space before the closing braces."""
    texts = [" ".join(WORDS[(t + w) % len(WORDS)] for w in range(100)) for t in range(PAD_TEXTS)]
    doc = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "embed",
                      "params": {"texts": texts, "quality": 1}}, separators=(",", ":")).encode()
    return doc[:-2] + b" " * (size - len(doc)) + b"}}"


def text_body(size):
    """A valid `embed` call of exactly `size` bytes: TEXTS texts of words, the last one cut to
    make the size."""
    head = b'{"jsonrpc":"2.0","id":1,"method":"embed","params":{"quality":1,"texts":['
    tail = b"]}}"
    room = size - len(head) - len(tail) - (TEXTS * 3 - 1)  # each text's quotes and comma
    each = room // TEXTS
    words, n = [], 0
    while n < 2 * each + 1000:
        w = WORDS[(len(words) * 5 + len(words) // 7) % len(WORDS)]
        words.append(w)
        n += len(w) + 1
    run = " ".join(words)
    texts = [run[(i * 37) % each:][:each] for i in range(TEXTS - 1)]
    texts.append(run[:room - each * (TEXTS - 1)])
    body = head + b",".join(b'"' + t.encode() + b'"' for t in texts) + tail
    assert len(body) == size, (len(body), size)
    return body


def h2_at_once(port, body, check, connections):
    """8 calls at once, as 8 streams of one connection (`connections` 1) or a stream on each of
    8: (answered, seconds until the last answer, what went wrong)."""
    if connections == 1:
        conns = [h2_streams.Conn(port, [h2_streams.Stream(body, check) for _ in range(8)])]
    else:
        conns = [h2_streams.Conn(port, [h2_streams.Stream(body, check)]) for _ in range(8)]
    start = time.monotonic()
    h2_streams.drive(conns, start + CALL_TIMEOUT)
    for c in conns:
        c.close("done")
    streams = [s for c in conns for s in c.streams]
    failed = [f"{s.outcome} at {s.ended - start:.1f} s after {s.sent / 1e6:.1f} MB sent"
              for s in streams if s.outcome != "ok"]
    return (sum(s.outcome == "ok" for s in streams), max(s.ended for s in streams) - start,
            failed)


def h2_one_connection(work):
    name = "http.uploads.h2_1conn_8x20mb"
    body = padded_body(20_000_000)

    def check(status, reply):
        return outcome(status, reply, PAD_TEXTS)

    with Daemon(build, models, work) as daemon:
        warm_up("h2", daemon.port)
        h2_at_once(daemon.port, body, check, 8)  # the path's first large bodies, unmeasured
        ref_ok, ref_s, ref_failed = h2_at_once(daemon.port, body, check, 8)
        ok, wall, failed = h2_at_once(daemon.port, body, check, 1)
    for what, problems in (("8 connections", ref_failed), ("one connection", failed)):
        for p in problems:
            print(f"{name}: {what}: {p}", file=sys.stderr)
    reference = f"8 calls on 8 connections {ref_s:.2f} s, {ref_ok}/8 answered"
    if ok == 8 and ref_ok == 8:
        print(f"{name}: {wall:.2f} s ({wall / ref_s:.2f} x {reference}; goal 1.5)", flush=True)
    else:
        print(f"{name}: answered {ok}/8 calls (the last ended at {wall:.2f} s; {reference}; "
              f"goal all within 1.5 x)", flush=True)
    return ok == 8 and ref_ok == 8


def h1_chunked_call(port, body, deadline):
    """One call with a chunked body (1 MiB chunks) on a fresh HTTP/1.1 connection."""
    sent = 0
    try:
        sock = socket.create_connection(("127.0.0.1", port))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        sock.sendall(b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json"
                     b"\r\nTransfer-Encoding: chunked\r\n\r\n")
        view = memoryview(body)
        while sent < len(body):
            piece = view[sent:sent + MiB]
            sock.settimeout(max(0.1, deadline - time.monotonic()))
            sock.sendall(b"%x\r\n" % len(piece))
            sock.sendall(piece)
            sock.sendall(b"\r\n")
            sent += len(piece)
        sock.sendall(b"0\r\n\r\n")
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        response = http.client.HTTPResponse(sock)
        response.begin()
        problem = outcome(response.status, response.read())
        sock.close()
        return Call(problem is None, time.monotonic(), sent, problem or "")
    except (OSError, http.client.HTTPException) as e:
        return Call(False, time.monotonic(), sent, f"{type(e).__name__}: {e}")


def mix_h1(port, body, chunked, deadline, results, label):
    if chunked:
        call = h1_chunked_call(port, body, deadline)
    else:
        try:
            call = guarded_call(H1Client(port), body, deadline)
        except OSError as e:
            call = Call(False, time.monotonic(), 0, f"connect: {e}")
    results.put((label, call.ok, call.detail))


def mix_h2(port, full, short, deadline, results):
    """The HTTP/2 part of the mix: four calls on one connection, two on a connection whose
    reader takes nothing, and two streams reset one byte before their declared 64 MiB."""
    S = h2_streams.Stream
    calls = h2_streams.Conn(port, [S(full, outcome), S(short, outcome),
                                   S(full, outcome, declare=False),
                                   S(short, outcome, declare=False)])
    slow = h2_streams.Conn(port, [S(full, outcome), S(short, outcome, declare=False)], window=0)
    reset = h2_streams.Conn(port, [S(full, outcome, send=len(full) - 1, then="reset")
                                   for _ in range(2)])
    watched = calls.streams + reset.streams

    def finished():
        # The answers that can be read are in, the resets sent, and the slow readers' bodies
        # are whole (their answers wait to be written).
        return (all(s.outcome is not None for s in watched) and
                all(not s.sending or s.outcome is not None for s in slow.streams))

    h2_streams.drive([calls, slow, reset], deadline, finished)
    # Everything is held at once a moment longer, then the connections go.
    h2_streams.drive([calls, slow, reset], min(deadline, time.monotonic() + 1.0), lambda: False)
    labels = ["h2 content-length 64 MiB", "h2 content-length 64 MiB - 1",
              "h2 no content-length 64 MiB", "h2 no content-length 64 MiB - 1"]
    for label, st in zip(labels, calls.streams):
        results.put((label, st.outcome == "ok", st.outcome))
    for c in (calls, slow, reset):
        c.close("done")


def vm_status(pid):
    """(VmRSS, VmHWM) of a process in bytes."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0]) * 1024
    return fields["VmRSS"], fields["VmHWM"]


def reset_peak(pid):
    """Sets the process's VmHWM back to its present size; False when this is not allowed."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def parsed_size(body, work):
    """The heap one parsed copy of `body` holds, as the daemon's reader makes it."""
    subprocess.run(["cmake", "--build", build, "--target", "rpc_body_memory"], check=True,
                   stdout=subprocess.DEVNULL)
    path = os.path.join(work, "body.json")
    with open(path, "wb") as f:
        f.write(body)
    out = subprocess.run([os.path.join(build, "bench", "rpc_body_memory"), path], check=True,
                         capture_output=True, text=True).stdout
    os.unlink(path)
    return dict(line.split() for line in out.splitlines()).get("held")


def edge_mix(work):
    name = "http.uploads.edge_mix.peak_rss"
    rounds = int(os.environ.get("UPLOADS_MIX_ROUNDS", "3"))
    timeout = float(os.environ.get("UPLOADS_MIX_TIMEOUT", "180"))
    full, short = text_body(BODY_LIMIT), text_body(BODY_LIMIT - 1)
    parsed = int(parsed_size(full, work))
    bound = BODY_BUDGET + BODY_LIMIT + parsed
    ctx = multiprocessing.get_context("fork")
    peaks, answered, calls = [], 0, 0
    with Daemon(build, models, work) as daemon:
        pid = daemon.proc.pid
        warm_up("h2", daemon.port)
        time.sleep(1)
        idle = vm_status(pid)[0]
        for round_no in range(1, rounds + 1):
            hwm_reset = reset_peak(pid)
            results = ctx.Queue()
            deadline = time.monotonic() + timeout
            procs = [ctx.Process(target=mix_h1, args=(daemon.port, body, chunked, deadline,
                                                      results, label))
                     for body, chunked, label in (
                         (full, True, "h1 chunked 64 MiB"), (short, True, "h1 chunked 64 MiB - 1"),
                         (full, False, "h1 content-length 64 MiB"),
                         (short, False, "h1 content-length 64 MiB - 1"))]
            procs.append(ctx.Process(target=mix_h2, args=(daemon.port, full, short, deadline,
                                                         results)))
            for p in procs:
                p.start()
            # Sampled as well, for a kernel that does not let VmHWM be reset.
            sampled = 0
            while any(p.is_alive() for p in procs):
                sampled = max(sampled, vm_status(pid)[0])
                time.sleep(0.02)
            for p in procs:
                p.join()
            peak = vm_status(pid)[1] if hwm_reset else sampled
            peaks.append(peak - idle)
            how = "VmHWM" if hwm_reset else "VmRSS sampled every 20 ms"
            for _ in range(8):
                try:
                    label, ok, detail = results.get(timeout=5)
                except queue.Empty:
                    label, ok, detail = "a call", False, "its client gave no outcome"
                calls += 1
                answered += ok
                if not ok:
                    print(f"{name}: round {round_no}: {label}: {detail}", file=sys.stderr)
    worst = max(peaks)
    rounds_mib = ", ".join(f"{p / MiB:.0f}" for p in peaks)
    print(f"{name}: {worst / MiB:.0f} MiB ({worst / bound:.2f} x bound {bound / MiB:.0f} MiB = "
          f"budget {BODY_BUDGET // MiB} + body limit {BODY_LIMIT // MiB} + one parsed 64 MiB call "
          f"{parsed / MiB:.1f}; peak {how} over the idle {idle / MiB:.0f} MiB, rounds {rounds_mib} MiB; "
          f"answered {answered}/{calls}; goal 1.0)", flush=True)
    return answered == calls


subprocess.run(["/usr/bin/python3", os.path.join(root, "tools", "gen_test_models.py"), "--tiny", models],
               check=True, stdout=subprocess.DEVNULL)
subprocess.run(["cmake", "--build", build, "--target", "tavo_embedderd"], check=True,
               stdout=subprocess.DEVNULL)
body = make_body()
all_answered = True
with tempfile.TemporaryDirectory() as work:
    for kind in groups:
        if kind == "h2_1conn":
            all_answered &= h2_one_connection(work)
        elif kind == "edge_mix":
            all_answered &= edge_mix(work)
        else:
            clients = {"h2": 5, "h1": 10}[kind]
            all_answered &= group(kind, clients, body, work)
sys.exit(0 if all_answered else 1)
