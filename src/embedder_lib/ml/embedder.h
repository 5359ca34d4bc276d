#pragma once
// One loaded embedding model: tokenizer, inference session behind its own mutex, output facts.
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedder_lib/error.h"
#include "embedder_lib/ml/tokenize.h"

namespace tavo_embedder_lib::ml {
class RunStop;
}

namespace tavo_embedder_lib::ml::embedder {

class OnnxEmbedder {
 public:
  // Loads the tokenizer and the model; `max_length` is the token cap per text.
  static std::expected<OnnxEmbedder, Error> create(const std::string& model_path,
                                                   const std::string& tokenizer_path,
                                                   std::size_t max_length);

  // One vector per text, in input order. Safe to call from many threads; runs on one model
  // are serialised by the session mutex. With a stop, the call fails with kStoppedMessage
  // (ml/run_stop.h) once it is requested: before tokenizing, before a run or during one.
  std::expected<std::vector<std::vector<float>>, Error> embed(
      std::span<const std::string_view> texts, const RunStop* stop = nullptr) const;

  // Defined by the engine; the fields follow the loaded model.
  struct Impl;
  // The loaded model's fields, for the engine and its tests (ml/embedder_impl.h defines them).
  const Impl& impl() const { return *impl_; }
  OnnxEmbedder(OnnxEmbedder&&) noexcept;
  OnnxEmbedder& operator=(OnnxEmbedder&&) noexcept;
  ~OnnxEmbedder();

 private:
  explicit OnnxEmbedder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavo_embedder_lib::ml::embedder
