// Reader and writer throughput against nlohmann's own parse and dump, as median timings.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each run gives one sample, and the middle of the sorted samples is returned. With 31 runs that
// is index 15, so a few runs slowed by scheduling do not move the figure.
template <typename F>
double median_seconds(F&& f, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// A 1 MB embed request: 256 texts of about 4 KB, mostly ASCII prose with some escapes and
// multi-byte characters.
std::string embed_request() {
  // The escaped words hold backslash sequences, so they stay valid inside the JSON string and the
  // reader must unescape them; others are multi-byte UTF-8.
  static const char* words[] = {"the",  "embedding", "daemon", "turns",    "texts", "into",
                                "vectors", "caf\xc3\xa9", "na\xc3\xafve", "\\\"quoted\\\"",
                                "line\\nbreak", "\xe2\x82\xac", "model", "rerank", "query"};
  std::string out = R"({"jsonrpc":"2.0","id":42,"method":"embed","params":{"model":"small","texts":[)";
  // A fixed seed means every run builds the same bytes, so figures compare between runs.
  unsigned state = 12345;
  for (int t = 0; t < 256; ++t) {
    if (t) out += ',';
    out += '"';
    std::size_t len = 0;
    // Each text grows until it passes 4000 bytes, counting one space per word, and 256 such texts
    // come to about 1 MB.
    while (len < 4000) {
      state = state * 1103515245u + 12345u;
      // Bits from 16 up are used, since the low bits of this kind of generator repeat with short
      // periods.
      const char* w = words[(state >> 16) % (sizeof words / sizeof *words)];
      out += w;
      out += ' ';
      len += std::char_traits<char>::length(w) + 1;
    }
    out += '"';
  }
  out += "]}}";
  return out;
}

tavo_json::Value vectors() {
  tavo_json::Value all = tavo_json::Value::array();
  unsigned state = 777;
  for (int v = 0; v < 256; ++v) {
    tavo_json::Value row = tavo_json::Value::array();
    auto& items = row.get_ref<tavo_json::Value::array_t&>();
    items.reserve(768);
    for (int i = 0; i < 768; ++i) {
      state = state * 1103515245u + 12345u;
      // state >> 8 fits in 24 bits and so stays non-negative. Its remainder minus 100000 lies in
      // [-100000, 99999], and dividing by 1e5 gives [-1, 1); a remainder of 150000 gives 0.5.
      const float f = static_cast<float>(static_cast<int>(state >> 8) % 200000 - 100000) / 1e5f;
      items.emplace_back(static_cast<double>(f));
    }
    all.push_back(std::move(row));
  }
  return all;
}

}  // namespace

int main() {
  const int runs = 31;
  {
    const std::string text = embed_request();
    std::size_t sink = 0;
    const double ours = median_seconds(
        [&] {
          // Adding the size to sink, which is checked below, keeps each parse from being optimised
          // away.
          auto v = tavo_json::parse(text);
          sink += v ? v->size() : 0;
        },
        runs);
    const double theirs = median_seconds(
        [&] { sink += tavo_json::Value::parse(text).size(); }, runs);
    // MB/s is the text size over our median. The ratio is baseline time over ours, so 10 ms
    // against 25 ms prints 2.50 and above 1 means ours is faster.
    std::printf("json.read.embed_1mb: %.1f MB/s (%.2f x nlohmann-parse)\n",
                static_cast<double>(text.size()) / ours / 1e6, theirs / ours);
    if (sink == 0) std::printf("unexpected: nothing parsed\n");
  }
  {
    const tavo_json::Value value = vectors();
    std::string out;
    std::size_t bytes = 0;
    const double ours = median_seconds(
        [&] {
          // Clearing keeps the string's capacity, so runs after the first write without growing
          // it.
          out.clear();
          tavo_json::write_to(out, value);
          bytes = out.size();
        },
        runs);
    std::size_t sink = 0;
    // dump returns a fresh string each call, while ours reuses `out`.
    const double theirs = median_seconds([&] { sink += value.dump().size(); }, runs);
    std::printf("json.write.vectors_256x768: %.1f MB/s (%.2f x nlohmann-dump)\n",
                static_cast<double>(bytes) / ours / 1e6, theirs / ours);
    if (sink == 0) std::printf("unexpected: nothing written\n");
  }
  return 0;
}
