"""The daemon with one worker thread (TAVO_WORKER_THREADS=1), which runs the calls and also
writes their answers and sees the stop: each answer reaches its client before the next queued
call runs, and after SIGTERM no queued call starts past the drain bound (30 s), so the process
exits within the bound plus the calls running when the stop was seen and at the bound."""
import json
import socket
import threading
import time

import pytest

# A call that keeps the worker for most of a second with a body that arrives in one or two
# reads (an upload to the one worker moves on only between calls): a few texts past the
# longest model's 512 tokens.
SLOW = {"texts": [f"{i} " + "lorem ipsum dolor sit amet " * 100 for i in range(6)], "quality": 4}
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


def call(port, params, id_):
    """Sends one call on a connection of its own and returns the socket."""
    s = socket.socket()
    s.settimeout(120)
    s.connect(("127.0.0.1", port))
    s.sendall(embed_request(params, id_))
    return s


def timed_call(port, params):
    start = time.monotonic()
    with call(port, params, 0) as s:
        assert "result" in read_answer(s)
    return time.monotonic() - start


@pytest.fixture
def one_worker(daemon_factory):
    return daemon_factory(env={"TAVO_WORKER_THREADS": "1"}).start().wait_ready()


def test_an_answer_reaches_its_client_before_the_next_call_runs(one_worker):
    port = one_worker.port
    timed_call(port, SLOW)  # the models warm up
    alone = timed_call(port, SLOW)
    # Two calls arrive while a slow one runs and wait for it: the first has about 300 KB of
    # answer, the second is slow.
    running = call(port, SLOW, 1)
    time.sleep(min(0.5, alone / 4))
    large = call(port, {"texts": [f"text {i}" for i in range(2000)], "quality": 1}, 2)
    slow = call(port, SLOW, 3)
    with running, large, slow:
        assert "result" in read_answer(running)
        answer = read_answer(large)
        arrived = time.monotonic()
        assert len(answer["result"]["embeddings"]) == 2000
        assert "result" in read_answer(slow)
        after = time.monotonic()
    # Before, the slow call was handed its turn ahead of the large answer's write, and the
    # answer arrived with the slow one.
    assert after - arrived > alone / 2, (after - arrived, alone)


def test_sigterm_with_calls_queued_exits_within_the_drain_bound(one_worker):
    port = one_worker.port
    timed_call(port, SLOW)  # the models warm up
    alone = timed_call(port, SLOW)
    # Queued work well past the drain bound plus two calls (queued calls run faster than one
    # timed with its upload).
    count = int((DRAIN_BOUND + 2 * alone) / (alone / 2)) + 6
    answers = [None] * count
    sockets = [call(port, SLOW, i + 1) for i in range(count)]

    def read(i):
        try:
            answers[i] = read_answer(sockets[i])
        except OSError:
            pass

    readers = [threading.Thread(target=read, args=(i,)) for i in range(count)]
    for r in readers:
        r.start()
    time.sleep(min(1.0, alone / 2))
    stopped = time.monotonic()
    one_worker.proc.send_signal(15)
    assert one_worker.wait_exit(timeout=DRAIN_BOUND + 3 * alone + 30) == 0
    took = time.monotonic() - stopped
    for r in readers:
        r.join(timeout=10)
    for s in sockets:
        s.close()
    # The stop is seen once the running call ends; the call running at the bound runs to its end.
    assert took < DRAIN_BOUND + 2 * alone + 5, (took, alone)
    answered = [a for a in answers if a is not None]
    assert all("result" in a for a in answered)
    # Every call that ran before the bound was answered: at least those the bound had room for.
    assert len(answered) >= int(DRAIN_BOUND / (1.5 * alone)), (len(answered), alone)
    assert len(answered) < count
