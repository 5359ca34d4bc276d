#include "embedder_lib/ml/session_loader.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "embedder_lib/thread_priority.h"
#include "engine_models.h"

namespace tavo_embedder_lib::ml {
namespace {

std::set<int> thread_ids() {
  std::set<int> ids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ids.insert(std::stoi(entry->d_name));
  }
  closedir(dir);
  return ids;
}

// The nice value of thread `tid`: field 19 of its stat line, the 17th after the name's ")".
int nice_of(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 0; i < 17; ++i) rest >> field;
  return std::stoi(field);
}

class SessionLoaderTest : public testing_models::RuntimeTest {};

// The session's intra-op threads are the runtime's: they start with the nice value of the thread
// that creates the session, which must be the inference priority and not the caller's.
TEST_F(SessionLoaderTest, TheSessionsThreadsRunAtTheInferencePriorityAndTheCallersStays) {
  const int caller = thread_nice();
  // A sanitizer's runtime starts a helper thread of its own with the first thread; that one
  // exists before the count.
  std::thread([] {}).join();
  const std::set<int> before = thread_ids();
  auto session = open_session(testing_models::kDir + "/bge-small/model.onnx", StepLines::Silent);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(thread_nice(), caller);

  int started = 0;
  for (const int tid : thread_ids()) {
    if (before.count(tid) != 0) continue;
    ++started;
    EXPECT_EQ(nice_of(tid), std::min(19, caller + kInferenceNiceIncrement)) << "thread " << tid;
  }
  EXPECT_GT(started, 0) << "the session started no threads of its own";
}

}  // namespace
}  // namespace tavo_embedder_lib::ml
