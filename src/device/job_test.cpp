#include "device/job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/digest.h"
#include "base/fs.h"
#include "base/strings.h"
#include "device/internal.h"
#include "esp/commands.h"
#include "esp/target.h"
#include "support/emulated_device.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace device {
namespace {

using namespace std::chrono_literals;
using namespace detail;
using namespace testing;
using esp::kCardIDOffset;
using esp::kCardIDSize;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kPort[] = "/dev/ttyACM0";
constexpr char kMAC[] = "58:cf:79:1a:2b:3c";

std::string sha256Hex(std::string_view bytes) { return espimage::Hex(espimage::SHA256(bytes)); }

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// One flash job against the in-process emulator, with the port listed.
struct Job : Events {
  explicit Job(fakes::EspOptions o = testing::FastChip()) : emu(o) {
    runner.Connect = emu.Hook();
    runner.List = [] {
      return base::Result<std::vector<Candidate>>(
          std::vector<Candidate>{{kPort, "USB JTAG/serial debug unit", esp::kUSBVendorID, esp::kUSBJTAGProductID, ""}});
    };
    req.Port = kPort;
  }
  void setImage(std::string bytes) {
    image = std::move(bytes);
    req.Image = dir / "firmware.bin";
    writeFile(req.Image, image);
    req.SHA256 = sha256Hex(image);
    req.Size = static_cast<int64_t>(image.size());
  }
  base::Result<> run(const base::Ctx& ctx = bg()) {
    all.clear();
    return runner.NewJob(JobKind::Flash, req)
        ->Run(
            ctx, [this](const Event& e) { all.push_back(e); }, nullptr);
  }
  // The progress events between the "writing" and "verifying" stages.
  std::vector<int> writeProgress() const {
    std::vector<int> out;
    bool writing = false;
    for (const auto& e : all) {
      if (e.Type == EventType::Stage) writing = e.Stage == JobStage::Writing;
      if (writing && e.Type == EventType::Progress) out.push_back(e.Percent);
    }
    return out;
  }
  bool flashHoldsImage() const { return emu.chip->Flash().compare(0, image.size(), image) == 0; }

  support::TempDir dir;
  InProcess emu;
  Runner runner;
  Request req;
  std::string image;
};

// --- The whole job ---------------------------------------------------------------

TEST(FlashTest, WritesVerifiesAndRestarts) {
  Job job;
  // Incompressible content: well over a hundred compressed blocks.
  job.setImage(Firmware(0x10000 + 0x200000, 3, 0x200000));
  for (char& c : job.req.SHA256) c = static_cast<char>(std::toupper(c));  // any letter case
  auto r = job.run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(job.flashHoldsImage());
  EXPECT_THAT(job.emu.modes, ElementsAre(ResetMode::Download));
  EXPECT_EQ(job.emu.attempts, 4);
  EXPECT_THAT(job.emu.paths, ElementsAre(kPort));

  EXPECT_THAT(job.stages(),
              ElementsAre(JobStage::Connecting, JobStage::Writing, JobStage::Verifying, JobStage::Resetting));
  auto progress = job.writeProgress();
  EXPECT_GT(progress.size(), 5u);
  EXPECT_LE(progress.size(), 101u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()) &&
              std::adjacent_find(progress.begin(), progress.end()) == progress.end())
      << "one event per whole-percent change";
  EXPECT_EQ(job.ofType(EventType::Progress).back().Percent, 100);

  auto ids = job.ofType(EventType::Identified);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].Chip, "ESP32-C3");
  EXPECT_EQ(ids[0].MAC, kMAC);
  EXPECT_EQ(ids[0].Flash, "8MB");
  EXPECT_EQ(job.all.back().Type, EventType::Complete);
  EXPECT_EQ(job.all.back().MAC, kMAC);
  EXPECT_TRUE(job.all.back().Restarted);
  // The link's own lines arrive as log events, trimmed.
  EXPECT_THAT(job.logs(), Contains("Flasher stub running"));
  EXPECT_THAT(job.logs(), Contains("Flash ID 1740c8, size 8MB"));
  for (const auto& line : job.logs()) EXPECT_EQ(line, std::string(logEvent(line).Message));
  EXPECT_EQ(job.emu.chip->mode(), fakes::EspChip::Mode::App);
}

