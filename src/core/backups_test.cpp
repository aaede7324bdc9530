// The factory restore and firmware backup starts, and the backups catalogue
// over real run folders, with the device jobs played by a recording fake.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/codes.h"
#include "base/fs.h"
#include "build_info.h"
#include "core/core.h"
#include "espimage/esp_image.h"
#include "factory/factory.h"
#include "support/file_modes.h"
#include "support/func_jobs.h"
#include "support/temp_dir.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using device::JobKind;
using device::JobStage;

// Stands in for the device jobs: keeps every request it is handed and
// returns at once or, while held, when the test lets go, when the manager
// ends the job, or (restore and backup) when the user asks it to stop,
// which it reports as the real jobs do.
class FakeJobs {
 public:
  // The returned source captures this object, so it must outlive the manager that runs the jobs.
  flasher::JobSource Jobs() {
    return support::FuncJobs([this](JobKind kind, const device::Request& req, const base::Ctx& ctx, const device::Emit&,
                                    const base::Ctx& stop) -> base::Result<> {
      if (kind == JobKind::Flash) {
        // A flash is handed no stop context, so a stop request cannot end it: it waits for the
        // gate or for the manager's own context.
        wait(kind, req, ctx, nullptr);
        return {};
      }
      wait(kind, req, ctx, stop);
      // wait does not say why it returned, so the stop context is asked. If it is done, the job
      // ends as cancelled, whether or not the gate has opened too.
      if (stop->Done()) {
        return base::Fail(base::Error::Coded(base::codes::kCancelled, "Stopped before anything was written"));
      }
      return {};
    });
  }

  // Puts a closed gate in place for the jobs started from now on. A job already waiting keeps the
  // gate it copied on entry.
  void Hold() {
    std::lock_guard lock(mu_);
    gate_ = base::Context::WithCancel(base::Context::Background());
  }
  // Opens the gate for good: waiting jobs return, and later ones pass straight through until Hold
  // is called again.
  void LetGo() {
    std::lock_guard lock(mu_);
    gate_->Cancel();
  }
  // The request of every job started, and the kind of the last.
  std::vector<device::Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  JobKind LastKind() const {
    std::lock_guard lock(mu_);
    return lastKind_;
  }

 private:
  // Records the request before it blocks, so a test can inspect a job that is still held. It
  // returns when the first of the gate, the job's context or the stop context is done.
  void wait(JobKind kind, const device::Request& req, const base::Ctx& ctx, const base::Ctx& stop) {
    base::Ctx gate;
    {
      // The lock covers only the bookkeeping. Held through the wait, it would block LetGo, and the
      // job could never be released.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      lastKind_ = kind;
      gate = gate_;
    }
    // Derived from ctx, so the manager ending the job also ends the wait.
    auto done = base::Context::WithCancel(ctx);
    // done is captured by value because the gate or the stop context may fire after this call has
    // returned and its locals are gone.
    gate->OnDone([done] { done->Cancel(); });
    if (stop) stop->OnDone([done] { done->Cancel(); });
    done->Wait();
  }

  mutable std::mutex mu_;
  std::vector<device::Request> requests_;
  JobKind lastKind_ = JobKind::None;
  // Starts out cancelled, which means open, so jobs return at once unless a test calls Hold.
  base::Ctx gate_ = [] {
    auto open = base::Context::WithCancel(base::Context::Background());
    open->Cancel();
    return open;
  }();
};

// Runs a real Core, settings store and flash manager over a temporary folder; only the device jobs
// are fake. Backups are therefore real files, and a test sees what a job would have been asked to
// do through jobs_.
class BackupsTest : public testing::Test {
 protected:
  void SetUp() override {
    auto store = settings::Store::Open(tmp_ / "state");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    // Stores the path only and does not create the folder, so a test that writes nothing below it
    // sees the state before the first backup.
    setBackupDir(root_);
    core_ = std::make_unique<Core>(build::kVersion, *store_, sync_, flash_, device::Runner{});
  }

  // Core reads the setting on each listing, so a test can change the folder midway without
  // building a new Core.
  void setBackupDir(const std::string& dir) {
    ASSERT_TRUE(store_->Update([&](settings::Settings& s) { s.BackupDir = dir; }));
  }

