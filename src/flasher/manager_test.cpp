/*
 * Drives the task manager with scripted jobs in place of a device and checks the record that
 * Snapshot returns; the last test covers only that record's JSON form. A ManagerTest case fills a
 * ScriptedJobs, gives its Make() to a Manager, starts a job, and then polls with WaitFor while the
 * job is held or calls WaitIdle once it may end. Flash jobs need a real image file, because the
 * manager verifies it before running the job; restores and backups skip that check. The script is
 * declared before the manager, whose destructor joins a worker that still uses it.
 */
#include "flasher/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/codes.h"
#include "espimage/esp_image.h"
#include "support/func_jobs.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace flasher {
namespace {

using namespace std::chrono_literals;
using device::Event;
using device::EventType;
using device::JobKind;
using device::JobStage;
using support::WaitFor;
using testing::ElementsAre;

// A small ESP32-C3 image on disk with its digest.
struct ImageFile {
  std::string path;
  std::string sha256;
  int64_t size = 0;

  static ImageFile Make(const support::TempDir& dir, const std::string& name, uint16_t chip = espimage::kChipESP32C3) {
    // Digest and size below are taken from the same bytes that go to disk, so a test can spoil one
    // of them and know that the others still match.
    std::string bytes = espimage::Image({{0x3FC80000, espimage::Filler(7).Bytes(4096)}}, chip);
    return {dir.Write(name, bytes), espimage::Hex(espimage::SHA256(bytes)), static_cast<int64_t>(bytes.size())};
  }
};

class ManagerTest : public testing::Test {
 protected:
  // Size and digest agree with image_, so this request passes the manager's file check and reaches
  // the job.
  device::Request flash() const {
    return {.Port = "/dev/ttyACM0", .Image = image_.path, .SHA256 = image_.sha256, .Size = image_.size, .Baud = 460800};
  }

  // Must stay the first member: dir_ and image_ are initialised from it, in declaration order.
  support::TempDir tmp_;
  const std::string dir_ = tmp_.Path();
  ImageFile image_ = ImageFile::Make(tmp_, "image.bin");
};

// Jobs that replay a script of events, then wait for `release`
// (or their stop signal) before ending with `result`.
struct ScriptedJobs {
  std::vector<Event> events;
  // Success unless a test sets a failure. Like the events, it is read on the worker, so it is set
  // before Start.
  base::Result<> result;
  // Ending this context lets the job finish. A test that has nothing to observe midway ends it
  // before Start, and the job then does not pause.
  base::Ctx release = base::Context::WithCancel(base::Context::Background());
  // When set, a restore sends its first event only once this ends.
  base::Ctx begin;
  // Counts the flash jobs that actually ran; it stays 0 when the file check fails first.
  std::atomic<int> flashes{0};
  JobKind lastKind = JobKind::None;
  device::Request lastRequest;
  base::Ctx lastStop;

  // The returned source captures `this`, so the object has to stay in place and outlive the
  // manager.
  JobSource Make() {
    return support::FuncJobs([this](JobKind kind, const device::Request& req, const base::Ctx&,
                                    const device::Emit& emit, const base::Ctx& stop) -> base::Result<> {
      lastKind = kind;
      lastRequest = req;
      lastStop = stop;
      if (kind == JobKind::Flash) {
        ++flashes;
        for (const auto& e : events) emit(e);
        // A flash waits for release alone and ignores its stop signal, since the manager never
        // passes a user's stop on to a flash.
        release->Wait();
        return result;
      }
      if (begin) begin->Wait();
      for (const auto& e : events) emit(e);
      while (!release->Done() && !stop->Done()) release->Wait(5ms);
      // Stop is looked at before the result, so it wins when both contexts have ended. The
      // kCancelled code is what makes the manager record Cancelled; another code would end as
      // Failed.
      if (stop->Done()) return base::Fail(base::Error::Coded(base::codes::kCancelled, "stopped by the user"));
      return result;
    });
  }
};

Event stage(JobStage s) { return {.Type = EventType::Stage, .Stage = s}; }

TEST_F(ManagerTest, FlashRunsThroughItsStagesAndMapsEvents) {
  ScriptedJobs fake;
  fake.events = {stage(JobStage::Connecting),
                 {.Type = EventType::Log, .Message = "Connected"},
                 {.Type = EventType::Identified, .Chip = "ESP32-C3", .MAC = "58:cf:79:1a:2b:3c", .Flash = "8MB"},
                 {.Type = EventType::CardID, .Status = "keys", .Overwrite = true},
                 stage(JobStage::Writing),
                 {.Type = EventType::Progress, .Percent = 42},
                 // A type this build does not know is ignored.
                 {.Type = static_cast<EventType>(99), .Stage = JobStage::Failed},
                 {.Type = EventType::Complete, .MAC = "58:cf:79:1a:2b:3c", .Restarted = true}};
  Manager m(fake.Make());

  ASSERT_TRUE(m.Start(JobKind::Flash, flash(), "demo-play"));
  // Start fills the record under the lock before it returns, so these fields hold however far the
  // worker has got.
  State first = m.Snapshot();
  EXPECT_TRUE(first.Active);
  EXPECT_EQ(first.Kind, JobKind::Flash);
  EXPECT_EQ(first.Slug, "demo-play");
  EXPECT_FALSE(first.StartedAt.IsZero());
  EXPECT_TRUE(m.Active());

  // While the job waits, the record shows what the events said.
  ASSERT_TRUE(WaitFor([&] { return m.Snapshot().Percent == 42; }));
  State mid = m.Snapshot();
  EXPECT_EQ(mid.Stage, JobStage::Writing);
  EXPECT_EQ(mid.Percent, 42);
  EXPECT_EQ(mid.Chip, "ESP32-C3");
  EXPECT_EQ(mid.Flash, "8MB");
  // Needs both parts of the CardID event: the overwrite flag and the status "keys".
  EXPECT_TRUE(mid.CardIDOverwritten);
  EXPECT_THAT(mid.Logs, ElementsAre("Connected"));
  EXPECT_TRUE(mid.Restarted);

  // A second start is refused and changes nothing.
  auto again = m.Start(JobKind::Flash, flash());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "busy");
  EXPECT_FALSE(m.Start(JobKind::Restore, {}));
  EXPECT_EQ(m.Snapshot().Stage, JobStage::Writing);
  EXPECT_FALSE(m.Cancel()) << "a flash cannot be cancelled";

