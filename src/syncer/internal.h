#pragma once

// The syncer package's own parts, shared by its files and its tests: the
// catalogue's wire records, requests to the site with their retries, the
// firmware throttle, a play's files on disk, and the engine behind Manager.

#include <array>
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
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/time.h"
#include "library/library.h"
#include "syncer/manager.h"

namespace syncer::detail {

// ---- retries (retry.cpp) ----

// Payload of a failed exchange: any status but 200.
struct HTTPError {
  int Status = 0;
  std::string URL;
  Duration RetryAfter{0};  // the server's advice, 0 when absent or unusable
};
// "HTTP <status>: <url>" carrying an HTTPError.
base::Error httpError(int status, std::string url, Duration retryAfter = Duration(0));
// The HTTPError of a 429 answer, which the firmware throttle handles; else null.
inline const HTTPError* tooMany(const base::Error& err) {
  const auto* h = err.As<HTTPError>();
  return h && h->Status == 429 ? h : nullptr;
}

// Marks an error as not worth retrying; the message stays the wrapped one's.
struct PermanentMark {};
base::Error permanent(const base::Error& err);
bool isPermanent(const base::Error& err);

// The Retry-After header as a duration: whole seconds or an HTTP-date; 0 for
// anything else. `now` is the moment dates are measured from.
Duration parseRetryAfter(std::string_view text);
Duration parseRetryAfter(std::string_view text, base::Time now);

// Attempts of one request, and the waits between them: after a 429 the
// server's advice but at least kRateLimitStep times the attempt's number,
// after other failures kBackoffUnit times the number squared.
inline constexpr int kAttempts = 3;
inline constexpr Duration kRateLimitStep = std::chrono::seconds(10);
inline constexpr Duration kBackoffUnit = std::chrono::milliseconds(1500);

bool retryable(const base::Error& err, bool retry429);
// Runs `attempt` up to kAttempts times, waiting between attempts through
// `sleep`; a sleeper that does not wait the whole time ends the attempts.
base::Result<> retryLoop(const base::Ctx& ctx, bool retry429, const std::function<base::Result<>()>& attempt,
                         const Sleeper& sleep = ContextSleep);

// Time that waits between attempts may take, shared by many tasks: once it
// is spent, failed attempts are not tried again.
class RetryBudget {
 public:
  explicit RetryBudget(Duration total) : left_(total.count()) {}
  // A sleeper that waits through `sleep` while the budget holds the wait,
  // and otherwise declines at once.
  Sleeper sleeper(Sleeper sleep);

 private:
  bool take(Duration d);
  std::atomic<int64_t> left_;
};

// ---- the library's disk ----

// A failure of the library's disk (base::IsDiskFault), as the run reports
// it: "cannot write to the library folder: " and the file system's words.
base::Error diskError(const base::Error& cause);
// Ends `ctx` with diskError(err) when `err` is a disk failure; true then.
bool endOnDiskFault(const base::Ctx& ctx, const base::Error& err);
// Too little free space for a play's record and pictures: the same failure
// before the disk runs out, when `root`'s volume has less than `floor` bytes.
std::optional<base::Error> lowSpace(const std::string& root, uint64_t floor);
// "need about N MB, M MB free"
base::Error needSpace(uint64_t needMB, uint64_t freeMB);

// ---- the shared brake on firmware downloads after 429 answers (throttle.cpp) ----

class Throttle {
 public:
  using NowFn = std::function<base::Time()>;
  // The delay after the n-th strike in a row: kBaseDelay doubled n - 1
  // times (at most kMaxExponent), capped at kMaxDelay unless the server
  // asked for longer.
  static constexpr Duration kBaseDelay = std::chrono::seconds(30);
  static constexpr Duration kMaxDelay = std::chrono::seconds(600);
  static constexpr int kMaxExponent = 6;
  // Waiting looks at the clock again at least this often, since another
  // worker's strike may move the moment.
  static constexpr Duration kWaitStep = std::chrono::seconds(1);

