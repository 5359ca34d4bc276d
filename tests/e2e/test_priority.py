"""The daemon's threads run at the priority it was started with: none raises its own nice value,
the model runtime's intra-op threads included."""
import os

import pytest

from conftest import rpc

TEXTS = ["the first text", "a second, somewhat longer text to embed"]


def nice_values(pid):
    """The nice value of each thread of process `pid`, by thread id: field 19 of its stat line,
    counted after the parenthesised name, which may hold spaces."""
    values = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except FileNotFoundError:  # a thread that ended meanwhile
            continue
        values[int(tid)] = int(stat[stat.rindex(")") + 2:].split()[16])
    return values


@pytest.mark.parametrize("nice", [None, 5], ids=["plain", "under_nice_5"])
def test_every_thread_shares_the_nice_value_the_daemon_started_with(daemon_factory, nice):
    expected = min(19, os.getpriority(os.PRIO_PROCESS, 0) + (nice or 0))
    d = daemon_factory(nice=nice).start().wait_ready()
    # Each model has run once, so every thread a call starts on first use exists too.
    for quality in (1, 2, 3, 4):
        assert "result" in rpc(d.port, "embed", {"texts": TEXTS, "quality": quality})
    docs = [{"id": str(i), "text": text} for i, text in enumerate(TEXTS)]
    assert "result" in rpc(d.port, "rerank", {"query": "text", "documents": docs})

    values = nice_values(d.proc.pid)
    # The four workers and, beside them, the five models' intra-op pools at the least.
    assert len(values) > 4 + 5, values
    assert {tid: n for tid, n in values.items() if n != expected} == {}, \
        f"threads not at nice {expected}"
    assert d.terminate() == 0
