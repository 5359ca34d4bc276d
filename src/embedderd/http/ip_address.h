#pragma once
// The service's listeners and peers use the configuration's address types.
#include "embedder_lib/ip_address.h"

namespace tavo_embedderd::http {

using IpAddress = tavo_embedder_lib::config_env::IpAddress;
using SocketAddress = tavo_embedder_lib::config_env::SocketAddress;

}  // namespace tavo_embedderd::http
