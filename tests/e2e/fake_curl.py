#!/usr/bin/python3
"""Stands in for curl in the end-to-end tests: `curl ... --output TEMP URL`.

Each run appends one JSON line to $FAKE_CURL_LOG with its arguments and whether SIGPIPE was
ignored when the process started (the shell wrapper on PATH reads that into $FAKE_CURL_SIGIGN
before Python, which ignores SIGPIPE itself, starts), and its process id (the wrapper execs
Python, so it is the process the daemon started). With $FAKE_CURL_FAIL it fails as curl --fail
does (status 22); otherwise it waits $FAKE_CURL_DELAY seconds and copies
$FAKE_CURL_SOURCE/<model dir>/<file> to TEMP. With $FAKE_CURL_PARTIAL it first writes the first
half of the file to TEMP, so the wait happens with a partial TEMP on disk.
"""
import json
import os
import shutil
import sys
import time

SIGPIPE = 13


def sigpipe_ignored():
    mask = os.environ.get("FAKE_CURL_SIGIGN", "").split()
    return bool(int(mask[-1], 16) & (1 << (SIGPIPE - 1))) if mask else None


args = sys.argv[1:]
temp = args[args.index("--output") + 1]
with open(os.environ["FAKE_CURL_LOG"], "a") as log:
    log.write(json.dumps({"args": args, "sigpipe_ignored": sigpipe_ignored(), "pid": os.getpid()}) + "\n")
if os.environ.get("FAKE_CURL_FAIL"):
    print("curl: (22) The requested URL returned error: 404", file=sys.stderr)
    sys.exit(22)
name = os.path.basename(temp)
if name.endswith(".download"):
    name = name[: -len(".download")]
model_dir = os.path.basename(os.path.dirname(temp))
source = os.path.join(os.environ["FAKE_CURL_SOURCE"], model_dir, name)
if os.environ.get("FAKE_CURL_PARTIAL"):
    with open(source, "rb") as f:
        data = f.read()
    with open(temp, "wb") as out:
        out.write(data[: len(data) // 2])
time.sleep(float(os.environ.get("FAKE_CURL_DELAY", "0")))
shutil.copyfile(source, temp)