TEST(FlashTest, EndToEndOnAPseudoTerminal) {
  fakes::EspOptions o;  // line speed on: the link runs at 460800 baud
  auto chip = std::make_shared<fakes::EspChip>(o);
  auto server = fakes::EspPtyServer::Start(chip);
  ASSERT_TRUE(server) << server.error().message();
  const std::string path = (*server)->Path();

  support::TempDir dir;
  std::string image = Firmware(200 * 1024, 9, 48 * 1024);
  Request req;
  req.Port = path;
  req.Image = dir / "play.bin";
  writeFile(req.Image, image);
  req.SHA256 = sha256Hex(image);
  Runner runner;  // the real connector
  runner.List = [path] {
    return base::Result<std::vector<Candidate>>(std::vector<Candidate>{{path, "emulator", 0x303A, 0x1001, ""}});
  };
  std::vector<Event> events;
  auto ctx = base::Context::WithTimeout(bg(), 120s);
  auto r = runner.NewJob(JobKind::Flash, req)
               ->Run(
                   ctx, [&](const Event& e) { events.push_back(e); }, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(chip->Flash().compare(0, image.size(), image) == 0) << "flash differs from the image";
  EXPECT_EQ(chip->Flash().substr(image.size(), 4096), std::string(4096, '\xFF'));

  // The event stream with the log lines left out and progress folded.
  using Step = std::pair<EventType, JobStage>;
  std::vector<Step> seq;
  int progress = 0;
  for (const auto& e : events) {
    if (e.Type == EventType::Log) continue;
    if (e.Type == EventType::Progress) {
      ++progress;
      if (!seq.empty() && seq.back().first == EventType::Progress) continue;
    }
    seq.emplace_back(e.Type, e.Stage);
  }
  const JobStage none = JobStage::None;
  EXPECT_THAT(seq, ElementsAre(Step{EventType::Stage, JobStage::Connecting}, Step{EventType::Identified, none},
                               Step{EventType::Stage, JobStage::Writing}, Step{EventType::Progress, none},
                               Step{EventType::Stage, JobStage::Verifying}, Step{EventType::Progress, none},
                               Step{EventType::Stage, JobStage::Resetting}, Step{EventType::Complete, none}));
  EXPECT_LE(progress, 102);  // at most 101 during the write, and the final 100
  EXPECT_TRUE(events.back().Restarted);
  std::vector<std::string> logs;
  for (const auto& e : events) {
    if (e.Type == EventType::Log) logs.push_back(e.Message);
  }
  EXPECT_THAT(logs, Contains("Device restarted"));
  EXPECT_EQ(chip->mode(), fakes::EspChip::Mode::App);
}

// --- Failures ----------------------------------------------------------------------

// The emulated chip behind a link whose security fuse reads end with `fault`.
class FuseFault : public Device {
 public:
  FuseFault(std::unique_ptr<Device> real, base::Error fault) : real_(std::move(real)), fault_(std::move(fault)) {}
  base::Result<std::string> Chip(const base::Ctx& ctx) override { return real_->Chip(ctx); }
  base::Result<std::string> MAC(const base::Ctx& ctx) override { return real_->MAC(ctx); }
  base::Result<esp::SecurityState> Security(const base::Ctx&) override { return base::Fail(fault_); }
  base::Result<int64_t> Prepare(const base::Ctx& ctx, int baud) override { return real_->Prepare(ctx, baud); }
  base::Result<std::string> Read(const base::Ctx& ctx, uint32_t offset, uint32_t size,
                                 const esp::Progress& progress) override {
    return real_->Read(ctx, offset, size, progress);
  }
  base::Result<> Write(const base::Ctx& ctx, const std::vector<esp::Segment>& segments,
                       const esp::Progress& progress) override {
    return real_->Write(ctx, segments, progress);
  }
  base::Result<std::string> MD5(const base::Ctx& ctx, uint32_t offset, uint32_t size) override {
    return real_->MD5(ctx, offset, size);
  }
  base::Result<> Reset(const base::Ctx& ctx) override { return real_->Reset(ctx); }
  void Close() override { real_->Close(); }

  // Makes the job's connector hand out this device around the emulated one.
  static std::function<void(Job&)> Around(base::Error fault);

 private:
  std::unique_ptr<Device> real_;
  base::Error fault_;
};

std::function<void(Job&)> FuseFault::Around(base::Error fault) {
  return [fault](Job& j) {
    j.runner.Connect = [hook = j.runner.Connect, fault](const base::Ctx& ctx, const std::string& path, ResetMode mode,
                                                        int attempts,
                                                        const LogFunc& log) -> base::Result<std::unique_ptr<Device>> {
      auto dev = hook(ctx, path, mode, attempts, log);
      if (!dev) return dev;
      return std::unique_ptr<Device>(std::make_unique<FuseFault>(std::move(*dev), fault));
    };
  };
}

TEST(FlashTest, Failures) {
  struct Case {
    std::string name;
    std::function<void(fakes::EspOptions&)> chip = [](fakes::EspOptions&) {};
    // Changes the job after the image is in place.
    std::function<void(Job&)> setup = [](Job&) {};
    std::string code;
    std::string message;  // exact, or a part when `partial`
    bool partial = false;
    bool connects = true;  // the connector is reached
    std::string found;     // the chip the job reports having read before failing, if it must
  };
  const std::string good = Firmware(0x20000, 5);
  auto withImage = [](std::string bytes) {
    return [bytes](Job& j) {
      j.setImage(bytes);
      j.req.Size = 0;
    };
  };
  std::string badBoot = good;
  badBoot[24 + 8 + 100] ^= 0x01;  // a bootloader data byte: its checksum no longer matches
  Case cases[] = {
      {.name = "wrong chip",
       .chip = [](auto& o) { o.chipID = 9; },
       .code = "wrong_chip",
       .message = "Detected ESP32-S3; AI Solvenar uses ESP32-C3",
       .found = "ESP32-S3"},
      {.name = "secure boot",
       .chip = [](auto& o) { o.secureBoot = true; },
       .code = "secure",
       .message = "Secure Boot or Flash Encryption is enabled on this device",
       .found = "ESP32-C3"},
      {.name = "flash encryption",
       .chip = [](auto& o) { o.flashEncryption = true; },
       .code = "secure",
       .message = "Secure Boot or Flash Encryption is enabled on this device"},
      // Fuses the link could not read alike twice are a link problem, not a
      // sign of Secure Boot; a chip that refuses to show them still is.
      {.name = "fuses lost on the link",
       .setup = FuseFault::Around(
           base::Error("security fuse word 0x60008838 read differently each time").WithPayload(esp::LinkFault{})),
       .code = "connect",
       .message = "security fuse word 0x60008838 read differently each time"},
      {.name = "fuse read refused",
       .setup = FuseFault::Around(base::Error("failed to read register (status 01 07)")
                                      .WithPayload(esp::CommandError{"read register", {1, 7}})),
       .code = "secure",
       .message = "Could not confirm the security settings: failed to read register (status 01 07)"},
      {.name = "4MB flash",
       .chip =
           [](auto& o) {
             o.jedecID = 0x1640C8;
             o.flashSize = 4 << 20;
           },
       .code = "flash_size",
       .message = "Flash size 4MB is smaller than the 8 MB AI Solvenar flash",
       .found = "ESP32-C3"},
      {.name = "64MB flash",
       .chip =
           [](auto& o) {
             o.jedecID = 0x1A40C8;
             o.flashSize = 64 << 20;
           },
       .code = "flash_size",
       .message = "Flash size 64MB is not one AI Solvenar firmware runs on"},
      {.name = "unknown flash size",
       .chip = [](auto& o) { o.jedecID = 0x4040C8; },
       .code = "flash_size",
       .message = "Flash size unknown is smaller than the 8 MB AI Solvenar flash"},
      {.name = "block refused three times",
       .chip =
           [](auto& o) {
             o.rejectBlock = 0;
             o.rejectTimes = 3;
           },
       .code = "write",
       .message = "Write failed: ",
       .partial = true},
      {.name = "port gone",
       .setup =
           [](Job& j) {
             j.req.Port = "/dev/ttyACM9";
             j.req.Image = j.dir / "never-made.bin";
           },
       .code = "no_device",
       .message = "No device on /dev/ttyACM9. Plug in the AI Solvenar, refresh the list and choose it again.",
       .connects = false},
      {.name = "missing file",
       .setup = [](Job& j) { j.req.Image = j.dir / "never-made.bin"; },
       .code = "image",
       .message = "No such file or directory",
       .partial = true,
       .connects = false},
      {.name = "empty file",
       .setup = withImage(""),
       .code = "image",
       .message = "Firmware file is empty",
       .connects = false},
      {.name = "larger than the flash",
       .setup = withImage(Firmware((8 << 20) + 1, 5)),
       .code = "image",
       .message = "Firmware is larger than the 8 MB AI Solvenar flash",
       .connects = false},
      {.name = "not an ESP image",
       .setup = withImage(std::string(4096, 'x')),
       .code = "image",
       .message = "Not an ESP firmware image",
       .connects = false},
      {.name = "too short for a header",
       .setup = withImage(good.substr(0, 15)),
       .code = "image",
       .message = "Not an ESP firmware image",
       .connects = false},
      {.name = "built for another chip",
       .setup = withImage(Firmware(0x20000, 5, 0x4000, 0x0009)),
       .code = "image_chip",
       .message = "Firmware is not built for ESP32-C3 (chip id 0x0009)",
       .connects = false},
      {.name = "bad bootloader",
       .setup = withImage(badBoot),
       .code = "image",
       .message = "bootloader checksum mismatch",
       .connects = false},
      {.name = "size differs from the catalogue",
       .setup = [](Job& j) { j.req.Size += 16; },
       .code = "checksum",
       .message = "Firmware size does not match the catalog",
       .connects = false},
      {.name = "digest differs",
       .setup = [](Job& j) { j.req.SHA256 = sha256Hex("something else"); },
       .code = "checksum",
       .message = "Firmware SHA-256 mismatch",
       .connects = false},
      {.name = "no digest",
       .setup = [](Job& j) { j.req.SHA256.clear(); },
       .code = "checksum",
       .message = "Firmware SHA-256 mismatch",
       .connects = false},
      {.name = "permission",
       .setup =
           [](Job& j) {
             j.runner.Connect = [](const base::Ctx&, const std::string& path, ResetMode, int,
                                   const LogFunc&) -> base::Result<std::unique_ptr<Device>> {
               return base::Fail(base::ErrnoError("open " + path, EACCES));
             };
           },
       .code = "port_permission",
       .message = "No permission to open /dev/ttyACM0. Install the .deb package (it adds a udev rule) and replug the "
                  "device, or add yourself to the dialout group and log in again.",
       .connects = false},
      {.name = "connect failure",
       .setup =
           [](Job& j) {
             j.runner.Connect = [](const base::Ctx&, const std::string&, ResetMode, int,
                                   const LogFunc&) -> base::Result<std::unique_ptr<Device>> {
               return base::Fail("failed to connect to the chip: timed out waiting for the chip");
             };
           },
       .code = "connect",
       .message = "failed to connect to the chip: timed out waiting for the chip",
       .connects = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::EspOptions o = testing::FastChip();
    c.chip(o);
    Job job(o);
    job.setImage(good);
    c.setup(job);
    auto r = job.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    if (c.partial) {
      EXPECT_THAT(r.error().message(), HasSubstr(c.message));
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
    if (!c.connects) {
      EXPECT_TRUE(job.emu.paths.empty()) << "the connector was reached";
      EXPECT_EQ(job.emu.chip->Stats().commands.size(), 0u);
    }
    if (c.code != "write") {
      EXPECT_TRUE(job.emu.chip->Stats().blockSizes.empty()) << "something was written";
    }
    EXPECT_TRUE(job.ofType(EventType::Complete).empty());
    if (!c.found.empty()) {
      auto ids = job.ofType(EventType::Identified);
      ASSERT_EQ(ids.size(), 1u) << "a refused device is reported as read";
      EXPECT_EQ(ids[0].Chip, c.found);
    }
  }
}

// --- The identity area -------------------------------------------------------------

std::string provisionedArea() {
  std::string area(kCardIDSize, '\xFF');
  std::string record = "SN=AISV0012345;ProductKey=a1b2c3;DeviceKey=dev-42;DeviceSecret=s3cr3t;";
  area.replace(128, record.size(), record);
  return area;
}

std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  return out;
}

TEST(CardIDTest, CopyWhenTheImageChangesTheArea) {
  const std::string keys = provisionedArea();
  struct Case {
    std::string name;
    size_t imageSize;
    std::string deviceArea;
    std::string imageArea;  // placed at 0x356000 when the image reaches there
    bool backupDir = true;
    bool reads = true;
    std::string status;
    bool overwrite = false;
    bool copy = false;
  } cases[] = {
      {"image stops before the area", kCardIDOffset, keys, "", true, false},
      {"no backup folder", 0x360000, keys, "", false, false},
      {"area overwritten", 0x360000, keys, std::string(kCardIDSize, '\xFF'), true, true, "keys", true, true},
      {"area written unchanged", 0x360000, keys, keys, true, true, "keys", false, false},
      {"image covers half of the area", 0x358000, keys, keys.substr(0, 0x2000), true, true, "keys", true, true},
      {"blank device area", 0x360000, std::string(kCardIDSize, '\xFF'), std::string(kCardIDSize, '\0'), true, true,
       "blank_ff", true, false},
      {"unknown content", 0x360000, std::string(kCardIDSize, 'z'), "", true, true, "unknown", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    job.emu.chip->LoadFlash(c.deviceArea, kCardIDOffset);
    std::string image = Firmware(c.imageSize, 11);
    if (!c.imageArea.empty()) image.replace(kCardIDOffset, c.imageArea.size(), c.imageArea);
    job.setImage(image);
    if (c.backupDir) job.req.BackupDir = job.dir / "backups";
    auto r = job.run();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(job.emu.count(esp::cmd::kReadFlash), c.reads ? 1 : 0);
    auto cardid = job.ofType(EventType::CardID);
    if (!c.reads) {
      EXPECT_TRUE(cardid.empty());
    } else {
      ASSERT_EQ(cardid.size(), 1u);
      EXPECT_EQ(cardid[0].Status, c.status);
      EXPECT_EQ(cardid[0].Overwrite, c.overwrite);
    }
    auto files = filesUnder(job.dir / "backups");
    if (!c.copy) {
      EXPECT_TRUE(files.empty());
      continue;
    }
    const std::string rel = "cardid/58cf791a2b3c/" + sha256Hex(c.deviceArea).substr(0, 16) + ".bin";
    EXPECT_THAT(files, ElementsAre(rel));
    const std::string path = job.dir / "backups" + "/" + rel;
    EXPECT_EQ(base::ReadFile(path).value_or(""), c.deviceArea);
    EXPECT_THAT(job.logs(), Contains("cardid backed up to " + path));
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u & ~mask) << "the copy holds the device's keys: owner-only";
    ASSERT_EQ(::stat(base::DirName(path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
    // The copy is taken before anything is written.
    auto writing = std::find_if(job.all.begin(), job.all.end(), [](const Event& e) {
      return e.Type == EventType::Stage && e.Stage == JobStage::Writing;
    });
    auto kept =
        std::find_if(job.all.begin(), job.all.end(), [](const Event& e) { return e.Type == EventType::CardID; });
    EXPECT_LT(kept, writing);
  }
}

TEST(CardIDTest, SameAreaIsKeptOnce) {
  Job job;
  const std::string keys = provisionedArea();
  job.setImage(Firmware(0x360000, 12));
  job.req.BackupDir = job.dir / "backups";
  const std::string path = job.dir / "backups" + "/cardid/58cf791a2b3c/" + sha256Hex(keys).substr(0, 16) + ".bin";

  job.emu.chip->LoadFlash(keys, kCardIDOffset);
  ASSERT_TRUE(job.run());
  ASSERT_EQ(base::ReadFile(path).value_or(""), keys);
  // Mark the copy: a second run must leave the existing file alone.
  writeFile(path, "kept from the first run");

  job.emu.chip->LoadFlash(keys, kCardIDOffset);  // the same device, provisioned again
  ASSERT_TRUE(job.run());
  EXPECT_EQ(base::ReadFile(path).value_or(""), "kept from the first run");
  EXPECT_THAT(job.logs(), Contains("cardid backed up to " + path));
  EXPECT_EQ(filesUnder(job.dir / "backups").size(), 1u);
}

TEST(CardIDTest, FailureToKeepACopyDoesNotStopTheJob) {
  Job job;
  job.emu.chip->LoadFlash(provisionedArea(), kCardIDOffset);
  job.setImage(Firmware(0x360000, 13));
  writeFile(job.dir / "file", "x");
  job.req.BackupDir = job.dir / "file";  // not a folder
  auto r = job.run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(job.logs(), Contains(StartsWith("Could not back up cardid: ")));
  EXPECT_TRUE(job.flashHoldsImage());
}

// --- Full-flash backups written back ---------------------------------------------------

TEST(FlashTest, BackupOfThisDevice) {
  fakes::EspOptions o = testing::FastChip();
  o.mac = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  Job mine(o);
  mine.setImage(Firmware(8 << 20, 21));
  mine.req.ExpectMAC = "AA-BB-CC-DD-EE-FF";
  auto r = mine.run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(mine.flashHoldsImage());

  Job other;  // the default MAC
  other.setImage(Firmware(8 << 20, 21));
  other.req.ExpectMAC = "AA-BB-CC-DD-EE-FF";
  r = other.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "wrong_device");
  EXPECT_EQ(r.error().message(),
            "This backup belongs to AA-BB-CC-DD-EE-FF, but the connected device is " + std::string(kMAC));
  EXPECT_TRUE(other.emu.chip->Stats().blockSizes.empty());

  Job shortBackup(o);
  shortBackup.setImage(Firmware(4 << 20, 21));
  shortBackup.req.ExpectMAC = "aa:bb:cc:dd:ee:ff";
  r = shortBackup.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "image");
  EXPECT_EQ(r.error().message(), "The backup is 4194304 bytes but the device flash is 8388608 bytes");
}

// --- Ending early ------------------------------------------------------------------

TEST(FlashTest, CancelledMidWrite) {
  Job job;
  job.setImage(Firmware(0x10000 + 0x200000, 4, 0x200000));
  auto ctx = base::Context::WithCancel(bg());
  std::thread canceller;
  bool closedWhileRunning = false;
  auto r = job.runner.NewJob(JobKind::Flash, job.req)
               ->Run(
                   ctx,
                   [&](const Event& e) {
                     job.all.push_back(e);
                     if (e.Type != EventType::Progress || canceller.joinable()) return;
                     // Cancel from another task, as the manager's deadline would, and hold
                     // the job until the watcher has closed its port.
                     canceller = std::thread([ctx] { ctx->Cancel(); });
                     closedWhileRunning = support::WaitFor(
                         [&] { return !job.emu.port->Write(std::span<const uint8_t>()); }, std::chrono::seconds(5));
                   },
                   nullptr);
  if (canceller.joinable()) canceller.join();
  EXPECT_TRUE(closedWhileRunning);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "write");
  EXPECT_THAT(r.error().message(), StartsWith("Write failed: "));
  EXPECT_LT(job.writeProgress().back(), 100);
  EXPECT_FALSE(job.flashHoldsImage());
  EXPECT_TRUE(job.ofType(EventType::Complete).empty());
}

// A device whose Read waits until it is closed and ignores its context, so
// only closeOnDone can end it.
class BlockingDevice : public Device {
 public:
  base::Result<std::string> Chip(const base::Ctx&) override { return "ESP32-C3"; }
  base::Result<std::string> MAC(const base::Ctx&) override { return std::string(kMAC); }
  base::Result<esp::SecurityState> Security(const base::Ctx&) override { return esp::SecurityState{}; }
  base::Result<int64_t> Prepare(const base::Ctx&, int) override { return int64_t{8 << 20}; }
  base::Result<std::string> Read(const base::Ctx&, uint32_t, uint32_t, const esp::Progress&) override {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return closed > 0; })) return base::Fail("never closed");
    return base::Fail("port closed");
  }
  base::Result<> Write(const base::Ctx&, const std::vector<esp::Segment>&, const esp::Progress&) override { return {}; }
  base::Result<std::string> MD5(const base::Ctx&, uint32_t, uint32_t) override { return md5; }
  base::Result<> Reset(const base::Ctx&) override { return {}; }
  void Close() override {
    std::lock_guard lock(mu);
    ++closed;
    cv.notify_all();
  }
  int closes() {
    std::lock_guard lock(mu);
    return closed;
  }

  base::Result<std::string> md5 = std::string();

 private:
  std::mutex mu;
  std::condition_variable cv;
  int closed = 0;
};

