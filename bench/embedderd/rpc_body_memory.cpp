// What one request body costs in memory once parsed, for the upload memory figure
// (bench/http/uploads.py): reads a body from a file, parses it as the daemon does
// (rpc::read_request) and prints two numbers of bytes:
//   held  the heap that the parsed request holds once the body's text is freed (mallinfo2)
//   peak  the process's peak resident size while text and parsed request were both held, over
//         its resident size before the body was read (VmHWM against VmRSS)
// Usage: rpc_body_memory BODY_FILE
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "../process_status.h"
#include "embedder_lib/rpc.h"

namespace {

std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 when it cannot be read.
std::size_t status_bytes(std::string_view field) { return tavo_bench::status_bytes(field).value_or(0); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: rpc_body_memory BODY_FILE\n");
    return 2;
  }
  const std::size_t rss_before = status_bytes("VmRSS");
  const std::size_t heap_before = heap_in_use();
  std::optional<tavo_embedder_lib::rpc::JsonRpcRequest> request;
  {
    std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
    std::string body(in ? static_cast<std::size_t>(in.tellg()) : 0, '\0');
    if (!in || !in.seekg(0).read(body.data(), static_cast<std::streamsize>(body.size()))) {
      std::fprintf(stderr, "rpc_body_memory: cannot read %s\n", argv[1]);
      return 1;
    }
    auto parsed = tavo_embedder_lib::rpc::read_request(body);
    if (!parsed) {
      std::fprintf(stderr, "rpc_body_memory: %s\n", parsed.error().display().c_str());
      return 1;
    }
    request.emplace(std::move(*parsed));
  }
  const std::size_t held = heap_in_use() - heap_before;
  const std::size_t peak = status_bytes("VmHWM") - rss_before;
  std::printf("held %zu\npeak %zu\n", held, peak);
  return request->method.empty() ? 1 : 0;
}
