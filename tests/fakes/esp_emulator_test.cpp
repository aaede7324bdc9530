// The emulator's knobs for the restore and backup jobs, seen through the
// real link: identity-area contents, an identity area that changes under a
// restore, flash sizes, and a device that is plugged in late or replugged.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include "device/internal.h"
#include "esp/commands.h"
#include "esp/internal.h"
#include "esp/target.h"
#include "espimage/esp_image.h"
#include "fakes/esp_emulator.h"
#include "support/build_path.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace fakes {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kAreaStart = esp::kCardIDOffset, kAreaEnd = esp::kCardIDOffset + esp::kCardIDSize;

base::Ctx bg() { return base::Context::Background(); }

EspOptions fast() {
  EspOptions o;
  o.lineSpeed = false;
  return o;
}

// A loader on an in-process chip, with the stub running.
struct Link {
  explicit Link(std::shared_ptr<EspChip> c, std::vector<esp::Reset> resets = {}) : chip(std::move(c)) {
    port = std::make_shared<EspPort>(chip);
    loader = std::make_unique<esp::detail::OpenLoader>(port, esp::LogFunc{}, true);
    auto r = loader->Connect(bg(), resets, 1);
    if (r) r = loader->RunStub(bg());
    EXPECT_TRUE(r) << r.error().message();
  }
  std::shared_ptr<EspChip> chip;
  std::shared_ptr<EspPort> port;
  std::unique_ptr<esp::detail::OpenLoader> loader;
};

// Offsets where two flash images differ.
std::vector<size_t> differences(const std::string& a, const std::string& b) {
  std::vector<size_t> out;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) out.push_back(i);
  }
  return out;
}

bool present(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool linkExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(CardIDAreaTest, KindsClassifyAsTheirNames) {
  struct Case {
    std::string kind, status;
  } cases[] = {
      {"blank_ff", "blank_ff"},
      {"blank_00", "blank_00"},
      {"keys", "keys"},
      {"other", "unknown"},  // not blank and without the keys: the classifier's "unknown"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string area = CardIDArea(c.kind);
    EXPECT_EQ(device::detail::cardIDStatus(area), c.status);
    // The option puts the same bytes where the device keeps them.
    EspOptions o = fast();
    o.cardID = c.kind;
    EXPECT_TRUE(EspChip(o).Flash().substr(kAreaStart, esp::kCardIDSize) == area);
  }
  for (std::string_view kind : {"", "blank", "KEYS"}) EXPECT_EQ(CardIDArea(kind), "") << kind;
}

TEST(CardIDChangesOnWriteTest, OneByteOfTheAreaPerConnection) {
  constexpr int64_t kAt = 0x10000;
  espimage::Filler fill(7);
  const std::string data = fill.Bytes(0x3000), reversed(data.rbegin(), data.rend());
  for (bool changes : {false, true}) {
    SCOPED_TRACE(changes ? "changing" : "steady");
    EspOptions o = fast();
    o.cardID = "keys";
    o.cardIDChangesOnWrite = changes;
    auto chip = std::make_shared<EspChip>(o);
    const std::string original = chip->Flash();
    // How many bytes of the identity area differ; any other change must be written data.
    auto areaChanges = [&](const std::string& before, const std::string& after) {
      size_t inArea = 0;
      for (size_t d : differences(before, after)) {
        if (d >= kAreaStart && d < kAreaEnd) {
          ++inArea;
        } else {
          EXPECT_TRUE(d >= kAt && d < kAt + data.size()) << fmt::format("changed at 0x{:x}", d);
        }
      }
      return inArea;
    };

    {
      Link first(chip);
      EXPECT_TRUE(chip->Flash() == original) << "changed before any write";
      ASSERT_TRUE(first.loader->WriteFlash(bg(), {{kAt, data}}));
      const std::string afterFirst = chip->Flash();
      EXPECT_EQ(areaChanges(original, afterFirst), changes ? 1u : 0u);
      EXPECT_TRUE(afterFirst.substr(kAt, data.size()) == data);
      // Further writes of the same connection leave the area alone.
      ASSERT_TRUE(first.loader->WriteFlash(bg(), {{kAt, reversed}}));
      EXPECT_EQ(areaChanges(afterFirst, chip->Flash()), 0u);
      ASSERT_TRUE(first.port->Close());
    }
    // A host that resets the chip again makes a new connection: another byte
    // changes, and the first change stays.
    const std::string beforeSecond = chip->Flash();
    Link second(chip, {esp::USBJTAGReset(5ms)});
    ASSERT_TRUE(second.loader->WriteFlash(bg(), {{kAt, data}}));
    EXPECT_EQ(areaChanges(beforeSecond, chip->Flash()), changes ? 1u : 0u);
    EXPECT_EQ(areaChanges(original, chip->Flash()), changes ? 2u : 0u);
  }
}

TEST(FlashSizeTest, JEDECFollowsTheSize) {
  struct Case {
    size_t flashSize;
    uint32_t jedec;  // 0: derived
    uint32_t wantID;
    int64_t wantSize;
  } cases[] = {
      {4 * kMiB, 0, 0x1640C8, 4 * kMiB},
      {8 * kMiB, 0, 0x1740C8, 8 * kMiB},
      {16 * kMiB, 0, 0x1840C8, 16 * kMiB},
      {8 * kMiB, 0x1840C8, 0x1840C8, 16 * kMiB},  // given explicitly: a chip that claims more than it has
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, jedec {:x}", c.flashSize, c.jedec));
    EspOptions o = fast();
    o.flashSize = c.flashSize;
    o.jedecID = c.jedec;
    Link link(std::make_shared<EspChip>(o));
    auto id = link.loader->FlashSize(bg());
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->id, c.wantID);
    EXPECT_EQ(id->size, c.wantSize);
  }
}

