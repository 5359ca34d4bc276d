/*
 * Tests configuration read through an Environment, which is either a fixed map or the live process
 * environment. It covers the fallbacks for the models directory and the supervisor socket, the
 * grammar of TAVO_EMBEDDERD_PORT, checking of the extra listen address and the listen list built
 * from it, how ORT_DYLIB_PATH is settled, and IpAddress text forms. A value that is not UTF-8
 * reads as if it were unset.
 */
#include "embedder_lib/config_env.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavo_embedder_lib::config_env {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

// One environment and the two paths expected from it; name labels failures.
struct PathCase {
  const char* name;
  Vars vars;
  std::string models_dir;
  std::string socket_path;
};

// HOME set gives paths under $HOME/tavo/var. No HOME gives ./models and a socket under /tmp. An
// empty HOME still joins, giving paths from the root. Overrides are used verbatim, even empty or
// padded. An override that is not UTF-8 is ignored, so the paths fall back to HOME.
TEST(ConfigEnv, ModelsDirectoryAndSocketPathFallBacks) {
  const PathCase cases[] = {
      {"home",
       {{"HOME", "/home/u"}},
       "/home/u/tavo/var/embedder/models",
       "/home/u/tavo/var/sockets/tavo_proc/rpc.sock"},
      {"no home", {}, "./models", "/tmp/tavo/var/sockets/tavo_proc/rpc.sock"},
      {"empty home",
       {{"HOME", ""}},
       "/tavo/var/embedder/models",
       "/tavo/var/sockets/tavo_proc/rpc.sock"},
      {"home not utf-8",
       {{"HOME", "/home/\xff"}},
       "./models",
       "/tmp/tavo/var/sockets/tavo_proc/rpc.sock"},
      {"empty overrides",
       {{"HOME", "/h"}, {"EMBEDDER_MODELS", ""}, {"TAVO_PROC_SOCKET", ""}},
       "",
       ""},
      {"overrides verbatim",
       {{"HOME", "/h"}, {"EMBEDDER_MODELS", " /m/ "}, {"TAVO_PROC_SOCKET", "rel.sock"}},
       " /m/ ",
       "rel.sock"},
      {"override not utf-8",
       {{"HOME", "/h"}, {"EMBEDDER_MODELS", "/m\xc0\xaf"}, {"TAVO_PROC_SOCKET", "/s\xed\xa0\x80"}},
       "/h/tavo/var/embedder/models",
       "/h/tavo/var/sockets/tavo_proc/rpc.sock"},
  };
  for (const auto& c : cases) {
    const Environment env = Environment::fixed(c.vars);
    EXPECT_EQ(models_dir(env), c.models_dir) << c.name;
    EXPECT_EQ(supervisor_socket_path(env), c.socket_path) << c.name;
  }
}

// A port is accepted only as ASCII decimal digits with at most one leading plus and any number of
// leading zeros, in 0..65535. A minus sign (even "-0"), whitespace, a fraction, hex, overflow, an
// empty value or non-ASCII bytes all give 8092.
TEST(ConfigEnv, PortGrammar) {
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"8092", 8092},     {"+8092", 8092},
      {"08092", 8092},    {"65535", 65535},
      {"0", 0},           {"0000000000000000000080", 80},
      {"65536", 8092},    {"99999999999999999999", 8092},
      {"-1", 8092},       {"-0", 8092},
      {"80 80", 8092},    {"8092 ", 8092},
      {" 8092", 8092},    {"1.5", 8092},
      {"", 8092},         {"+", 8092},
      {"++80", 8092},     {"0x50", 8092},
      {"\xd9\xa1", 8092},  // ARABIC-INDIC DIGIT ONE is no ASCII digit
      {"80\xff", 8092},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(port(Environment::fixed({{"TAVO_EMBEDDERD_PORT", text}})), expected) << text;
  }
  // An unset variable also gives 8092.
  EXPECT_EQ(port(Environment::fixed({})), 8092);
}

// address nullopt means the variable is unset; warns means read_extra_address returned an error.
struct ListenCase {
  std::optional<std::string> address;
  std::vector<std::string> listen;
  bool warns;
};

std::vector<std::string> texts(const std::vector<SocketAddress>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.text());
  return out;
}

TEST(ConfigEnv, ListenListFromExtraAddress) {
  const ListenCase cases[] = {
      {std::nullopt, {"127.0.0.1:9000"}, false},
      {" 10.0.0.5\t", {"127.0.0.1:9000", "10.0.0.5:9000"}, false},
      {"\xe3\x80\x80"
       "10.0.0.5\xc2\xa0",
       {"127.0.0.1:9000", "10.0.0.5:9000"},
       false},
      {"127.0.0.5", {"127.0.0.1:9000"}, false},
      {"::1", {"127.0.0.1:9000"}, false},
      {"0.0.0.0", {"0.0.0.0:9000"}, false},
      {"::", {"[::]:9000"}, false},
      {"::ffff:127.0.0.1", {"127.0.0.1:9000", "[::ffff:127.0.0.1]:9000"}, false},
      {"::ffff:0.0.0.0", {"127.0.0.1:9000", "[::ffff:0.0.0.0]:9000"}, false},
      {"2001:DB8:0:0:1:0:0:1", {"127.0.0.1:9000", "[2001:db8::1:0:0:1]:9000"}, false},
      {"   ", {"127.0.0.1:9000"}, false},
      {"", {"127.0.0.1:9000"}, false},
      {"localhost", {"127.0.0.1:9000"}, true},
      {"[::1]", {"127.0.0.1:9000"}, true},
      {"10.0.0.5:80", {"127.0.0.1:9000"}, true},
      {"fe80::1%eth0", {"127.0.0.1:9000"}, true},
      {"010.0.0.5", {"127.0.0.1:9000"}, true},
      {"10.0.0", {"127.0.0.1:9000"}, true},
      {"10.0.0.5 10.0.0.6", {"127.0.0.1:9000"}, true},
      {std::string("10.0.0.5\0", 9), {"127.0.0.1:9000"}, true},
  };
  for (const auto& c : cases) {
    const auto read = read_extra_address(c.address);
    const std::string label = c.address.value_or("<unset>");
    EXPECT_EQ(!read.has_value(), c.warns) << label;
    // When there is a warning, the list is built as if no extra address were set.
    const auto extra = read ? *read : std::nullopt;
    EXPECT_EQ(texts(listen_list(extra, 9000)), c.listen) << label;
  }
}

