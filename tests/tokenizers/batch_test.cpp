// The batch pool and the list encode when a job throws: the call fails with an error, the
// process goes on, and nothing of the caller's is used once the call has returned.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tokenizers/batch.h"
#include "tokenizers/parallel.h"

namespace {

using namespace std::chrono_literals;

// Runs each test with the pool switched on and off.
class PoolFailure : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("TOKENIZERS_PARALLELISM")) saved_ = v;
    ::setenv("TOKENIZERS_PARALLELISM", GetParam() ? "true" : "false", 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TOKENIZERS_PARALLELISM", saved_->c_str(), 1);
    } else {
      ::unsetenv("TOKENIZERS_PARALLELISM");
    }
  }
  // Whether helper threads take part.
  static bool pooled() { return GetParam() && std::thread::hardware_concurrency() > 1; }

 private:
  std::optional<std::string> saved_;
};

// The index whose exception reached the caller, or -1.
int thrown_index(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    return std::stoi(e.what());
  }
  return -1;
}

TEST_P(PoolFailure, ThrowingBodyFailsTheCallAfterEveryRunningBodyEnds) {
  // Bodies are slow, one throws early: a caller that returned at once would leave the others
  // running on its state.
  constexpr std::size_t n = 64;
  constexpr std::size_t bad = 9;
  std::atomic<int> running{0};
  std::vector<std::atomic<bool>> ran(n);
  const int got = thrown_index([&] {
    tokenizers::parallel_for(n, [&](std::size_t i) {
      running.fetch_add(1);
      if (i == bad) {
        running.fetch_sub(1);
        throw std::runtime_error(std::to_string(i));
      }
      std::this_thread::sleep_for(2ms);
      ran[i].store(true);
      running.fetch_sub(1);
    });
  });
  EXPECT_EQ(got, static_cast<int>(bad));
  EXPECT_EQ(running.load(), 0) << "a body was still running when the call returned";
  for (std::size_t i = 0; i < bad; ++i) EXPECT_TRUE(ran[i].load()) << "index " << i;
  EXPECT_FALSE(ran[bad].load());
}

TEST_P(PoolFailure, LowestThrowingIndexWins) {
  // Index 40 throws at once, index 5 only after a while: the caller still gets index 5's.
  for (int round = 0; round < 20; ++round) {
    const int got = thrown_index([&] {
      tokenizers::parallel_for(64, [&](std::size_t i) {
        if (i == 5) {
          std::this_thread::sleep_for(3ms);
          throw std::runtime_error("5");
        }
        if (i == 40) throw std::runtime_error("40");
        std::this_thread::sleep_for(100us);
      });
    });
    ASSERT_EQ(got, 5) << "round " << round;
  }
}

TEST_P(PoolFailure, ExceptionOnHelperThreadReachesTheCaller) {
  // Before the pool caught them, an exception on a helper thread ended the process.
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> thrown{false};
  auto call = [&] {
    tokenizers::parallel_for(400, [&](std::size_t) {
      if (std::this_thread::get_id() != caller) {
        thrown.store(true);
        throw std::bad_alloc();
      }
      std::this_thread::sleep_for(1ms);
    });
  };
  if (pooled()) {
    EXPECT_THROW(call(), std::bad_alloc);
    EXPECT_TRUE(thrown.load());
  } else {
    EXPECT_NO_THROW(call());
    EXPECT_FALSE(thrown.load());
  }
  // The pool still serves the next call in full.
  std::vector<std::atomic<int>> hits(500);
  tokenizers::parallel_for(hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); });
  for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << "index " << i;
}

// Encodes "t<k>" as the one id k; "fail" is an error, "boom" throws bad_alloc, "odd" an int.
std::expected<tokenizers::Encoding, std::string> encode_marker(std::string_view text) {
  if (text == "fail") return std::unexpected(std::string("the model refused it"));
  if (text == "boom") throw std::bad_alloc();
  if (text == "odd") throw 42;
  std::this_thread::sleep_for(50us);
  tokenizers::Encoding e;
  e.push(static_cast<std::uint32_t>(std::stoul(std::string(text.substr(1)))), 0);
  return e;
}

// n texts "t0".."t<n-1>", with the given markers placed at their indices.
std::vector<std::string> texts_with(std::size_t n,
                                    std::initializer_list<std::pair<std::size_t, const char*>> at) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("t" + std::to_string(i));
  for (const auto& [i, marker] : at) out[i] = marker;
  return out;
}

TEST_P(PoolFailure, ListEncodeTurnsExceptionsIntoTheFirstFailingInputsError) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    const char* error;
  };
  const Case cases[] = {
      {"bad_alloc", texts_with(200, {{120, "boom"}}), "internal error: std::bad_alloc"},
      {"first input throws", texts_with(200, {{0, "boom"}}), "internal error: std::bad_alloc"},
      {"not a std::exception", texts_with(200, {{77, "odd"}}), "internal error: unknown exception"},
      {"error before the throw", texts_with(200, {{30, "fail"}, {31, "boom"}}),
       "the model refused it"},
      {"throw before the error", texts_with(200, {{30, "boom"}, {31, "fail"}}),
       "internal error: std::bad_alloc"},
      {"every input throws", std::vector<std::string>(200, "boom"),
       "internal error: std::bad_alloc"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string_view> views(c.texts.begin(), c.texts.end());
    auto r = tokenizers::encode_list(std::span<const std::string_view>(views), encode_marker);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST_P(PoolFailure, ListEncodeKeepsInputOrder) {
  const auto texts = texts_with(300, {});
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  auto r = tokenizers::encode_list(std::span<const std::string_view>(views), encode_marker);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), texts.size());
  for (std::size_t i = 0; i < r->size(); ++i) {
    ASSERT_EQ((*r)[i].ids, std::vector<std::uint32_t>{static_cast<std::uint32_t>(i)}) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Pool, PoolFailure, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "pool" : "in_order"; });

}  // namespace
