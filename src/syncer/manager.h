#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "library/library.h"
#include "syncer/client.h"

namespace syncer {

// One firmware download that failed during a run.
struct Failure {
  std::string Slug;
  library::Text Title;
  std::string Error;
};

// Progress of a sync run or a library move ("sync" in the state document).
struct State {
  bool Running = false;
  std::string Kind;  // "sync" or "move"
  std::string
      Phase;  // "idle", "listing", "topics", "catalog", "firmware", "indexing", "moving", "done", "failed", "cancelled"
  std::string ErrorCode;
  std::string Error;
  int64_t Total = 0;
  int64_t Done = 0;
  int64_t FirmwareTotal = 0;
  int64_t FirmwareDone = 0;
  int64_t Failed = 0;
  int64_t Added = 0;
  int64_t Updated = 0;
  int64_t Removed = 0;
  std::vector<Failure> Failures;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  double Speed = 0;
  std::vector<std::string> Current;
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

base::Json ToJSON(const Failure& f);
base::Json ToJSON(const State& s);
base::Json ToJSON(const FetchState& s);
base::Json ToJSON(const UpdateInfo& s);
base::Json ToJSON(const BatchState& s);

// A play's download state kept beside its catalogue record.
struct localState {
  int64_t RevisionID = 0;  // the revision whose firmware is on disk
  std::string SHA256;
  int64_t FirmwareSize = 0;
  std::map<std::string, std::string> Assets;  // picture key -> URL it came from
  std::string Avatar;
  base::Time SyncedAt;
};

// meta.json: the site's record as it was sent, and the local state.
struct metaFile {
  std::optional<std::string> Remote;  // the record's bytes; nothing when never stored
  localState Local;
};

// Owns every long library task: at most one sync run, move, single fetch or
// batch at a time, with progress records the local API copies.
class Manager {
 public:
  Manager(Client client, int catalogWorkers, int firmwareWorkers);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const Client& client() const { return client_; }

  // Called after every write of index.json and after a library move.
  std::function<void()> OnIndex;

  // Begins a sync run of the library at `root` and returns at once.
  base::Result<> Start(const std::string& root);
  // Cancels the running sync or move; nothing when none runs.
  void Cancel();
  bool Running() const;
  State Snapshot() const;
  // Waits until no run or move is running (for tests and shutdown).
  void WaitIdle() const;

  void SetPrefetchFirmware(bool on) { prefetch_ = on; }
  bool PrefetchFirmware() const { return prefetch_; }

  // Ready set: slugs whose firmware became ready since the index was written.
  std::pair<std::vector<std::string>, int64_t> Ready() const;
  void ResetReady();

  FetchState Fetch() const;
  UpdateInfo Update() const;
  BatchState Batch() const;

  // Asks for one play's firmware and returns at once; the outcome shows in Fetch().
  base::Result<> FetchOne(const std::string& root, const std::string& slug);
  // The absolute download URL of a play's firmware.
  base::Result<std::string> FirmwareURL(const std::string& root, const std::string& slug) const;

  // One update check against `index` (may be absent); blocks until done.
  void CheckUpdates(const base::Ctx& ctx, const std::optional<library::Index>& index);

  // ---- below: the run's building blocks, open to the package's tests ----

  // The ".tmp" folder of `root`, for temporary downloads.
  // One download attempt of `url` into `dest`; see the .cpp.
  base::Result<> download(const base::Ctx& ctx, const std::string& url, const std::string& root, int64_t limit,
                          const std::function<base::Result<>(const std::string& tmp)>& verify, const std::string& dest);
  base::Result<> updateMeta(const std::string& root, const std::string& slug, const std::optional<std::string>& raw,
                            const std::function<void(localState&)>& change);
  void syncCatalog(const base::Ctx& ctx, const std::string& root, const remotePlay& record);
  std::string ensureAvatar(const base::Ctx& ctx, const std::string& root, const std::string& url);
  std::vector<library::Topic> fetchTopics(const base::Ctx& ctx, const listResponse& first,
                                          const std::optional<library::Index>& previous);
  base::Result<> writeIndex(const std::string& root, const std::vector<remotePlay>& kept, const listResponse& first,
                            bool complete, const std::vector<library::Topic>& topics,
                            const std::vector<int64_t>& recommendations);
  void markReady(const std::string& slug);
  base::Result<> fetchFirmware(const base::Ctx& ctx, const std::string& root, const remotePlay& record);
  throttle& throttleForTest() { return throttle_; }

