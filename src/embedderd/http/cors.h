#pragma once
// The permissive cross-origin layer around both routers: any origin, method and header ("*"),
// no credentials, exposed headers, max-age or private-network answer.
#include <string_view>

#include "embedderd/http/message.h"

namespace tavo_embedderd::http {

// The layer's own answer to an OPTIONS request, on any path.
Response cors_preflight();

// Adds the layer's headers to every answer that the router gives.
void cors_decorate(Response& response);

}  // namespace tavo_embedderd::http
