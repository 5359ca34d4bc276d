#pragma once
// Room for a large request body as it arrives.
#include <cstddef>
#include <string>

namespace tavo_embedderd::http {

// Reserves `bytes` for `body` and asks the system to back the room with huge pages where it
// can: a body of tens of megabytes then costs a few dozen page faults on the connection's
// thread rather than thousands, so one connection uploads about as fast as several. Memory is
// still taken only as bytes are written (in steps of the huge page, 2 MiB).
void reserve_body(std::string& body, std::size_t bytes);

}  // namespace tavo_embedderd::http
