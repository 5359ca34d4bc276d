#pragma once
// The cancellation of one call. The connection that made the call holds its CancelSource and
// cancels it when nobody can read the answer any more (the client went, the connection was
// cut); the call carries CancelTokens down to whatever holds it, which may find out, or register
// what to do on cancel.
//
//   CancelSource source;                            // the connection's, per call
//   call.start(sink, source.token());
//   ...
//   auto registration = token.on_cancel([&] { run.stop(); });   // the running call
//   ...                                             // destroying it deregisters
//   source.cancel();                                // from any thread
#include <functional>
#include <memory>
#include <stop_token>

namespace tavo_embedderd {

class CancelToken {
 public:
  class Registration;

  // A token that is never cancelled.
  CancelToken() = default;

  bool cancelled() const { return token_.stop_requested(); }

  // Calls `callback` once when the call is cancelled: on the cancelling thread, or at once on
  // this thread when it already is. Once the registration is destroyed the callback is not
  // called any more, and is not running either: destroying it waits for a run on another thread
  // to finish (a callback may destroy its own registration).
  [[nodiscard]] Registration on_cancel(std::move_only_function<void()> callback) const;

 private:
  friend class CancelSource;
  explicit CancelToken(std::stop_token token) : token_(std::move(token)) {}
  std::stop_token token_;
};

class CancelToken::Registration {
 public:
  // Registers nothing.
  Registration() = default;
  Registration(Registration&&) noexcept = default;
  Registration& operator=(Registration&&) noexcept = default;
  ~Registration() = default;

 private:
  friend class CancelToken;
  using Callback = std::stop_callback<std::move_only_function<void()>>;
  explicit Registration(std::unique_ptr<Callback> callback) : callback_(std::move(callback)) {}
  std::unique_ptr<Callback> callback_;
};

class CancelSource {
 public:
  CancelSource() = default;
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;

  // Cancels the call: only the first time counts. The callbacks registered run on this thread
  // before it returns.
  void cancel() { source_.request_stop(); }
  bool cancelled() const { return source_.stop_requested(); }
  CancelToken token() const { return CancelToken(source_.get_token()); }

 private:
  std::stop_source source_;
};

inline CancelToken::Registration CancelToken::on_cancel(
    std::move_only_function<void()> callback) const {
  if (!token_.stop_possible()) return Registration();
  return Registration(std::make_unique<Registration::Callback>(token_, std::move(callback)));
}

}  // namespace tavo_embedderd