  // A file below the backup folder.
  std::string put(const std::string& rel, std::string_view bytes) const { return tmp_.Write("backups/" + rel, bytes); }

  // The sessions and names of the listing, in its order.
  std::vector<std::string> listed() const {
    auto list = core_->ListBackups();
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> out;
    // A failed listing has already been reported above and adds no entries here, so the caller's
    // comparison still runs.
    for (const auto& b : list.value_or(std::vector<Backup>{})) out.push_back(b.Session + "/" + b.Name);
    return out;
  }

  // Bytes that pass the flash job's own check of the file: an ESP32-C3 image.
  static std::string image(uint64_t seed) {
    return espimage::Image({{0x3FC80000, espimage::Filler(seed).Bytes(4096)}}, espimage::kChipESP32C3);
  }

  // The order of the members matters: they are destroyed in reverse, so core_ goes before the
  // managers and the store it was given, and flash_ goes before the fake jobs it calls.
  support::TempDir tmp_{"backups-test"};
  const std::string root_ = tmp_ / "backups";
  std::unique_ptr<settings::Store> store_;
  syncer::Manager sync_{syncer::Client::New("http://127.0.0.1:9"), 1, 1};
  FakeJobs jobs_;
  flasher::Manager flash_{jobs_.Jobs()};
  std::unique_ptr<Core> core_;
};

// This run and the next share second and MAC and differ only in the suffix, so their times are
// equal and the listing has to settle a tie.
constexpr char kRun[] = "20240102-030405-aabbccddeeff";
constexpr char kBackupRun[] = "20240102-030405-aabbccddeeff-firmware-backup";
constexpr char kBackupImage[] = "AI-Solvenar-aabbccddeeff-20240102-030405-full-flash.bin";
constexpr char kRestoreImage[] = "full-flash-before-restore.bin";

