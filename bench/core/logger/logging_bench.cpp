// Logging throughput. Prints one line per figure: NAME: VALUE UNIT (RATIO x REFERENCE).
//
// Emitting: 8 threads (and 1 for reference) format WARN events and hand them through the level
// filter and the file layer to the file logger (the consoles are left out: their cost is the
// terminal's). The events/s line carries the share of events filed; the rate_limited and
// queue_full lines the shares refused by the limiter and dropped at a full queue. Per event: the
// CPU time one emitting thread spends (the target is 1 us), and its wall time, which also counts
// time the thread was not running. With the daemon's limits (limiter_on) a flood from one source
// is almost all refused by the limiter; limiter_on_passing keeps the limiter on with a bucket of
// 10,000,000 lines (more than a run emits), so every line takes the limiter's allowing path and
// reaches the queue. The paced case sleeps 2 ms after every 1,000 events of each thread (the
// sleeps are not CPU time), so the writer keeps up and every line is filed: the figure is then
// what a filed line costs while 8 threads file lines at once, where the unpaced figure mixes in
// the cheaper lines dropped at a full queue.
// Writer: two producers queue finished lines; the figure is the bytes per second the writer
// thread appends; the target is 200 MB/s.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/logger/sink.h"
#include "core/logger/writer.h"
#include "embedder_lib/logging/pipeline.h"
#include "embedder_lib/logging/tavo_log_layer.h"
#include "../../../tests/core/logger/test_support.h"

namespace {

using namespace tavolib_core::logger;
using namespace tavo_embedder_lib::logging;
using Clock = std::chrono::steady_clock;
using tavolib_core::logger::testing::TempDir;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

enum class Limiter { Off, On, OnPassing };

struct EmitCase {
  int threads;
  int sources;
  Limiter limiter;
  bool paced = false;  // each thread sleeps 2 ms after every 1,000 events, so the writer keeps up

  std::string name() const {
    static constexpr const char* kLimiter[] = {"limiter_off", "limiter_on", "limiter_on_passing"};
    return fmt::format("logging.emit.{}threads.{}.{}{}", threads,
                       sources == 1 ? "1source" : fmt::format("{}sources", sources),
                       kLimiter[static_cast<int>(limiter)], paced ? ".paced" : "");
  }
};

void emit_bench(const EmitCase& bench) {
  const int kThreads = bench.threads;
  const int sources = bench.sources;
  constexpr int kEventsPerThread = 250000;
  TempDir dir;
  LoggerConfig config;
  config.dir = dir.path();
  if (bench.limiter != Limiter::Off) config.rate_per_sec = 100;
  if (bench.limiter == Limiter::OnPassing) config.burst = 10'000'000;
  auto logger = *Logger::with_overflow(config, kOverflowDrop);

  std::vector<std::unique_ptr<Layer>> layers;
  layers.push_back(std::make_unique<TavoLogLayer>("tavo_embedderd", logger));
  const Pipeline pipeline(*Filter::parse("info"), std::move(layers));
  std::vector<std::string> targets;
  for (int s = 0; s < sources; ++s) targets.push_back(fmt::format("bench.source{}", s));

  std::vector<double> cpu(kThreads);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const double cpu_start = thread_cpu_seconds();
      for (int i = 0; i < kEventsPerThread; ++i) {
        if (bench.paced && i % 1000 == 999) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const std::string& target = targets[(i * kThreads + t) % sources];
        if (!pipeline.enabled(Level::Warn, target)) continue;
        const std::string message =
            fmt::format("[embedderd] request {} from thread {} refused: {}", i, t, "queue full");
        pipeline.dispatch(Event{Level::Warn, target, {}, message});
      }
      cpu[t] = thread_cpu_seconds() - cpu_start;
    });
  }
  for (auto& th : threads) th.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const LoggerCounters c = logger->counters();
  logger->shutdown();

  double cpu_total = 0;
  for (double c : cpu) cpu_total += c;
  const double total = double(kThreads) * kEventsPerThread;
  const double queue_full = double(c.dropped_debug + c.dropped_info + c.dropped_other);
  const double refused = queue_full + double(c.rate_limited);
  const std::string name = bench.name();
  const double wall_ns = secs * 1e9 / kEventsPerThread;
  const double cpu_ns = cpu_total * 1e9 / total;
  std::printf("%s: %.0f events/s (%.2f x filed)\n", name.c_str(), total / secs,
              (total - refused) / total);
  std::printf("%s.rate_limited: %.0f events (%.2f x events)\n", name.c_str(),
              double(c.rate_limited), double(c.rate_limited) / total);
  std::printf("%s.queue_full: %.0f events (%.2f x events)\n", name.c_str(), queue_full,
              queue_full / total);
  std::printf("%s.thread_cpu_per_event: %.0f ns (%.2f x 1us target)\n", name.c_str(), cpu_ns,
              cpu_ns / 1000.0);
  std::printf("%s.thread_wall_per_event: %.0f ns (%.2f x 1us target)\n", name.c_str(), wall_ns,
              wall_ns / 1000.0);
  std::fflush(stdout);
}

void writer_bench() {
  constexpr int kProducers = 2;
  constexpr std::size_t kLinesPerProducer = 2'000'000;
  TempDir dir;
  LoggerConfig config;
  config.dir = dir.path();
  auto [tx, rx] = WriterChannel::create(config.queue_capacity);
  const std::string line = fmt::format("1765700000\t0\t30\t-\t{}\n", std::string(100, 'x'));

  const auto start = Clock::now();
  std::thread writer([rx = std::move(rx), config]() mutable { run_writer(std::move(rx), config); });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p, sender = tx] () mutable {
      const std::string path = dir.path() / fmt::format("src{}", p) / "12-14.log";
      for (std::size_t i = 0; i < kLinesPerProducer; ++i) {
        WriterMsg msg{WriterMsg::Record{path, line}};
        sender.send(msg);
      }
    });
  }
  { auto drop = std::move(tx); }
  for (auto& th : producers) th.join();
  writer.join();  // the queue closed: everything is written out
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double bytes = double(kProducers) * kLinesPerProducer * line.size();
  const double mb_per_sec = bytes / secs / 1e6;
  std::printf("logging.writer.append: %.0f MB/s (%.2f x 200 MB/s target)\n", mb_per_sec,
              mb_per_sec / 200.0);
}

}  // namespace

// Optional argument: "emit" (every emitting case), "writer", or any part of an emitting case's
// name ("1threads", "limiter_on_passing") runs only those.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const EmitCase cases[] = {
      {8, 1, Limiter::Off},   {8, 1000, Limiter::Off}, {8, 1, Limiter::On},
      {8, 1000, Limiter::On}, {8, 1, Limiter::OnPassing}, {8, 1, Limiter::Off, true},
      {1, 1, Limiter::Off},   {1, 1, Limiter::OnPassing},
  };
  for (const EmitCase& c : cases) {
    if (only.empty() || only == "emit" || (only != "writer" && c.name().find(only) != std::string::npos)) {
      emit_bench(c);
    }
  }
  if (only.empty() || only == "writer") writer_bench();
  return 0;
}
