#!/usr/bin/python3
"""A stand-in for the process supervisor tavo_proc, for tests and benchmarks.

It listens on a Unix-domain socket and answers one HTTP/1.1 request per connection, as the
supervisor does: "logs.insert" gets {"jsonrpc":"2.0","result":{"logid":N},"id":ID}, N counting
from 1. Every connection it reads is appended to the record file as one JSON line:

  {"kind":"request","method":"POST","target":"/rpc","version":"HTTP/1.1",
   "headers":[["Content-Type","application/json"],...],"body":"...","received_at":T}
  {"kind":"empty"}              a connection closed without a byte (the client's probe)

T is the monotonic clock in seconds when the request had been read.

How it answers is read from the control file (JSON) at every new connection, so a test can
change it between calls; a missing or empty file means {"mode": "ok"}. Modes:

  ok         the reply above ("logs.insert"), or error -32601 for any other method
  error      an error object: "code" (default -32000), "message", and "data" when given;
             "result" is added as well when the control has one
  status     status "status" (default 500) with the text "body"
  non_utf8   a body that is not UTF-8, with status "status" (default 200)
  raw        the bytes of "raw" (text) or "raw_file" (a path) verbatim, then close
  silent     read the request and never answer (the connection stays open until the peer
             closes it)
  close      close the connection at once, before reading anything

"delay_ms" delays any answer. Usage:

  stand_in_supervisor.py --socket PATH --record FILE [--control FILE]

It prints "ready" on standard output once it listens, and stops on SIGTERM or SIGINT,
removing its socket, or when the process that started it ends.
"""

import argparse
import json
import os
import signal
import socket
import socketserver
import sys
import threading
import time
from http import HTTPStatus

HEAD_LIMIT = 64 * 1024


class State:
    def __init__(self, record_path, control_path):
        self.record_path = record_path
        self.control_path = control_path
        self.lock = threading.Lock()
        self.logid = 0

    def control(self):
        if not self.control_path:
            return {"mode": "ok"}
        try:
            with open(self.control_path, "rb") as f:
                text = f.read().strip()
        except FileNotFoundError:
            return {"mode": "ok"}
        return json.loads(text) if text else {"mode": "ok"}

    def record(self, entry):
        line = json.dumps(entry, ensure_ascii=False) + "\n"
        with self.lock:
            with open(self.record_path, "a", encoding="utf-8") as f:
                f.write(line)

    def next_logid(self):
        with self.lock:
            self.logid += 1
            return self.logid


def read_request(conn):
    """Reads one request: (request line parts, headers, body), or None when the peer sent
    nothing. A head that never ends comes back with empty parts and the bytes as body."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None if not data else (["", "", ""], [], data)
        data += chunk
        if len(data) > HEAD_LIMIT:
            return ["", "", ""], [], data
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    parts = (lines[0].split(" ", 2) + ["", "", ""])[:3]
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append([name.strip(), value.strip()])
    length = 0
    for name, value in headers:
        if name.lower() == "content-length":
            length = int(value)
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    return parts, headers, rest[:length]


def response(status, body, content_type="application/json"):
    try:
        reason = HTTPStatus(status).phrase
    except ValueError:
        reason = "Unknown"
    head = (
        f"HTTP/1.1 {status} {reason}\r\n"
        f"Content-Type: {content_type}\r\n"
        f"Content-Length: {len(body)}\r\n"
        "Connection: close\r\n\r\n"
    )
    return head.encode("latin-1") + body


def answer(state, control, request_body):
    mode = control.get("mode", "ok")
    try:
        request = json.loads(request_body)
        rpc_id = request.get("id") if isinstance(request, dict) else None
        method = request.get("method") if isinstance(request, dict) else None
    except ValueError:
        rpc_id, method = None, None
    if mode == "ok":
        if method == "logs.insert":
            reply = {"jsonrpc": "2.0", "result": {"logid": state.next_logid()}, "id": rpc_id}
        else:
            reply = {"jsonrpc": "2.0", "error": {"code": -32601, "message": "Method not found"},
                     "id": rpc_id}
        return response(200, json.dumps(reply).encode())
    if mode == "error":
        error = {"code": control.get("code", -32000),
                 "message": control.get("message", "stand-in error")}
        if "data" in control:
            error["data"] = control["data"]
        reply = {"jsonrpc": "2.0", "error": error, "id": rpc_id}
        if "result" in control:
            reply["result"] = control["result"]
        return response(200, json.dumps(reply).encode())
    if mode == "status":
        return response(control.get("status", 500), control.get("body", "").encode(),
                        "text/plain")
    if mode == "non_utf8":
        return response(control.get("status", 200),
                        b'{"jsonrpc":"2.0","result":{"logid":1},"id":1,"x":"\xff\xfe"}')
    if mode == "raw":
        if "raw_file" in control:
            with open(control["raw_file"], "rb") as f:
                return f.read()
        return control.get("raw", "").encode()
    raise ValueError(f"unknown mode {mode!r}")


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        state = self.server.state
        conn = self.request
        control = state.control()
        mode = control.get("mode", "ok")
        if mode == "close":
            return
        got = read_request(conn)
        if got is None:
            state.record({"kind": "empty"})
            return
        parts, headers, body = got
        state.record({
            "kind": "request",
            "received_at": time.monotonic(),
            "method": parts[0],
            "target": parts[1],
            "version": parts[2],
            "headers": headers,
            "body": body.decode("utf-8", errors="replace"),
        })
        if control.get("delay_ms"):
            time.sleep(control["delay_ms"] / 1000.0)
        if mode == "silent":
            while conn.recv(65536):
                pass
            return
        try:
            conn.sendall(answer(state, control, body))
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True
    request_queue_size = 1024


def main():
    parser = argparse.ArgumentParser(description="stand-in process supervisor")
    parser.add_argument("--socket", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--control")
    args = parser.parse_args()

    # One thread per connection: switch between them quickly (the default 5 ms slice would
    # make every exchange wait for it).
    sys.setswitchinterval(0.0002)
    if os.path.exists(args.socket):
        os.unlink(args.socket)
    server = Server(args.socket, Handler)
    server.state = State(args.record, args.control)

    def stop(_signum, _frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    # A test that dies without stopping us must not leave us behind.
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print("ready", flush=True)
    try:
        server.serve_forever(poll_interval=0.05)
    finally:
        server.server_close()
        try:
            os.unlink(args.socket)
        except FileNotFoundError:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
