#include "embedder_lib/download_progress.h"

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavo_embedder_lib::download {

void PrintTo(const DownloadProgress& p, std::ostream* os) {
  *os << "{\"" << p.current_file << "\", " << p.bytes_downloaded << " bytes, " << p.files_done
      << " of " << p.files_total << (p.finished ? ", finished}" : "}");
}

namespace {

// These are the only tests that write the download record, so it starts untouched.
TEST(DownloadProgressRecord, FollowsARunWithOneFailedFile) {
  EXPECT_EQ(get_download_progress(), (DownloadProgress{"", 0, 0, 0, false}));

  reset_download_run(3);
  start_download_file("bge-small/model.onnx");
  set_bytes_downloaded(1000);
  set_bytes_downloaded(5000);
  download_file_done();
  start_download_file("bge-small/tokenizer.json");  // fails: no done
  EXPECT_EQ(get_download_progress(), (DownloadProgress{"bge-small/tokenizer.json", 0, 1, 3, false}))
      << "a new file starts from 0";
  start_download_file("bge-base/model.onnx");
  set_bytes_downloaded(42);
  download_file_done();
  EXPECT_EQ(get_download_progress(), (DownloadProgress{"bge-base/model.onnx", 42, 2, 3, false}));
  finish_download_run();
  EXPECT_EQ(get_download_progress(), (DownloadProgress{"bge-base/model.onnx", 42, 2, 3, true}));

  // A later run with nothing missing is finished at once and names no file.
  reset_download_run(0);
  EXPECT_EQ(get_download_progress(), (DownloadProgress{"", 0, 0, 0, true}));

  // The last file done finishes the run by itself.
  reset_download_run(1);
  start_download_file("a/b");
  download_file_done();
  EXPECT_TRUE(get_download_progress().finished);
}

TEST(DownloadProgressRecord, ReaderNeverSeesHalfAnUpdate) {
  // Each file's bytes carry the file's number, so a copy mixing two updates shows.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int n = 1; n <= 2000; ++n) {
      start_download_file("dir/file" + std::to_string(n));
      set_bytes_downloaded(static_cast<std::uint64_t>(n) * 1000 + 1);
    }
    done = true;
  });
  int mixed = 0;
  while (!done) {
    const DownloadProgress p = get_download_progress();
    if (!p.current_file.starts_with("dir/file")) continue;
    const std::uint64_t n = std::stoull(p.current_file.substr(8));
    if (p.bytes_downloaded != 0 && p.bytes_downloaded != n * 1000 + 1) ++mixed;
  }
  writer.join();
  EXPECT_EQ(mixed, 0);
}

TEST(ModelLoadProgressRecord, CountsEverySuccessFromConcurrentLoaders) {
  EXPECT_EQ(get_model_load_progress(), (ModelLoadProgress{"", 0, 0}));

  start_model_loading(4);
  std::vector<std::thread> loaders;
  for (int t = 0; t < 3; ++t) {  // three succeed, the fourth fails and writes nothing
    loaders.emplace_back([t] {
      for (int i = 0; i < 500; ++i) model_loaded("model " + std::to_string(t));
    });
  }
  for (auto& th : loaders) th.join();
  ModelLoadProgress p = get_model_load_progress();
  EXPECT_EQ(p.models_done, 1500u);
  EXPECT_EQ(p.models_total, 4u);
  EXPECT_TRUE(p.last_loaded.starts_with("model ")) << p.last_loaded;

  model_loaded("bge-base (Q4 - Best): 768d");
  start_model_loading(4);
  p = get_model_load_progress();
  EXPECT_EQ(p.models_done, 0u);
  EXPECT_EQ(p.last_loaded, "bge-base (Q4 - Best): 768d") << "loading start keeps last_loaded";
}

}  // namespace
}  // namespace tavo_embedder_lib::download
