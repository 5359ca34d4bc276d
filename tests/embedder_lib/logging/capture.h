#pragma once
// A console stream that the test can read back.
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tavo_embedder_lib::logging::testing {

class Capture {
 public:
  Capture() : stream_(open_memstream(&data_, &size_)) {}
  ~Capture() {
    std::fclose(stream_);
    std::free(data_);
  }
  std::FILE* stream() const { return stream_; }
  std::string text() {
    std::fflush(stream_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
};

}  // namespace tavo_embedder_lib::logging::testing
