"""The daemon from start to shutdown: start-up phases, supervisor milestones and usage
records, log files, closed standard streams and a drain on SIGTERM."""
import json
import os
import signal
import socket
import threading
import time

from conftest import copy_models, rpc, wait_until

PHASES = ["loading_models", "downloading_models", "loading_embedder_models", "loading_reranker", "ok"]


def poll_phases(daemon, deadline):
    """Every phase /health showed, in order, without repeats, until it says "ok"."""
    seen = []
    while time.monotonic() < deadline and seen[-1:] != ["ok"]:
        h = daemon.health()
        if h:
            phase = "ok" if h.get("status") == "ok" else h.get("phase")
            if not seen or seen[-1] != phase:
                seen.append(phase)
        time.sleep(0.005)
    return seen


def test_phases_on_health_while_a_slow_download_runs(daemon_factory, tmp_path):
    models = copy_models(tmp_path / "models", skip={"bge-small/tokenizer.json", "bge-base/model.onnx"})
    d = daemon_factory(models_dir=models, curl={"FAKE_CURL_DELAY": "0.6"}).start()
    result = {}
    deadline = time.monotonic() + 30
    poller = threading.Thread(target=lambda: result.setdefault("seen", poll_phases(d, deadline)))
    poller.start()
    try:
        d.wait_ready()
    finally:
        poller.join(timeout=35)
    seen = result["seen"]
    assert "downloading_models" in seen and seen[-1] == "ok", seen
    assert [p for p in PHASES if p in seen] == seen, f"out of order: {seen}"
    # Both missing files were fetched, each by a curl that starts with SIGPIPE at its default.
    runs = d.curl_runs()
    assert sorted(os.path.basename(r["args"][r["args"].index("--output") + 1]) for r in runs) == \
        ["model.onnx.download", "tokenizer.json.download"]
    assert all(r["sigpipe_ignored"] is False for r in runs)
    assert rpc(d.port, "embed", {"texts": ["x"], "quality": 3})["result"]["quality"] == 3
    assert d.terminate() == 0


def test_milestones_and_usage_records_reach_the_supervisor(daemon_factory, supervisor):
    d = daemon_factory(supervisor=supervisor).start().wait_ready()
    milestones = wait_until(lambda: (lambda m: m if len(m) >= 6 else None)(supervisor.lines()), 10,
                            "six milestones")[:6]
    assert [m["tags"] for m in milestones] == [["init"]] * 6
    assert [m["src"] for m in milestones] == ["tavo_embedderd.init.model_download"] + \
        ["tavo_embedderd.init.model_load"] * 5
    contents = [m["content"] for m in milestones]
    assert contents[0] == "Checking/downloading models..."
    assert contents[1] == "Loading embedder models..."
    assert contents[2].startswith("Embedder models ready: ")
    assert sorted(contents[2][len("Embedder models ready: "):].split(", ")) == \
        ["Q1 (Fast)", "Q2 (Balanced)", "Q3 (Quality)", "Q4 (Best)"]
    assert contents[3:] == ["Loading reranker model...", "Reranker ready",
                            "All models loaded — tavo_embedderd ready"]

    assert "result" in rpc(d.port, "embed", {"texts": ["one two three"], "quality": 1})
    usage = wait_until(lambda: [m for m in supervisor.lines() if m["src"] == "tavo_embedderd.usage.embed"],
                       10, "the usage record")
    assert usage[0]["tags"] == ["tavo_embedderd", "usage"]
    record = json.loads(usage[0]["content"])
    assert record["method"] == "embed"
    assert record["status"] == "ok"
    assert record["tokens_in"] == 3
    assert record["embeddings_processed"] == 1
    assert record["src_ipv6"] == "127.0.0.1"
    assert d.terminate() == 0


def test_warn_lines_reach_stderr_and_the_log_files(daemon_factory, tmp_path):
    models = copy_models(tmp_path / "models")
    with open(os.path.join(models, "bge-base", "model.onnx"), "wb") as f:
        f.write(b"not a model")
    d = daemon_factory(models_dir=models, env={"TAVO_EMBEDDERD_ADDRESS": "localhost"}).start().wait_ready()
    warn_address = 'TAVO_EMBEDDERD_ADDRESS="localhost" is not a valid IP: invalid IP address syntax — ignoring'
    assert warn_address in d.stderr()
    # Q4 failed to load; the three others serve.
    assert rpc(d.port, "info")["result"]["model_count"] == 3

    def logged():
        text = ""
        for path in d.log_files():
            with open(path, encoding="utf-8") as f:
                text += f.read()
        return text if warn_address in text and "bge-base" in text else None

    text = wait_until(logged, 10, "the WARN lines in the log files")
    line = next(line for line in text.splitlines() if warn_address in line)
    fields = line.split("\t")
    assert fields[0].isdigit() and abs(int(fields[0]) - time.time()) < 600
    assert fields[-1] == warn_address
    assert d.terminate() == 0


