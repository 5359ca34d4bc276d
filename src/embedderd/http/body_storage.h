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

// reserve_body for a body whose whole length `bytes` is charged to the budget already: also
// faults in at once the pages at either end that huge pages do not cover (up to 2 MiB at each
// end), in one call for each end, rather than a fault per 4 KiB page on the connection's thread
// as the bytes are written. Such a fault costs 10 microseconds and more on a virtual machine,
// and a body of tens of megabytes would take about 500 of them. Nothing past `bytes` is touched.
void reserve_charged_body(std::string& body, std::size_t bytes);

}  // namespace tavo_embedderd::http