TEST(CloseOnDoneTest, ClosesWhenTheContextEnds) {
  BlockingDevice dev;
  auto ctx = base::Context::WithTimeout(bg(), 50ms);
  auto stop = closeOnDone(ctx, dev);
  auto r = dev.Read(ctx, 0, 16, {});  // returns once the watcher closed the device
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "port closed");
  stop();
  EXPECT_EQ(dev.closes(), 1);
}

TEST(CloseOnDoneTest, StopFirstKeepsTheDeviceOpen) {
  BlockingDevice dev;
  auto ctx = base::Context::WithCancel(bg());
  auto stop = closeOnDone(ctx, dev);
  stop();
  ctx->Cancel();
  EXPECT_EQ(dev.closes(), 0);

  // A context that has ended already closes at once.
  BlockingDevice late;
  auto stopLate = closeOnDone(ctx, late);
  auto r = late.Read(ctx, 0, 16, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "port closed");
  stopLate();
  EXPECT_EQ(late.closes(), 1);
}

// --- The guard ---------------------------------------------------------------------

TEST(GuardTest, CrashesBecomeInternalErrors) {
  auto r = guard([]() -> base::Result<> { throw std::runtime_error("index out of range"); });
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("internal error: index out of range\n"));
  EXPECT_GT(r.error().message().size(), std::string("internal error: index out of range\n").size()) << "no trace";
  EXPECT_EQ(r.error().code(), "");

  r = guard([]() -> base::Result<> { throw 42; });
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("internal error: unknown exception\n"));

  const base::Error plain("no crash");
  r = guard([&]() -> base::Result<> { return base::Fail(plain); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(plain));
  EXPECT_TRUE(guard([]() -> base::Result<> { return {}; }));
}