TEST_F(BackupsTest, ListsTheImagesOfRunFoldersNewestFirst) {
  auto none = core_->ListBackups();
  // A missing folder is a success with no entries, and it must encode as an empty array, not as
  // null.
  ASSERT_TRUE(none) << "no backup folder yet: " << none.error().message();
  EXPECT_EQ(base::EncodeJSON(base::Json(*none)), "[]");

  // A restore and a firmware backup of the same second and device, each
  // with the files a run leaves beside its image.
  const std::string restoreImage = put(std::string(kRun) + "/" + kRestoreImage, "flash before");
  for (const char* other : {"factory-restore.log", "partition-table-before.bin", "cardid-before.bin"}) {
    put(std::string(kRun) + "/" + other, "x");
  }
  put(std::string(kBackupRun) + "/" + kBackupImage, "whole flash");
  for (const char* other : {"firmware-backup.log", "firmware-backup-report.txt"})
    put(std::string(kBackupRun) + "/" + other, "x");
  // The name contains the image suffix but does not end with it, so the digest is not taken for an
  // image.
  put(std::string(kBackupRun) + "/" + kBackupImage + ".sha256", "x");
  // Created after the others in the test but dated 2025, so it must come first by the time in its
  // folder name.
  put("20250607-080910-112233445566-firmware-backup/AI-Solvenar-112233445566-20250607-080910-full-flash.bin", "newer");
  // Month 13 and day 99 are digits in the right places, so the name still counts as a run folder.
  // The date does not exist, which gives the zero time and the last place in the list.
  put("20241399-000000-aabbccddeeff/full-flash-before-restore.bin", "no such day");

  // None of these is listed.
  put("20231231-235959-AABBCCDDEEFF/full-flash-before-restore.bin", "upper-case MAC");
  // Eleven MAC digits make the name 27 characters long instead of 28.
  put("20231231-235959-aabbccddeef/full-flash-before-restore.bin", "short MAC");
  // Only the firmware backup suffix is cut off before the length check, so this name stays too
  // long.
  put("20231231-235959-aabbccddeeff-restore/full-flash-before-restore.bin", "other suffix");
  // The length is right at 28, but the hyphen stands at index 7, where a digit is required, and
  // not at index 8.
  put("2023123-2359590-aabbccddeeff/full-flash-before-restore.bin", "hyphen misplaced");
  put("notes/full-flash-before-restore.bin", "not a run");
  // A good run folder and a good file name: only the size of zero keeps this one out.
  put("20240505-050505-aabbccddeeff-firmware-backup/AI-Solvenar-empty-full-flash.bin", "");
  put("20240505-050505-aabbccddeeff-firmware-backup/partial-full-flash.bin.part", "partial copy");
  // A folder whose name ends like an image's is dropped by the regular-file check.
  fs::create_directories(root_ + "/20240505-050505-aabbccddeeff/folder-full-flash.bin");
  std::error_code noLinks;
  // The link points to a real run under a valid name dated 2026. If links were followed, its image
  // would head the list.
  fs::create_directory_symlink(root_ + "/" + kRun, root_ + "/20260101-000000-aabbccddeeff", noLinks);
  // Windows makes links only for administrators or in developer mode, and Wine not at all.
  if (noLinks) GTEST_SKIP() << "this system makes no links here: " << noLinks.message();
  // Here the run folder is real and the file is the link, which tests the second of the two link
  // checks.
  fs::create_symlink(restoreImage, root_ + "/20240505-050505-aabbccddeeff/linked-full-flash.bin");
  // The name parses as a run, so only the check for a real folder skips it.
  put("20260202-000000-aabbccddeeff", "a file with a run folder's name");

  // Newest first. The two images of the same second keep the order of the folder listing because
  // the sort is stable, and the zero time comes last.
  EXPECT_EQ(listed(), (std::vector<std::string>{
                          "20250607-080910-112233445566-firmware-backup/"
                          "AI-Solvenar-112233445566-20250607-080910-full-flash.bin",
                          std::string(kRun) + "/" + kRestoreImage,
                          std::string(kBackupRun) + "/" + kBackupImage,
                          "20241399-000000-aabbccddeeff/full-flash-before-restore.bin",
                      }));

  auto list = core_->ListBackups();
  ASSERT_TRUE(list);
  const Backup& restore = (*list)[1];
  EXPECT_EQ(restore.Path, root_ + "/" + kRun + "/" + kRestoreImage);
  EXPECT_EQ(restore.MAC, "aabbccddeeff");
  // The length of "flash before" in bytes.
  EXPECT_EQ(restore.Size, 12);
  EXPECT_EQ(restore.Kind, BackupKind::Restore);
  EXPECT_EQ((*list)[2].Kind, BackupKind::Backup);
  // The folder's wall-clock time, whatever the zone's offset.
  EXPECT_EQ(restore.Time.RFC3339().substr(0, 19), "2024-01-02T03:04:05");
  // Equal times show that the suffix is cut off before the name is read.
  EXPECT_EQ(restore.Time, (*list)[2].Time);
  EXPECT_TRUE((*list)[3].Time.IsZero());

  const base::Json doc = base::Json(restore);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  // The comparison covers the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "session", "mac", "size", "time", "kind"}));
  EXPECT_EQ(doc["kind"], "restore");
  EXPECT_EQ(base::Json((*list)[2])["kind"], "backup");
  // The impossible date is written as the zero time, not left out, so the entry has the same keys
  // as the others.
  EXPECT_EQ(base::Json((*list)[3])["time"], "0001-01-01T00:00:00Z");
}

// ListBackups forgives only a folder that does not exist. A file in its place fails to list with a
// different error, which must reach the caller with its code.
TEST_F(BackupsTest, AnUnreadableBackupFolderIsAnError) {
  tmp_.Write("backups", "a file where the folder should be");
  auto list = core_->ListBackups();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().code(), "backup_dir");
}