TEST(ConfigEnv, WarningQuotesTheTrimmedText) {
  EXPECT_EQ(read_extra_address(std::string(" lo\"cal\\host\n\x01 ")).error(),
            "TAVO_EMBEDDERD_ADDRESS=\"lo\\\"cal\\\\host\\n\\u{1}\" is not a valid IP: "
            "invalid IP address syntax \xe2\x80\x94 ignoring");
  // A value that is not UTF-8 is absent, not reported.
  const Environment env = Environment::fixed({{"TAVO_EMBEDDERD_ADDRESS", "\xff"}});
  EXPECT_EQ(extra_listen_address(env), std::nullopt);
}

// Each test gets its own directory, named from the pid and the test name, and removed in TearDown.
class OrtDylibPath : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tavo-ort-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file(const char* name) {
    const auto path = dir_ / name;
    std::ofstream(path) << "x";
    return path.string();
  }
  // Returns the path without creating anything.
  std::string missing(const char* name) { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

// A variable that is already set wins even when empty: it is returned, left as it was, and no
// candidate is used.
TEST_F(OrtDylibPath, SetValueWinsEvenWhenEmpty) {
  const std::string first = file("a.so");
  const std::string_view candidates[] = {first};
  Environment env = Environment::fixed({{"ORT_DYLIB_PATH", ""}});
  EXPECT_EQ(settle_ort_dylib_path(env, candidates), "");
  EXPECT_EQ(env.get("ORT_DYLIB_PATH"), "");
}

// A dangling symlink counts as missing. A symlink to a file counts and is returned as the link
// path. A directory counts as existing. Each case also runs with an old value that is not UTF-8,
// which is treated as unset and so replaced.
TEST_F(OrtDylibPath, FirstExistingCandidateIsWritten) {
  const std::string first = file("a.so");
  const std::string second = file("b.so");
  const std::string none = missing("none.so");
  const std::string dangling = missing("dangling.so");
  std::filesystem::create_symlink(dir_ / "nowhere", dangling);
  const std::string linked = missing("linked.so");
  std::filesystem::create_symlink(second, linked);
  const std::string directory = (dir_ / "dir.so").string();
  std::filesystem::create_directory(directory);

  struct Case {
    std::vector<std::string_view> candidates;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {{first, second}, first},         {{none, second}, second},
      {{dangling, linked}, linked},     {{directory, first}, directory},
      {{none, dangling}, std::nullopt},
  };
  for (const auto& c : cases) {
    for (const Vars& vars : {Vars{}, Vars{{"ORT_DYLIB_PATH", "/old/\xff"}}}) {
      Environment env = Environment::fixed(vars);
      EXPECT_EQ(settle_ort_dylib_path(env, c.candidates), c.chosen);
      EXPECT_EQ(env.get("ORT_DYLIB_PATH"), c.chosen);
    }
  }
}

// process() reads the live environment on every get and writes through on set, so changes made
// with setenv are seen at once.
TEST(ConfigEnv, ProcessEnvironmentReadsAndWrites) {
  constexpr const char* kName = "TAVO_CONFIG_ENV_TEST_VALUE";
  Environment env = Environment::process();
  ::unsetenv(kName);
  EXPECT_EQ(env.get(kName), std::nullopt);
  ::setenv(kName, "caf\xc3\xa9", 1);
  EXPECT_EQ(env.get(kName), "caf\xc3\xa9");
  ::setenv(kName, "caf\xe9", 1);
  EXPECT_EQ(env.get(kName), std::nullopt);
  env.set(kName, "written");
  EXPECT_STREQ(std::getenv(kName), "written");
  ::unsetenv(kName);
}

// Hex digits are lowercased and leading zeros dropped. Only a run of two or more zero groups
// becomes ::, and the longest run wins, the first one on a tie. IPv4-mapped addresses print in
// dotted form, while ::102:304 stays hex.
TEST(IpAddress, TextForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"FE80::1", "fe80::1"},
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"0:0:0:0:0:ffff:a00:1", "::ffff:10.0.0.1"},
      {"::102:304", "::102:304"},
      {"0001:0db8::00ff", "1:db8::ff"},
  };
  for (const auto& [text, expected] : cases) {
    const auto ip = IpAddress::parse(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(ip->text(), expected) << text;
  }
}

}  // namespace
}  // namespace tavo_embedder_lib::config_env
