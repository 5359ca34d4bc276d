#pragma once
// The built-in documents of the final router, served unchanged on every call.
#include <string_view>

#include "embedderd/http/message.h"

namespace tavo_embedderd {

// The OpenRPC description of the JSON-RPC methods (3,545 bytes).
extern const std::string_view kOpenRpcDocument;
// The service descriptor (313 bytes).
extern const std::string_view kServiceDescriptor;
// The icon, an SVG document (477 bytes).
extern const std::string_view kFavicon;

// GET /openrpc.json: 200, application/json.
http::Response openrpc_json_handler();
// GET /.well-known/tavoservice.json: 200, application/json.
http::Response service_descriptor_handler();
// GET /favicon.svg: 200, image/svg+xml.
http::Response favicon_handler();

}  // namespace tavo_embedderd
