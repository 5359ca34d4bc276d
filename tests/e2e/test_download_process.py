"""The curl that fetches a model file lives no longer than the daemon, and a restart fetches the
file again over what the ended curl left behind."""
import os
import signal

import pytest

from conftest import MODELS, copy_models, wait_until

MISSING = "bge-small/model.onnx"


def curl_running(pid):
    """Whether the fake curl with this process id still runs (a zombie has no command line, and
    another program under a reused id does not count)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return b"fake_curl.py" in f.read()
    except OSError:
        return False


def curls_writing(path):
    """The process ids of running fake curls whose output is `path`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if any(a.endswith(b"fake_curl.py") for a in args) and os.fsencode(path) in args:
            found.append(int(entry))
    return found


# SIGTERM arrives before the daemon handles signals (it does so once it serves), so both end it
# on the spot.
@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
def test_curl_ends_with_the_daemon_and_a_restart_fetches_the_file_whole(daemon_factory, tmp_path, sig):
    models = copy_models(tmp_path / "models", skip={MISSING})
    temp = os.path.join(models, MISSING + ".download")
    first = daemon_factory(models_dir=models,
                           curl={"FAKE_CURL_DELAY": "60", "FAKE_CURL_PARTIAL": "1"}).start()
    pid = wait_until(lambda: (first.curl_runs() or [{}])[0].get("pid"), 20, "the first curl")
    try:
        wait_until(lambda: os.path.exists(temp) and os.path.getsize(temp) > 0, 20, "a partial file")
        assert curl_running(pid)
        first.proc.send_signal(sig)
        assert first.wait_exit() == -sig
        wait_until(lambda: not curl_running(pid), 5, "the first curl to end")
        partial = os.path.getsize(temp)

        second = daemon_factory(models_dir=models, curl={"FAKE_CURL_DELAY": "0.5"}).start()
        second_pid = wait_until(lambda: (second.curl_runs() or [{}])[0].get("pid"), 20, "the second curl")
        assert curls_writing(temp) in ([second_pid], [])  # [] once it has already finished
        second.wait_ready()
        assert [r["args"][r["args"].index("--output") + 1] for r in second.curl_runs()] == [temp]
        with open(os.path.join(MODELS, MISSING), "rb") as want, open(os.path.join(models, MISSING), "rb") as got:
            whole = want.read()
            assert got.read() == whole
        assert 0 < partial < len(whole)
        assert not os.path.exists(temp)
        assert second.terminate() == 0
    finally:
        if curl_running(pid):
            os.kill(pid, signal.SIGKILL)
