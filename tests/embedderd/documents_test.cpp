/*
 * Checks the daemon's fixed HTTP documents and its health JSON. Each static handler must answer
 * 200 with a single content-type header and a body that matches a recorded size and SHA-256
 * digest, and it must do so on every call. The health tests pin the exact text of the ready and
 * starting forms, including escaping and counters at their type maxima. They also check how
 * health_document chooses a form from the ready flag and the phase, and that health_json_handler
 * builds its body from the shared download and load records.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "embedderd/health.h"
#include "embedderd/static_documents.h"

namespace tavo_embedderd {
namespace {

namespace download = tavo_embedder_lib::download;

// Writes the bytes to one fixed file under the test temp directory, runs sha256sum on it and keeps
// the first 64 characters of its output, which are the hex digest. If the pipe cannot open or
// fewer than 64 characters arrive, it returns an empty string, so the comparison fails rather than
// the test crashing.
std::string sha256(std::string_view bytes) {
  const std::string path = ::testing::TempDir() + "/document.bin";
  std::ofstream(path, std::ios::binary) << bytes;
  FILE* pipe = ::popen(("sha256sum " + path).c_str(), "r");
  // 64 hex digits plus a zero terminator; the zero-initialisation ends the returned string right
  // after the digest.
  char digest[65] = {};
  if (pipe == nullptr || std::fread(digest, 1, 64, pipe) != 64) digest[0] = '\0';
  if (pipe != nullptr) ::pclose(pipe);
  return digest;
}

TEST(StaticDocuments, AreServedByteForByte) {
  struct Case {
    http::Response (*handler)();
    std::size_t size;
    const char* sha256;
    const char* content_type;
  };
  const Case cases[] = {
      {openrpc_json_handler, 3545, "64b12ee2bf27b6f2250b5ecfce7530ca00c61502d6ea3b60adde88a0da781191",
       "application/json"},
      {service_descriptor_handler, 313, "754fdb17dbcee9a96bbdbfa5b936317da53431a705b781091eb73df081e934c3",
       "application/json"},
      {favicon_handler, 477, "fed58b997e2d3fa6bf75aa4abfbe6129c339bf99275f5a46f0650917e83922f4", "image/svg+xml"},
  };
  for (const auto& c : cases) {
    const http::Response first = c.handler();
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(first.body.size(), c.size);
    EXPECT_EQ(sha256(first.body), c.sha256);
    ASSERT_EQ(first.headers.size(), 1u);
    EXPECT_EQ(first.headers[0].name, "content-type");
    EXPECT_EQ(first.headers[0].value, c.content_type);
    // A second call must give the same bytes, so the handler can be served repeatedly.
    EXPECT_EQ(c.handler().body, first.body);
  }
}

TEST(HealthDocument, ReadyFormHasThreeMembers) {
  // Keys appear in alphabetical order here and at every level of the starting form below.
  EXPECT_EQ(health_ready_document(), R"({"service":"tavo_embedderd","status":"ok","version":"0.5.0"})");
}

TEST(HealthDocument, StartingFormCarriesPhaseAndProgress) {
  struct Case {
    const char* phase;
    download::DownloadProgress download;
    download::ModelLoadProgress load;
    const char* expected;
  };
  const Case cases[] = {
      {"loading_models",
       {},
       {},
       R"({"download_progress":{"bytes_downloaded":0,"bytes_mb":0.0,"current_file":"","files_done":0,)"
       R"("files_total":0,"finished":false},"model_load_progress":{"last_loaded":"","models_done":0,)"
       R"("models_total":0},"phase":"loading_models","service":"tavo_embedderd","status":"starting",)"
       R"("version":"0.5.0"})"},
      {"downloading_models",
       {"bge-small/model.onnx", 1572864, 1, 3, false},
       {},
       R"({"download_progress":{"bytes_downloaded":1572864,"bytes_mb":1.5,"current_file":"bge-small/model.onnx",)"
       R"("files_done":1,"files_total":3,"finished":false},"model_load_progress":{"last_loaded":"","models_done":0,)"
       R"("models_total":0},"phase":"downloading_models","service":"tavo_embedderd","status":"starting",)"
       R"("version":"0.5.0"})"},
      {"loading_embedder_models",
       {"a\"b\\c\td\x01", 18446744073709551615ull, 4294967295u, 4294967295u, true},
       {"Q3 \"Quality\"\n", 2, 4},
       R"({"download_progress":{"bytes_downloaded":18446744073709551615,"bytes_mb":17592186044416.0,)"
       R"("current_file":"a\"b\\c\td\u0001","files_done":4294967295,"files_total":4294967295,"finished":true},)"
       R"("model_load_progress":{"last_loaded":"Q3 \"Quality\"\n","models_done":2,"models_total":4},)"
       R"("phase":"loading_embedder_models","service":"tavo_embedderd","status":"starting","version":"0.5.0"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(health_starting_document(c.phase, c.download, c.load), c.expected) << c.phase;
  }
}

TEST(HealthDocument, FormFollowsTheReadyFlag) {
  ModelsReady ready;
  StartupPhase phase;
  // A fresh ModelsReady and StartupPhase give the starting form with phase loading_models.
  EXPECT_NE(health_document(ready, phase).find(R"("phase":"loading_models")"), std::string::npos);
  // Read just before the flag is set but after the phase moved on: starting form with "ready".
  phase.set("ready");
  EXPECT_NE(health_document(ready, phase).find(R"("phase":"ready","service":"tavo_embedderd","status":"starting")"),
            std::string::npos);
  // Once the flag is set, the phase no longer matters and the ready form is returned whole.
  ready.set();
  EXPECT_EQ(health_document(ready, phase), health_ready_document());
}

TEST(HealthDocument, HandlerReadsTheProcessWideRecords) {
  // These records are shared, so they are set through the library calls and the expected body is
  // built from the same getters the handler reads: 1572864 bytes shows as 1.5 MB.
  download::reset_download_run(3);
  download::start_download_file("bge-small/model.onnx");
  download::set_bytes_downloaded(1572864);
  download::start_model_loading(4);
  const http::Response response = health_json_handler();
  EXPECT_EQ(response.status, 200u);
  ASSERT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(response.headers[0].value, "application/json");
  EXPECT_EQ(response.body, health_starting_document(STARTUP_PHASE.copy(), download::get_download_progress(),
                                                    download::get_model_load_progress()));
  EXPECT_NE(response.body.find(R"("bytes_mb":1.5,"current_file":"bge-small/model.onnx")"), std::string::npos);
  EXPECT_NE(response.body.find(R"("models_total":4)"), std::string::npos);
}

}  // namespace
}  // namespace tavo_embedderd