  Throttle();
  Throttle(NowFn now, Sleeper sleep);

  // Replaces the clock; only before the throttle is shared with other threads.
  void setClock(NowFn now, Sleeper sleep);
  base::Time now() const;
  base::Time until() const;
  // Records a 429 and returns the new moment downloads may start again.
  base::Time hit(Duration retryAfter);
  void ok();
  // Blocks while until() is in the future.
  base::Result<> wait(const base::Ctx& ctx) const;

 private:
  mutable std::mutex mu_;
  base::Time until_;
  int strikes_ = 0;
  NowFn now_;
  Sleeper sleep_;
};

// ---- the catalogue's wire records (decode.cpp) ----

struct RemoteAuthor {
  std::string Name;
  bool IsOfficial = false;
  std::string AvatarURL;
};

struct RemoteFirmware {
  bool Available = false;
  int64_t Size = 0;
  std::string SHA256;
  std::string URL;
  std::string Format;
};

// The one firmware format the program installs: a merged image written at 0x0.
inline constexpr std::string_view kInstallFormat = "esp-merged-0x0";

// A play record as the site sends it.
struct RemotePlay : library::PlayFacts {
  std::string CategoryKey;
  std::string Category;
  bool IsOfficial = false;
  std::string Author;
  std::optional<RemoteAuthor> AuthorProfile;
  std::string Image;
  std::string Thumbnail;
  std::vector<std::string> Images;
  std::optional<std::string> UpdatedAt;
  int64_t CommentCount = 0;
  std::string DownloadURL;
  std::optional<RemoteFirmware> Firmware;

  // The record's bytes exactly as the site sent them.
  std::string raw;

