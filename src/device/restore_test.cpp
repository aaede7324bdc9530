/*
 * Runs whole restore and backup jobs against an emulated chip and checks what they leave behind:
 * the flash contents, the files in the run's folder, the events sent and the error code. A
 * scenario builds a RestoreRun, which plugs the emulator and fake clocks into a Runner, adjusts
 * its fields and then calls run. Later changes, such as a stop in the middle of a job, come
 * through the onEvent and onSleep callbacks. Events gather in one list that run clears at its
 * start. Expected folder and file names depend on the fixed wall clock and MAC, so the constants
 * below must agree with them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include "base/digest.h"
#include "base/fs.h"
#include "base/strings.h"
#include "device/internal.h"
#include "esp/target.h"
#include "factory/factory.h"
#include "support/emulated_device.h"
#include "support/temp_dir.h"

namespace device {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The port named in the request and also the first one that listed() reports, so both ways of
// finding a device lead to the same port.
constexpr char kPort[] = "/dev/ttyACM0";
constexpr char kMAC[] = "58:cf:79:1a:2b:3c";
// The same address as kMAC without its colons, as used in folder and file names. Change the two
// together.
constexpr char kCompactMAC[] = "58cf791a2b3c";
// fixedWall() as it appears in names: 2026-12-16 10:20:30 becomes 20261216-102030.
constexpr char kStamp[] = "20261216-102030";

// An identity area that holds keys, as a provisioned device has it.
std::string keysArea() {
  std::string area = R"({"ProductKey":"pk-test","DeviceKey":"dk-test","DeviceSecret":"ds-test"})";
  // The rest of the area is padded with 0xFF, the value of erased flash, so the text is followed
  // by what looks like unused space.
  area.resize(esp::kCardIDSize, '\xFF');
  return area;
}

// Flash that is neither erased nor the factory set anywhere, so that any
// byte a job should not touch shows when it changes.
std::string busyFlash(size_t size) {
  espimage::Filler fill(77);
  std::string flash = fill.Bytes(size);
  // A smaller flash has no room for the identity area, and replace would throw if the offset lay
  // past the end of the string.
  if (size >= esp::kCardIDOffset + esp::kCardIDSize) flash.replace(esp::kCardIDOffset, esp::kCardIDSize, keysArea());
  return flash;
}

// The local time 2026-12-16 10:20:30.
std::chrono::system_clock::time_point fixedWall() {
  // std::tm counts years from 1900 and months from zero, so 2026 is stored as 126 and December as
  // 11.
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 16;
  t.tm_hour = 10;
  t.tm_min = 20;
  t.tm_sec = 30;
  // A negative value lets mktime work out daylight saving itself. The fields are local time, so
  // formatting the result as local time gives the same text in whatever time zone the tests run.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// A newline at the end of the text does not add an empty last line, so the size of the result is
// the number of lines written.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Cuts each line at its first equals sign, so "security=secure_boot=disabled, ..." yields
// "security". A line without one is returned whole and shows up as an unexpected key.
std::vector<std::string> keysOf(const std::string& report) {
  std::vector<std::string> keys;
  for (const auto& line : linesOf(report)) keys.push_back(line.substr(0, line.find('=')));
  return keys;
}

// Returns the permission bits without the file type. A file that cannot be examined gives -1,
// which equals no real mode, so a missing file fails a comparison with 0600.
int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// One restore or backup against the in-process emulator, with a fake clock
// (time passes only in the job's pauses) and a fixed wall clock.
struct RestoreRun : Events {
  // The hooks capture this, so a RestoreRun must stay where it was built; a copy would have hooks
  // that still point at the first object. They read the fields when called, which lets a scenario
  // change devices, appearAt or captureWorks after construction.
  explicit RestoreRun(fakes::EspOptions o = FastChip()) : emu(o) {
    runner.Connect = emu.Hook();
    runner.List = [this] { return base::Result<std::vector<Candidate>>(listed()); };
    // Records the attempt whether or not it is to succeed, so captured also counts the failed
    // ones.
    runner.Capture = [this](const Candidate& c) {
      captured.push_back(c);
      return captureWorks;
    };
    runner.Hints = [this] { return hintPorts; };
    runner.Clock.Now = [this] { return now; };
    runner.Clock.Sleep = [this](std::chrono::milliseconds d) {
      // The clock moves before onSleep is called, so the callback sees the time at the end of the
      // pause.
      now += d;
      if (onSleep) onSleep();
    };
    runner.Clock.Wall = fixedWall;
    req.Port = kPort;
    req.BackupDir = dir / "backups";
    // The factory files are extracted anew into this run's own directory, so a scenario can delete
    // or damage one without affecting another.
    auto set = factory::Extract(dir / "state");
    // An EXPECT, since the ASSERT macros return from the function and cannot be used in a
    // constructor. If extraction fails, the empty folder name lets construction finish and the run
    // fail later.
    EXPECT_TRUE(set) << set.error().message();
    req.FirmwareDir = set.value_or("");
  }

  // Runs one job to its end with the current request. The first context is the background one and
  // is not cancelled here; a scenario stops the job through the second, stop. That context
  // outlives the run, so a cancelled RestoreRun should not be run again.
  base::Result<> run(JobKind kind) {
    all.clear();
    return runner.NewJob(kind, req)->Run(
        base::Context::Background(), [this](const Event& e) { on(e); }, stop);
  }
  void on(const Event& e) {
    // Stored before the callback runs, so onEvent finds the event it was given at the end of all.
    all.push_back(e);
    if (onEvent) onEvent(e);
  }

  // What is on USB at the current fake time. now and appearAt both start at zero, so by default
  // the device is there at once. With devices = 2 the ports are /dev/ttyACM0 and /dev/ttyACM1.
  std::vector<Candidate> listed() const {
    if (now < appearAt) return {};
    std::vector<Candidate> out;
    for (int i = 0; i < devices; ++i) {
      out.push_back({i == 0 ? kPort : fmt::format("/dev/ttyACM{}", i), "USB JTAG/serial debug unit", esp::kUSBVendorID,
                     esp::kUSBJTAGProductID, ""});
    }
    return out;
  }
  // Hint codes in the order they were sent, repeats included, since scenarios check both how many
  // there are and when they change.
  std::vector<std::string> hints() const {
    std::vector<std::string> out;
    for (const auto& e : ofType(EventType::Hint)) out.push_back(e.Code);
    return out;
  }
  std::string backups() const { return req.BackupDir; }
  // With the constants above the name is 20261216-102030-58cf791a2b3c; a backup adds
  // "-firmware-backup" to it.
  std::string restoreFolder() const { return base::JoinPath(backups(), std::string(kStamp) + "-" + kCompactMAC); }
  std::string backupFolder() const { return restoreFolder() + "-firmware-backup"; }
  // An absent file reads as "(missing)", so a comparison fails with a readable text and the rest
  // of the test goes on.
  std::string file(const std::string& folder, const std::string& name) const {
    return base::ReadFile(base::JoinPath(folder, name)).value_or("(missing)");
  }

  // Declared before the other members and so destroyed after them: the directory is still there
  // while the emulator and the runner go away.
  support::TempDir dir;
  InProcess emu;
  Runner runner;
  Request req;
  // Cancelling this from a callback is how a scenario plays the user's stop.
  base::Ctx stop = base::Context::WithCancel(base::Context::Background());
  std::chrono::steady_clock::time_point now{};
  // Before this fake time listed() is empty; setting it ahead of now plays a device plugged in
  // later.
  std::chrono::steady_clock::time_point appearAt{};
  int devices = 1;
  bool captureWorks = true;
  std::vector<Candidate> captured;
  std::vector<std::string> hintPorts;
  std::function<void()> onSleep;
  std::function<void(const Event&)> onEvent;
};

// --- Firmware backup ---------------------------------------------------------------

TEST(BackupTest, SavesTheWholeFlashChecksItAndChangesNothing) {
  RestoreRun job;
  const std::string flash = busyFlash(esp::kFlashSize);
  job.emu.chip->LoadFlash(flash);
  auto r = job.run(JobKind::Backup);
  ASSERT_TRUE(r) << r.error().message();

  const std::string folder = job.backupFolder();
  const std::string name = fmt::format("AI-Solvenar-{}-{}-full-flash.bin", kCompactMAC, kStamp);
  const std::string image = job.file(folder, name);
  EXPECT_EQ(image.size(), flash.size());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both images, megabytes of binary
  // data, on a mismatch.
  EXPECT_TRUE(image == flash) << "the image differs from the device's flash";
  EXPECT_TRUE(job.emu.chip->Flash() == flash) << "a backup wrote to the device";
  EXPECT_EQ(modeOf(base::JoinPath(folder, name)), 0600) << "the image holds the device's keys";

  // The digest file is in the form the common checksum tool checks.
  EXPECT_EQ(job.file(folder, name + ".sha256"), base::HexText(base::SHA256(flash)) + "  " + name + "\n");
  // The digest file names the image without a folder, so sha256sum has to run inside the folder.
  // It exits with 0 only if the digest matches.
  EXPECT_EQ(std::system(fmt::format("cd '{}' && sha256sum --status -c '{}.sha256'", folder, name).c_str()), 0);

  const std::string report = job.file(folder, "firmware-backup-report.txt");
  // ElementsAre fixes the order as well as the set of keys, so adding or moving a report line
  // means changing this list.
  EXPECT_THAT(keysOf(report),
              ElementsAre("tool", "time", "port", "chip", "mac", "flash_size", "security", "file", "sha256",
                          "md5_device_match", "cardid_status", "written_to_device", "result"));
  // One unbroken piece from the first key to the last, so a line slipped in between would fail
  // here too.
  EXPECT_THAT(report, HasSubstr("tool=AI Solvenar Plays firmware backup\ntime=2026-12-16T10:20:30\nport=/dev/ttyACM0\n"
                                "chip=esp32c3\nmac=58:cf:79:1a:2b:3c\nflash_size=8MB\n"
                                "security=secure_boot=disabled, flash_encryption=disabled\nfile=" +
                                name + "\nsha256=" + base::HexText(base::SHA256(flash)) +
                                "\nmd5_device_match=yes\ncardid_status=keys\nwritten_to_device=no\nresult=success\n"));

  EXPECT_THAT(job.stages(), ElementsAre(JobStage::Preparing, JobStage::Connecting, JobStage::Checking, JobStage::Backup,
                                        JobStage::Verifying, JobStage::Resetting));
  // The outcome arrives as the last event; nothing may follow Complete.
  auto done = job.all.back();
  EXPECT_EQ(done.Type, EventType::Complete);
  EXPECT_EQ(done.MAC, kMAC);
  EXPECT_EQ(done.Session, folder);
  EXPECT_EQ(done.File, base::JoinPath(folder, name));
  EXPECT_EQ(done.CardID, "keys");
  EXPECT_TRUE(done.Restarted);
  auto ids = job.ofType(EventType::Identified);
  // An ASSERT because the next line indexes the list.
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].Flash, "8MB");

  // One progress event per whole percent while reading.
  std::vector<int> percents;
  for (const auto& e : job.ofType(EventType::Progress)) percents.push_back(e.Percent);
  EXPECT_GT(percents.size(), 50u);
  // Looks for a neighbouring pair whose left value is greater than or equal to the right one.
  // Finding none means the percentages strictly rise: 10, 10 or 12, 11 would both be caught.
  EXPECT_TRUE(std::adjacent_find(percents.begin(), percents.end(), std::greater_equal<>()) == percents.end());

  // The run's log has every line: the job's with their time, the link's as
  // they came; the connection log stops where the run's folder began.
  const std::string log = job.file(folder, "firmware-backup.log");
  EXPECT_THAT(log, HasSubstr("] Firmware backup (read only; nothing is written to the device)\n"));
  EXPECT_THAT(log, HasSubstr("\nFlasher stub running\n"));
  EXPECT_THAT(log, HasSubstr("] Backup saved and checked against the device: " + base::JoinPath(folder, name)));
  // One line in the file for each log event, so a line that was lost, doubled or split changes the
  // count.
  EXPECT_EQ(linesOf(log).size(), job.logs().size());
  const std::string last = job.file(job.backups(), "last-connection.log");
  EXPECT_THAT(last, HasSubstr("ESP32-C3 locked on /dev/ttyACM0, MAC 58:cf:79:1a:2b:3c"));
  // The backup folder is announced in the run's own log, after the connection log has ended.
  EXPECT_THAT(last, Not(HasSubstr("Backup folder")));
}

TEST(BackupTest, ReportsFlashEncryptionAndReadsFlashOfOtherSizes) {
  fakes::EspOptions o = FastChip();
  // Encryption does not stop a backup, which merely reads; the job goes on and notes it in the log
  // and the report.
  o.flashEncryption = true;
  // 2 << 20 is 2,097,152 bytes. The size and the JEDEC ID are separate options and have to
  // describe the same chip.
  o.flashSize = 2 << 20;
  o.jedecID = 0x1540C8;  // 2 MB
  RestoreRun job(o);
  auto r = job.run(JobKind::Backup);
  ASSERT_TRUE(r) << r.error().message();
  const std::string report = job.file(job.backupFolder(), "firmware-backup-report.txt");
  EXPECT_THAT(report, HasSubstr("\nflash_size=2MB\nsecurity=secure_boot=disabled, flash_encryption=enabled\n"));
  EXPECT_THAT(report, HasSubstr("\ncardid_status=bad_length\n")) << "a 2 MB flash ends before the identity area";
  EXPECT_THAT(job.logs(), Contains(HasSubstr("Flash Encryption is enabled; the backup holds encrypted data")));
  // A missing file counts as size 0 and so fails the comparison.
  EXPECT_EQ(base::FileSize(job.all.back().File).value_or(0), 2 << 20);
}

// --- Factory restore ---------------------------------------------------------------

TEST(RestoreTest, WritesTheFactorySetAndLeavesEveryOtherByteAlone) {
  for (bool full : {true, false}) {
    SCOPED_TRACE(full ? "with a full backup" : "without a full backup");
    // A new RestoreRun for each pass, with its own directory. The wall clock is fixed, so two
    // passes sharing a backup folder would ask for the same run folder.
    RestoreRun job;
    const std::string before = busyFlash(esp::kFlashSize);
    job.emu.chip->LoadFlash(before);
    job.req.FullBackup = full;
    auto r = job.run(JobKind::Restore);
    ASSERT_TRUE(r) << r.error().message();

    // The four segments are in place; every byte outside them (the identity
    // area among them) is what it was: nothing was erased.
    std::string expected = before;
    for (const auto& s : factory::Segments()) {
      auto data = base::ReadFile(base::JoinPath(job.req.FirmwareDir, s.Name));
      ASSERT_TRUE(data);
      // Replaces as many bytes as it inserts, so the image keeps its length and the bytes behind a
      // segment do not shift.
      expected.replace(s.Offset, data->size(), *data);
    }
    const std::string after = job.emu.chip->Flash();
    EXPECT_TRUE(after == expected) << "the restore changed bytes outside the factory segments";
    // Not covered by the comparison above: if a factory segment ever overlapped the identity area,
    // expected would contain the damage as well, while this line would still fail.
    EXPECT_EQ(after.substr(esp::kCardIDOffset, esp::kCardIDSize), keysArea());

    const std::string folder = job.restoreFolder();
    EXPECT_EQ(job.file(folder, "partition-table-before.bin"), before.substr(esp::kPartitionTableOffset, 4096));
    EXPECT_EQ(job.file(folder, "cardid-before.bin"), keysArea());
    EXPECT_EQ(job.file(folder, "cardid-after.bin"), keysArea());
    EXPECT_EQ(modeOf(base::JoinPath(folder, "cardid-before.bin")), 0600);
    // The full image is optional. Its absence is checked too, so a restore that saves it without
    // being asked fails.
    if (full) {
      EXPECT_TRUE(job.file(folder, "full-flash-before-restore.bin") == before);
    } else {
      EXPECT_FALSE(base::Exists(base::JoinPath(folder, "full-flash-before-restore.bin")));
    }

    const std::string report = job.file(folder, "factory-restore-report.txt");
    EXPECT_THAT(keysOf(report),
                ElementsAre("tool", "factory_firmware", "time", "port", "chip", "mac", "flash_size", "secure_boot",
                            "flash_encryption", "cardid_sha256", "cardid_status", "full_backup", "erase_flash",
                            "verify_flash", "cardid_unchanged", "result"));
    // The set's name is spelled out here instead of taken from factory::kSetName, so a new factory
    // set needs a change in this line.
    EXPECT_THAT(report, HasSubstr("tool=AI Solvenar Plays factory restore\n"
                                  "factory_firmware=AI-Solvenar-Factory-Default-v1.1.2\ntime=2026-12-16T10:20:30\n"));
    EXPECT_THAT(report, HasSubstr("\ncardid_sha256=" + base::HexText(base::SHA256(keysArea())) +
                                  "\ncardid_status=keys\nfull_backup=" + (full ? "yes" : "no") +
                                  "\nerase_flash=no\nverify_flash=passed\ncardid_unchanged=yes\nresult=success\n"));

    // The same list serves both passes because the full backup belongs to the Backup stage and
    // adds none of its own.
    EXPECT_THAT(job.stages(),
                ElementsAre(JobStage::Preparing, JobStage::Connecting, JobStage::Checking, JobStage::Backup,
                            JobStage::Writing, JobStage::Verifying, JobStage::CardID, JobStage::Resetting));
    auto done = job.all.back();
    EXPECT_EQ(done.Type, EventType::Complete);
    EXPECT_EQ(done.Session, folder);
    // A restore points to its folder alone; File is filled by a backup, which has one main result.
    EXPECT_EQ(done.File, "");
    EXPECT_EQ(done.CardID, "keys");
    EXPECT_THAT(job.file(folder, "factory-restore.log"),
                HasSubstr("] Factory restore finished: firmware verified, cardid unchanged\n"));
  }
}

TEST(RestoreTest, EndsWithItsCodeAndKeepsWhatItWrote) {
  // One way for a job to fail. chip changes the options before the emulator is built from them,
  // and setup runs afterwards, when the runner, the request and the extracted files exist. An
  // empty message means that just the code is compared.
  struct Case {
    std::string name;
    JobKind kind = JobKind::Restore;
    std::function<void(fakes::EspOptions&)> chip;
    std::function<void(RestoreRun&)> setup;
    std::string code, message;
    std::vector<std::string> present, absent;  // files in the run's folder
  };
  const std::string restoreDir = std::string(kStamp) + "-" + kCompactMAC;
  const std::vector<Case> cases = {
      {.name = "a 16 MB flash, before anything is read",
       .chip = [](auto& o) { o.flashSize = 16 << 20, o.jedecID = 0x1840C8; },
       .code = "flash_size",
       .message = "The factory firmware needs exactly 8 MB flash, found 16MB",
       .present = {"factory-restore.log"},
       .absent = {"partition-table-before.bin", "cardid-before.bin"}},
      {.name = "not an ESP32-C3",
       .chip = [](auto& o) { o.chipID = 9; },
       .code = "wrong_chip",
       .message = "Detected ESP32-S3; AI Solvenar uses ESP32-C3"},
      {.name = "Secure Boot on",
       .chip = [](auto& o) { o.secureBoot = true; },
       .code = "secure",
       .message = "Secure Boot or Flash Encryption is enabled on this device",
       .absent = {"cardid-before.bin"}},
      {.name = "too little room for the full backup",
       .setup =
           [](RestoreRun& r) {
             // 20 MB free is below the 32 MB the full backup asks for. The check comes after the
             // small backups, so cardid-before.bin is expected to be there.
             r.req.FullBackup = true;
             r.runner.FreeSpace = [](const std::string&) { return base::Result<uint64_t>(20 << 20); };
           },
       .code = "disk_space",
       .message = "Less than 32 MB free in the backup folder",
       .present = {"factory-restore.log", "cardid-before.bin"},
       .absent = {"full-flash-before-restore.bin"}},
      {.name = "too little room for a backup",
       .kind = JobKind::Backup,
       .setup =
           [](RestoreRun& r) {
             // 8 MB is exactly the size of the flash, so this also shows that room for the image
             // alone is not enough.
             r.runner.FreeSpace = [](const std::string&) { return base::Result<uint64_t>(8 << 20); };
           },
       .code = "disk_space",
       .message = "Not enough free space in the backup folder",
       .present = {"firmware-backup.log"}},
      {.name = "the identity area changes during the restore",
       .chip = [](auto& o) { o.cardIDChangesOnWrite = true; },
       .code = "cardid_changed",
       .message = "cardid changed during the restore; stop using this device and contact Brenvik",
       .present = {"cardid-before.bin", "cardid-after.bin"},
       .absent = {"factory-restore-report.txt"}},
      {.name = "a factory file missing",
       .setup = [](RestoreRun& r) { ASSERT_TRUE(base::Remove(base::JoinPath(r.req.FirmwareDir, "imgava.bin"))); },
       .code = "firmware",
       .message = "Factory firmware file missing: imgava.bin"},
      {.name = "a factory file damaged",
       .setup =
           [](RestoreRun& r) {
             // A single byte in place of the bootloader: the file can be read but does not pass
             // the check against the factory set.
             ASSERT_TRUE(base::WriteFile(base::JoinPath(r.req.FirmwareDir, "bootloader.bin"), "x"));
           },
       .code = "firmware",
       .message = "Factory firmware failed its check: bootloader.bin"},
      {.name = "a backup folder that cannot be made",
       .kind = JobKind::Backup,
       .setup =
           [](RestoreRun& r) {
             // A regular file stands where a parent directory would be needed, so the backup
             // folder cannot be created beneath it.
             ASSERT_TRUE(base::WriteFile(r.dir / "file", "x"));
             r.req.BackupDir = base::JoinPath(r.dir / "file", "backups");
           },
       .code = "backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::EspOptions o = FastChip();
    if (c.chip) c.chip(o);
    // Built after chip has changed the options, since the emulator takes them in its constructor.
    RestoreRun job(o);
    job.emu.chip->LoadFlash(busyFlash(o.flashSize));
    // Taken before the job runs, as the reference for showing that a refused job wrote nothing.
    const std::string flash = job.emu.chip->Flash();
    if (c.setup) c.setup(job);
    auto r = job.run(c.kind);
    // An ASSERT leaves the whole test, so an unexpected success also skips the cases after this
    // one.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code) << r.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
    const std::string folder = c.kind == JobKind::Backup ? job.backupFolder() : job.restoreFolder();
    for (const auto& f : c.present) EXPECT_TRUE(base::Exists(base::JoinPath(folder, f))) << f;
    // If the job failed before making its folder, these checks hold simply because nothing is
    // there.
    for (const auto& f : c.absent) EXPECT_FALSE(base::Exists(base::JoinPath(folder, f))) << f;
    // The changed identity area is the one case that fails after the write, so its flash is
    // expected to differ.
    if (c.code != "cardid_changed") {
      EXPECT_TRUE(job.emu.chip->Flash() == flash) << "the device was written to";
    }
    EXPECT_TRUE(job.ofType(EventType::Complete).empty());
  }
}

// The fixed wall clock and MAC give both runs the same folder name. The second run has to fail and
// name that folder, not mix its files with the first run's or overwrite them.
TEST(RestoreTest, TwoRunsInTheSameSecondDoNotShareAFolder) {
  RestoreRun job;
  ASSERT_TRUE(job.run(JobKind::Backup));
  auto second = job.run(JobKind::Backup);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), "backup");
  EXPECT_THAT(second.error().message(), HasSubstr(job.backupFolder()));
  // The first run's files are still whole.
  EXPECT_TRUE(base::Exists(base::JoinPath(job.backupFolder(), "firmware-backup-report.txt")));
}

// --- Stopping ----------------------------------------------------------------------

TEST(RestoreTest, StopsUntilWritingStartsAndNeverAfter) {
  {
    SCOPED_TRACE("a stop while reading the full backup ends the read");
    RestoreRun job;
    job.req.FullBackup = true;
    bool reading = false;
    job.onEvent = [&](const Event& e) {
      // Progress counts from this log line on, so progress from earlier steps cannot trigger the
      // stop. The text must match the job's message: if it changed, no stop would be sent and the
      // restore would succeed.
      if (e.Type == EventType::Log && e.Message.find("whole 8 MB flash") != std::string::npos) reading = true;
      if (reading && e.Type == EventType::Progress && e.Percent >= 10) job.stop->Cancel();
    };
    const std::string flash = job.emu.chip->Flash();
    auto r = job.run(JobKind::Restore);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "cancelled");
    EXPECT_EQ(r.error().message(), "Stopped before anything was written");
    // The stop came in the middle of the read, so no partial image may be left that could pass for
    // a full backup.
    EXPECT_FALSE(base::Exists(base::JoinPath(job.restoreFolder(), "full-flash-before-restore.bin")));
    EXPECT_TRUE(job.emu.chip->Flash() == flash);
  }
  {
    SCOPED_TRACE("a backup stops in any of its stages");
    RestoreRun job;
    job.onEvent = [&](const Event& e) {
      // The image is already on disk when verifying begins, but its digest file is not yet
      // written, so this stop falls between the two.
      if (e.Type == EventType::Stage && e.Stage == JobStage::Verifying) job.stop->Cancel();
    };
    auto r = job.run(JobKind::Backup);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "cancelled");
    // What was read stays, without a digest file that would vouch for it.
    const std::string image =
        base::JoinPath(job.backupFolder(), fmt::format("AI-Solvenar-{}-{}-full-flash.bin", kCompactMAC, kStamp));
    EXPECT_TRUE(base::Exists(image));
    EXPECT_FALSE(base::Exists(image + ".sha256"));
  }
  {
    SCOPED_TRACE("a stop once writing has started is not noticed");
    RestoreRun job;
    job.onEvent = [&](const Event& e) {
      // The job announces this stage after its last check for a stop, so this is the earliest
      // moment at which a stop comes too late.
      if (e.Type == EventType::Stage && e.Stage == JobStage::Writing) job.stop->Cancel();
    };
    auto r = job.run(JobKind::Restore);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(job.all.back().Type, EventType::Complete);
  }
}

// --- Catching a device -------------------------------------------------------------

TEST(CatchTest, WaitsForADevicePluggedInLaterAndBacksItUp) {
  RestoreRun job;
  // Without a port in the request the job watches USB for a device instead of opening a named one.
  job.req.Port.clear();
  job.appearAt = job.now + 25s;
  auto r = job.run(JobKind::Backup);
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_THAT(job.stages(),
              ElementsAre(JobStage::Preparing, JobStage::Waiting, JobStage::Connecting, JobStage::Checking,
                          JobStage::Backup, JobStage::Verifying, JobStage::Resetting));
  // Hints go out at 0, 10 and 20 s. The device appears at 25 s, before a fourth would be due, and
  // from 20 s on the code is not_seen.
  EXPECT_THAT(job.hints(), ElementsAre("replug", "replug", "not_seen"));
  ASSERT_EQ(job.captured.size(), 1u);
  EXPECT_EQ(job.captured[0].Device, kPort);
  // Caught without a second reset, on the port that appeared.
  EXPECT_THAT(job.emu.modes, ElementsAre(ResetMode::None));
  EXPECT_EQ(job.emu.attempts, 10);
  EXPECT_THAT(job.logs(), Contains(EndsWith("] Caught /dev/ttyACM0 (USB JTAG/serial debug unit)")));
  EXPECT_THAT(job.file(job.backupFolder(), "firmware-backup-report.txt"), HasSubstr("\nport=/dev/ttyACM0\n"));
}

TEST(CatchTest, GivesUpAtTheDeadlineWithHintsOnTheWay) {
  RestoreRun job;
  job.req.Port.clear();
  job.devices = 0;
  auto r = job.run(JobKind::Backup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "not_found");
  EXPECT_EQ(r.error().message(),
            "No device was caught within 150 s. Close any serial monitor, then hold BOOT while plugging in USB.");
  // At once, then every 10 s; nothing seen from 20 s on.
  std::vector<std::string> hints = job.hints();
  // With a limit of 150 s the hints fall at 0, 10, ... 140 s, which makes 15. Those at 0 and 10 s
  // are replug, and the 13 from 20 s on are not_seen.
  ASSERT_EQ(hints.size(), 15u);
  EXPECT_THAT(std::vector(hints.begin(), hints.begin() + 3), ElementsAre("replug", "replug", "not_seen"));
  EXPECT_EQ(std::count(hints.begin(), hints.end(), "not_seen"), 13);
  EXPECT_THAT(job.logs(), Contains(EndsWith("] Still waiting for the device")));
  EXPECT_THAT(job.logs(), Contains(EndsWith("] No AI Solvenar has appeared on USB yet")));
  EXPECT_TRUE(job.captured.empty());
  EXPECT_FALSE(base::Exists(job.backupFolder())) << "no run folder without a device";
}

TEST(CatchTest, OpensNothingWhileTwoDevicesAreConnected) {
  RestoreRun job;
  job.req.Port.clear();
  job.devices = 2;
  job.runner.WaitTimeout = 30s;
  auto r = job.run(JobKind::Backup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "not_found");
  EXPECT_THAT(r.error().message(), StartsWith("No device was caught within 30 s."));
  // Over 30 s the hint is sent at 0, 5, 10, 15, 20 and 25 s, six times in all.
  EXPECT_EQ(job.hints(), std::vector<std::string>(6, "multiple")) << "at most every 5 s";
  EXPECT_TRUE(job.captured.empty());
  // With two devices present the job cannot tell which one is meant, so neither may be reset or
  // opened.
  EXPECT_TRUE(job.emu.paths.empty());
}

TEST(CatchTest, ResetsADeviceThatDoesNotAnswerAtMostEveryThreeSeconds) {
  RestoreRun job;
  job.req.Port.clear();
  job.runner.WaitTimeout = 30s;
  // Replaces the emulator with a link that fails on each attempt, while listing and capture go on
  // working. The job must keep trying until its deadline and not end on the first error.
  job.runner.Connect = [](const base::Ctx&, const std::string&, ResetMode, int,
                          const LogFunc&) -> base::Result<std::unique_ptr<Device>> {
    return base::Fail("Failed to connect: no answer to SYNC");
  };
  auto r = job.run(JobKind::Backup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "not_found");
  // The deadline error ends with the reason for the last failed attempt, so the user sees more
  // than a timeout.
  EXPECT_THAT(r.error().message(), EndsWith(" Last error: ROM handshake: Failed to connect: no answer to SYNC"));
  EXPECT_EQ(job.captured.size(), 10u);  // at 0, 3, 6, … 27 s
  EXPECT_THAT(job.logs(),
              Contains(EndsWith("Still waiting for the device (last error: ROM handshake: Failed to connect: no "
                                "answer to SYNC)")));
}

TEST(CatchTest, WatchesTheLastKnownPortOfADeviceInTrouble) {
  RestoreRun job;
  job.req.Port.clear();
  job.devices = 0;
  // Nothing is listed on USB, so this port is known to the job solely through the Hints hook.
  job.hintPorts = {"/dev/ttyACM7"};
  job.captureWorks = false;
  job.runner.WaitTimeout = 2s;
  auto r = job.run(JobKind::Backup);
  ASSERT_FALSE(r);
  auto code43 = job.ofType(EventType::Hint);
  // An ASSERT, since the lines below read the first element.
  ASSERT_FALSE(code43.empty());
  EXPECT_EQ(code43[0].Code, "code43");
  EXPECT_EQ(code43[0].Port, "/dev/ttyACM7");
  const auto hints = job.hints();
  // The port is tried over and over, but the hint about it is sent once.
  EXPECT_EQ(std::count(hints.begin(), hints.end(), "code43"), 1);
  // Tried on every pass, without the pause a listed device gets.
  EXPECT_GT(job.captured.size(), 100u);
  for (const auto& c : job.captured) {
    EXPECT_EQ(c.Device, "/dev/ttyACM7");
    EXPECT_EQ(c.Description, "Espressif USB (Code 43)");
  }
}

TEST(CatchTest, AStopWhileWaitingEndsTheJobWithoutARunFolder) {
  RestoreRun job;
  job.req.Port.clear();
  job.devices = 0;
  job.onSleep = [&] {
    // Stops the job once 5 s of fake time have passed. The clock starts at zero, so the time point
    // is compared with that start.
    if (job.now >= std::chrono::steady_clock::time_point{} + 5s) job.stop->Cancel();
  };
  auto r = job.run(JobKind::Restore);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "cancelled");
  EXPECT_THAT(job.stages(), ElementsAre(JobStage::Preparing, JobStage::Waiting));
  auto entries = base::ListDir(job.backups());
  ASSERT_TRUE(entries);
  // ElementsAre allows no other entry, so a run folder made too early would fail here. The log of
  // the attempt to connect is still kept.
  EXPECT_THAT(*entries, ElementsAre("last-connection.log"));
}

}  // namespace
}  // namespace device