TEST_F(BackupsTest, RestoresOnlyAListedImageThatMatchesItsDigest) {
  const std::string bytes = image(1);
  const std::string sha = espimage::Hex(espimage::SHA256(bytes));
  const std::string path = put(std::string(kBackupRun) + "/" + kBackupImage, bytes);
  const std::string digest = path + ".sha256";
  // A well-formed digest line that does not belong to the image, so the last refusal below gets as
  // far as the comparison.
  put(std::string(kBackupRun) + "/" + kBackupImage + ".sha256", std::string(64, '0') + "  " + kBackupImage + "\n");
  const std::string empty = put("20240505-050505-aabbccddeeff-firmware-backup/AI-Solvenar-empty-full-flash.bin", "");
  // The same bytes as the listed image, so nothing but its place outside the backup folder can
  // cause the refusal.
  const std::string elsewhere = tmp_.Write("elsewhere-full-flash.bin", bytes);

  // The cases follow the order of the checks: the path is looked up first, then the port, then the
  // digest. "no port" uses the image with the wrong digest on record, yet must report the port.
  struct Refusal {
    const char* name;
    std::string path, port, code;
  } refusals[] = {
      {"a file outside the catalogue", elsewhere, "/dev/ttyACM0", "not_found"},
      {"an empty image", empty, "/dev/ttyACM0", "not_found"},
      {"a digest file", digest, "/dev/ttyACM0", "not_found"},
      {"no path", "", "/dev/ttyACM0", "not_found"},
      {"no port", path, "", "port"},
      {"another digest on record", path, "/dev/ttyACM0", "checksum"},
  };
  for (const auto& r : refusals) {
    auto refused = core_->StartRestoreBackup(r.path, r.port);
    ASSERT_FALSE(refused) << r.name;
    EXPECT_EQ(refused.error().code(), r.code) << r.name << ": " << refused.error().message();
  }
  // Every refusal happens before the flash manager is asked, so the fake has seen no job.
  EXPECT_TRUE(jobs_.Requests().empty());

  // What the digest file says: only its first word counts, in any letter case.
  auto upper = [](std::string text) {
    // toupper needs a value that fits an unsigned char; a negative char would be undefined
    // behaviour.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  // A file that is present but has no matching first word refuses the restore, while a missing
  // file does not. In "the name first" the right digest is there, but as the second word, so it
  // does not count.
  struct Digest {
    const char* name;
    std::optional<std::string> text;  // nothing: no digest file
    bool starts;
  } digests[] = {
      {"blank", " \n\t", false},
      {"empty", "", false},
      {"the name first", std::string(kBackupImage) + "  " + sha, false},
      {"upper case", upper(sha) + "  " + kBackupImage + "\n", true},
      {"after white space, no name", "\n  " + sha, true},
      {"none", std::nullopt, true},
  };
  for (const auto& d : digests) {
    SCOPED_TRACE(d.name);
    if (d.text) {
      tmp_.Write("backups/" + std::string(kBackupRun) + "/" + kBackupImage + ".sha256", *d.text);
    } else {
      // Core must treat the image as restorable without its digest file, so the file is really
      // removed and not just emptied.
      ASSERT_TRUE(base::Remove(digest));
    }
    auto started = core_->StartRestoreBackup(path, "/dev/ttyACM0");
    EXPECT_EQ(started.has_value(), d.starts) << (started ? "" : started.error().message());
    if (!started) {
      EXPECT_EQ(started.error().code(), "checksum");
    }
    // A job still running would make the next start fail as busy. After a refused start this
    // returns at once.
    flash_.WaitIdle();
  }

  // The path is taken cleaned; the flash job is told whose flash it holds.
  ASSERT_TRUE(core_->StartRestoreBackup(root_ + "//x/../" + kBackupRun + "/./" + kBackupImage, "/dev/ttyUSB1"));
  flash_.WaitIdle();
  auto requests = jobs_.Requests();
  // Three of the digest cases started a job, and the start just above is the fourth.
  ASSERT_EQ(requests.size(), 4u);
  const device::Request& req = requests.back();
  EXPECT_EQ(jobs_.LastKind(), JobKind::Flash);
  EXPECT_EQ(req.Port, "/dev/ttyUSB1");
  // The folder "x" in the given path does not exist: cleaning works on the text alone, and the
  // request carries the catalogue's own path.
  EXPECT_EQ(req.Image, path);
  EXPECT_EQ(req.SHA256, sha);
  EXPECT_EQ(req.Size, static_cast<int64_t>(bytes.size()));
  // StartRestoreBackup sets neither the baud rate nor the backup folder, so these two show that
  // they are filled in on the way to the job.
  EXPECT_EQ(req.Baud, device::kDefaultBaud);
  EXPECT_EQ(req.BackupDir, root_);
  // Taken from the run folder's name, not from the image, so the job can refuse any other device.
  EXPECT_EQ(req.ExpectMAC, "aabbccddeeff");
  const flasher::State state = flash_.Snapshot();
  EXPECT_EQ(state.Kind, JobKind::Flash);
  EXPECT_EQ(state.Stage, JobStage::Done) << state.Error;
  EXPECT_EQ(state.Slug, "");
}

TEST_F(BackupsTest, DeleteRemovesTheImageAndItsDigestOnly) {
  const std::string path = put(std::string(kBackupRun) + "/" + kBackupImage, "whole flash");
  put(std::string(kBackupRun) + "/" + kBackupImage + ".sha256", "x");
  const std::string log = put(std::string(kBackupRun) + "/firmware-backup.log", "x");
  const std::string other = put(std::string(kRun) + "/" + kRestoreImage, "flash before");

  // Asked before the deletion, because RevealBackup looks the image up in the catalogue and would
  // not find it afterwards.
  auto folder = core_->RevealBackup(path);
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(*folder, root_ + "/" + kBackupRun);

  ASSERT_TRUE(core_->DeleteBackup(path));
  EXPECT_FALSE(base::Exists(path));
  EXPECT_FALSE(base::Exists(path + ".sha256"));
  // The log of the same run stays, so the run folder is not removed as a whole.
  EXPECT_TRUE(base::Exists(log));
  EXPECT_TRUE(base::Exists(other));
  EXPECT_EQ(listed(), (std::vector<std::string>{std::string(kRun) + "/" + kRestoreImage}));

  // The catalogue is listed anew on every call, so the deleted image is simply not found and no
  // stale entry can be used.
  auto deleted = core_->DeleteBackup(path);
  auto revealed = core_->RevealBackup(path);
  ASSERT_FALSE(deleted);
  ASSERT_FALSE(revealed);
  for (const base::Error& refused : {deleted.error(), revealed.error()}) {
    EXPECT_EQ(refused.code(), "not_found");
    EXPECT_EQ(refused.message(), "backup not found");
  }
  // Without a digest file the image alone goes.
  ASSERT_TRUE(core_->DeleteBackup(other));
  EXPECT_TRUE(listed().empty());
  // The run folder stays even when its last file is gone.
  EXPECT_TRUE(base::IsDir(root_ + "/" + kRun));
}

TEST_F(BackupsTest, StartsRestoreAndBackupJobsWithTheirFolders) {
  // The backup folder and its missing parents are made when a job starts.
  const std::string deep = tmp_ / "deep/er/backups";
  setBackupDir(deep);
  // The factory set is written below the settings store's state folder, not below the backup
  // folder.
  const std::string set = tmp_ / "state/factory-firmware/" + std::string(factory::kSetName);

  struct Case {
    const char* name;
    std::function<base::Result<>()> start;
    JobKind command;
    std::string firmwareDir;
    bool fullBackup;
  } cases[] = {
      {"restore with a full backup", [&] { return core_->StartRestore(true); }, JobKind::Restore, set, true},
      {"restore alone", [&] { return core_->StartRestore(false); }, JobKind::Restore, set, false},
      {"firmware backup", [&] { return core_->StartBackup(); }, JobKind::Backup, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = c.start();
    ASSERT_TRUE(started) << started.error().message();
    // The kind is set by the time the start returns, and it stays after the job has ended, so this
    // holds even though the fake may finish at once.
    EXPECT_EQ(flash_.Snapshot().Kind, c.command);
    flash_.WaitIdle();
    // Only the latest request belongs to this case, since the fake collects those of the whole
    // test.
    const device::Request req = jobs_.Requests().back();
    EXPECT_EQ(jobs_.LastKind(), c.command);
    EXPECT_EQ(req.FirmwareDir, c.firmwareDir);
    EXPECT_EQ(req.BackupDir, deep);
    EXPECT_EQ(req.FullBackup, c.fullBackup);
    EXPECT_EQ(req.Port, "") << "the job catches the device itself";
    EXPECT_EQ(flash_.Snapshot().Stage, JobStage::Done);
  }
  if (support::kPosixFileModes) {
    // Others may read the backup folder, unlike the owner-only folder of the card records.
    EXPECT_EQ(fs::status(deep).permissions() & fs::perms::all, fs::perms(0755));
  }
  // The fake never opens the set, so the files are checked on disk here.
  for (const auto& s : factory::Segments()) {
    EXPECT_TRUE(base::IsRegularFile(set + "/" + s.Name)) << s.Name << " is written out for the job";
  }
}

TEST_F(BackupsTest, RefusesAJobThatCannotStart) {
  // A regular file cannot have folders below it, so any backup folder under it cannot be made.
  tmp_.Write("blocker", "a file");
  struct Case {
    const char* name;
    std::string backupDir;
    bool blockSet;  // a file where the factory set's folder goes
    bool restore;
    std::string code;
  } cases[] = {
      {"restore, backup folder under a file", tmp_ / "blocker/backups", false, true, "backup_dir"},
      {"backup, backup folder under a file", tmp_ / "blocker/backups", false, false, "backup_dir"},
      {"restore, the set cannot be written out", root_, true, true, "firmware"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setBackupDir(c.backupDir);
    if (c.blockSet) {
      // Whatever an earlier case left at this path is cleared first, so that a plain file can take
      // the folder's place.
      fs::remove_all(tmp_ / "state/factory-firmware");
      tmp_.Write("state/factory-firmware", "x");
    }
    auto refused = c.restore ? core_->StartRestore(true) : core_->StartBackup();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), c.code) << refused.error().message();
  }
  // A refused start neither reaches the fake nor leaves the manager busy.
  EXPECT_TRUE(jobs_.Requests().empty());
  EXPECT_FALSE(flash_.Active());
}

TEST_F(BackupsTest, OneJobAtATimeAndOnlyARestoreOrBackupStops) {
  const std::string path = put(std::string(kBackupRun) + "/" + kBackupImage, image(2));
  // The ASSERT leaves only this lambda, not the test. The label tells which call failed.
  auto notCancellable = [&](const char* when) {
    auto refused = core_->CancelRestore();
    ASSERT_FALSE(refused) << when;
    EXPECT_EQ(refused.error().code(), "not_cancellable") << when;
    EXPECT_EQ(refused.error().message(), "the restore can no longer be stopped") << when;
  };
  auto allBusy = [&](const char* when) {
    // The list is built before the loop begins, so all three starts are tried in turn. The path is
    // a listed image and the port is given, so the restore of a backup passes its own checks and
    // only the running job can refuse it.
    for (auto refused :
         {core_->StartRestore(true), core_->StartBackup(), core_->StartRestoreBackup(path, "/dev/ttyACM0")}) {
      ASSERT_FALSE(refused) << when;
      EXPECT_EQ(refused.error().code(), "busy") << when;
    }
  };
  notCancellable("nothing runs");

  // Without this the fake would return at once, and the busy checks would race with the end of the
  // job.
  jobs_.Hold();
  ASSERT_TRUE(core_->StartBackup());
  allBusy("during a backup");
  // Despite its name, this stops a backup as well. It ends the fake's wait through the stop
  // context, and the job reports itself as cancelled.
  ASSERT_TRUE(core_->CancelRestore());
  flash_.WaitIdle();
  EXPECT_EQ(flash_.Snapshot().Stage, JobStage::Cancelled);

  // The gate is still closed, because the backup ended by its stop request and not by LetGo, so
  // the flash is held too.
  ASSERT_TRUE(core_->StartRestoreBackup(path, "/dev/ttyACM0"));
  allBusy("during a flash");
  notCancellable("during a flash");
  jobs_.LetGo();
  flash_.WaitIdle();
  EXPECT_EQ(flash_.Snapshot().Stage, JobStage::Done);
  // One backup and one flash: the starts refused as busy never reached the jobs.
  EXPECT_EQ(jobs_.Requests().size(), 2u);
}

}  // namespace
}  // namespace core