TEST(GuardTest, CrashInsideAJob) {
  Job job;
  job.setImage(Firmware(0x20000, 6));
  job.runner.Connect = [](const base::Ctx&, const std::string&, ResetMode, int,
                          const LogFunc&) -> base::Result<std::unique_ptr<Device>> {
    throw std::logic_error("connector broke");
  };
  auto r = job.run();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("internal error: connector broke\n"));
  EXPECT_EQ(r.error().code(), "");
}

// --- Checks --------------------------------------------------------------------------

TEST(VerifyTest, ComparesDigests) {
  std::vector<esp::Segment> segs{{0x1000, "hello flash"}};
  BlockingDevice dev;
  dev.md5 = base::ToLower(base::HexText(base::MD5("hello flash")));
  for (char& c : *dev.md5) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(verify(bg(), dev, segs));

  dev.md5 = base::HexText(base::MD5("other"));
  auto r = verify(bg(), dev, segs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "verify at 0x1000 failed: the flash does not match");

  dev.md5 = base::Fail("timed out waiting for the chip");
  r = verify(bg(), dev, segs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "verify at 0x1000: timed out waiting for the chip");
}

TEST(CardIDStatusTest, Table) {
  std::string keys = provisionedArea();
  std::string twoKeys = std::string(kCardIDSize, '\0');
  twoKeys.replace(0, 20, "ProductKey DeviceKey");
  std::string mixed(kCardIDSize, '\0');
  mixed[100] = '\xFF';
  EXPECT_EQ(cardIDStatus(keys), "keys");
  EXPECT_EQ(cardIDStatus(keys.substr(1)), "bad_length");
  EXPECT_EQ(cardIDStatus(""), "bad_length");
  EXPECT_EQ(cardIDStatus(std::string(kCardIDSize, '\xFF')), "blank_ff");
  EXPECT_EQ(cardIDStatus(std::string(kCardIDSize, '\0')), "blank_00");
  EXPECT_EQ(cardIDStatus(twoKeys), "unknown");
  EXPECT_EQ(cardIDStatus(mixed), "unknown");
}