// Not a speed test: it shows how long a read through the stub takes at
// 460,800 baud next to the time the line itself needs, and checks the bytes.
TEST(LineSpeedTest, ReadThroughTheStubAt460800) {
  EspOptions o;
  o.cardID = "keys";
  auto chip = std::make_shared<EspChip>(o);
  Link link(chip);
  ASSERT_TRUE(link.loader->ChangeBaud(bg(), 460800));
  const uint32_t size = 64 * 1024;
  auto start = std::chrono::steady_clock::now();
  auto got = link.loader->ReadFlash(bg(), kAreaStart - size / 2, size);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == chip->Flash().substr(kAreaStart - size / 2, size));
  std::printf("read %u bytes at 460800 baud in %.2f s; the line alone needs %.2f s\n", size, took.count(),
              size * 10.0 / 460800);
}

TEST(PowerUpTest, BootsAsAtStartAndDropsWhatWasInFlight) {
  for (bool startApp : {false, true}) {
    SCOPED_TRACE(startApp ? "starts its application" : "starts in download mode");
    EspOptions o;  // at line speed, so that a read is still on its way
    o.startInDownload = !startApp;
    auto chip = std::make_shared<EspChip>(o);
    Link link(chip, {esp::USBJTAGReset(5ms)});
    ASSERT_EQ(chip->mode(), EspChip::Mode::Stub);
    auto begun = link.loader->command(bg(), esp::cmd::kReadFlash,
                                      esp::detail::words({0, 1024 * 1024, esp::detail::kReadPacket, 64}), 0, 3000ms);
    ASSERT_TRUE(begun) << begun.error().message();
    ASSERT_TRUE(chip->NextByteAt());
    chip->PowerUp(std::chrono::steady_clock::now());
    EXPECT_EQ(chip->mode(), startApp ? EspChip::Mode::App : EspChip::Mode::ROM);
    EXPECT_FALSE(chip->NextByteAt()) << "still sending after it lost power";
  }
}