  fake.release->Cancel();
  m.WaitIdle();
  State end = m.Snapshot();
  EXPECT_EQ(end.Stage, JobStage::Done);
  // The last progress event said 42; a successful end sets 100 itself.
  EXPECT_EQ(end.Percent, 100);
  EXPECT_FALSE(end.EndedAt.IsZero());
  EXPECT_EQ(fake.flashes, 1);
  EXPECT_EQ(fake.lastRequest.Image, image_.path);
  EXPECT_EQ(fake.lastRequest.Baud, 460800);
  EXPECT_EQ(fake.lastKind, JobKind::Flash);

  // The finished record stays until Reset.
  m.Reset();
  State idle = m.Snapshot();
  EXPECT_EQ(idle.Stage, JobStage::Idle);
  EXPECT_TRUE(idle.Logs.empty());
  EXPECT_TRUE(idle.StartedAt.IsZero());
}

TEST_F(ManagerTest, FileChecksFailBeforeTheJob) {
  ImageFile other = ImageFile::Make(tmp_, "other-chip.bin", 0x0009);
  struct Case {
    const char* name;
    device::Request req;
    const char* code;
  } cases[] = {
      {"digest", {.Image = image_.path, .SHA256 = std::string(64, '0'), .Size = image_.size}, "checksum"},
      {"size", {.Image = image_.path, .SHA256 = image_.sha256, .Size = image_.size + 1}, "checksum"},
      {"chip", {.Image = other.path, .SHA256 = other.sha256, .Size = other.size}, "image_chip"},
      {"missing", {.Image = dir_ + "/nope.bin", .SHA256 = image_.sha256}, "image"},
  };
  for (const auto& c : cases) {
    ScriptedJobs fake;
    Manager m(fake.Make());
    // Start succeeds even with a bad file, because the check runs on the worker; the failure
    // appears only in the record.
    ASSERT_TRUE(m.Start(JobKind::Flash, c.req)) << c.name;
    // release is never ended in this test, so a job that got past the file check would hang here
    // instead of passing unnoticed.
    m.WaitIdle();
    State s = m.Snapshot();
    EXPECT_EQ(s.Stage, JobStage::Failed) << c.name;
    EXPECT_EQ(s.ErrorCode, c.code) << c.name;
    EXPECT_FALSE(s.Error.empty()) << c.name;
    EXPECT_EQ(fake.flashes, 0) << c.name;
  }
}

TEST_F(ManagerTest, FailuresKeepTheJobsCodeOrSayOther) {
  // Three sources of a code: the job's own error, a wrapped error that keeps the inner code while
  // its text gains the "flash: " prefix, and an error without a code, which is reported as
  // "other".
  struct Case {
    base::Error err;
    const char* code;
    const char* text;
  } cases[] = {
      {base::Error::Coded(base::codes::kWrongChip, "Detected ESP32-S3; AI Solvenar uses ESP32-C3"), "wrong_chip",
       "Detected ESP32-S3; AI Solvenar uses ESP32-C3"},
      {base::Error::Wrap(base::Error::Coded(base::codes::kWrite, "Write failed: x"), "flash"), "write",
       "flash: Write failed: x"},
      {base::Error("internal error: boom"), "other", "internal error: boom"},
  };
  for (const auto& c : cases) {
    ScriptedJobs fake;
    fake.result = base::Fail(c.err);
    fake.release->Cancel();
    Manager m(fake.Make());
    ASSERT_TRUE(m.Start(JobKind::Flash, flash()));
    m.WaitIdle();
    State s = m.Snapshot();
    EXPECT_EQ(s.Stage, JobStage::Failed);
    EXPECT_EQ(s.ErrorCode, c.code);
    EXPECT_EQ(s.Error, c.text);
  }
}