TEST(CompactMACTest, DropsSeparatorsAndCase) {
  EXPECT_EQ(compactMAC("AA-BB-CC-DD-EE-FF"), "aabbccddeeff");
  EXPECT_EQ(compactMAC("aa:bb:cc:dd:ee:ff"), "aabbccddeeff");
}

// --- Records -----------------------------------------------------------------------

TEST(RecordsTest, EmptyFieldsAreLeftOut) {
  EXPECT_EQ(base::EncodeJSON(Event{.Type = EventType::Progress}), R"({"type":"progress"})");
  EXPECT_EQ(base::EncodeJSON(Event{.Type = EventType::CardID, .Status = "keys", .Overwrite = false}),
            R"({"type":"cardid","status":"keys"})");
  Event all{EventType::Complete,
            JobStage::Writing,
            7,
            "m",
            "c",
            "ch",
            "mac",
            "8MB",
            "p",
            "sess",
            "file",
            "cid",
            "st",
            true,
            true};
  EXPECT_EQ(base::EncodeJSON(all),
            R"({"type":"complete","stage":"writing","percent":7,"message":"m","code":"c","chip":"ch","mac":"mac",)"
            R"("flash":"8MB","port":"p","session":"sess","file":"file","cardid":"cid","status":"st",)"
            R"("overwrite":true,"restarted":true})");
}

