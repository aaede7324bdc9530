// The real window under Xvfb: the page and the API come through the
// in-process plays:// scheme with no TCP port of the program's own, the close
// guard keeps the window while a device task runs, and quitting ends cleanly.
//
// The program under test is the ordinary entry point linked with the probe
// variant of the window library, which runs a script in the page and walks
// the close guard on SIGUSR1 (src/window/gtk/probe.cpp).

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "espimage/esp_image.h"
#include "support/build_path.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

#if !SP_WINDOW_BUILT

TEST(WindowTest, EndToEnd) { GTEST_SKIP() << "built without the window (SP_WINDOW off or GTK/WebKitGTK missing)"; }

#else

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process and every descendant (the web engine's helper processes).
std::set<pid_t> processTree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::string stat = readFile("/proc/" + std::string(e->d_name) + "/stat");
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      pid_t ppid;
      if (rest >> state >> ppid) parent[pid] = ppid;
    }
    closedir(d);
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parent) {
      if (tree.count(ppid) && tree.insert(pid).second) grew = true;
    }
  }
  return tree;
}

// The local ports on which any process of `pids` listens for TCP, found by
// matching their socket inodes against the kernel's socket tables.
std::set<std::string> listeningPorts(const std::set<pid_t>& pids) {
  std::set<std::string> inodes;
  for (pid_t pid : pids) {
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fdDir, ec)) {
      std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
      if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::set<std::string> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(readFile(table));
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
      row >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (st == "0A" && inodes.count(inode)) ports.insert(local);
    }
  }
  return ports;
}

// Runs a helper program to its end and gives its first output line.
std::string runTool(const std::string& program, const std::vector<std::string>& args, const std::string& errFile) {
  Process tool(program, args, errFile);
  auto line = tool.ReadLine(60s);
  auto status = tool.Wait(60s);
  EXPECT_EQ(status, 0) << program << ": " << tool.Stderr();
  return line.value_or("");
}

// The script the probe runs in the loaded page: API calls with and without
// the token, one POST with a body, and the native folder picker (answered by
// the probe), all through the page's own origin.
constexpr const char* kPageScript = R"js(
const meta = n => document.querySelector(`meta[name="${n}"]`).content;
const token = meta('plays-token');
const withToken = await fetch('/api/state', {headers: {'X-Plays-Token': token}});
const state = await withToken.json();
const without = await fetch('/api/state');
const post = await fetch('/api/settings', {
  method: 'POST',
  headers: {'X-Plays-Token': token, 'Content-Type': 'application/json'},
  body: JSON.stringify({language: 'en'}),
});
const after = await (await fetch('/api/state', {headers: {'X-Plays-Token': token}})).json();
const choose = await fetch('/api/library/choose', {method: 'POST', headers: {'X-Plays-Token': token}, body: '{}'});
const chosen = await choose.json();
return JSON.stringify({
  href: location.href,
  native: meta('plays-native'),
  stateNative: state.native,
  withToken: withToken.status,
  policy: withToken.headers.get('Content-Security-Policy'),
  cache: withToken.headers.get('Cache-Control'),
  without: without.status,
  withoutBody: await without.text(),
  post: post.status,
  language: after.language,
  chosen: chosen.dir,
  styled: getComputedStyle(document.querySelector('.topbar')).display,
});
)js";

// Starts an install of the file in SP_TEST_IMAGE on the gated device through
// the API, as the interface would, and resolves once the task is writing.
constexpr const char* kTaskScript = R"js(
const token = document.querySelector('meta[name="plays-token"]').content;
const headers = {'X-Plays-Token': token, 'Content-Type': 'application/json'};
const started = await fetch('/api/flash/file', {method: 'POST', headers,
    body: JSON.stringify({path: image, port: 'gated-device'})});
if (started.status !== 200) return 'start ' + started.status + ' ' + await started.text();
for (let i = 0; i < 600; i++) {
  const task = (await (await fetch('/api/state', {headers})).json()).flash;
  if (task.stage === 'writing') return 'writing';
  if (!task.active) return 'ended ' + JSON.stringify(task);
  await new Promise((r) => setTimeout(r, 50));
}
return 'timed out';
)js";

class WindowTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"home", "config", "data", "cache", "run"}) std::filesystem::create_directory(root_ + "/" + d);
    chmod((root_ + "/run").c_str(), 0700);
    std::filesystem::create_directories(BuildPath(ARTIFACTS_DIR));
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const char* log : {"app.err", "xvfb.err", "site.err"}) {
        std::cerr << "--- " << log << "\n" << readFile(root_ + "/" + log) << "\n";
      }
    }
    app_.reset();
    site_.reset();
    xvfb_.reset();
  }

  // Starts Xvfb on a free display and returns its name (":N").
  std::string startDisplay() {
    if (access("/usr/bin/Xvfb", X_OK) != 0) {
      ADD_FAILURE() << "Xvfb is not installed (scripts/setup-deps installs it)";
      return "";
    }
    xvfb_ = std::make_unique<Process>(
        "/usr/bin/Xvfb",
        std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
        root_ + "/xvfb.err");
    auto number = xvfb_->ReadLine(30s);
    if (!number || number->empty()) {
      ADD_FAILURE() << "Xvfb did not start";
      return "";
    }
    return ":" + *number;
  }

  std::string startSite() {
    site_ = std::make_unique<Process>(BuildPath(FAKE_SITE_BIN), std::vector<std::string>{"-listen", "127.0.0.1:0"},
                                      root_ + "/site.err");
    auto line = site_->ReadLine(30s);
    std::smatch m;
    std::string text = line.value_or("");
    if (!std::regex_match(text, m, std::regex(R"(fake community site (http://127\.0\.0\.1:\d+))"))) {
      ADD_FAILURE() << "fake site said: " << text;
      return "";
    }
    return m[1];
  }

  // Takes a screenshot of the whole display; a copy is kept under artifacts/.
  std::string screenshot(const std::string& display, const std::string& name) {
    const std::string path = root_ + "/" + name;
    std::filesystem::remove(path);
    setenv("DISPLAY", display.c_str(), 1);
    runTool("/usr/bin/import", {"-window", "root", path}, root_ + "/import.err");
    std::error_code ec;
    std::filesystem::copy_file(path, BuildPath(ARTIFACTS_DIR) + "/" + name,
                               std::filesystem::copy_options::overwrite_existing, ec);
    return path;
  }

  // The next probe line of the program; fails the test when none comes.
  std::string probeLine() {
    for (;;) {
      auto line = app_->ReadLine(120s);
      if (!line) {
        ADD_FAILURE() << "the window printed no more probe lines";
        return "";
      }
      if (line->starts_with("probe ")) return line->substr(6);
    }
  }

  support::TempDir tmp_{"window-test"};
  const std::string root_ = tmp_.Path();
  std::unique_ptr<Process> xvfb_, site_, app_;
};

