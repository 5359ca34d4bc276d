#include "embedder_lib/utf8.h"

#include "openrpc/utf8.h"

namespace tavo_embedder_lib {

// One decoder serves the whole system: the supervisor client's, which also names the bad
// sequence for its error texts.
bool is_valid_utf8(std::string_view text) { return tavo_rpc_openrpc::utf8::validate(text).has_value(); }

std::string utf8_lossy(std::string_view text) { return tavo_rpc_openrpc::utf8::decode_lossy(text); }

}  // namespace tavo_embedder_lib