  // "categoryKey" when set, else "category".
  const std::string& category() const { return CategoryKey.empty() ? Category : CategoryKey; }
  // The firmware can be downloaded and is in the one format we install.
  bool offered() const;
};

struct Pagination {
  int64_t Total = 0;
  bool HasMore = false;
};

struct DiscoveryTag {
  std::string Key;
  library::Text Name;
  bool Enabled = false;
};

struct DiscoveryTab {
  std::string Key;
  library::Text Name;
  bool Enabled = false;
  bool Visible = false;
};

struct Recommendation {
  int64_t ID = 0;
};

struct Bootstrap {
  std::vector<Recommendation> Recommendations;
};

// One answer of /api/plays.
struct ListResponse {
  bool OK = false;
  std::vector<RemotePlay> Plays;
  detail::Pagination Pagination;
  std::map<std::string, int64_t> CategoryCounts;
  std::vector<DiscoveryTag> DiscoveryTags;
  std::vector<DiscoveryTab> DiscoveryTabs;
  std::string TaxonomyVersion;
  std::optional<detail::Bootstrap> Bootstrap;
};

// Where each element of the top-level "plays" array stands in a catalogue
// answer, found without building the document (scan.cpp).
struct PlaySpans {
  size_t End = 0;                       // just past the first JSON value
  std::vector<std::string_view> Plays;  // the elements of the last "plays" member
};
// Nothing when `text` does not start with a JSON value.
std::optional<PlaySpans> scanPlays(std::string_view text);

// Decodes the first JSON value of a catalogue answer (bytes after it are
// ignored), keeping each play record's own bytes in `raw`.
base::Result<ListResponse> decodeListResponse(std::string_view body);
// Decodes one play record (as kept in meta.json); `raw` keeps its bytes.
base::Result<RemotePlay> decodeRemotePlay(std::string_view raw);

// ---- requests to the site (client.cpp) ----

// A catalogue query: key to values, as in a URL's query.
using Query = std::map<std::string, std::vector<std::string>>;
// Standard URL form encoding with keys in ascending order.
std::string encodeQuery(const Query& query);

inline constexpr std::chrono::seconds kRequestLimit{180};
inline constexpr size_t kMaxJSONBody = 64 << 20;
inline constexpr int kPageSize = 50;

// The reference resolved against the site's origin, refused unless it stays
// on the origin's scheme and host.
base::Result<std::string> absolute(const Client& site, std::string_view ref);
// A same-site GET whose status is 200; the caller reads the body.
base::Result<base::HttpResponse> open(const Client& site, const base::Ctx& ctx, std::string_view ref);
// GETs `path` and hands its body (at most kMaxJSONBody) to `decode`,
// retrying failed attempts (429 included).
base::Result<> getJSON(const Client& site, const base::Ctx& ctx, std::string_view path,
                       const std::function<base::Result<>(std::string_view body)>& decode);

struct Listing {
  std::vector<RemotePlay> Plays;
  ListResponse First;  // the first page's answer, for its taxonomy and tabs
};
base::Result<ListResponse> page(const Client& site, const base::Ctx& ctx, const Query& query, int64_t offset);
// Every play matching the query; progress gets (plays collected, total).
base::Result<Listing> listAll(const Client& site, const base::Ctx& ctx, const Query& query,
                              const std::function<void(int64_t, int64_t)>& progress = nullptr);
base::Result<std::vector<int64_t>> listIDs(const Client& site, const base::Ctx& ctx, const Query& query);
base::Result<std::vector<int64_t>> recommendations(const Client& site, const base::Ctx& ctx);

// ---- a play's files on disk (records.cpp) ----

// A play's download state kept beside its catalogue record.
struct LocalState {
  int64_t RevisionID = 0;  // the revision whose firmware is on disk
  std::string SHA256;
  int64_t FirmwareSize = 0;
  std::map<std::string, std::string> Assets;  // picture key -> URL it came from
  std::string Avatar;
  base::Time SyncedAt;
};

// meta.json: the site's record as it was sent, and the local state.
struct MetaFile {
  std::optional<std::string> Remote;  // the record's bytes; nothing when never stored
  LocalState Local;
};

// meta.json of a play, or nothing when missing, unreadable or malformed.
std::optional<MetaFile> readMeta(const std::string& root, const std::string& slug);
// meta.json parsed from its text, or nothing when malformed.
std::optional<MetaFile> decodeMeta(std::string_view text);
base::Result<std::string> encodeMeta(const MetaFile& m);

// Every read-modify-write of the plays' meta.json files. Each holds its
// play's stripe lock (including the disk write: two tasks never interleave
// on one play, while different plays write side by side). A write is either
// durable at once, or staged: the catalogue phase writes a record for every
// play, and one flush of the file system for a batch of them costs far less
// than one per file. A staged write sits in a temporary beside its file
// until Flush makes all staged temporaries durable at once and then renames
// each over its file, so that readers and a crash only ever see the old or
// the new file whole (the next run removes a crash's temporaries). Until the
// rename, the staged bytes are what an update of the same play starts from.
//
// The store also remembers the local state it last put in place for each
// file, so that a run's index is built from what the run wrote instead of
// reading every meta.json back. Nothing but the store writes these files,
// and a run forgets everything when it starts and ends (a library moved
// away and back must not be answered from memory).
class MetaStore {
 public:
  enum class Write { Durable, Staged };
  base::Result<> Update(const std::string& root, const std::string& slug, const std::optional<std::string>& raw,
                        const std::function<void(LocalState&)>& change, Write how);
  // Makes the writes staged so far durable, then visible.
  base::Result<> Flush(const std::string& root);
  // Drops what is staged: its temporaries go, the files stay as they were.
  void Discard();
  size_t StagedCount() const;
  // The local state of the meta.json at `path` as this store last put it in
  // place (renamed over the file); nothing when it has not, or no longer
  // knows: then the file is what to read.
  std::optional<LocalState> Written(const std::string& path) const;
  void Forget();

