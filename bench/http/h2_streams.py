"""Many HTTP/2 request streams over one or more connections (prior knowledge), driven from one
thread with a selector, for the upload benchmarks (uploads.py). Framing is Debian's python3-h2.

A Stream is one POST /rpc: its body, whether it declares content-length, how much of the body is
sent and what follows (END_STREAM, a reset, or nothing). A Conn is one connection and its
streams; `window` is the stream window this side advertises for the answers (0: a reader that
takes nothing, so the daemon cannot write its answers). drive() moves every connection's bytes as
the daemon's windows allow until each stream has an outcome or the deadline passes."""
import selectors
import socket
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings


class Stream:
    """`declare`: send content-length with the body's length. `send`: the bytes of the body to
    send (default all); then `then`: "end" (END_STREAM with the last of them) or "reset"
    (RST_STREAM CANCEL). `check(status, reply)` gives None for a good answer, else what it is.
    Afterwards: `outcome` ("ok", what went wrong, or None while open), `ended` (monotonic),
    `sent` (body bytes framed)."""

    def __init__(self, body, check, declare=True, send=None, then="end"):
        self.body = memoryview(body)
        self.check = check
        self.declare = declare
        self.limit = len(body) if send is None else send
        self.then = then
        self.sid = None
        self.sent = 0
        self.status = None
        self.reply = bytearray()
        self.outcome = None
        self.ended = None
        self.sending = True

    def finish(self, outcome):
        if self.outcome is None:
            self.outcome = outcome
            self.ended = time.monotonic()
            self.reply = bytearray()


def connect(port, window=(1 << 31) - 1):
    """A non-blocking socket to the daemon and a client-side H2Connection on it whose answers'
    windows (stream and connection) are `window`; nothing sent yet."""
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.setblocking(False)
    conn = h2.connection.H2Connection(
        h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
    if window > 65535:
        conn.increment_flow_control_window((1 << 31) - 1 - 65535)
    return sock, conn


class Conn:
    def __init__(self, port, streams, window=(1 << 31) - 1):
        self.port = port
        self.streams = list(streams)
        self.window = window
        self.sock, self.h2 = connect(port, window)
        self.by_id = {}
        for st in self.streams:
            st.sid = self.h2.get_next_available_stream_id()
            headers = [(":method", "POST"), (":scheme", "http"),
                       (":authority", f"127.0.0.1:{port}"), (":path", "/rpc"),
                       ("content-type", "application/json")]
            if st.declare:
                headers.append(("content-length", str(len(st.body))))
            self.h2.send_headers(st.sid, headers, end_stream=st.limit == 0 and st.then == "end")
            self.by_id[st.sid] = st
        self.out = bytearray(self.h2.data_to_send())
        self.closed = None

    def done(self):
        return self.closed is not None or all(s.outcome is not None for s in self.streams)

    def pump(self):
        """Frames body bytes, a frame per stream in turn, while the windows allow and less than
        1 MiB waits to be written."""
        progress = True
        while progress and self.closed is None and len(self.out) < (1 << 20):
            progress = False
            for st in self.streams:
                if not st.sending or st.outcome is not None:
                    continue
                try:
                    n = min(st.limit - st.sent, self.h2.local_flow_control_window(st.sid),
                            self.h2.max_outbound_frame_size)
                except (h2.exceptions.StreamClosedError, h2.exceptions.NoSuchStreamError):
                    st.sending = False
                    continue
                if n > 0:
                    last = st.sent + n == st.limit
                    self.h2.send_data(st.sid, st.body[st.sent:st.sent + n],
                                      end_stream=last and st.then == "end")
                    st.sent += n
                    progress = True
                if st.sent >= st.limit:
                    st.sending = False
                    if st.then == "reset":
                        self.h2.reset_stream(st.sid, h2.errors.ErrorCodes.CANCEL)
                        st.finish("reset by the client")
            self.out += self.h2.data_to_send()

    def on_readable(self):
        try:
            data = self.sock.recv(1 << 20)
        except BlockingIOError:
            return
        except OSError as e:
            return self.close(f"{type(e).__name__}: {e}")
        if not data:
            return self.close("the connection closed")
        try:
            events = self.h2.receive_data(data)
        except h2.exceptions.ProtocolError as e:
            return self.close(f"protocol error: {e}")
        for ev in events:
            st = self.by_id.get(getattr(ev, "stream_id", None))
            if isinstance(ev, h2.events.ResponseReceived) and st:
                st.status = int(dict(ev.headers)[":status"])
            elif isinstance(ev, h2.events.DataReceived) and st:
                st.reply += ev.data
                if self.window:
                    self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded) and st:
                problem = st.check(st.status, st.reply)
                st.finish(problem or "ok")
            elif isinstance(ev, h2.events.StreamReset) and st:
                st.finish(f"stream reset ({ev.error_code!r})")
            elif isinstance(ev, h2.events.ConnectionTerminated):
                self.close(f"GOAWAY ({ev.error_code!r}, last stream {ev.last_stream_id})")
        self.out += self.h2.data_to_send()

    def on_writable(self):
        try:
            del self.out[:self.sock.send(self.out)]
        except BlockingIOError:
            pass
        except OSError as e:
            self.close(f"{type(e).__name__}: {e}")

    def close(self, why):
        if self.closed is None:
            self.closed = why
            for st in self.streams:
                st.finish(why)
        try:
            self.sock.close()
        except OSError:
            pass


def drive(conns, deadline, finished=None):
    """Runs the connections until finished() (default: every stream has an outcome) or until
    `deadline` (monotonic), when the streams still open end as "no answer". Connections stay
    open (the caller closes them)."""
    streams = [s for c in conns for s in c.streams]
    finished = finished or (lambda: all(s.outcome is not None for s in streams))
    sel = selectors.DefaultSelector()
    registered = {c for c in conns if c.closed is None}
    for c in registered:
        c.pump()
        sel.register(c.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, c)
    while not finished():
        left = deadline - time.monotonic()
        if left <= 0:
            break
        for c in conns:
            if c.closed is None:
                sel.modify(c.sock, selectors.EVENT_READ | (selectors.EVENT_WRITE if c.out else 0), c)
            elif c in registered:
                registered.discard(c)
                try:
                    sel.unregister(c.sock)
                except (KeyError, ValueError):
                    pass
        if all(c.closed is not None for c in conns):
            break
        for key, mask in sel.select(timeout=min(0.5, left)):
            c = key.data
            if c.closed is not None:
                continue
            if mask & selectors.EVENT_READ:
                c.on_readable()
            # Frames and writes until the socket is full or nothing more may be sent: a window
            # that opens wide is used at once, not at the next frame from the server.
            while c.closed is None:
                c.pump()
                if not c.out:
                    break
                c.on_writable()
                if c.out:
                    break
    sel.close()
    if not finished():
        for s in streams:
            s.finish(f"no answer by the deadline after {s.sent / 1e6:.1f} MB sent")
