"""The daemon with one worker thread (TAVO_WORKER_THREADS=1), which runs the calls and also reads
requests and sees the stop: after SIGTERM no queued call starts past the drain bound (30 s), so
the process exits within the bound plus the calls running when the stop was seen and at the
bound, and the calls that ran were answered. (That each answer is written before the next call
runs is shown in tests/embedderd/one_worker_test.cpp, where calls can be made slow.)"""
import json
import socket
import threading
import time

import pytest

# A call of a few seconds on the tiny model: a thousand texts, each past the model's 128 tokens.
SLOW = {"texts": [f"{i} " + "lorem ipsum dolor sit amet " * 25 for i in range(1024)], "quality": 1}
DRAIN_BOUND = 30.0


def embed_request(params, id_):
    body = json.dumps({"jsonrpc": "2.0", "method": "embed", "params": params, "id": id_})
    return (f"POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n{body}").encode()


def read_answer(s):
    """The JSON body of one HTTP/1.1 answer, or None when the connection closes first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:"))
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            return None
        body += chunk
    return json.loads(body)


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(120)
    return s


def timed_call(port, params):
    start = time.monotonic()
    with connect(port) as s:
        s.sendall(embed_request(params, 0))
        assert "result" in read_answer(s)
    return time.monotonic() - start


@pytest.fixture
def one_worker(daemon_factory):
    return daemon_factory(env={"TAVO_WORKER_THREADS": "1"}).start().wait_ready()


def test_sigterm_with_calls_queued_exits_within_the_drain_bound(one_worker):
    port = one_worker.port
    timed_call(port, SLOW)  # the model warms up
    # A call's time follows the host's load: the quickest of three sizes the queue, the slowest
    # the bounds.
    times = [timed_call(port, SLOW) for _ in range(3)]
    fast, slow = min(times), max(times)
    # Queued work well past the drain bound plus two calls, even if every call runs at its quickest.
    count = int(4 * (DRAIN_BOUND + 2 * slow + 5) / fast) + 1
    # Every body but its last byte arrives while the worker is idle (an upload to the one worker
    # moves on only between calls); then the last bytes, so that all calls queue at once.
    requests = [embed_request(SLOW, i + 1) for i in range(count)]
    sockets = []
    for request in requests:
        sockets.append(connect(port))
        sockets[-1].sendall(request[:-1])
    time.sleep(1.0)
    for s, request in zip(sockets, requests):
        s.sendall(request[-1:])
    answers = [None] * count

    def read(i):
        try:
            answers[i] = read_answer(sockets[i])
        except OSError:
            pass

    readers = [threading.Thread(target=read, args=(i,)) for i in range(count)]
    for r in readers:
        r.start()
    time.sleep(fast / 2)
    stopped = time.monotonic()
    one_worker.proc.send_signal(15)
    assert one_worker.wait_exit(timeout=DRAIN_BOUND + count * slow) == 0
    took = time.monotonic() - stopped
    for r in readers:
        r.join(timeout=10)
    for s in sockets:
        s.close()
    # The stop is seen once the running call ends; the call running at the bound runs to its end.
    assert took < DRAIN_BOUND + 4 * slow + 15, (took, times, count)
    answered = [a for a in answers if a is not None]
    assert all("result" in a for a in answered)
    # The calls that ran before the bound were answered: at least as many as it had room for.
    assert int(DRAIN_BOUND / (1.5 * slow)) <= len(answered) < count, (len(answered), times, count)
