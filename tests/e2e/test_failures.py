"""Start-ups that fail: the exit status and what standard error says."""
import os
import socket

import pytest

from conftest import copy_models, rpc


def test_port_in_use_ends_with_the_bind_report_before_any_model_file_is_touched(daemon_factory, tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        empty = tmp_path / "models"
        empty.mkdir()
        d = daemon_factory(models_dir=str(empty), port=port).start()
        assert d.wait_exit() == 1
    assert d.stderr() == (
        f"Error: Failed to bind 127.0.0.1:{port}\n"
        "\n"
        "Caused by:\n"
        "    Address already in use (os error 98)\n")
    assert d.curl_runs() == []
    assert os.listdir(empty) == []


def test_second_listen_address_that_cannot_be_bound_fails_although_the_first_was_serving(daemon_factory):
    # 192.0.2.1 (a documentation address) is on no interface: 127.0.0.1 binds, it does not.
    d = daemon_factory(env={"TAVO_EMBEDDERD_ADDRESS": " 192.0.2.1 "}).start()
    assert d.wait_exit() == 1
    assert d.stderr() == (
        f"Error: Failed to bind 192.0.2.1:{d.port}\n"
        "\n"
        "Caused by:\n"
        "    Cannot assign requested address (os error 99)\n")


def test_no_embedding_model_ends_with_a_one_line_report(daemon_factory, tmp_path):
    models = copy_models(tmp_path / "models")
    for d in ("bge-small", "bge-base"):
        for name in ("model.onnx", "model.int8.onnx"):
            with open(os.path.join(models, d, name), "wb") as f:
                f.write(b"not a model")
    d = daemon_factory(models_dir=models).start()
    assert d.wait_exit() == 1
    assert d.stderr().endswith(f"Error: No embedder models found in {models}\n")
    assert "\nCaused by:" not in d.stderr()
    assert d.curl_runs() == []


def test_missing_reranker_is_not_fatal(daemon_factory, tmp_path):
    models = copy_models(tmp_path / "models", skip={"bge-reranker-base/model.onnx"})
    d = daemon_factory(models_dir=models, curl={"FAKE_CURL_FAIL": "1"}).start().wait_ready()
    assert rpc(d.port, "health")["result"]["reranker_available"] is False
    assert rpc(d.port, "rerank", {"query": "q", "documents": [{"id": "1", "text": "a"}]})["error"]["message"] == "Reranker not available"
    assert "Failed to download some models" not in d.stderr()  # a failed file is not a failed job
    assert d.terminate() == 0


@pytest.mark.parametrize("value", [b"0", b"-2", b"many", b"\xff4"])
def test_bad_worker_count_ends_with_101_before_any_log_line(daemon_factory, value):
    d = daemon_factory(env={"TAVO_WORKER_THREADS": value,
                            # A WARN at once would otherwise reach the log files.
                            "TAVO_EMBEDDERD_ADDRESS": "not-an-ip"}).start()
    assert d.wait_exit() == 101
    assert "TAVO_WORKER_THREADS" in d.stderr()
    assert "Failed building the Runtime" in d.stderr()
    assert d.log_files() == []
    assert d.curl_runs() == []
