// The program as a user starts it: options, state folder, single instance,
// and the headless listener over real loopback HTTP.

#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "build_info.h"
#include "support/build_path.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;

class AppTest : public testing::Test {
 protected:
  // Two levels deep, and neither exists yet, so the program has to create the parent folder as
  // well.
  void SetUp() override { state_ = root_ + "/state/dir"; }

  // Starts the program headless and returns it with its "127.0.0.1:port".
  std::unique_ptr<Process> startHeadless(std::string& address, const std::string& state) {
    // Port 0 lets the system choose a free port, so several programs can run side by side. The
    // real port is known only from the line the program prints.
    auto p = std::make_unique<Process>(
        BuildPath(SOLVENAR_BIN), std::vector<std::string>{"-headless", "-listen", "127.0.0.1:0", "-state-dir", state});
    auto line = p->ReadLine();
    EXPECT_TRUE(line) << p->Stderr();
    std::smatch m;
    // Name and version are written out here, unlike in the tests that use the build constants, so
    // a new version has to be entered in this pattern too.
    std::regex announce(R"(^AI Solvenar 玩法社区 0\.8\.0 http://(127\.0\.0\.1:\d+)/$)");
    // Filled only on a full match. The process is returned even when this fails, so callers look
    // at the address to see whether the start worked.
    if (line && std::regex_match(*line, m, announce)) address = m[1];
    EXPECT_FALSE(address.empty()) << line.value_or("");
    return p;
  }