def test_closed_standard_streams(daemon_factory):
    d = daemon_factory(close_std=True, env={"TAVO_EMBEDDERD_ADDRESS": "bad"}).start().wait_ready()
    for fd in (0, 1, 2):
        assert os.readlink(f"/proc/{d.proc.pid}/fd/{fd}") == "/dev/null"
    assert "result" in rpc(d.port, "embed", {"texts": ["still serving"], "quality": 2})
    # The WARN went to /dev/null on the console, and to a log file on a descriptor above 2.
    wait_until(lambda: d.log_files(), 10, "a log file")
    assert d.terminate() == 0


def test_a_console_pipe_without_reader_costs_only_the_line(daemon_factory):
    # The WARN about the address is written to standard error at start and fails there.
    d = daemon_factory(broken_stderr=True, env={"TAVO_EMBEDDERD_ADDRESS": "bad"}).start().wait_ready()
    assert "result" in rpc(d.port, "health")
    assert d.terminate() == 0


def read_json_reply(s):
    """The head and the JSON body of one HTTP/1.1 answer, read until the body closes."""
    reply = b""
    while b"\r\n\r\n" not in reply or not reply.rstrip().endswith(b"}"):
        chunk = s.recv(65536)
        if not chunk:
            break
        reply += chunk
    head, _, payload = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), reply[:200]
    return json.loads(payload)


def port_refuses(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return False
    except OSError:
        return True


def test_sigterm_lets_a_request_in_flight_complete(daemon_factory):
    d = daemon_factory().start().wait_ready()
    body = json.dumps({"jsonrpc": "2.0", "method": "embed", "params": {"texts": ["late"], "quality": 1}, "id": 9})
    with socket.create_connection(("127.0.0.1", d.port), timeout=10) as s:
        s.sendall(f"POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  f"Content-Length: {len(body)}\r\n\r\n{body[:10]}".encode())
        time.sleep(0.2)
        d.proc.send_signal(15)
        time.sleep(0.3)
        assert d.proc.poll() is None, "exited with a request in flight"
        s.sendall(body[10:].encode())
        assert read_json_reply(s)["id"] == 9
    assert d.wait_exit() == 0
    # Nothing listens any more.
    assert port_refuses(d.port)


def test_sigterm_answers_requests_waiting_in_the_listen_queue(daemon_factory):
    """Requests whose connections the kernel completed while the daemon could not accept them
    (here: stopped) are all answered after SIGTERM; then the port refuses."""
    d = daemon_factory().start().wait_ready()
    body = json.dumps({"jsonrpc": "2.0", "method": "embed", "params": {"texts": ["queued"], "quality": 1}, "id": 7})
    request = (f"POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(body)}\r\n\r\n{body}").encode()
    sockets = []
    d.proc.send_signal(signal.SIGSTOP)
    try:
        for _ in range(16):
            s = socket.create_connection(("127.0.0.1", d.port), timeout=10)
            s.sendall(request)
            sockets.append(s)
        d.proc.send_signal(signal.SIGTERM)
    finally:
        d.proc.send_signal(signal.SIGCONT)
    for s in sockets:
        with s:
            assert read_json_reply(s)["id"] == 7
    assert d.wait_exit() == 0
    assert port_refuses(d.port)


def test_half_sent_request_on_the_startup_listener_does_not_hold_the_port(daemon_factory, tmp_path):
    models = copy_models(tmp_path / "models", skip={"bge-small/tokenizer.json"})
    d = daemon_factory(models_dir=models, curl={"FAKE_CURL_DELAY": "1.5"}).start()
    wait_until(lambda: d.health(), 20, "the start-up listener")
    with socket.create_connection(("127.0.0.1", d.port), timeout=10) as half:
        half.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")
        health = d.health()
        assert health and health.get("status") == "starting", health
        wait_until(lambda: (d.health() or {}).get("status") == "ok", 30, "ready")
        ready_at = time.monotonic()
        wait_until(lambda: d.serving(), 30, "the final listener")
        # The start-up drain is short; the request bound (30 s) does not hold the hand-over.
        assert time.monotonic() - ready_at < 5.0
    assert d.terminate() == 0