// The names the interface knows the stages and event types by.
TEST(RecordsTest, Names) {
  const std::pair<JobStage, std::string_view> stages[] = {
      {JobStage::None, ""},
      {JobStage::Idle, "idle"},
      {JobStage::Checking, "checking"},
      {JobStage::Preparing, "preparing"},
      {JobStage::Waiting, "waiting"},
      {JobStage::Connecting, "connecting"},
      {JobStage::Backup, "backup"},
      {JobStage::CardID, "cardid"},
      {JobStage::Writing, "writing"},
      {JobStage::Verifying, "verifying"},
      {JobStage::Resetting, "resetting"},
      {JobStage::Done, "done"},
      {JobStage::Failed, "failed"},
      {JobStage::Cancelled, "cancelled"},
  };
  for (auto [stage, name] : stages) EXPECT_EQ(ToString(stage), name);
  const std::pair<EventType, std::string_view> types[] = {
      {EventType::Stage, "stage"},           {EventType::Log, "log"},
      {EventType::Progress, "progress"},     {EventType::Hint, "hint"},
      {EventType::Identified, "identified"}, {EventType::CardID, "cardid"},
      {EventType::Complete, "complete"},
  };
  for (auto [type, name] : types) EXPECT_EQ(ToString(type), name);
  const std::pair<JobKind, std::string_view> kinds[] = {
      {JobKind::None, ""}, {JobKind::Flash, "flash"}, {JobKind::Restore, "restore"}, {JobKind::Backup, "backup"}};
  for (auto [kind, name] : kinds) EXPECT_EQ(ToString(kind), name);
}

TEST(RecordsTest, LogLines) {
  EXPECT_EQ(logEvent("  Writing 4096 bytes at 0x00000000\r\n").Message, "Writing 4096 bytes at 0x00000000");
  EXPECT_EQ(logEvent(" \n").Message, "");
  EXPECT_EQ(logEvent(std::string(2500, 'a')).Message.size(), 2000u);
  // A cut never splits a character: 1999 ASCII bytes, then a 3-byte character.
  std::string line = std::string(1999, 'a') + "\xE5\x86\x99" + "tail";
  EXPECT_EQ(logEvent(line).Message, std::string(1999, 'a'));
  EXPECT_EQ(logEvent("x").Type, EventType::Log);
}

}  // namespace
}  // namespace device
