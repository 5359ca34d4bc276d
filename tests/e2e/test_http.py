"""The serving daemon over HTTP/1.1 and HTTP/2: routes, cross-origin answers, HEAD, and every
JSON-RPC method."""
import json

import pytest

from conftest import Daemon, http1, http2, rpc

ORIGIN = {"Origin": "http://example.test"}


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    d = Daemon(tmp_path_factory.mktemp("served")).start().wait_ready()
    yield d
    d.stop()


@pytest.fixture(params=["http1", "http2"])
def client(request, served, tmp_path):
    if request.param == "http1":
        return lambda method, path, **kw: http1(served.port, method, path, **kw)
    return lambda method, path, **kw: http2(served.port, method, path, tmp=str(tmp_path), **kw)


ROUTES = [
    # method, path, status, content type prefix
    ("GET", "/health", 200, "application/json"),
    ("GET", "/openrpc.json", 200, "application/json"),
    ("GET", "/.well-known/tavoservice.json", 200, "application/json"),
    ("GET", "/favicon.svg", 200, "image/svg+xml"),
    ("GET", "/health?verbose=1", 200, "application/json"),
    ("GET", "/nowhere", 404, None),
    ("POST", "/health", 405, None),
    ("GET", "/rpc", 405, None),
]


@pytest.mark.parametrize("method,path,status,content_type", ROUTES)
def test_routes(client, method, path, status, content_type):
    body = b"{}" if method == "POST" else None
    r = client(method, path, body=body, headers=ORIGIN)
    assert r.status == status, (method, path, r.body)
    assert r.headers.get("access-control-allow-origin") == "*"
    if content_type:
        assert r.headers["content-type"].startswith(content_type)
    if status == 200 and path.startswith("/health"):
        assert r.json() == {"service": "tavo_embedderd", "status": "ok", "version": "0.5.0"}


def test_head_tells_the_length_without_a_body(client):
    full = client("GET", "/openrpc.json")
    head = client("HEAD", "/openrpc.json")
    assert head.status == 200
    assert head.body == b""
    assert int(head.headers["content-length"]) == len(full.body) > 0


def test_preflight_is_answered_for_any_origin(client):
    r = client("OPTIONS", "/rpc", headers={**ORIGIN, "Access-Control-Request-Method": "POST",
                                           "Access-Control-Request-Headers": "content-type"})
    assert r.status == 200
    assert r.headers.get("access-control-allow-origin") == "*"
    assert "POST" in r.headers.get("access-control-allow-methods", "").upper() or \
        r.headers.get("access-control-allow-methods") == "*"


def test_rpc_on_both_paths_and_both_protocols(client):
    for path in ("/rpc", "/"):
        r = client("POST", path, body=json.dumps({"jsonrpc": "2.0", "method": "health", "id": 7}),
                   headers={"Content-Type": "application/json", **ORIGIN})
        assert r.status == 200
        assert r.headers.get("access-control-allow-origin") == "*"
        reply = r.json()
        assert reply["id"] == 7
        assert reply["result"]["status"] == "ok"


def test_every_method(served):
    info = rpc(served.port, "info")["result"]
    assert info["model_count"] == 4
    assert info["reranker_available"] is True

    health = rpc(served.port, "health")["result"]
    assert health == {"model_count": 4, "models_loaded": True, "reranker_available": True, "status": "ok"}

    for quality, precision in ((1, "int8"), (2, "fp16"), (3, "int8"), (4, "fp16")):
        result = rpc(served.port, "embed", {"texts": ["hello world", "second text"], "quality": quality})["result"]
        assert result["quality"] == quality
        assert result["precision"] == precision
        assert len(result["embeddings"]) == 2
        first, second = (e["values"] for e in result["embeddings"])
        assert len(first) == len(second) > 0 and first != second

    docs = [{"id": "a", "text": "dogs"}, {"id": "b", "text": "cats sleep"}, {"id": "c", "text": "cars"}]
    result = rpc(served.port, "rerank", {"query": "cats", "documents": docs})["result"]
    hits = result["results"] if isinstance(result, dict) else result
    assert sorted(h["id"] for h in hits) == ["a", "b", "c"]
    scores = [h["score"] for h in hits]
    assert scores == sorted(scores, reverse=True)


@pytest.mark.parametrize("body,code", [
    ("{not json", -32700),
    (json.dumps({"jsonrpc": "2.0", "method": "nope", "id": 1}), -32601),
    (json.dumps({"jsonrpc": "2.0", "method": "embed", "params": {"texts": "x"}, "id": 1}), -32602),
])
def test_bad_calls_get_their_error_codes(served, body, code):
    r = http1(served.port, "POST", "/rpc", body, {"Content-Type": "application/json"})
    assert r.status == 200
    assert r.json()["error"]["code"] == code