 private:
  std::mutex& stripe(const std::string& path) { return stripes_[std::hash<std::string>{}(path) % stripes_.size()]; }
  std::map<std::string, std::string> staged() const;
  // Takes each write of `batch` that is still the staged one of its file out
  // of the staged set and hands it to `fn`, under the file's stripe; stops
  // at the first failure.
  // `placing`: `fn` puts the temporary in place of its file (else it drops it).
  base::Result<> settle(const std::map<std::string, std::string>& batch, bool placing,
                        const std::function<base::Result<>(const std::string& tmp, const std::string& path)>& fn);

  std::array<std::mutex, 64> stripes_;
  std::mutex flushMu_;
  mutable std::mutex mu_;                          // stagedTemp_ (taken inside a stripe)
  std::map<std::string, std::string> stagedTemp_;  // meta.json path -> its staged temporary
  // What each file holds, or will hold once its staged temporary is renamed
  // over it (mu_).
  std::map<std::string, LocalState> written_;
};

// Flushes a run's staged records a batch at a time on a thread of its own,
// so that no worker stops its downloads while the file system is flushed. A
// failure of the disk ends `ctx`. Destroying it waits for a flush in progress.
class BatchFlusher {
 public:
  BatchFlusher(MetaStore& metas, std::string root, base::Ctx ctx);
  ~BatchFlusher();
  BatchFlusher(const BatchFlusher&) = delete;
  BatchFlusher& operator=(const BatchFlusher&) = delete;
  // Told after each staged write; starts a flush once a batch is waiting.
  void Staged();

 private:
  void loop();

  MetaStore& metas_;
  const std::string root_;
  const base::Ctx ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool due_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// Picture keys wanted for a record, with their URLs.
std::map<std::string, std::string> wantedAssets(const RemotePlay& record);
std::string extOf(const std::string& url);
library::Play normalize(const RemotePlay& record, const std::string& playDir, const LocalState& local);
int64_t galleryIndex(const std::string& key);
// The index of the kept records, then the removed plays found on disk.
std::pair<library::Index, int64_t> buildIndex(const std::string& root, const std::vector<RemotePlay>& kept,
                                              const std::map<std::string, LocalState>& locals,
                                              const ListResponse& first, bool complete,
                                              const std::vector<library::Topic>& topics,
                                              const std::vector<int64_t>& recommendations, const std::string& origin);
// True for a missing folder and one holding nothing but a Finder's .DS_Store.
base::Result<bool> isEmptyDir(const std::string& path);
// The local image matches the listed firmware (hash ignoring case, exact size).
bool firmwareCurrent(const std::string& root, const RemotePlay& record, const std::optional<MetaFile>& meta);

// ---- the library move (move.cpp) ----

// `path` is `base` or lies inside it (both absolute and clean).
bool within(const std::string& path, const std::string& base);
// The library's folder `from` and the folder `to` made absolute, when `to`
// may receive the library (Manager::CheckMoveTarget).
base::Result<std::pair<std::string, std::string>> moveFolders(const std::string& from, const std::string& to);

// A write target that only counts: each write adds its length to `bytes`.
struct CountingWriter {
  std::atomic<int64_t>& bytes;
  void Write(std::string_view chunk) { bytes += static_cast<int64_t>(chunk.size()); }
};
// Copies the regular file `source` to `destination` (created or emptied,
// 0666 less the umask) and through `counter`, and flushes the copy to
// stable storage; the first failure of reading, writing or flushing.
base::Result<> copyFile(const std::string& source, const std::string& destination, CountingWriter& counter);

// ---- the engine behind Manager ----

// One firmware download outside a run's firmware phase gives up after this long.
inline constexpr auto kFirmwareLimit = std::chrono::seconds(300);
// Plays one batch download accepts, at most.
inline constexpr size_t kBatchLimit = 40;

// Waits before picture retries that one run may take in all: a broken
// picture host must not hold a sync for minutes (pictures that fail are
// tried again by the next run).
inline constexpr Duration kPictureRetryBudget = std::chrono::seconds(20);

// What the phases of one sync run hand on to each other (run.cpp). Its
// context ends with the user's cancel, or with the disk failure that ends
// the run (then its reason is a diskError).
struct Run {
  base::Ctx ctx;
  std::string root;
  RetryBudget pictureRetries{kPictureRetryBudget};
  // Pictures no longer wanted: removed only once an index that does not
  // name them is written, so that the index on disk never points to a
  // missing file.
  std::mutex staleMu;
  std::vector<std::string> stale;
  Listing listed;
  std::optional<library::Index> previous;
  std::vector<library::Topic> topics;
  std::vector<int64_t> recommendations;
  std::vector<RemotePlay> kept;                           // listed plays with valid slugs
  std::map<std::string, std::optional<MetaFile>> before;  // their meta.json as the run found it
  std::unique_ptr<BatchFlusher> flusher;                  // during the catalogue phase
  std::vector<const RemotePlay*> planned;                 // firmware to fetch, pointing into kept
  int64_t plannedBytes = 0;
};

// How a task ended: the phase it ends in and, for a failure, the code and error.
struct Ending {
  syncer::Phase Phase;
  std::string_view Code = {};
  std::optional<base::Error> Err = {};
};

// The working parts behind Manager: its records, the threads its tasks run
// on and the sync run. Manager's methods are the ways in; they act on it as
// its friend.
class Engine {
 public:
  Engine(Client client, int catalogWorkers, int firmwareWorkers);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

