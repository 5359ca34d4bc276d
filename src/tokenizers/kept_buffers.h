#pragma once
// Buffers a thread reuses from one text to the next keep their capacity only up to a bound, so
// that one very long text does not leave buffers of its size behind on every thread that met it.
#include <cstddef>
#include <tuple>

namespace tokenizers {

// Enough for every buffer of a text of a couple of thousand words, far more than a model reads.
inline constexpr std::size_t kKeptBufferBytes = 32 * 1024;

// Lets go of `buffer`'s storage when it holds more than kKeptBufferBytes.
template <class Buffer>
void keep_bounded(Buffer& buffer) {
  if (buffer.capacity() * sizeof(typename Buffer::value_type) > kKeptBufferBytes) Buffer().swap(buffer);
}

// Applies keep_bounded to each of its buffers when the scope ends, however it ends.
template <class... Buffers>
class KeepBoundedOnExit {
 public:
  explicit KeepBoundedOnExit(Buffers&... buffers) : buffers_(buffers...) {}
  KeepBoundedOnExit(const KeepBoundedOnExit&) = delete;
  KeepBoundedOnExit& operator=(const KeepBoundedOnExit&) = delete;
  ~KeepBoundedOnExit() {
    std::apply([](auto&... b) { (keep_bounded(b), ...); }, buffers_);
  }

 private:
  std::tuple<Buffers&...> buffers_;
};

}  // namespace tokenizers