TEST_F(ManagerTest, LogKeepsAtMost400Lines) {
  ScriptedJobs fake;
  for (int i = 0; i < 450; ++i) fake.events.push_back({.Type = EventType::Log, .Message = "line " + std::to_string(i)});
  fake.release->Cancel();
  Manager m(fake.Make());
  ASSERT_TRUE(m.Start(JobKind::Flash, flash()));
  m.WaitIdle();
  State s = m.Snapshot();
  // The 401st line dropped the oldest 100 first.
  ASSERT_EQ(s.Logs.size(), 350u);
  EXPECT_EQ(s.Logs.front(), "line 100");
  EXPECT_EQ(s.Logs.back(), "line 449");
}

TEST_F(ManagerTest, RestoreCancellationFollowsItsStage) {
  // A backup waiting for the device stops; asking twice is harmless.
  {
    ScriptedJobs fake;
    fake.events = {stage(JobStage::Waiting), {.Type = EventType::Hint, .Code = "not_seen", .Port = "/dev/ttyACM1"}};
    // Holds back the first event, so that the stage set by Start, Preparing, can be seen before
    // the script replaces it.
    fake.begin = base::Context::WithCancel(base::Context::Background());
    Manager m(fake.Make());
    ASSERT_TRUE(m.Start(JobKind::Backup, {.BackupDir = dir_}));
    EXPECT_EQ(m.Snapshot().Stage, JobStage::Preparing);
    fake.begin->Cancel();
    ASSERT_TRUE(WaitFor([&] { return !m.Snapshot().Hint.empty(); }));
    EXPECT_EQ(m.Snapshot().Port, "/dev/ttyACM1");
    EXPECT_TRUE(m.Cancel());
    EXPECT_TRUE(m.Snapshot().Cancelling);
    EXPECT_TRUE(m.Cancel());
    m.WaitIdle();
    State s = m.Snapshot();
    EXPECT_EQ(s.Kind, JobKind::Backup);
    EXPECT_EQ(s.Stage, JobStage::Cancelled);
    EXPECT_FALSE(s.Cancelling);
    EXPECT_EQ(fake.lastKind, JobKind::Backup);
    // The port from the hint went into the manager's record only; the job's request keeps the
    // empty port it was started with.
    EXPECT_TRUE(fake.lastRequest.Port.empty());
  }
  // A restore that is writing cannot be stopped and runs to its end.
  {
    ScriptedJobs fake;
    fake.events = {stage(JobStage::Writing)};
    Manager m(fake.Make());
    ASSERT_TRUE(m.Start(JobKind::Restore, {.BackupDir = dir_, .FirmwareDir = dir_, .FullBackup = true}));
    // A restore may still be stopped while Preparing, so Cancel is tried only after the record
    // shows Writing.
    ASSERT_TRUE(WaitFor([&] { return m.Snapshot().Stage == JobStage::Writing; }));
    EXPECT_FALSE(m.Cancel());
    // A refused Cancel returns before it touches the stop signal, so the job never learns of it.
    EXPECT_FALSE(fake.lastStop->Done());
    fake.release->Cancel();
    m.WaitIdle();
    EXPECT_EQ(m.Snapshot().Stage, JobStage::Done);
    EXPECT_EQ(m.Snapshot().Kind, JobKind::Restore);
    EXPECT_TRUE(fake.lastRequest.FullBackup);
    EXPECT_EQ(fake.lastKind, JobKind::Restore);
  }
}

TEST(StateJSON, WritesKeysInOrderAndLeavesEmptyOnesOut) {
  State s;
  // An empty record still writes active, stage, percent, logs and both times; empty logs become
  // null, not an empty array.
  EXPECT_EQ(base::EncodeJSON(base::Json(s)), R"({"active":false,"stage":"idle","percent":0,"logs":null,)"
                                             R"("startedAt":"0001-01-01T00:00:00Z","endedAt":"0001-01-01T00:00:00Z"})");
  s.Kind = JobKind::Flash;
  s.Logs = {"a"};
  s.Restarted = true;
  base::Json j = s;
  EXPECT_EQ(j["logs"], base::Json::array({"a"}));
  EXPECT_EQ(j["kind"], "flash");
  EXPECT_TRUE(j["restarted"].get<bool>());
  // A false flag is left out rather than written as false, so a reader has to take a missing key
  // as false.
  EXPECT_FALSE(j.contains("cancelling"));
}

}  // namespace
}  // namespace flasher