 private:
  friend class syncer::Manager;
  friend struct TestAccess;

  // Task bookkeeping (manager.cpp).
  // Ends every task and waits for the last one; no task starts afterwards.
  void shutdown();
  // Calls the index hook; setOnIndex waits while a call is in progress.
  void indexWritten(const IndexWritten& written);
  void setOnIndex(IndexHook fn);
  State snapshot() const;
  void resetReady();
  void startTask(std::function<void()> fn);
  base::Result<base::Ctx> begin(Kind kind);
  void finish(const Ending& end);
  void set(const std::function<void(State&)>& change);
  void speedMeter(base::Ctx ctx);
  void addCurrent(const std::string& title);
  void removeCurrent(const std::string& title);
  void markReady(const std::string& slug);
  // Hands each play to one of `n` workers running `work`.
  void forEach(const base::Ctx& ctx, const std::vector<const RemotePlay*>& plays, int n,
               const std::function<void(const RemotePlay&)>& work);

  // The sync run, one function a phase; each answers how the run ended when
  // it ended it (run.cpp).
  void run(base::Ctx ctx, std::string root);
  std::optional<Ending> makeFolders(Run& r);
  std::optional<Ending> listPlays(Run& r);
  std::optional<Ending> fetchExtras(Run& r);
  std::optional<Ending> planFirmware(Run& r);
  std::optional<Ending> syncCatalog(Run& r);
  std::optional<Ending> fetchPlannedFirmware(Run& r);
  Ending writeFinalIndex(Run& r);
  // Writes the index and, once it is written, removes the pictures it no
  // longer names.
  base::Result<> writeRunIndex(Run& r, bool complete);

  // A play's files (records.cpp).
  base::Result<> download(const base::Ctx& ctx, const std::string& url, const std::string& root, int64_t limit,
                          const std::function<base::Result<>(const std::string& tmp)>& verify, const std::string& dest);
  void syncRecord(Run& r, const RemotePlay& record);
  std::string ensureAvatar(Run& r, const std::string& url);
  std::vector<library::Topic> fetchTopics(const base::Ctx& ctx, const ListResponse& first,
                                          const std::optional<library::Index>& previous);
  base::Result<> writeIndex(const std::string& root, const std::vector<RemotePlay>& kept, const ListResponse& first,
                            bool complete, const std::vector<library::Topic>& topics,
                            const std::vector<int64_t>& recommendations);

