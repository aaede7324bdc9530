// The progress records as the state document shows them: key order, the
// members left out while empty, and the names of kinds and phases.

#include <gtest/gtest.h>

#include "syncer/manager.h"

namespace syncer {
namespace {

// Checks the exact text of the encoded records, so a moved key, a key that should be absent or a
// changed number format fails the comparison. Each record type is encoded once with its defaults
// and once filled in, which shows both sides of the members that are left out while empty. The
// enumerator names are checked apart from the records, pair by pair.
std::string encode(const base::Json& j) { return base::EncodeJSON(j); }

TEST(StateJSON, SyncRecord) {
  // The default record has no errorCode or error key, while unset times still appear as year 1.
  // Speed is a floating value, so its zero is written as 0.0 and not 0.
  EXPECT_EQ(encode(State{}),
            R"({"running":false,"kind":"","phase":"idle","total":0,"done":0,"firmwareTotal":0,"firmwareDone":0,)"
            R"("failed":0,"added":0,"updated":0,"removed":0,"failures":[],"bytesDone":0,"bytesTotal":0,"speed":0.0,)"
            R"("current":[],"throttledUntil":"0001-01-01T00:00:00Z","startedAt":"0001-01-01T00:00:00Z",)"
            R"("finishedAt":"0001-01-01T00:00:00Z"})");

  // FinishedAt is left unset on purpose of the comparison below: a running record still writes
  // that key, with the zero time.
  State s;
  s.Running = true;
  s.Kind = Kind::Sync;
  s.Phase = Phase::Firmware;
  s.ErrorCode = "network";
  s.Error = "HTTP 503";
  s.Total = 9;
  s.Done = 4;
  s.FirmwareTotal = 9;
  s.FirmwareDone = 4;
  s.Failed = 1;
  s.Added = 2;
  s.Updated = 1;
  s.Removed = 3;
  // One failure, given in field order: slug, the title in Chinese and English, then the error
  // text. The title becomes a nested object with the keys zh and en.
  s.Failures = {{"snake", {"贪吃蛇", "Snake"}, "file too large"}};
  s.BytesDone = 1000;
  s.BytesTotal = 5000;
  s.Speed = 12.5;
  s.Current = {"贪吃蛇"};
  // Thirty seconds after StartedAt, so 22:13:20 becomes 22:13:50 in the expected text.
  s.ThrottledUntil = base::Time::FromUnix(1700000030);
  s.StartedAt = base::Time::FromUnix(1700000000);
  EXPECT_EQ(encode(s),
            R"({"running":true,"kind":"sync","phase":"firmware","errorCode":"network","error":"HTTP 503","total":9,)"
            R"("done":4,"firmwareTotal":9,"firmwareDone":4,"failed":1,"added":2,"updated":1,"removed":3,)"
            R"("failures":[{"slug":"snake","title":{"zh":"贪吃蛇","en":"Snake"},"error":"file too large"}],)"
            R"("bytesDone":1000,"bytesTotal":5000,"speed":12.5,"current":["贪吃蛇"],)"
            R"("throttledUntil":"2023-11-14T22:13:50Z","startedAt":"2023-11-14T22:13:20Z",)"
            R"("finishedAt":"0001-01-01T00:00:00Z"})");
}

// Spelling out each pair catches two swapped names, which the size checks beside the arrays cannot
// see. Comparing through base::Json covers to_json together with the lookup.
TEST(StateJSON, KindAndPhaseNames) {
  const std::pair<Kind, const char*> kinds[] = {{Kind::None, ""}, {Kind::Sync, "sync"}, {Kind::Move, "move"}};
  for (const auto& [kind, name] : kinds) EXPECT_EQ(base::Json(kind), name);
  const std::pair<Phase, const char*> phases[] = {
      {Phase::Idle, "idle"},           {Phase::Listing, "listing"},   {Phase::Topics, "topics"},
      {Phase::Catalog, "catalog"},     {Phase::Firmware, "firmware"}, {Phase::Indexing, "indexing"},
      {Phase::Moving, "moving"},       {Phase::Done, "done"},         {Phase::Failed, "failed"},
      {Phase::Cancelled, "cancelled"},
  };
  for (const auto& [phase, name] : phases) EXPECT_EQ(base::Json(phase), name);
}

TEST(StateJSON, FetchUpdateAndBatchRecords) {
  const base::Time t = base::Time::FromUnix(1700000000);
  // The record is held as JSON, so three different types fit in one array and their conversion has
  // already run when the loop starts. The trailing {} in the last BatchState leaves EndedAt at the
  // zero time.
  struct Case {
    base::Json record;
    std::string want;
  } cases[] = {
      {FetchState{}, R"({"running":false,"done":false,"throttledUntil":"0001-01-01T00:00:00Z"})"},
      {FetchState{"snake", false, false, "rate_limited", "rate limited", t},
       R"({"slug":"snake","running":false,"done":false,"errorCode":"rate_limited","error":"rate limited",)"
       R"("throttledUntil":"2023-11-14T22:13:20Z"})"},
      {UpdateInfo{}, R"({"checking":false,"available":false,"changes":0,"checkedAt":"0001-01-01T00:00:00Z"})"},
      {UpdateInfo{false, true, 2, t, "HTTP 404"},
       R"({"checking":false,"available":true,"changes":2,"checkedAt":"2023-11-14T22:13:20Z","error":"HTTP 404"})"},
      {BatchState{},
       R"({"running":false,"total":0,"done":0,"skipped":0,"failed":0,"throttledUntil":"0001-01-01T00:00:00Z",)"
       R"("endedAt":"0001-01-01T00:00:00Z"})"},
      {BatchState{true, 5, 2, 1, 1, "snake", "network", t, {}},
       R"({"running":true,"total":5,"done":2,"skipped":1,"failed":1,"current":"snake","errorCode":"network",)"
       R"("throttledUntil":"2023-11-14T22:13:20Z","endedAt":"0001-01-01T00:00:00Z"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.record), c.want);
}

}  // namespace
}  // namespace syncer
