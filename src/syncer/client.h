#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/time.h"

namespace syncer {

using Duration = std::chrono::nanoseconds;

// A catalogue query: key to values, as in a URL's query.
using Query = std::map<std::string, std::vector<std::string>>;

// Waits `d` unless the context ends first; true when the whole time passed.
using Sleeper = std::function<bool(const base::Ctx&, Duration)>;
bool contextSleep(const base::Ctx& ctx, Duration d);

// Payload of a failed exchange: any status but 200.
struct HTTPError {
  int Status = 0;
  std::string URL;
  Duration RetryAfter{0};  // the server's advice, 0 when absent or unusable
};
// "HTTP <status>: <url>" carrying an HTTPError.
base::Error httpError(int status, std::string url, Duration retryAfter = Duration(0));

// Marks an error as not worth retrying; the message stays the wrapped one's.
struct permanentMark {};
base::Error permanent(const base::Error& err);
bool isPermanent(const base::Error& err);

// The Retry-After header as a duration: whole seconds or an HTTP-date; 0 for
// anything else. `now` is the moment dates are measured from.
Duration parseRetryAfter(std::string_view text);
Duration parseRetryAfter(std::string_view text, base::Time now);

bool retryable(const base::Error& err, bool retry429);
// Runs `attempt` up to three times, waiting between attempts through `sleep`.
base::Result<> retryLoop(const base::Ctx& ctx, bool retry429, const std::function<base::Result<>()>& attempt,
                         const Sleeper& sleep = contextSleep);

// ---- the catalogue's wire records ----

struct remoteText {
  std::string Zh;
  std::string En;
};

struct remoteAuthor {
  std::string Name;
  bool IsOfficial = false;
  std::string AvatarURL;
};

struct remoteFirmware {
  bool Available = false;
  int64_t Size = 0;
  std::string SHA256;
  std::string URL;
  std::string Format;
};

struct remotePlay {
  int64_t ID = 0;
  std::string Slug;
  std::string Source;
  int64_t RevisionID = 0;
  remoteText Title;
  remoteText Description;
  remoteText Instructions;
  remoteText Changelog;
  std::string CategoryKey;
  std::string Category;
  std::vector<std::string> Tags;
  bool MustPlay = false;
  bool MultiDevice = false;
  bool ChildFriendly = false;
  bool IsOfficial = false;
  std::string Author;
  std::optional<remoteAuthor> AuthorProfile;
  std::string Image;
  std::string Thumbnail;
  std::vector<std::string> Images;
  std::string PublishedAt;
  std::optional<std::string> UpdatedAt;
  int64_t Downloads = 0;
  int64_t Hearts = 0;
  int64_t Favorites = 0;
  int64_t CommentCount = 0;
  int64_t Views = 0;
  std::string DownloadURL;
  std::optional<remoteFirmware> Firmware;

  // The record's bytes exactly as the site sent them.
  std::string raw;

  // "categoryKey" when set, else "category".
  const std::string& category() const { return CategoryKey.empty() ? Category : CategoryKey; }
  // The firmware can be downloaded and is in the one format we install.
  bool offered() const;
};

struct pagination {
  int64_t Total = 0;
  bool HasMore = false;
};

struct discoveryTag {
  std::string Key;
  remoteText Name;
  bool Enabled = false;
};

struct discoveryTab {
  std::string Key;
  remoteText Name;
  bool Enabled = false;
  bool Visible = false;
};

struct bootstrapInfo {
  std::vector<int64_t> Recommendations;  // the "id" of each entry
};

struct listResponse {
  bool OK = false;
  std::vector<remotePlay> Plays;
  pagination Pagination;
  std::map<std::string, int64_t> CategoryCounts;
  std::vector<discoveryTag> DiscoveryTags;
  std::vector<discoveryTab> DiscoveryTabs;
  std::string TaxonomyVersion;
  std::optional<bootstrapInfo> Bootstrap;
};

// Decodes the first JSON value of a catalogue answer (bytes after it are
// ignored), keeping each play record's own bytes in `raw`.
base::Result<listResponse> decodeListResponse(std::string_view body);

// Decodes one play record (as kept in meta.json); `raw` keeps its bytes.
base::Result<remotePlay> decodeRemotePlay(std::string_view raw);

// Standard URL form encoding with keys in ascending order.
std::string encodeQuery(const Query& query);

// ---- the client ----

inline constexpr size_t kMaxJSONBody = 64 << 20;
inline constexpr int kPageSize = 50;

struct listing {
  std::vector<remotePlay> Plays;
  listResponse First;  // the first page's answer, for its taxonomy and tabs
};

// The community catalogue client. It holds no mutable state and serves
// every task at once.
struct Client {
  std::string Origin;
  std::shared_ptr<base::HttpClient> HTTP;
  std::string UserAgent;
  // How retries wait; tests replace it to observe the delays.
  Sleeper Sleep = contextSleep;

  // A client for `origin` with the program's user agent and a 180 s limit
  // per request.
  static Client New(std::string origin);

  // The reference resolved against Origin, refused unless it stays on the
  // origin's scheme and host.
  base::Result<std::string> absolute(std::string_view ref) const;
  // A same-site GET whose status is 200; the caller reads the body.
  base::Result<base::HttpResponse> open(const base::Ctx& ctx, std::string_view ref) const;
  // GETs `path` and hands its body (at most 64 MiB) to `decode`, retrying
  // failed attempts (429 included).
  base::Result<> getJSON(const base::Ctx& ctx, std::string_view path,
                         const std::function<base::Result<>(std::string_view body)>& decode) const;
  base::Result<listResponse> page(const base::Ctx& ctx, const Query& query, int64_t offset) const;
  // Every play matching the query; progress gets (plays collected, total).
  base::Result<listing> listAll(const base::Ctx& ctx, const Query& query,
                                const std::function<void(int64_t, int64_t)>& progress = nullptr) const;
  base::Result<std::vector<int64_t>> listIDs(const base::Ctx& ctx, const Query& query) const;
  base::Result<std::vector<int64_t>> recommendations(const base::Ctx& ctx) const;
};

// The shared brake on firmware downloads after 429 answers.
class throttle {
 public:
  using NowFn = std::function<base::Time()>;
  static constexpr Duration kBaseDelay = std::chrono::seconds(30);
  static constexpr Duration kMaxDelay = std::chrono::seconds(600);
  static constexpr int kMaxExponent = 6;

  throttle();
  throttle(NowFn now, Sleeper sleep);

  // Replaces the clock; only before the throttle is shared with other threads.
  void setClock(NowFn now, Sleeper sleep);
  base::Time Now() const;
  base::Time Until() const;
  // Records a 429 and returns the new moment downloads may start again.
  base::Time hit(Duration retryAfter);
  void ok();
  // Blocks while Until is in the future, looking again every second at most.
  base::Result<> wait(const base::Ctx& ctx) const;

 private:
  mutable std::mutex mu_;
  base::Time until_;
  int strikes_ = 0;
  NowFn now_;
  Sleeper sleep_;
};

}  // namespace syncer