// The chip's own USB link with the flash chip's timing: a compressed write
// erases what it covers as a real chip does (64 KiB blocks where whole
// aligned blocks are written, 4 KiB sectors elsewhere, nothing beyond) and
// programs each page it fills, so stale bytes in the erased tail read 0xFF
// and bytes outside stay; the model's cost of that work is what the bound
// helper says.
TEST(USBLinkTest, WriteErasesWhatItCoversAndProgramsItsPages) {
  struct Case {
    uint32_t offset, length;
    int blocks, sectors, pages;
  } cases[] = {
      {0x20000, 10000, 0, 3, 40},                 // under one block: sectors only
      {0x30000, 0x20000 + 5000, 2, 2, 512 + 20},  // two whole blocks, then a partial one by sectors
      {0x41000, 0x10000, 0, 16, 256},             // a block's worth, but not aligned to one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes at {:#x}", c.length, c.offset));
    EspOptions o = fast();
    o.link = EspOptions::Link::USBSerialJTAG;
    o.blockErase = 2ms;
    o.sectorErase = 1ms;
    o.pageProgram = 10us;
    auto chip = std::make_shared<EspChip>(o);
    const std::string stale(0x80000, '\x5A');  // neither erased nor the data: a skipped erase shows
    chip->LoadFlash(stale, 0x10000);
    Link link(chip);
    espimage::Filler fill(c.offset);
    const std::string data = fill.Bytes(c.length);
    ASSERT_TRUE(link.loader->AttachFlash(bg(), 8 * kMiB));
    auto w = link.loader->WriteFlash(bg(), {{c.offset, data}});
    ASSERT_TRUE(w) << w.error().message();

    const std::string flash = chip->Flash();
    EXPECT_TRUE(flash.compare(c.offset, c.length, data) == 0) << "the data did not land as written";
    const size_t end = c.offset + c.length, erasedEnd = (end + 4095) / 4096 * 4096;
    EXPECT_TRUE(flash.substr(end, erasedEnd - end) == std::string(erasedEnd - end, '\xFF')) << "tail not erased";
    EXPECT_TRUE(flash.substr(erasedEnd, 4096) == stale.substr(0, 4096)) << "erased beyond the write";
    EXPECT_TRUE(flash.substr(c.offset - 4096, 4096) == stale.substr(0, 4096)) << "erased before the write";
    const EspStats st = chip->Stats();
    EXPECT_EQ(st.blockErases, c.blocks);
    EXPECT_EQ(st.sectorErases, c.sectors);
    EXPECT_EQ(st.pagePrograms, c.pages);
    EXPECT_EQ(FlashWriteTime(o, c.offset, c.length),
              o.blockErase * st.blockErases + o.sectorErase * st.sectorErases + o.pageProgram * st.pagePrograms);
  }
}

// A UART link without flash timing writes as before: no erase, no page
// work counted.
TEST(USBLinkTest, UARTLinkKeepsInstantFlash) {
  auto chip = std::make_shared<EspChip>(fast());
  Link link(chip);
  ASSERT_TRUE(link.loader->AttachFlash(bg(), 8 * kMiB));
  ASSERT_TRUE(link.loader->WriteFlash(bg(), {{0x20000, std::string(5000, '\x11')}}));
  EXPECT_EQ(chip->Flash().substr(0x20000, 5000), std::string(5000, '\x11'));
  const EspStats st = chip->Stats();
  EXPECT_EQ(st.blockErases + st.sectorErases + st.pagePrograms, 0);
}

