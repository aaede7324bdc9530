/*
 * Tests port listing, connecting, preparing and restarting against emulated chips. Listing tests
 * feed fixed candidates through the Runner's List hook. Tests that open a port by its path use a
 * pseudo-terminal server, because Reset closes the session and reopens that path, while the others
 * connect through an in-process hook with an empty path. The restart tests share resetOnPty, which
 * varies how stubbornly the chip stays in download mode and collects the log.
 */
#include "device/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "device/internal.h"
#include "esp/commands.h"
#include "platform/serial.h"
#include "support/emulated_device.h"

namespace device {
namespace {

using namespace std::chrono_literals;
using namespace detail;
using namespace testing;

// The lambda keeps its own copy of the candidates, so the Runner stays usable after the argument
// is gone and gives the same list on every call.
Runner listing(std::vector<Candidate> cands) {
  Runner r;
  r.List = [cands] { return base::Result<std::vector<Candidate>>(cands); };
  return r;
}

// --- Port list -------------------------------------------------------------------

TEST(PortsTest, RecommendedFirstThenByPath) {
  auto r = listing({
      {"COM7", "USB JTAG/serial debug unit", 0x303A, 0x1001, "AA"},
      {"COM3", "CP2102 USB to UART", 0x10C4, 0xEA60, ""},
      {"COM12", "", 0x303A, 0x1001, "BB"},
      {"ttyS0", "ttyS0", 0, 0, ""},  // not a USB port
      {"COM2", "only a product id", 0, 0x0001, ""},
  });
  auto ports = r.Ports(bg());
  ASSERT_TRUE(ports) << ports.error().message();
  std::vector<std::string> paths;
  for (const auto& p : *ports) paths.push_back(p.Path);
  // COM12 and COM7 carry the recommended vendor id and lead, in byte order. COM2 survives because
  // just one of its ids is zero, and ttyS0 drops out.
  EXPECT_THAT(paths, ::testing::ElementsAre("COM12", "COM7", "COM2", "COM3"));

  const Port& first = (*ports)[0];
  EXPECT_EQ(first.Label, "COM12");  // no product text: the path
  EXPECT_TRUE(first.Recommended);
  EXPECT_FALSE((*ports)[2].Recommended);
  // JSON writes the ids in decimal: 0x303A is 12346 and 0x1001 is 4097.
  EXPECT_EQ(base::EncodeJSON((*ports)[1]),
            R"({"path":"COM7","vid":12346,"pid":4097,"serial":"AA","label":"USB JTAG/serial debug unit",)"
            R"("recommended":true})");
  // Every key is written even when empty.
  EXPECT_EQ(base::EncodeJSON(Port{}), R"({"path":"","vid":0,"pid":0,"serial":"","label":"","recommended":false})");
}

TEST(PortsTest, ListingFailure) {
  const base::Error cause("udev is gone");
  Runner r;
  r.List = [&]() -> base::Result<std::vector<Candidate>> { return base::Fail(cause); };
  auto ports = r.Ports(bg());
  ASSERT_FALSE(ports);
  EXPECT_EQ(ports.error().message(), "listing serial ports failed: udev is gone");
  // Wrapping changes the message but keeps the cause reachable, so callers can still recognise the
  // original error.
  EXPECT_TRUE(ports.error().Is(cause));
}

TEST(PortsTest, PortPresent) {
  auto r = listing({{"/dev/ttyACM0", "x", 0x303A, 0x1001, ""}});
  EXPECT_TRUE(portPresent(r, "/dev/ttyACM0"));
  EXPECT_TRUE(portPresent(r, "/DEV/TTYACM0"));   // names compare without case, as on Windows
  EXPECT_FALSE(portPresent(r, "/dev/ttyACM1"));  // and no "Code 43" hints on Linux
  EXPECT_FALSE(portPresent(r, ""));

  Runner broken;
  broken.List = []() -> base::Result<std::vector<Candidate>> { return base::Fail("no listing"); };
  EXPECT_TRUE(portPresent(broken, "/dev/ttyACM7"));  // cannot tell: let the job try
  EXPECT_TRUE(platform::ProblemPortHints().empty());
}

TEST(PortsTest, EspressifFilter) {
  std::vector<Candidate> in = {
      {"a", "Anything at all", 0x303A, 0x1001, ""},
      {"b", "CP2102 USB to UART", 0x10C4, 0xEA60, ""},
      {"c", "ESPRESSIF devkit bridge", 0x1A86, 0x7523, ""},
      {"d", "Espressif", 0x0403, 0x6001, ""},
      {"e", "esp32", 0x1A86, 0x55D4, ""},
  };
  std::vector<std::string> kept;
  for (const auto& c : espressif(in)) kept.push_back(c.Device);
  // "a" is kept by its vendor id, "c" and "d" by their text in either case. "e" goes, since
  // "esp32" does not contain "espressif", and the input order is preserved.
  EXPECT_THAT(kept, ::testing::ElementsAre("a", "c", "d"));
}

// Dashes may stand anywhere, so "Esp32-C-3" matches. The comparison covers the whole name, which
// keeps "ESP32-C31" from passing as a longer form of the same chip.
TEST(ChipNameTest, IsESP32C3) {
  struct Case {
    std::string_view name;
    bool want;
  } cases[] = {
      {"ESP32-C3", true},   {"esp32c3", true}, {"Esp32-C-3", true}, {"ESP32-C2", false},
      {"ESP32-C31", false}, {"ESP32", false},  {"", false},         {"unknown chip id 5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isESP32C3(c.name), c.want) << c.name;
}

// Covers both ways of recognition: codes, directly or beneath a wrapper, and text alone. Missing
// and busy ports must stay false, because flashImage turns a true answer into advice about port
// permissions.
TEST(PermissionTest, PermissionDenied) {
  struct Case {
    base::Error err;
    bool want;
  } cases[] = {
      {base::ErrnoError("open /dev/ttyACM0", EACCES), true},
      {base::ErrnoError("open /dev/ttyACM0", EPERM), true},
      {base::Error::Wrap(base::ErrnoError("open /dev/ttyACM0", EACCES), "connect"), true},
      {base::Error("open COM5: Permission denied."), true},  // only the text tells
      {base::ErrnoError("open /dev/ttyACM0", ENOENT), false},
      {base::ErrnoError("open /dev/ttyACM0", EBUSY), false},
      {base::Error("failed to connect to the chip: timed out waiting for the chip"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(permissionDenied(c.err), c.want) << c.err.message();
}

TEST(USBJTAGTest, UnknownPathCountsAsUSBJTAG) { EXPECT_TRUE(isUSBJTAG("/dev/no-such-port-here")); }

// --- Connecting and preparing ------------------------------------------------------

TEST(ConnectSerialTest, OpenErrorsPassThrough) {
  // The open error must come back with its code intact, since permissionDenied depends on such
  // codes.
  auto dev = connectSerial(bg(), "/dev/no-such-port-here", ResetMode::Download, 1, {});
  ASSERT_FALSE(dev);
  const auto* code = dev.error().As<std::errc>();
  ASSERT_NE(code, nullptr) << dev.error().message();
  EXPECT_EQ(*code, std::errc::no_such_file_or_directory);
}

// Runs two sessions on one chip. The pseudo-terminal is not among the listed USB ports, so
// isUSBJTAG answers true and the Download round uses the USB JTAG reset.
TEST(ConnectSerialTest, SynchronisesOnAPseudoTerminal) {
  auto chip = std::make_shared<fakes::EspChip>(testing::FastChip());
  auto server = fakes::EspPtyServer::Start(chip);
  ASSERT_TRUE(server) << server.error().message();
  std::vector<std::string> log;
  // Closing the first session restarts the chip into its application, so
  // only the second one needs (and gets) the reset into download mode.
  for (ResetMode mode : {ResetMode::None, ResetMode::Download}) {
    auto dev = connectSerial(bg(), (*server)->Path(), mode, 4, [&](std::string_view l) { log.emplace_back(l); });
    ASSERT_TRUE(dev) << "mode " << static_cast<int>(mode) << ": " << dev.error().message();
    auto name = (*dev)->Chip(bg());
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, "ESP32-C3");
    EXPECT_EQ(*(*dev)->MAC(bg()), "58:cf:79:1a:2b:3c");
    (*dev)->Close();
    (*dev)->Close();  // a second close does nothing
  }
  // Each session has to synchronise at least once; retries may add more, hence a lower bound.
  EXPECT_GE(chip->Stats().syncs, 2);
}

TEST(ConnectSerialTest, FailureClosesThePort) {
  // A chip running its application never answers; the port is free again afterwards.
  fakes::EspOptions o = testing::FastChip();
  // The chip starts in its application and ResetMode::None sends no reset, so the single attempt
  // has nothing to answer it.
  o.startInDownload = false;
  auto chip = std::make_shared<fakes::EspChip>(o);
  // A slow first byte on a busy machine must not pass for a reset sequence.
  auto server = fakes::EspPtyServer::Start(chip, {.resetGap = std::chrono::hours(1)});
  ASSERT_TRUE(server) << server.error().message();
  auto dev = connectSerial(bg(), (*server)->Path(), ResetMode::None, 1, {});
  ASSERT_FALSE(dev);
  EXPECT_THAT(dev.error().message(), ::testing::HasSubstr("failed to connect to the chip"));
  auto again = esp::OpenSerial((*server)->Path(), esp::kROMBaud);  // exclusive open succeeds: it was closed
  EXPECT_TRUE(again) << again.error().message();
}

// Checks the returned size, the log, and which commands reached the chip. The unknown size must
// skip both the attach and the baud change, while a refused baud change must still return the full
// size.
TEST(PrepareTest, SizeAndBaud) {
  struct Case {
    std::string name;
    uint32_t jedec;
    std::set<uint8_t> unsupported;
    int baud;
    int64_t wantSize;
    std::string wantLog;
    bool attached, baudChanged;
  } cases[] = {
      {"8MB at 460800", 0x1740C8, {}, 460800, 8 << 20, "Flash ID 1740c8, size 8MB", true, true},
      {"16MB, baud kept", 0x1840C8, {}, 115200, 16 << 20, "Flash ID 1840c8, size 16MB", true, false},
      {"unknown size", 0x4040C8, {}, 460800, 0, "Flash ID 4040c8, size unknown", false, false},
      {"baud change refused", 0x1740C8, {esp::cmd::kChangeBaud}, 921600, 8 << 20, "Keeping 115200 baud: ", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::EspOptions o = testing::FastChip();
    o.jedecID = c.jedec;
    o.unsupported = c.unsupported;
    InProcess emu(o);
    std::vector<std::string> log;
    // The hook connects to the emulator in memory, so no path is needed and none is given.
    auto dev = emu.Hook()(bg(), "", ResetMode::None, 1, [&](std::string_view l) { log.emplace_back(l); });
    ASSERT_TRUE(dev) << dev.error().message();
    auto size = (*dev)->Prepare(bg(), c.baud);
    ASSERT_TRUE(size) << size.error().message();
    EXPECT_EQ(*size, c.wantSize);
    EXPECT_THAT(log, ::testing::Contains(::testing::HasSubstr(c.wantLog)));
    EXPECT_EQ(emu.count(esp::cmd::kSpiAttach) > 0, c.attached);
    // The rate starts at 115200, so equality alone would count the "baud kept" case as a change;
    // the second condition rules that out.
    EXPECT_EQ(emu.port->BaudRate() == c.baud && c.baud != 115200, c.baudChanged);
    // The stub runs even when the flash size turns out unknown, because Prepare starts it before
    // reading the id.
    EXPECT_EQ(emu.chip->Stats().stubStarts, 1);
  }
}

// --- Restarting ------------------------------------------------------------------

struct ResetRun {
  base::Result<> result;
  std::vector<std::string> log;
  int resets = 0;
};

// Connects through the pseudo-terminal (Reset opens the port again by its
// path) and restarts the chip.
ResetRun resetOnPty(int sticky) {
  fakes::EspOptions o = testing::FastChip();
  o.stickyDownload = sticky;
  auto chip = std::make_shared<fakes::EspChip>(o);
  auto server = fakes::EspPtyServer::Start(chip);
  // Declared ahead of the device because the log callback writes into it by reference for as long
  // as the device lives.
  ResetRun run;
  EXPECT_TRUE(server) << server.error().message();
  if (!server) return run;
  auto dev =
      connectSerial(bg(), (*server)->Path(), ResetMode::None, 2, [&](std::string_view l) { run.log.emplace_back(l); });
  EXPECT_TRUE(dev) << dev.error().message();
  if (!dev) return run;
  // Bounds a hanging restart. Two rounds of 1.5 s settling and up to 5 s waiting for the port come
  // to 13 s, plus the connection attempts, so a normal run stays well inside it.
  auto ctx = base::Context::WithTimeout(bg(), 60s);
  run.result = (*dev)->Reset(ctx);
  run.resets = chip->Stats().resets;
  return run;
}

TEST(ResetTest, LeavesDownloadMode) {
  auto run = resetOnPty(0);
  ASSERT_TRUE(run.result) << run.result.error().message();
  EXPECT_THAT(run.log, ::testing::Contains("Device restarted"));
  // A chip that leaves at the first reset must not be restarted again, so the watchdog message may
  // not appear.
  EXPECT_THAT(run.log, ::testing::Not(::testing::Contains(::testing::HasSubstr("watchdog"))));
}

TEST(ResetTest, WatchdogRestartWhenTheLinesDoNotLeave) {
  auto run = resetOnPty(1);
  ASSERT_TRUE(run.result) << run.result.error().message();
  EXPECT_THAT(run.log, ::testing::Contains("Still in download mode; restarting with the watchdog"));
  // The success line has to come last, after the watchdog message: the second probe confirms the
  // restart rather than taking it for granted.
  EXPECT_EQ(run.log.back(), "Device restarted");
}

TEST(ResetTest, StuckInDownloadMode) {
  auto run = resetOnPty(2);
  ASSERT_FALSE(run.result);
  // The error must be ErrNoRestart itself, recognisable with Is, and not merely one with the same
  // text.
  EXPECT_TRUE(run.result.error().Is(ErrNoRestart));
  EXPECT_EQ(run.result.error().message(), "the device did not restart by itself; unplug and replug USB");
  EXPECT_THAT(run.log, ::testing::Contains("Still in download mode; restarting with the watchdog"));
  EXPECT_EQ(run.log.back(), "The device is still in download mode after two resets");
}

// An empty path leaves nothing to reopen, so Reset sends the line reset, closes the port and
// reports success without a probe or its 1.5 s pause.
TEST(ResetTest, WithoutAPathOnlyTheLines) {
  InProcess emu;
  auto dev = emu.Hook()(bg(), "", ResetMode::None, 1, {});
  ASSERT_TRUE(dev) << dev.error().message();
  auto r = (*dev)->Reset(bg());
  ASSERT_TRUE(r) << r.error().message();
  // Reset's result proves little here, so the emulator's own mode shows that the line reset took
  // effect.
  EXPECT_EQ(emu.chip->mode(), fakes::EspChip::Mode::App);
  EXPECT_FALSE(emu.port->Write(std::span<const uint8_t>()));  // the port was closed
}

// A missing port gives false. With a pseudo-terminal the answer is true as soon as it opens, and
// the chip's mode is not checked, matching what the function promises.
TEST(QuickResetTest, FalseWhenThePortDoesNotOpen) {
  EXPECT_FALSE(quickBootloaderReset({"/dev/no-such-port-here", "", 0x303A, 0x1001, ""}));
  auto chip = std::make_shared<fakes::EspChip>(testing::FastChip());
  auto server = fakes::EspPtyServer::Start(chip);
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_TRUE(quickBootloaderReset({(*server)->Path(), "", 0x303A, 0x1001, ""}));
}

}  // namespace
}  // namespace device
