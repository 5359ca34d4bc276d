/*
 * Runs a heap-held std::function on a pthread created with a chosen stack size. The body passes to
 * the thread only after pthread_create succeeds. The handle waits for the thread either in join or
 * in its destructor.
 */
#include "embedder_lib/native_thread.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

namespace tavo_embedder_lib {
namespace {

void* thread_main(void* arg) {
  // Takes ownership of the body handed over by start, so the body is freed when the thread ends,
  // whether it returns or throws; the catch blocks stop exceptions at the thread's edge.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "thread ended by an unknown exception\n");
  }
  return nullptr;
}

// Owns a pthread attribute object.
struct Attr {
  pthread_attr_t attr;
  // init keeps the result of pthread_attr_init: only a successfully initialised object is
  // destroyed, and start returns that code as its error.
  int init = pthread_attr_init(&attr);
  ~Attr() {
    if (init == 0) pthread_attr_destroy(&attr);
  }
};

}  // namespace

std::expected<NativeThread, Error> NativeThread::start(std::size_t stack_size,
                                                       std::function<void()> body) {
  Attr attr;
  if (attr.init != 0) return std::unexpected(Error::from_os(attr.init));
  if (const int rc = pthread_attr_setstacksize(&attr.attr, stack_size); rc != 0) {
    return std::unexpected(Error::from_os(rc));
  }
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t handle{};
  if (const int rc = pthread_create(&handle, &attr.attr, thread_main, owned.get()); rc != 0) {
    return std::unexpected(Error::from_os(rc));
  }
  // When pthread_create fails, owned still holds the body and frees it on return, so release comes
  // only after success.
  owned.release();  // the thread owns its body now
  return NativeThread(handle);
}

NativeThread::NativeThread(NativeThread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

NativeThread::~NativeThread() {
  if (joinable_) pthread_join(handle_, nullptr);
}

std::expected<void, Error> NativeThread::join() {
  // Cleared before waiting, so the destructor never joins a second time, even when this join
  // reports an error.
  joinable_ = false;
  if (const int rc = pthread_join(handle_, nullptr); rc != 0) {
    return std::unexpected(Error::from_os(rc));
  }
  return {};
}

}  // namespace tavo_embedder_lib
