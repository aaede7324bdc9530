// The whole link through the real serial layer: the emulator program serves
// an ESP32-C3 on a pseudo-terminal and the loader opens it with OpenSerial.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/digest.h"
#include "base/fs.h"
#include "esp/internal.h"
#include "esp/loader.h"
#include "espimage/esp_image.h"
#include "fakes/esp_emulator.h"
#include "support/build_path.h"
#include "support/temp_dir.h"

extern char** environ;

namespace esp {
namespace {

using namespace std::chrono_literals;

base::Ctx bg() { return base::Context::Background(); }

// The emulator program, stopped with SIGTERM when the test ends.
class Emulator {
 public:
  explicit Emulator(std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string program = BuildPath(ESP_EMULATOR_PROGRAM);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The first line is the device path.
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') path_.push_back(c);
    ::close(fds[0]);
  }
  ~Emulator() { Stop(); }
  const std::string& path() const { return path_; }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "emulator status " << status;
  }

 private:
  pid_t pid_ = -1;
  std::string path_;
};

// A firmware-sized ESP image, small enough for a quick test.
std::string testImage() {
  espimage::Filler fill(42);
  std::string text;
  while (text.size() < 96 * 1024) {
    text += fill.Bytes(48);
    text.append(80, static_cast<char>(text.size() % 13));
  }
  text.resize(96 * 1024);
  return espimage::Image({{0x42000020, text}, {0x3FC80000, std::string(8192, '\0')}}, espimage::kChipESP32C3);
}

TEST(LinkTest, FlashesThroughTheSerialLayer) {
  support::TempDir dir;
  std::string dump = dir / "flash.bin";
  std::string image = testImage();
  {
    Emulator emu({"-dump-flash", dump});
    ASSERT_FALSE(emu.path().empty());
    auto port = OpenSerial(emu.path(), 115200);
    ASSERT_TRUE(port) << port.error().message();
    std::vector<std::string> log;
    Loader l(
        *port, [&](std::string_view line) { log.emplace_back(line); }, true);
    auto ctx = base::Context::WithTimeout(bg(), 120s);

    auto c = l.Connect(ctx, {USBJTAGReset()}, 4);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(*l.Chip(ctx), "ESP32-C3");
    EXPECT_EQ(*l.MAC(ctx), "58:cf:79:1a:2b:3c");
    auto sec = l.Security(ctx);
    ASSERT_TRUE(sec) << sec.error().message();
    EXPECT_FALSE(sec->secureBoot);
    EXPECT_FALSE(sec->flashEncryption);

    auto stub = l.RunStub(ctx);
    ASSERT_TRUE(stub) << stub.error().message();
    auto id = l.FlashSize(ctx);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->size, 8 * 1024 * 1024);
    ASSERT_TRUE(l.AttachFlash(ctx, id->size));
    auto baud = l.ChangeBaud(ctx, 921600);
    ASSERT_TRUE(baud) << baud.error().message();
    EXPECT_EQ(l.Port()->BaudRate(), 921600);

    int64_t last = 0;
    auto w = l.WriteFlash(ctx, {{0, image}}, [&](int64_t done, int64_t) { last = done; });
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(last, static_cast<int64_t>(image.size()));
    auto digest = l.FlashMD5(ctx, 0, static_cast<uint32_t>(image.size()));
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(*digest, base::HexText(base::MD5(image)));

    auto back = l.ReadFlash(ctx, 0, static_cast<uint32_t>(image.size()));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == image) << "read back differs";
    EXPECT_THAT(log, ::testing::Contains("Flasher stub running"));
    EXPECT_THAT(log, ::testing::Contains("Hash of data at 0x00000000 verified"));
    ASSERT_TRUE(l.Close());
  }
  // The emulator wrote its flash out when it stopped.
  auto flash = base::ReadFile(dump);
  ASSERT_TRUE(flash) << flash.error().message();
  ASSERT_EQ(flash->size(), 8u * 1024 * 1024);
  EXPECT_TRUE(flash->substr(0, image.size()) == image);
  EXPECT_EQ(flash->substr(image.size(), 4096), std::string(4096, '\xFF'));
}

