#pragma once

// The offline library's long tasks: a sync run against the community site,
// the download of one play's firmware or of a batch of them, the update
// check, and the progress records the local API shows for each of them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/time.h"
#include "library/library.h"

namespace syncer {

using Duration = std::chrono::nanoseconds;

// Waits `d` unless the context ends first; true when the whole time passed.
using Sleeper = std::function<bool(const base::Ctx&, Duration)>;
// The Sleeper that really waits, on the context.
bool ContextSleep(const base::Ctx& ctx, Duration d);

// The community site: where it is and how requests reach it. It holds no
// mutable state and serves every task at once.
struct Client {
  std::string Origin;
  std::shared_ptr<base::HttpClient> HTTP;
  std::string UserAgent;
  // How retries wait; tests replace it to observe the delays.
  Sleeper Sleep = ContextSleep;

  // A client for `origin` with the program's user agent and a time limit
  // per request.
  static Client New(std::string origin);
};

// Parallel downloads: catalogue records and pictures, firmware images.
inline constexpr int kCatalogWorkers = 8;
inline constexpr int kFirmwareWorkers = 2;

// Which task a State describes; None before the first one.
enum class Kind { None, Sync, Move };
enum class Phase { Idle, Listing, Topics, Catalog, Firmware, Indexing, Moving, Done, Failed, Cancelled };
// The names the state document gives them.
std::string_view ToString(Kind kind);
std::string_view ToString(Phase phase);

// One firmware download that failed during a run.
struct Failure {
  std::string Slug;
  library::Text Title;
  std::string Error;
};

// Progress of a sync run or a library move ("sync" in the state document).
struct State {
  bool Running = false;
  syncer::Kind Kind = syncer::Kind::None;
  syncer::Phase Phase = syncer::Phase::Idle;
  std::string ErrorCode;  // a base::codes value when the task failed
  std::string Error;

  // Items of the current phase: plays listed or catalogued, images fetched.
  int64_t Total = 0;
  int64_t Done = 0;
  int64_t FirmwareTotal = 0;
  int64_t FirmwareDone = 0;
  // Outcomes: failed downloads (with the first few reasons), then plays
  // new to the library, changed since the last run, gone from the site.
  int64_t Failed = 0;
  int64_t Added = 0;
  int64_t Updated = 0;
  int64_t Removed = 0;
  std::vector<Failure> Failures;

  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  double Speed = 0;                  // bytes per second, smoothed
  std::vector<std::string> Current;  // titles being worked on
  base::Time ThrottledUntil;
  base::Time StartedAt;
  base::Time FinishedAt;
};

// The single firmware fetch ("fetch" in the state document).
struct FetchState {
  std::string Slug;
  bool Running = false;
  bool Done = false;
  std::string ErrorCode;
  std::string Error;
  base::Time ThrottledUntil;
};

// The last update check ("update" in the state document).
struct UpdateInfo {
  bool Checking = false;
  bool Available = false;
  int64_t Changes = 0;
  base::Time CheckedAt;
  std::string Error;
};

// The batch firmware download ("batch" in the state document).
struct BatchState {
  bool Running = false;
  int64_t Total = 0;
  int64_t Done = 0;
  int64_t Skipped = 0;
  int64_t Failed = 0;
  std::string Current;
  std::string ErrorCode;
  base::Time ThrottledUntil;
  base::Time EndedAt;
};

void to_json(base::Json& j, Kind kind);
void to_json(base::Json& j, Phase phase);
void to_json(base::Json& j, const Failure& f);
void to_json(base::Json& j, const State& s);
void to_json(base::Json& j, const FetchState& s);
void to_json(base::Json& j, const UpdateInfo& s);
void to_json(base::Json& j, const BatchState& s);

// "firmware not available": the play offers no installable image.
extern const base::Error ErrNoFirmware;
// "target folder is not empty": a library move's chosen folder holds files.
extern const base::Error ErrTargetNotEmpty;

// The play's image on disk as its meta.json records it: hash and size.
std::optional<std::pair<std::string, int64_t>> LocalFirmware(const std::string& root, const std::string& slug);

// What an index hook is told: the library folder whose index.json changes,
// and the index it holds from now on when the writer has it at hand. A sync
// run tells it just before it replaces the file, and tells it again with a
// null index should the write fail; after a library move it is null. A null
// index is on disk only.
struct IndexWritten {
  std::string Root;
  std::shared_ptr<const library::Index> Index;
};
using IndexHook = std::function<void(const IndexWritten&)>;

namespace detail {
class Engine;
struct TestAccess;
}  // namespace detail

// Owns every long library task: at most one sync run, move, single fetch or
// batch at a time, with progress records the local API copies.
class Manager {
 public:
  Manager(Client client, int catalogWorkers, int firmwareWorkers);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const Client& client() const;

  // Sets what is called for every write of index.json and after a library
  // move (on the task that writes it). Setting waits for a call in progress,
  // so once it returns the old hook is not running and never runs again.
  void SetOnIndex(IndexHook hook);
  // Ends every task of the manager (sync, move, fetch, batch) and waits
  // until they have returned; afterwards nothing starts. Called before what
  // the tasks call back into goes away; the destructor does it too.
  void Shutdown();

  // Begins a sync run of the library at `root` and returns at once.
  base::Result<> Start(const std::string& root);
  // Cancels the running sync or move; nothing when none runs.
  void Cancel();
  bool Running() const;
  State Snapshot() const;
  // Waits until no run or move is running (for tests and shutdown).
  void WaitIdle() const;

  void SetPrefetchFirmware(bool on);

  // Ready set: slugs whose firmware became ready since the index was written.
  std::pair<std::vector<std::string>, int64_t> Ready() const;
  void ResetReady();

  FetchState Fetch() const;
  UpdateInfo Update() const;
  BatchState Batch() const;

  // Whether the folder `to` may receive the library now at `from`: they are
  // different folders, neither holds the other, and `to` is missing or
  // empty (a Finder's .DS_Store aside; otherwise ErrTargetNotEmpty).
  static base::Result<> CheckMoveTarget(const std::string& from, const std::string& to);
  // Moves the library at `from` to `to` as a task and returns at once; the
  // progress shows in Snapshot() (kind "move"). `save` is called on the task
  // once the whole library is in place at `to` and makes `to` the library's
  // folder; when it fails, the library is put back at `from`.
  base::Result<> Move(const std::string& from, const std::string& to, std::function<base::Result<>()> save);
  // Asks for one play's firmware and returns at once; the outcome shows in Fetch().
  base::Result<> FetchOne(const std::string& root, const std::string& slug);
  // The absolute download URL of a play's firmware.
  base::Result<std::string> FirmwareURL(const std::string& root, const std::string& slug) const;

  // Downloads the firmware of the listed plays of the library at `root`
  // one after another, and returns at once; the progress shows in Batch().
  // Unknown, repeated and firmware-less plays are left out, images already
  // on disk count as done, and at most 40 plays are taken.
  base::Result<> StartBatch(const std::string& root, const std::vector<std::string>& slugs);
  // Cancels the running batch; nothing when none runs.
  void CancelBatch();

  // One update check against `index` (may be absent); blocks until done.
  void CheckUpdates(const base::Ctx& ctx, const std::optional<library::Index>& index);

 private:
  friend struct detail::TestAccess;
  std::unique_ptr<detail::Engine> engine_;
};

}  // namespace syncer
