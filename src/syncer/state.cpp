// The progress records as the state document shows them.

#include <iterator>

#include "base/json_members.h"
#include "syncer/manager.h"

namespace syncer {

namespace {

using base::Member;
using base::MemberUnlessZero;

// Turns the progress records into JSON, each through a table that ties a key to a field.
// WriteMembers walks the table of the record's type, so the order of the entries is the order of
// the keys in the output. Member writes its key whatever the value, while MemberUnlessZero leaves
// the key out when the field is empty. Kind and Phase are written as names, looked up by
// enumerator value in two arrays.
constexpr auto kFailureMembers =
    std::tuple{Member("slug", &Failure::Slug), Member("title", &Failure::Title), Member("error", &Failure::Error)};

// Only errorCode and error may be missing from the output. Counters, lists and times are written
// even when zero or empty, so an idle record still carries "failed":0 and "failures":[].
constexpr auto kStateMembers = std::tuple{
    Member("running", &State::Running),
    Member("kind", &State::Kind),
    Member("phase", &State::Phase),
    MemberUnlessZero("errorCode", &State::ErrorCode),
    MemberUnlessZero("error", &State::Error),
    Member("total", &State::Total),
    Member("done", &State::Done),
    Member("firmwareTotal", &State::FirmwareTotal),
    Member("firmwareDone", &State::FirmwareDone),
    Member("failed", &State::Failed),
    Member("added", &State::Added),
    Member("updated", &State::Updated),
    Member("removed", &State::Removed),
    Member("failures", &State::Failures),
    Member("bytesDone", &State::BytesDone),
    Member("bytesTotal", &State::BytesTotal),
    Member("speed", &State::Speed),
    Member("current", &State::Current),
    Member("throttledUntil", &State::ThrottledUntil),
    Member("startedAt", &State::StartedAt),
    Member("finishedAt", &State::FinishedAt),
};

// An unset slug leaves its key out here, whereas throttledUntil is written even when it is the
// zero time.
constexpr auto kFetchMembers = std::tuple{
    MemberUnlessZero("slug", &FetchState::Slug),
    Member("running", &FetchState::Running),
    Member("done", &FetchState::Done),
    MemberUnlessZero("errorCode", &FetchState::ErrorCode),
    MemberUnlessZero("error", &FetchState::Error),
    Member("throttledUntil", &FetchState::ThrottledUntil),
};

constexpr auto kUpdateMembers =
    std::tuple{Member("checking", &UpdateInfo::Checking), Member("available", &UpdateInfo::Available),
               Member("changes", &UpdateInfo::Changes), Member("checkedAt", &UpdateInfo::CheckedAt),
               MemberUnlessZero("error", &UpdateInfo::Error)};

constexpr auto kBatchMembers = std::tuple{
    Member("running", &BatchState::Running),
    Member("total", &BatchState::Total),
    Member("done", &BatchState::Done),
    Member("skipped", &BatchState::Skipped),
    Member("failed", &BatchState::Failed),
    MemberUnlessZero("current", &BatchState::Current),
    MemberUnlessZero("errorCode", &BatchState::ErrorCode),
    Member("throttledUntil", &BatchState::ThrottledUntil),
    Member("endedAt", &BatchState::EndedAt),
};

}  // namespace

// The names in the order of the enumerators.
constexpr std::string_view kKindNames[] = {"", "sync", "move"};
// Phase::Idle has value 0 and picks "idle"; Phase::Cancelled has value 9 and picks the tenth name,
// "cancelled".
constexpr std::string_view kPhaseNames[] = {"idle",     "listing", "topics", "catalog", "firmware",
                                            "indexing", "moving",  "done",   "failed",  "cancelled"};
// A count that differs from the last enumerator plus one stops the build. The order of the names
// is not checked here, and an enumerator appended after the last one has to take its place in the
// check.
static_assert(std::size(kKindNames) == static_cast<size_t>(Kind::Move) + 1);
static_assert(std::size(kPhaseNames) == static_cast<size_t>(Phase::Cancelled) + 1);

// The value indexes the array without a range check, so it must be a declared enumerator.
std::string_view ToString(Kind kind) { return kKindNames[static_cast<size_t>(kind)]; }
std::string_view ToString(Phase phase) { return kPhaseNames[static_cast<size_t>(phase)]; }

// base::Json finds these overloads by the namespace of their argument, so they belong in syncer
// beside the types.
void to_json(base::Json& j, Kind kind) { j = std::string(ToString(kind)); }
void to_json(base::Json& j, Phase phase) { j = std::string(ToString(phase)); }
void to_json(base::Json& j, const Failure& f) { base::WriteMembers(j, f, kFailureMembers); }
void to_json(base::Json& j, const State& s) { base::WriteMembers(j, s, kStateMembers); }
void to_json(base::Json& j, const FetchState& s) { base::WriteMembers(j, s, kFetchMembers); }
void to_json(base::Json& j, const UpdateInfo& s) { base::WriteMembers(j, s, kUpdateMembers); }
void to_json(base::Json& j, const BatchState& s) { base::WriteMembers(j, s, kBatchMembers); }

}  // namespace syncer