  // `address` is where the connection goes and `host` is only what the header claims, so a test
  // can reach the real listener under a wrong name.
  static std::string get(const std::string& address, const std::string& path, const std::string& host,
                         const std::string& method = "GET") {
    return RawHTTP(address, method + " " + path + " HTTP/1.1\r\nHost: " + host +
                                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }

  support::TempDir tmp_{"app-test"};
  const std::string root_ = tmp_.Path();
  std::string state_;
};

TEST_F(AppTest, HeadlessServesAndGuards) {
  std::string addr;
  auto app = startHeadless(addr, state_);
  ASSERT_FALSE(addr.empty());

  struct stat st {};
  ASSERT_EQ(stat(state_.c_str(), &st), 0);
  // Only the owner may read, write or enter the state folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string index = get(addr, "/", addr);
  EXPECT_THAT(index, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(index, HasSubstr("Cache-Control: no-store"));
  EXPECT_THAT(index, HasSubstr("name=\"plays-native\" content=\"false\""));
  EXPECT_THAT(index, testing::Not(HasSubstr("__TOKEN__")));
  std::smatch m;
  // The match refers to text inside `index`, so that has to be a named string; the token is copied
  // out of it. It is 48 hex digits, or 24 bytes.
  ASSERT_TRUE(std::regex_search(index, m, std::regex("plays-token\" content=\"([0-9a-f]{48})\"")));
  const std::string token = m[1];

  std::string api = get(addr, "/api/state", addr);
  EXPECT_THAT(api, StartsWith("HTTP/1.1 403"));
  EXPECT_THAT(api, HasSubstr("Cache-Control: no-store"));
  EXPECT_THAT(api, HasSubstr("X-Content-Type-Options: nosniff"));
  EXPECT_THAT(api, HasSubstr("Content-Security-Policy: default-src 'self'"));
  EXPECT_THAT(api, HasSubstr("\r\n\r\nForbidden\n"));

  std::string withToken = RawHTTP(addr, "GET /api/state HTTP/1.1\r\nHost: " + addr + "\r\nX-Plays-Token: " + token +
                                            "\r\nConnection: close\r\n\r\n");
  // Only the refusal is ruled out here; what the state document holds is not looked at.
  EXPECT_THAT(withToken, testing::Not(StartsWith("HTTP/1.1 403")));

  const std::string port = addr.substr(addr.find(':'));
  // The host has to match the announced address exactly: another name for loopback fails even with
  // the right port, as does the right address with no port or a different one.
  for (const std::string& host :
       std::vector<std::string>{"localhost" + port, "127.0.0.1", "127.0.0.1:1", "[::1]" + port}) {
    std::string res = get(addr, "/", host);
    EXPECT_THAT(res, StartsWith("HTTP/1.1 403")) << host;
    EXPECT_THAT(res, HasSubstr("\r\n\r\nInvalid Host\n")) << host;
  }

  EXPECT_THAT(get(addr, "/app.js", addr, "POST"), StartsWith("HTTP/1.1 405"));
  std::string head = get(addr, "/", addr, "HEAD");
  EXPECT_THAT(head, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(head, testing::EndsWith("\r\n\r\n")) << "HEAD has no body";

  EXPECT_EQ(app->Stop(SIGTERM), 0);
}

TEST_F(AppTest, SecondInstanceOnSameStateDirIsRefused) {
  std::string addr;
  auto first = startHeadless(addr, state_);
  // It has to give up by itself, since Wait sends no signal; status 1 tells the refusal from a
  // usage error, which ends with 2.
  Process second(BuildPath(SOLVENAR_BIN), {"-headless", "-state-dir", state_});
  EXPECT_EQ(second.Wait(), 1);
  const std::string err = second.Stderr();
  // regex_match covers all of stderr, so exactly one line with a date and time is allowed and
  // nothing beside it.
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d AI Solvenar 玩法社区已在运行，请切换回已有窗口\n)")))
      << err;
  // The first one is unaffected, and a different state folder runs beside it.
  EXPECT_THAT(get(addr, "/", addr), StartsWith("HTTP/1.1 200"));
  std::string other;
  auto third = startHeadless(other, root_ + "/other");
  EXPECT_FALSE(other.empty());
  EXPECT_EQ(third->Stop(SIGINT), 0);
  EXPECT_EQ(first->Stop(SIGINT), 0);

  // After the first ends, the lock is free again.
  std::string again;
  // Uses the same folder as the first program, so whatever that one left there must not count as a
  // running instance.
  auto fourth = startHeadless(again, state_);
  EXPECT_FALSE(again.empty());
}

TEST_F(AppTest, CommandLineRefusals) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrHas;
  } cases[] = {
      {{"-headless", "-listen", "localhost:8080", "-state-dir", "S"}, 1, "the UI listener must use 127.0.0.1"},
      {{"-headless", "-listen", "[::1]:0", "-state-dir", "S"}, 1, "the UI listener must use 127.0.0.1"},
      {{"-headless", "-listen=0.0.0.0:0", "-state-dir", "S"}, 1, "the UI listener must use 127.0.0.1"},
      {{"-headless", "-listen", "127.0.0.1", "-state-dir", "S"}, 1, "the UI listener must use 127.0.0.1"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-listen"}, 2, "flag needs an argument: -listen"},
      {{"-h"}, 0, "Loopback listener for -headless"},
  };
  for (auto& c : cases) {
    for (auto& a : c.args) {
      // "S" in the table stands for this test's state folder.
      if (a == "S") a = state_;
    }
    Process p(BuildPath(SOLVENAR_BIN), c.args);
    EXPECT_EQ(p.Wait(), c.status) << c.args[0];
    std::string err = p.Stderr();
    EXPECT_THAT(err, HasSubstr(c.stderrHas)) << c.args[0];
    // Status 1 is a refused start and prints only its reason. A wrong option (2) and -h (0) both
    // print the usage, and both on stderr.
    if (c.status != 1) {
      // The usage names every option with its help text.
      for (const char* text : {"-headless", "-listen string", "-self-test", "-state-dir string", "-origin string",
                               "Override the private settings directory"}) {
        EXPECT_THAT(err, HasSubstr(text)) << c.args[0];
      }
    }
  }
}

TEST_F(AppTest, StateDirDefaultsUnderConfigHome) {
  std::string config = root_ + "/config";
  // Needed only while the child starts, as it gets its own copy of the environment; it is removed
  // right after so that later tests do not inherit it.
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  Process p(BuildPath(SOLVENAR_BIN), {"-headless"});
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_THAT(p.ReadLine().value_or(""),
              StartsWith(std::string(build::kAppName) + " " + build::kVersion + " http://127.0.0.1:"));
  // Checked after the first line was read: by then the program is up and must have made the folder
  // and its lock.
  EXPECT_TRUE(std::filesystem::exists(config + "/Brenvik/AI Solvenar Plays/instance.lock"));
  EXPECT_EQ(p.Stop(SIGTERM), 0);
}

TEST_F(AppTest, SelfTestPrintsOneLineAndTouchesNoState) {
  Process p(BuildPath(SOLVENAR_BIN), {"-self-test", "-state-dir", state_});
  // Compared as text, so the order of the keys and the absence of spaces count as well.
  EXPECT_EQ(p.ReadLine().value_or("(none)"), R"({"passed":true,"version":")" + std::string(build::kVersion) +
                                                 R"(","platform":"linux","chip":"ESP32-C3","stub_bytes":6084,)"
                                                 R"("factory":"AI-Solvenar-Factory-Default-v1.1.2","origin":")" +
                                                 build::kDefaultOrigin + R"(","product_service":")" +
                                                 build::kProductService + R"("})");
  EXPECT_EQ(p.ReadLine(), std::nullopt) << "exactly one line";
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Stderr(), "");
  // Looks at the parent of the folder passed in, so not even the upper level may have been
  // created.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/state")) << "the state folder is never made";
}

}  // namespace
