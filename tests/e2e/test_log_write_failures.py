"""A log line that cannot reach its file is told on standard error in one form, whatever the
cause, while the daemon runs: a full file system as much as a read-only one."""
import os
import subprocess

import pytest

from conftest import wait_until


def mount_tmpfs(path, options):
    os.makedirs(path, exist_ok=True)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", path],
                          capture_output=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.decode(errors='replace').strip()}")


def fill(path):
    """Writes a file into `path` until its file system has no room left."""
    with open(os.path.join(path, "filler"), "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass


@pytest.mark.parametrize("options, prepare, cause", [
    ("size=64k", fill, "No space left on device (os error 28)"),
    ("size=64k,ro", lambda path: None, "Read-only file system (os error 30)"),
], ids=["full", "read-only"])
def test_a_lost_log_line_is_told_on_stderr_while_the_daemon_runs(daemon_factory, options, prepare, cause):
    # The invalid extra address gives one WARN line at start-up, which goes to a log file.
    d = daemon_factory(env={"TAVO_EMBEDDERD_ADDRESS": "bad"})
    logs = os.path.join(d.home, "tavo", "var", "logs")
    mount_tmpfs(logs, options)
    try:
        prepare(logs)
        d.start().wait_ready()
        told = f"tavo-logger: write failed: {cause}\n"
        wait_until(lambda: told in d.stderr(), 10, "the write failure on standard error")
        assert "is not a valid IP" in d.stderr()
        assert all(line == told.rstrip("\n") for line in d.stderr().splitlines()
                   if line.startswith("tavo-logger:")), d.stderr()
        assert d.terminate() == 0
    finally:
        d.stop()
        subprocess.run(["umount", "-l", logs], capture_output=True)
