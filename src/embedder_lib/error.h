#pragma once
// The start-up and engine error: a message and the chain of causes below it.
// Its plain display is the outermost message alone; only the exit report lists the causes.
#include <string>
#include <utility>
#include <vector>

namespace tavo_embedder_lib {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // The operating system's text for errno `code`, followed by " (os error N)".
  static Error from_os(int code);

  // Wraps this error as the cause of a new outer message.
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  // The outermost message.
  const std::string& message() const { return chain_.front(); }
  // Outermost first; the first entry is message().
  const std::vector<std::string>& chain() const { return chain_; }

 private:
  std::vector<std::string> chain_;
};

}  // namespace tavo_embedder_lib