 private:
  // The firmware phase's work list.
  struct fwQueue {
    std::mutex mu;
    std::deque<remotePlay> items;
    // The record of `slug` wherever it stands, else the front one.
    std::optional<remotePlay> pop(const std::optional<std::string>& slug);
    void pushFront(remotePlay record);
  };
  void runFirmwareQueue(const base::Ctx& ctx, const std::string& root, const std::vector<const remotePlay*>& planned,
                        const std::map<std::string, std::optional<metaFile>>& before);
  void fetchAlone(const std::string& root, const remotePlay& record);
  void fetchDone(const std::string& slug, const base::Result<>& result);
  void endJoinedFetch();  // under mu_

  base::Result<base::Ctx> begin(const std::string& kind);
  void finish(const std::string& phase, const std::string& code = "", const std::optional<base::Error>& err = {});
  void stop(const base::Ctx& ctx, const base::Error& err);
  void set(const std::function<void(State&)>& change);
  void speedMeter(base::Ctx ctx);
  void run(base::Ctx ctx, std::string root);
  void forEach(const base::Ctx& ctx, const std::vector<const remotePlay*>& plays, int n,
               const std::function<void(const remotePlay&)>& work);
  void addCurrent(const std::string& title);
  void removeCurrent(const std::string& title);
  void startTask(std::function<void()> fn);

  Client client_;
  int catalogWorkers_;
  int firmwareWorkers_;

  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  State state_;
  UpdateInfo update_;
  FetchState fetch_;
  BatchState batch_;
  base::Ctx cancel_;  // context of the running run or move
  std::set<std::string> ready_;
  int64_t readyVersion_ = 0;
  // Slugs a single fetch asked to be served next; present only during a
  // run's firmware phase.
  std::optional<std::deque<std::string>> priority_;
  std::optional<remotePlay> joined_;  // the record of a fetch that joined the firmware phase

  std::atomic<int64_t> bytes_{0};
  std::atomic<bool> prefetch_{false};

  // Avatar files being downloaded or known to exist: one task fetches a
  // given file while the others wait for it.
  struct avatarEntry {
    std::shared_ptr<std::promise<void>> promise;
    std::shared_future<void> done;
  };
  std::mutex avatarsMu_;
  std::map<std::string, avatarEntry> avatars_;

  std::mutex metaMu_;  // every read-modify-write of a meta.json
  throttle throttle_;

  // Tasks started by the manager run on threads of their own; the
  // destructor cancels them and waits for the last one.
  std::mutex tasksMu_;
  std::condition_variable tasksDone_;
  int tasks_ = 0;
};

// meta.json of a play, or nothing when missing, unreadable or malformed.
std::optional<metaFile> readMeta(const std::string& root, const std::string& slug);
// Size of a regular file, -1 when missing or not a regular file.
int64_t fileSize(const std::string& path);
// Picture keys wanted for a record, with their URLs.
std::map<std::string, std::string> wantedAssets(const remotePlay& record);
std::string extOf(const std::string& url);
library::Play normalize(const remotePlay& record, const std::string& playDir, const localState& local);
int64_t galleryIndex(const std::string& key);
// The index of the kept records, then the removed plays found on disk.
std::pair<library::Index, int64_t> buildIndex(const std::string& root, const std::vector<remotePlay>& kept,
                                              const std::map<std::string, localState>& locals,
                                              const listResponse& first, bool complete,
                                              const std::vector<library::Topic>& topics,
                                              const std::vector<int64_t>& recommendations, const std::string& origin);
// Bytes free for this user on the volume holding `path` (or its nearest existing parent).
std::optional<uint64_t> freeSpace(const std::string& path);
base::Result<bool> isEmptyDir(const std::string& path);

// "firmware not available": the play offers no installable image.
extern const base::Error ErrNoFirmware;
// The local image matches the listed firmware (hash ignoring case, exact size).
bool firmwareCurrent(const std::string& root, const remotePlay& record, const std::optional<metaFile>& meta);
// The play's image on disk as its meta.json records it: hash and size.
std::optional<std::pair<std::string, int64_t>> LocalFirmware(const std::string& root, const std::string& slug);

}  // namespace syncer