TEST(LinkTest, SessionsOnAPseudoTerminal) {
  // A pseudo-terminal has no control lines; the emulator reads the host's
  // pauses instead: closing the port after talking restarts the chip into
  // its application, and a reset sequence's silence brings the ROM back.
  Emulator emu({"-boot-noise"});
  auto ctx = base::Context::WithTimeout(bg(), 60s);
  {
    auto port = OpenSerial(emu.path(), 115200);
    ASSERT_TRUE(port) << port.error().message();
    Loader l(*port, {}, true);
    ASSERT_TRUE(l.Connect(ctx, {}, 1));
    ASSERT_TRUE(l.RunStub(ctx));
  }
  {
    auto port = OpenSerial(emu.path(), 115200);
    ASSERT_TRUE(port) << port.error().message();
    Loader l(*port, {}, true);
    auto r = l.Connect(ctx, {}, 1);
    ASSERT_FALSE(r) << "the application does not answer";
    EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().message();
  }
  {
    auto port = OpenSerial(emu.path(), 115200);
    ASSERT_TRUE(port) << port.error().message();
    detail::OpenLoader l(*port, {}, true);
    auto r = l.Connect(ctx, {USBJTAGReset()}, 2);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(l.stubDetected()) << "a reset leaves the ROM, not the stub";
    EXPECT_EQ(*l.Chip(ctx), "ESP32-C3");
  }
}

TEST(LinkTest, DeviceThatVanishes) {
  // The device disappears in the middle of the stub upload.
  Emulator emu({"-vanish-after", "3000"});
  auto port = OpenSerial(emu.path(), 115200);
  ASSERT_TRUE(port) << port.error().message();
  Loader l(*port, {}, true);
  auto ctx = base::Context::WithTimeout(bg(), 30s);
  ASSERT_TRUE(l.Connect(ctx, {}, 1));
  auto r = l.RunStub(ctx);
  ASSERT_FALSE(r);
  // The port's own error comes through, errno and all, not a timeout.
  EXPECT_FALSE(r.error().Is(ErrTimeout)) << r.error().message();
  EXPECT_NE(r.error().As<std::errc>(), nullptr) << r.error().message();
}

// The in-process emulator follows DTR and RTS like the real circuits do.
TEST(EmulatorResetTest, LinesDecideWhereTheChipStarts) {
  struct Case {
    std::string name;
    bool usb;
    int sticky;
  } cases[] = {{"USB serial/JTAG", true, 0},
               {"UART bridge", false, 0},
               {"sticky download mode", true, 1},
               {"stuck in download mode", true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::EspOptions o;
    o.usbJTAG = c.usb;
    o.startInDownload = false;
    o.stickyDownload = c.sticky;
    o.bootNoise = true;
    auto chip = std::make_shared<fakes::EspChip>(o);
    auto port = std::make_shared<fakes::EspPort>(chip);
    Loader l(port, {}, c.usb);
    auto resets = c.usb ? std::vector<Reset>{USBJTAGReset()} : ClassicResets();

    // Running its application, the chip does not answer until it is reset.
    EXPECT_FALSE(l.Connect(bg(), {}, 1));
    auto r = l.Connect(bg(), resets, 2);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(chip->mode(), fakes::EspChip::Mode::ROM);

    ASSERT_TRUE(l.HardReset(bg()));
    // Behind a bridge the strap pin is sampled a few milliseconds after the release.
    std::this_thread::sleep_for(10ms);
    chip->Tick(std::chrono::steady_clock::now());
    EXPECT_EQ(chip->mode(), c.sticky ? fakes::EspChip::Mode::ROM : fakes::EspChip::Mode::App);
    if (c.sticky) {
      ASSERT_TRUE(l.Connect(bg(), {}, 1));
      ASSERT_TRUE(l.WatchdogReset(bg()));
      chip->Tick(std::chrono::steady_clock::now());
      EXPECT_EQ(chip->mode(), c.sticky == 2 ? fakes::EspChip::Mode::ROM : fakes::EspChip::Mode::App);
    }
  }
}

TEST(EmulatorResetTest, ConnectSurvivesCorruptedBytes) {
  fakes::EspOptions o;
  o.corruptRate = 1;
  o.faultLimit = 3;  // the first three bytes the chip sends
  auto chip = std::make_shared<fakes::EspChip>(o);
  Loader l(std::make_shared<fakes::EspPort>(chip), {}, true);
  auto r = l.Connect(bg(), {}, 2);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(chip->Stats().faults, 3);
  EXPECT_EQ(*l.Chip(bg()), "ESP32-C3");
}

}  // namespace
}  // namespace esp