  // The library move (move.cpp): the task, the move itself, and its two ways.
  void moveTask(const base::Ctx& ctx, const std::string& from, const std::string& to,
                const std::function<base::Result<>()>& save);
  base::Result<> move(const base::Ctx& ctx, const std::string& from, const std::string& to,
                      const std::function<base::Result<>()>& save);
  // `parents`: the folders that lead to `to`, to be flushed with it.
  base::Result<> settleRename(const std::string& from, const std::string& to, const std::vector<std::string>& parents,
                              const std::function<base::Result<>()>& save);
  base::Result<> copyLibrary(const base::Ctx& ctx, const std::string& from, const std::string& to,
                             const std::vector<std::string>& parents, const std::function<base::Result<>()>& save);

  // The update check (update.cpp).
  void checkUpdates(const base::Ctx& ctx, const std::optional<library::Index>& index);

  // Firmware (firmware.cpp).
  base::Result<> fetchOne(const std::string& root, const std::string& slug);
  base::Result<> fetchFirmware(const base::Ctx& ctx, const std::string& root, const RemotePlay& record);
  void runFirmwareQueue(const base::Ctx& ctx, const std::string& root, const std::vector<const RemotePlay*>& planned,
                        const std::map<std::string, std::optional<MetaFile>>& before);
  void fetchAlone(const std::string& root, const RemotePlay& record);
  void fetchDone(const std::string& slug, const base::Result<>& result);
  void endJoinedFetch();  // under mu_

  // The batch download (batch.cpp).
  base::Result<> startBatch(const std::string& root, const std::vector<std::string>& slugs);
  void cancelBatch();
  void runBatch(const base::Ctx& ctx, const std::string& root, const std::vector<RemotePlay>& queued);
  // Downloads one queued play, waiting out the throttle and trying again
  // after every 429; nothing when the batch was cancelled meanwhile.
  std::optional<base::Result<>> batchDownload(const base::Ctx& ctx, const std::string& root, const RemotePlay& record);

  Client client_;
  int catalogWorkers_;
  int firmwareWorkers_;
  // Every task's context descends from this one; shutdown ends it.
  const base::Ctx life_ = base::Context::WithCancel(base::Context::Background());

  std::mutex hookMu_;  // held while the hook runs, so that it is never replaced mid-call
  IndexHook onIndex_;

  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  State state_;
  UpdateInfo update_;
  FetchState fetch_;
  BatchState batch_;
  base::Ctx cancel_;       // context of the running run or move
  base::Ctx batchCancel_;  // context of the running batch
  std::set<std::string> ready_;
  int64_t readyVersion_ = 0;
  // Slugs a single fetch asked to be served next; present only during a
  // run's firmware phase.
  std::optional<std::deque<std::string>> priority_;
  std::optional<RemotePlay> joined_;  // the record of a fetch that joined the firmware phase

  std::atomic<int64_t> bytes_{0};
  std::atomic<bool> prefetch_{false};

  // Avatar files being downloaded or known to exist: one task fetches a
  // given file while the others wait for it.
  struct AvatarEntry {
    std::shared_ptr<std::promise<void>> promise;
    std::shared_future<void> done;
  };
  std::mutex avatarsMu_;
  std::map<std::string, AvatarEntry> avatars_;

  std::function<void()> copyStep_;  // set by tests before a move starts

  MetaStore metas_;
  Throttle throttle_;

  // Tasks started by the engine run on threads of their own; the destructor
  // cancels them and waits for the last one.
  std::mutex tasksMu_;
  std::condition_variable tasksDone_;
  int tasks_ = 0;
};

// What the package's tests reach inside a manager: the brake on firmware
// downloads (to set its clock), and a step called on a copying move's task
// after each file it has copied (to act at an exact point of a copy).
struct TestAccess {
  static Throttle& throttle(Manager& m) { return m.engine_->throttle_; }
  static void setCopyStep(Manager& m, std::function<void()> step) { m.engine_->copyStep_ = std::move(step); }
};

}  // namespace syncer::detail