TEST_F(WindowTest, ServesInProcessGuardsCloseAndQuits) {
  const std::string display = startDisplay();
  ASSERT_FALSE(display.empty());
  const std::string origin = startSite();
  ASSERT_FALSE(origin.empty());

  setenv("DISPLAY", display.c_str(), 1);
  setenv("HOME", (root_ + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("SP_WINDOW_PROBE_SCRIPT", kPageScript, 1);
  const std::string state = root_ + "/state";
  std::filesystem::create_directories(state);
  std::filesystem::create_directories(root_ + "/home/lib");
  std::filesystem::create_directories(root_ + "/home/picked");
  std::ofstream(state + "/settings.json") << R"({"libraryDir": ")" << root_ << R"(/home/lib/Plays"})";
  setenv("SP_WINDOW_PROBE_PICK", (root_ + "/home/picked").c_str(), 1);
  // The device task of the close guard: an install on the gated device,
  // whose write waits until the gate file exists.
  const std::string image = root_ + "/image.bin";
  std::ofstream(image, std::ios::binary) << espimage::Image({{0x3FC80000, espimage::Filler(5).Bytes(8192)}},
                                                            espimage::kChipESP32C3);
  const std::string task = "const image = " + base::Json(image).dump() + ";\n" + kTaskScript;
  setenv("SP_WINDOW_PROBE_TASK", task.c_str(), 1);
  setenv("SP_PROBE_GATE", (root_ + "/gate").c_str(), 1);
  app_ = std::make_unique<Process>(
      BuildPath(PROBE_BIN), std::vector<std::string>{"-state-dir", state, "-origin", origin}, root_ + "/app.err");

  // The page asks for the folder picker: a folder dialog on the window,
  // starting in the parent of the current library folder.
  EXPECT_EQ(probeLine(), "picker\t选择玩法存储目录 / Choose library folder\t" + root_ + "/home/lib\tfolder\tparent");

  // The page loaded and its API calls went through the scheme.
  std::string result = probeLine();
  ASSERT_THAT(result, StartsWith("result ")) << result;
  auto page = base::ParseJSON(result.substr(7));
  ASSERT_TRUE(page) << result;
  EXPECT_EQ((*page)["href"], "plays://app/");
  EXPECT_EQ((*page)["native"], "true");
  EXPECT_EQ((*page)["stateNative"], true);
  EXPECT_EQ((*page)["withToken"], 200);
  EXPECT_THAT((*page)["policy"].get<std::string>(), StartsWith("default-src 'self'"));
  EXPECT_EQ((*page)["cache"], "no-store");
  EXPECT_EQ((*page)["without"], 403);
  EXPECT_EQ((*page)["withoutBody"], "Forbidden\n");
  EXPECT_EQ((*page)["post"], 200);
  EXPECT_EQ((*page)["language"], "en");
  EXPECT_EQ((*page)["chosen"], root_ + "/home/picked");
  EXPECT_EQ((*page)["styled"], "flex") << "the style sheet did not load";
  EXPECT_THAT(readFile(state + "/settings.json"), HasSubstr("\"language\": \"en\""));

  // No TCP listener in the program or its helpers; the same check does see
  // the fake site's.
  auto tree = processTree(app_->Pid());
  EXPECT_GE(tree.size(), 2u) << "the web engine's helper processes were not found";
  EXPECT_THAT(listeningPorts(tree), testing::IsEmpty());
  EXPECT_THAT(listeningPorts({site_->Pid()}), testing::SizeIs(1));

  // The web engine paints a little after the load; a drawn page has many
  // colours, an empty screen one or two.
  int colours = 0;
  for (auto until = std::chrono::steady_clock::now() + 90s;
       colours <= 16 && std::chrono::steady_clock::now() < until;) {
    const std::string shot = screenshot(display, "window.png");
    ASSERT_TRUE(std::filesystem::exists(shot));
    colours =
        std::atoi(runTool("/usr/bin/convert", {shot, "-format", "%k\n", "info:"}, root_ + "/convert.err").c_str());
    if (colours <= 16) std::this_thread::sleep_for(500ms);
  }
  EXPECT_GT(colours, 16) << "the window never showed the page";

  // Closing while a device task runs keeps the window and explains why.
  app_->Signal(SIGUSR1);
  ASSERT_EQ(probeLine(), "task writing");
  std::string box = probeLine();
  EXPECT_EQ(box,
            "box\t正在操作设备 / Device busy\t请等待刷机或恢复出厂完成后再关闭窗口，否则设备可能无法启动。\\n"
            "Wait for flashing or the factory restore to finish before closing.");
  EXPECT_EQ(probeLine(), "box-modal 1 parent 1");
  screenshot(display, "window-busy.png");

  // Quitting is refused too while the task runs.
  app_->Signal(SIGTERM);
  EXPECT_TRUE(support::WaitFor(
      [&] { return app_->Stderr().find("quit refused: a device task is running") != std::string::npos; }));
  EXPECT_FALSE(app_->Wait(500ms)) << "the program quit during a device task";

  // Dismissed: the window is still open. Once the task ends, closing quits.
  app_->Signal(SIGUSR1);
  EXPECT_EQ(probeLine(), "after-box window-open 1");
  EXPECT_FALSE(app_->Wait(500ms)) << "the window closed while the task was still writing";
  std::ofstream(root_ + "/gate") << "open\n";
  auto status = app_->Wait(60s);
  ASSERT_TRUE(status) << "the program did not end after its window closed";
  EXPECT_EQ(*status, 0) << app_->Stderr();
}

// Without a display the program ends with one fatal line instead of a
// toolkit warning or a crash.
TEST(WindowNoDisplayTest, FailsWithFatalLine) {
  support::TempDir tmp("window-test");
  const std::string root = tmp.Path();
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  Process app(BuildPath(SOLVENAR_BIN), {"-state-dir", root + "/state"}, root + "/app.err");
  EXPECT_EQ(app.Wait(60s), 1);
  const std::string err = app.Stderr();
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d cannot open the window: no display available\n)")))
      << err;
}

// The window lives in a module beside the program (or in its library
// folder once installed); a program without it says where it looked and
// what to do instead of failing obscurely.
TEST(WindowNoDisplayTest, MissingModuleIsNamed) {
  support::TempDir tmp("window-test");
  const std::string root = tmp.Path();
  const std::string alone = root + "/solvenar-plays";
  std::filesystem::copy_file(BuildPath(SOLVENAR_BIN), alone);
  std::filesystem::permissions(alone, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  Process app(alone, {"-state-dir", root + "/state"}, root + "/app.err");
  EXPECT_EQ(app.Wait(60s), 1);
  const std::string err = app.Stderr();
  EXPECT_THAT(err,
              HasSubstr("cannot open the window: its module solvenar-plays-window.so is not installed (looked for " +
                        root + "/solvenar-plays-window.so or " + root.substr(0, root.rfind('/')) +
                        "/lib/solvenar-plays/solvenar-plays-window.so)"))
      << err;
  EXPECT_THAT(err, HasSubstr("start the program with -headless")) << err;
}

#endif

}  // namespace