// A standard client changes speed by closing the port and opening it again
// at the new rate. On the pseudo-terminal that must not read as a reset: the
// stub it left running still answers. A reopen at the ROM's rate, or one that
// comes too late, still stands for the program's own reset or restart.
TEST(PtyReopenTest, ReopenAtTheNewRateKeepsTheStub) {
  struct Case {
    const char* name;
    int reopenBaud;
    std::chrono::milliseconds pause;
    bool stubAnswers;
  } cases[] = {
      {"reopened at the new rate", 460800, 0ms, true},
      {"reopened at the ROM's rate", 115200, 0ms, false},
      {"reopened after the window", 460800, 400ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chip = std::make_shared<EspChip>(fast());
    PtyOptions po;
    po.reopenWindow = 200ms;
    auto server = EspPtyServer::Start(chip, po);
    ASSERT_TRUE(server) << server.error().message();
    {
      auto port = esp::OpenSerial((*server)->Path(), 115200);
      ASSERT_TRUE(port) << port.error().message();
      esp::Loader l(*port, esp::LogFunc{}, true);
      ASSERT_TRUE(l.Connect(bg(), {esp::USBJTAGReset()}, 2));
      ASSERT_TRUE(l.RunStub(bg()));
      ASSERT_TRUE(l.ChangeBaud(bg(), 460800));
      ASSERT_TRUE(l.Close());
    }
    std::this_thread::sleep_for(c.pause);
    auto port = esp::OpenSerial((*server)->Path(), c.reopenBaud);
    ASSERT_TRUE(port) << port.error().message();
    esp::detail::OpenLoader l(*port, esp::LogFunc{}, true);
    auto connected = l.Connect(bg(), {}, 2);
    EXPECT_EQ(connected && l.stub(), c.stubAnswers) << (connected ? "the ROM answered" : connected.error().message());
    EXPECT_EQ(chip->Stats().stubStarts, 1);
    if (c.stubAnswers) {
      auto md5 = l.FlashMD5(bg(), 0, 4096);  // the stub's 16-byte digest form
      EXPECT_TRUE(md5) << md5.error().message();
    }
    (void)l.Close();
  }
}

// The emulator program, as the demo and the app's tests run it.
class ProgramTest : public ::testing::Test {
 protected:
  std::unique_ptr<Process> start(std::vector<std::string> args) {
    auto p = std::make_unique<Process>(BuildPath(ESP_EMULATOR_PROGRAM), args);
    auto line = p->ReadLine();
    EXPECT_EQ(line.value_or("(nothing)"), link);
    return p;
  }
  // Opens the device through the link and synchronises with the chip.
  base::Result<std::shared_ptr<esp::Port>> connect() {
    auto port = esp::OpenSerial(link, 115200);
    if (!port) return base::Fail(port.error());
    esp::Loader l(*port, esp::LogFunc{}, true);
    auto ctx = base::Context::WithTimeout(bg(), 20s);
    if (auto c = l.Connect(ctx, {esp::USBJTAGReset()}, 4); !c) return base::Fail(c.error());
    auto chip = l.Chip(ctx);
    if (!chip) return base::Fail(chip.error());
    EXPECT_EQ(*chip, "ESP32-C3");
    return *port;
  }

  support::TempDir dir;
  const std::string link = dir / "ttyEMU0";
};

TEST_F(ProgramTest, PluggedInLater) {
  auto emu = start({"-link", link, "-appear-after", "1500"});
  EXPECT_FALSE(linkExists(link)) << "present before it was plugged in";
  ASSERT_TRUE(support::WaitFor([&] { return present(link); }));
  auto port = connect();
  ASSERT_TRUE(port) << port.error().message();
  ASSERT_TRUE((*port)->Close());
  EXPECT_EQ(emu->Stop(SIGTERM), 0);
  EXPECT_FALSE(linkExists(link)) << "left behind on exit";
}

TEST_F(ProgramTest, Replugged) {
  auto emu = start({"-link", link, "-replug-at", "1500", "-replug-gap", "600"});
  ASSERT_TRUE(present(link));
  // A host that holds the device when it is unplugged gets no answer from it.
  auto held = esp::OpenSerial(link, 115200);
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_TRUE(support::WaitFor([&] { return !linkExists(link); }));
  esp::Loader stale(*held, esp::LogFunc{}, true);
  EXPECT_FALSE(stale.Connect(bg(), {}, 1));
  (*held)->Close();

  ASSERT_TRUE(support::WaitFor([&] { return present(link); }));
  auto port = connect();
  ASSERT_TRUE(port) << port.error().message();
  ASSERT_TRUE((*port)->Close());
  EXPECT_EQ(emu->Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace fakes
