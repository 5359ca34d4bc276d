/*
 * Holds three fixed documents as raw string literals and turns each into a fresh HTTP response on
 * every call. Each handler passes its literal and a content type to the shared document helper.
 * That helper builds a response with one content-type header and copies the literal into the body,
 * so a response never shares storage with the constants and the constants are never changed. The
 * handlers take no input and keep no state, so it does not matter how often or in what order they
 * are called.
 */
#include "embedderd/static_documents.h"

namespace tavo_embedderd {

// Each document ends with one line feed after its last line.
const std::string_view kOpenRpcDocument = R"doc({
  "openrpc": "1.2.6",
  "info": {
    "title": "Tavo Embedder Daemon API",
    "description": "Stateless JSON-RPC 2.0 surface for embedding and reranking. Loads ONNX embedder models and the BGE reranker once per host; higher-level RAG operations live in tavo_embedder_server, which delegates here.",
    "version": "0.5.0",
    "license": { "name": "MIT" }
  },
  "servers": [
    { "name": "Local Loopback", "url": "http://127.0.0.1:8092/rpc" }
  ],
  "methods": [
    {
      "name": "info",
      "summary": "Return service metadata and loaded model summary",
      "params": [],
      "result": {
        "name": "DaemonInfo",
        "schema": {
          "type": "object",
          "properties": {
            "service": { "type": "string" },
            "version": { "type": "string" },
            "models_loaded": { "type": "string" },
            "model_count": { "type": "integer" },
            "reranker_available": { "type": "boolean" }
          }
        }
      }
    },
    {
      "name": "health",
      "summary": "Liveness/readiness probe",
      "params": [],
      "result": {
        "name": "DaemonHealth",
        "schema": {
          "type": "object",
          "properties": {
            "status": { "type": "string", "enum": ["ok", "degraded"] },
            "models_loaded": { "type": "boolean" },
            "model_count": { "type": "integer" },
            "reranker_available": { "type": "boolean" }
          }
        }
      }
    },
    {
      "name": "embed",
      "summary": "Compute embeddings for a batch of texts",
      "description": "Returns one vector per input text. Output format depends on the model: Q1/Q2 (INT8) returns {values:[i8], scale:f32}; Q3/Q4 (FP16) returns {values:[f32]}.",
      "params": [
        {
          "name": "texts",
          "required": true,
          "schema": { "type": "array", "items": { "type": "string" } }
        },
        {
          "name": "quality",
          "required": false,
          "schema": { "type": "integer", "enum": [1, 2, 3, 4], "default": 1 }
        }
      ],
      "result": {
        "name": "EmbedResult",
        "schema": {
          "type": "object",
          "properties": {
            "embeddings": { "type": "array" },
            "precision": { "type": "string", "enum": ["int8", "fp16"] },
            "dimensions": { "type": "integer" },
            "quality": { "type": "integer" },
            "model": { "type": "string" }
          }
        }
      }
    },
    {
      "name": "rerank",
      "summary": "Rerank a candidate set against a query using the BGE reranker",
      "params": [
        { "name": "query", "required": true, "schema": { "type": "string" } },
        {
          "name": "docs",
          "required": true,
          "schema": {
            "type": "array",
            "items": {
              "type": "object",
              "properties": {
                "id": { "type": "string" },
                "text": { "type": "string" }
              },
              "required": ["id", "text"]
            }
          }
        },
        {
          "name": "top_k",
          "required": false,
          "schema": { "type": "integer", "default": 10 }
        }
      ],
      "result": {
        "name": "RerankResult",
        "schema": {
          "type": "array",
          "items": {
            "type": "object",
            "properties": {
              "id": { "type": "string" },
              "score": { "type": "number" }
            }
          }
        }
      }
    }
  ]
}
)doc";

// The descriptor carries the same RPC path, default port and version string as the OpenRPC
// document above, and the same version string as run_daemon's summary line, so these values change
// together; like the other literals it is sent byte for byte, trailing line feed included.
const std::string_view kServiceDescriptor = R"doc({
  "protocol": "openrpc",
  "name": "tavo_embedderd",
  "title": "Tavo Embedder Daemon",
  "version": "0.5.0",
  "description": "Stateless embed + rerank JSON-RPC daemon. Loads ONNX models once per host; tavo_embedder_server delegates here.",
  "transport": "tcp",
  "default_port": 8092,
  "rpc_path": "/rpc"
}
)doc";

// The icon is kept as SVG text, so it is served as image/svg+xml without any encoding step; the
// doc delimiter of the raw string lets the quotes and # signs of its attributes stand unescaped.
const std::string_view kFavicon = R"doc(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">
  <rect width="64" height="64" rx="12" fill="#0d6efd"/>
  <g transform="translate(8, 8) scale(3)" fill="white">
    <path d="M6.5 4.482c1.664-1.673 5.825 1.254 0 5.018-5.825-3.764-1.664-6.69 0-5.018"/>
    <path d="M13 6.5a6.47 6.47 0 0 1-1.258 3.844q.06.044.115.098l3.85 3.85a1 1 0 0 1-1.414 1.415l-3.85-3.85a1 1 0 0 1-.1-.115h.002A6.5 6.5 0 1 1 13 6.5M6.5 12a5.5 5.5 0 1 0 0-11 5.5 5.5 0 0 0 0 11"/>
  </g>
</svg>
)doc";

namespace {
// The response holds owned strings, so both views are copied into it; only the content-type header
// and the body are set, and everything else stays as a default-constructed Response has it.
http::Response document(std::string_view content_type, std::string_view body) {
  http::Response response;
  response.add_header("content-type", std::string(content_type));
  response.body = std::string(body);
  return response;
}
}  // namespace

// The literal is sent as it is, so its method list and parameter names change only when the
// literal itself is edited.
http::Response openrpc_json_handler() { return document("application/json", kOpenRpcDocument); }

http::Response service_descriptor_handler() {
  return document("application/json", kServiceDescriptor);
}

// The same helper as the JSON documents; only the content type differs.
http::Response favicon_handler() { return document("image/svg+xml", kFavicon); }

}  // namespace tavo_embedderd
