#pragma once
// The loaded cross-encoder reranker.
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "embedder_lib/error.h"
#include "embedder_lib/types.h"

namespace tavo_embedder_lib::ml {
class RunStop;
}

namespace tavo_embedder_lib::ml::reranker {

class OnnxReranker {
 public:
  static std::expected<OnnxReranker, Error> create(const std::string& model_path,
                                                   const std::string& tokenizer_path);

  // One hit per scored document, best score first (stable for ties). With a stop, the call
  // fails with kStoppedMessage (ml/run_stop.h) once it is requested: before tokenizing, before
  // a run or during one.
  std::expected<std::vector<types::Hit>, Error> rerank(
      std::string_view query, std::span<const std::pair<std::string_view, std::string_view>> docs,
      const RunStop* stop = nullptr) const;

  struct Impl;
  // The loaded model's fields, for the engine and its tests (ml/reranker_impl.h defines them).
  const Impl& impl() const { return *impl_; }
  OnnxReranker(OnnxReranker&&) noexcept;
  OnnxReranker& operator=(OnnxReranker&&) noexcept;
  ~OnnxReranker();

 private:
  explicit OnnxReranker(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavo_embedder_lib::ml::reranker
