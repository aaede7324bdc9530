// A play's files on disk: meta.json, pictures, avatars, downloads, and the
// index built from them.

#include <algorithm>
#include <cctype>
#include <future>

#include "base/fs.h"
#include "base/json_members.h"
#include "base/strings.h"
#include "syncer/internal.h"

namespace syncer::detail {

// Read through base::JsonReader, written in member-list order.
void to_json(base::Json& j, const LocalState& v);
// Declared here, ahead of the anonymous namespace, though the bodies need the member list defined
// inside it.
void from_json(const base::Json& j, LocalState& v);

namespace {

// One play's record and download state; anything larger is not a meta.json
// (it reads as missing and the next catalogue step rewrites it).
constexpr size_t kMaxMetaSize = 8 << 20;
// 20 << 20 is 20,971,520 bytes. download accepts a file of exactly this size and rejects one that
// is a byte longer.
constexpr int64_t kPictureLimit = 20 << 20;
constexpr int64_t kAvatarLimit = 5 << 20;
// Staged meta.json writes made durable together (a crash loses at most this
// many records' progress, which the next run fetches again).
constexpr size_t kStagedBatch = 300;

// The value 0 to 15 of a hex digit in either case, or -1 for any other character, which urlPath
// takes as a broken escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded path of a URL, or nothing when the URL does not parse.
std::optional<std::string> urlPath(std::string_view url) {
  // The cast to unsigned keeps bytes from 0x80 up, such as raw UTF-8, from looking negative and
  // being refused as control characters.
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  // When the mark is absent, find gives npos and substr keeps the whole text, so both cuts are
  // harmless on a plain URL.
  url = url.substr(0, url.find('#'));
  url = url.substr(0, url.find('?'));
  // A scheme is letters, digits, "+", "-", "." after a first letter, up to ":".
  if (auto colon = url.find(':');
      colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
    // A colon further along is not a scheme: in "a/b:c" the slash fails this test and the text
    // stays whole as a path.
    bool scheme = std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon),
                              [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
    if (scheme) url.remove_prefix(colon + 1);
  }
  if (url.starts_with("//")) {
    auto slash = url.find('/', 2);
    url = slash == std::string_view::npos ? std::string_view{} : url.substr(slash);
  }
  std::string out;
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') {
      out += url[i];
      continue;
    }
    // An escape needs two hex digits after it, so a path that ends in "%4" is refused rather than
    // read past its end.
    if (i + 2 >= url.size() || hexValue(url[i + 1]) < 0 || hexValue(url[i + 2]) < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a slash. Callers split the decoded path, so an escaped slash
    // separates segments like a plain one.
    out += static_cast<char>(hexValue(url[i + 1]) * 16 + hexValue(url[i + 2]));
    i += 2;
  }
  return out;
}

constexpr auto kLocalMembers = std::tuple{
    base::Member("revisionId", &LocalState::RevisionID),     base::Member("sha256", &LocalState::SHA256),
    base::Member("firmwareSize", &LocalState::FirmwareSize), base::Member("assets", &LocalState::Assets),
    base::MemberUnlessZero("avatar", &LocalState::Avatar),   base::Member("syncedAt", &LocalState::SyncedAt)};

}  // namespace

// ---- record files ----

void to_json(base::Json& j, const LocalState& v) {
  base::WriteMembers(j, v, kLocalMembers);
  j["syncedAt"] = v.SyncedAt.UTC();  // in UTC whatever offset it was read with
}

void from_json(const base::Json& j, LocalState& v) { base::ReadMembers(j, v, kLocalMembers); }

// meta.json text: the remote record re-indented as it came, then the local state.
base::Result<std::string> encodeMeta(const MetaFile& m) {
  // A play without a record is written as null, which decodeMeta turns back into an unset Remote.
  std::string remote = "null";
  if (m.Remote) {
    auto indented = base::IndentJSON(*m.Remote, "  ", "  ");
    if (!indented) return base::Fail(indented.error());
    remote = *indented;
  }
  auto local = base::IndentJSON(base::EncodeJSON(base::Json(m.Local)), "  ", "  ");
  if (!local) return base::Fail(local.error());
  return "{\n  \"remote\": " + remote + ",\n  \"local\": " + *local + "\n}";
}

// Nothing is returned for text that is not a JSON object. A missing "remote" or "local" is no
// error: that half keeps its default value.
std::optional<MetaFile> decodeMeta(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  MetaFile m;
  // The record stays text: it is stored again exactly as it was read.
  if (auto it = doc->find("remote"); it != doc->end() && !it->is_null()) m.Remote = it->dump();
  if (auto it = doc->find("local"); it != doc->end()) {
    // A wrong type anywhere in the local state rejects the file.
    auto local = base::DecodeJSON<LocalState>(*it);
    if (!local) return std::nullopt;
    m.Local = std::move(*local);
  }
  return m;
}

std::optional<MetaFile> readMeta(const std::string& root, const std::string& slug) {
  auto text = base::ReadFileLimited(library::Library{root}.MetaPath(slug), kMaxMetaSize);
  if (!text) return std::nullopt;
  return decodeMeta(*text);
}

base::Result<> MetaStore::Update(const std::string& root, const std::string& slug,
                                 const std::optional<std::string>& raw, const std::function<void(LocalState&)>& change,
                                 Write how) {
  // Update reads, changes and rewrites one file. The stripe lock is held throughout, so two
  // updates of the same path cannot lose each other's change. mu_ guards just the maps and is
  // always taken after the stripe, the same order settle uses.
  const std::string path = library::Library{root}.MetaPath(slug);
  std::lock_guard lock(stripe(path));
  std::string staged;
  {
    std::lock_guard stagedLock(mu_);
    if (auto it = stagedTemp_.find(path); it != stagedTemp_.end()) staged = it->second;
  }
  std::optional<MetaFile> before;
  // A staged temporary is newer than the file in place. Starting from the file instead would drop
  // the change that is still waiting for its flush.
  if (auto text = base::ReadFileLimited(staged.empty() ? path : staged, kMaxMetaSize)) before = decodeMeta(*text);
  MetaFile m = std::move(before).value_or(MetaFile{});
  // Without a new record the stored one stays, so a caller can change the local state alone.
  if (raw) m.Remote = *raw;
  change(m.Local);
  // Set after the callback, so whatever it does to SyncedAt is overwritten.
  m.Local.SyncedAt = base::Time::Now().UTC();
  auto text = encodeMeta(m);
  if (!text) return base::Fail(text.error());

  // The new write replaces a staged one, whose temporary goes.
  auto forgetStaged = [&] {
    if (staged.empty()) return;
    (void)base::Remove(staged);
    // Takes mu_ itself, so forgetStaged must run before the caller locks mu_; remember, in
    // contrast, expects mu_ to be held already.
    std::lock_guard stagedLock(mu_);
    stagedTemp_.erase(path);
  };
  // What the file holds from now on, as readMeta would read it back (it
  // reads a file above its limit as missing). After a failure the file is
  // read instead.
  auto remember = [&](bool ok) {
    if (ok && text->size() <= kMaxMetaSize) {
      written_[path] = m.Local;
    } else {
      written_.erase(path);
    }
  };
  if (how == Write::Durable) {
    auto written = base::WriteFileAtomic(path, *text, 0600);
    // Once the new text is in place the staged one has to go, or the next Flush would rename older
    // content over it. If the write failed, the staged one stays and can still be placed.
    if (written) forgetStaged();
    std::lock_guard stagedLock(mu_);
    remember(written.has_value());
    return written;
  }
  // The staged text waits beside its target under a temporary name. Flush makes a whole batch
  // durable with one file system sync, instead of paying for a sync per record.
  auto tmp = base::WriteTemporaryBeside(path, *text, 0600, false);
  if (!tmp) {
    std::lock_guard stagedLock(mu_);
    remember(false);
    return base::Fail(tmp.error());
  }
  // The old entry is erased before the new one is stored: both use the same path as key, so the
  // other order would erase the new entry.
  forgetStaged();
  std::lock_guard stagedLock(mu_);
  stagedTemp_[path] = *tmp;
  remember(true);
  return {};
}

std::map<std::string, std::string> MetaStore::staged() const {
  // Returns a copy, so settle can walk it while updates go on changing the map.
  std::lock_guard lock(mu_);
  return stagedTemp_;
}

// Applies fn to each entry of the batch that is still current, and stops at the first failure,
// leaving the entries after it staged. Locks are taken per entry, so updates of other plays can
// get in between.
base::Result<> MetaStore::settle(
    const std::map<std::string, std::string>& batch, bool placing,
    const std::function<base::Result<>(const std::string& tmp, const std::string& path)>& fn) {
  for (const auto& [path, tmp] : batch) {
    std::lock_guard lock(stripe(path));
    std::lock_guard stagedLock(mu_);
    // A later update replaced this one meanwhile, and removed its temporary.
    auto it = stagedTemp_.find(path);
    // Comparing the temporary's name, not just the path, tells a rewritten entry from the one in
    // the batch. The newer write was not covered by the sync that came before and has to wait for
    // the next flush.
    if (it == stagedTemp_.end() || it->second != tmp) continue;
    stagedTemp_.erase(it);
    auto done = fn(tmp, path);
    // The file keeps what it held before the staged write.
    if (!placing || !done) written_.erase(path);
    if (!done) return done;
  }
  return {};
}

base::Result<> MetaStore::Flush(const std::string& root) {
  // Flush and Discard exclude each other, so a batch that is being synced is not thrown away
  // halfway through.
  std::lock_guard flushing(flushMu_);
  // The batch is taken before the sync. A write staged after this point may not be on disk when
  // the sync returns, so it must not be renamed in this round.
  const auto batch = staged();
  if (batch.empty()) return {};
  // Durable first: a rename is only ever done for bytes already on disk.
  if (auto synced = base::SyncFileSystem(root); !synced) return synced;
  return settle(batch, true, base::ReplaceWithTemporary);
}

void MetaStore::Discard() {
  // Dropping the staged writes leaves each target file with the content it had before them; settle
  // also forgets what written_ said about those paths.
  std::lock_guard flushing(flushMu_);
  (void)settle(staged(), false, [](const std::string& tmp, const std::string&) { return base::Remove(tmp); });
}

size_t MetaStore::StagedCount() const {
  std::lock_guard lock(mu_);
  return stagedTemp_.size();
}

// The local state a path's file is known to hold, kept so that writeIndex need not read and parse
// it again. Nothing means "not known here", not "no such file": the caller then reads the disk.
std::optional<LocalState> MetaStore::Written(const std::string& path) const {
  std::lock_guard lock(mu_);
  if (stagedTemp_.contains(path)) return std::nullopt;  // not in place yet
  auto it = written_.find(path);
  if (it == written_.end()) return std::nullopt;
  return it->second;
}

void MetaStore::Forget() {
  // Clears just the remembered states. Staged writes are untouched and still wait for Flush or
  // Discard.
  std::lock_guard lock(mu_);
  written_.clear();
}

BatchFlusher::BatchFlusher(MetaStore& metas, std::string root, base::Ctx ctx)
    : metas_(metas), root_(std::move(root)), ctx_(std::move(ctx)), thread_([this] { loop(); }) {}

BatchFlusher::~BatchFlusher() {
  {
    // Set under the lock so the change cannot fall between the thread's check of its condition and
    // its going to sleep, where the notify would be missed.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  // Waits for a flush in progress. One that was asked for but has not begun is not carried out,
  // since loop looks at stop_ first.
  thread_.join();
}

void BatchFlusher::Staged() {
  // With 299 writes staged nothing happens; the 300th wakes the thread. due_ is a flag and not a
  // count, so several calls before the thread wakes ask for one flush.
  if (metas_.StagedCount() < kStagedBatch) return;
  {
    std::lock_guard lock(mu_);
    due_ = true;
  }
  cv_.notify_one();
}

void BatchFlusher::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return due_ || stop_; });
    if (stop_) return;
    due_ = false;
    // The flush can take long. Holding mu_ through it would block the workers in Staged and the
    // destructor.
    lock.unlock();
    // Writes staged during this flush wait for the next one, which the next
    // staged write asks for.
    if (auto flushed = metas_.Flush(root_); !flushed) endOnDiskFault(ctx_, flushed.error());
    lock.lock();
  }
}

// ---- downloads ----

base::Result<> Engine::download(const base::Ctx& ctx, const std::string& url, const std::string& root, int64_t limit,
                                const std::function<base::Result<>(const std::string& tmp)>& verify,
                                const std::string& dest) {
  // Fetches url into a temporary and renames it to dest as the last step, so a partial or rejected
  // file never shows up under the final name. Errors of the request itself are passed on as they
  // are, while those of the local disk are marked permanent.
  auto res = open(client_, ctx, url);
  if (!res) return base::Fail(res.error());
  // A failure to store the file is ours, not the site's: asking the site
  // again does not help.
  auto local = [](const base::Error& err) { return base::Fail(permanent(err)); };
  const std::string tmpDir = library::Library{root}.TempDir();
  if (auto r = base::MakeDirs(tmpDir, 0755); !r) return local(r.error());
  // Removed when this call returns, unless it became `dest`.
  auto tmp = base::TempFile::Create(tmpDir, "dl-");
  if (!tmp) return local(tmp.error());

  // Copy at most limit + 1 bytes, counting them as they arrive.
  int64_t received = 0;
  // Kept apart from Read's own result, because a callback that stops the read early cannot say
  // why.
  std::optional<base::Error> writeErr;
  auto read = res->Read([&](std::string_view chunk) {
    bytes_ += static_cast<int64_t>(chunk.size());
    // The one extra byte tells "exactly at the limit" from "too long". With limit 10, 8 received
    // and a chunk of 5, room is 3: three bytes are stored, received becomes 11, and the read
    // stops.
    int64_t room = limit + 1 - received;
    std::string_view part = chunk.substr(0, static_cast<size_t>(std::min<int64_t>(room, chunk.size())));
    if (auto w = tmp->Handle().WriteAll(tmp->Path(), part); !w) {
      writeErr = w.error();
      return false;
    }
    received += static_cast<int64_t>(part.size());
    return received <= limit;
  });
  res->Close();
  auto closed = tmp->Handle().Close(tmp->Path());
  // The write error is looked at first: it is what ended the read, and it must be reported as a
  // disk failure whatever Read returned.
  if (writeErr) return local(*writeErr);
  if (!read) return base::Fail(read.error());
  if (!closed) return local(closed.error());
  if (received > limit) return base::Fail(permanent(base::ErrFileTooLarge));
  if (verify) {
    // The check sees the closed file before the rename. A disk fault during it is made permanent
    // like the others; a mismatch goes back unchanged.
    if (auto r = verify(tmp->Path()); !r) return base::IsDiskFault(r.error()) ? local(r.error()) : r;
  }
  if (auto r = base::MakeDirs(base::DirName(dest), 0755); !r) return local(r.error());
  if (auto r = tmp->RenameTo(dest); !r) return local(r.error());
  return {};
}

// ---- catalogue work ----

std::string extOf(const std::string& url) {
  // The file extension in lower case, taken from the path's last segment: "/a/b.PNG?w=1" gives
  // ".png". A dot in a folder name does not count, so "/v1.2/photo" gives ".webp", as do an
  // unparsable URL and an extension that is not a picture's.
  auto path = urlPath(url);
  if (!path) return ".webp";
  auto slash = path->find_last_of('/');
  auto dot = path->find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return ".webp";
  std::string ext = base::ToLower(path->substr(dot));
  return library::PictureExtension(ext) ? ext : ".webp";
}

// Each key is both the name in LocalState's Assets and the file's path below the play's folder.
std::map<std::string, std::string> wantedAssets(const RemotePlay& record) {
  std::map<std::string, std::string> want;
  if (!record.Image.empty()) want["cover" + extOf(record.Image)] = record.Image;
  if (!record.Thumbnail.empty()) want["thumb" + extOf(record.Thumbnail)] = record.Thumbnail;
  for (size_t i = 0; i < record.Images.size(); ++i) {
    // The number is the position in Images, with empty entries counted: {"a.png", "", "c.jpg"}
    // gives gallery/0.png and gallery/2.jpg.
    if (!record.Images[i].empty()) want["gallery/" + std::to_string(i) + extOf(record.Images[i])] = record.Images[i];
  }
  return want;
}

// Brings one play's pictures, avatar and meta.json up to date with its record. The meta.json write
// is staged, and files that are no longer wanted are just noted in r.stale, because the current
// index may still name them.
void Engine::syncRecord(Run& r, const RemotePlay& record) {
  const base::Ctx& ctx = r.ctx;
  const library::Library lib{r.root};
  const std::string dir = lib.PlayDir(record.Slug);
  // A failing disk ends the whole run: every later write would fail too.
  if (auto made = base::MakeDirs(dir, 0755); !made) {
    endOnDiskFault(ctx, made.error());
    return;
  }
  std::map<std::string, std::string> onDisk;
  if (auto meta = readMeta(r.root, record.Slug)) onDisk = meta->Local.Assets;

  const Sleeper retrySleep = r.pictureRetries.sleeper(client_.Sleep);
  const auto wanted = wantedAssets(record);
  std::map<std::string, std::string> kept;
  for (const auto& [key, url] : wanted) {
    // Cancelling returns before Update, so meta.json goes on describing the previous state.
    if (ctx->Done()) return;
    const std::string file = base::JoinPath(dir, key);
    auto have = onDisk.find(key);
    // All three must hold: the key is known, it came from this same URL, and the file has content.
    // A picture whose URL changed under the same key is fetched again over the old file.
    if (have != onDisk.end() && have->second == url && base::FileSize(file).value_or(0) > 0) {
      kept[key] = url;
      continue;
    }
    auto got = retryLoop(
        ctx, true, [&] { return download(ctx, url, r.root, kPictureLimit, nullptr, file); }, retrySleep);
    // A picture that could not be fetched is left out of kept but does not stop the play. As
    // Assets then lacks it, the next run tries again.
    if (got) {
      kept[key] = url;
    } else if (endOnDiskFault(ctx, got.error())) {
      return;
    }
  }

  std::string avatar;
  if (record.AuthorProfile && !record.AuthorProfile->AvatarURL.empty()) {
    avatar = ensureAvatar(r, record.AuthorProfile->AvatarURL);
  }
  const std::string firmwareSHA = record.Firmware ? base::ToLower(record.Firmware->SHA256) : "";
  auto written = metas_.Update(
      r.root, record.Slug, record.raw,
      [&](LocalState& local) {
        local.Assets = kept;
        local.Avatar = avatar;
        // The local firmware is still the one this record offers, so it takes over the record's
        // revision. With a different hash, or no firmware in the record, the revision stays that
        // of the file on disk.
        if (!local.SHA256.empty() && base::ToLower(local.SHA256) == firmwareSHA) local.RevisionID = record.RevisionID;
      },
      MetaStore::Write::Staged);
  if (written) r.flusher->Staged();
  if (!written) {
    endOnDiskFault(ctx, written.error());
    return;
  }
  // Pictures the record no longer wants go once the index stops naming them.
  std::lock_guard lock(r.staleMu);
  for (const auto& [key, url] : onDisk) {
    // Compared with wanted, not kept: a picture whose download failed this time is still wanted,
    // and its older file stays.
    if (!wanted.contains(key)) r.stale.push_back(base::JoinPath(dir, key));
  }
}

// Returns the avatar's path relative to the library, or "" when there is none to show. Plays are
// likely to share authors, so avatars_ holds one entry per file: the first caller downloads and
// the others wait for it.
std::string Engine::ensureAvatar(Run& r, const std::string& url) {
  const base::Ctx& ctx = r.ctx;
  auto path = urlPath(url);
  if (!path) return "";
  std::string p = *path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // The last segment after trailing slashes are gone: "/u/42.png/" gives "42.png". An empty path
  // gives "." and a bare "/" gives "/", which then face the same name check as the rest.
  std::string element =
      p.empty() ? "." : p.substr(p.find_last_of('/') == std::string::npos ? 0 : p.find_last_of('/') + 1);
  if (element.empty()) element = "/";
  // This segment comes from the URL and becomes a file name, so it has to pass as a slug first. It
  // is lowered just for the check; the file keeps the case it came with.
  if (!library::ValidSlug(base::ToLower(element))) return "";
  const std::string file = base::JoinPath(base::JoinPath(r.root, "avatars"), element);
  const std::string rel = "avatars/" + element;

  AvatarEntry entry;
  bool mine = false;
  {
    std::lock_guard lock(avatarsMu_);
    // Whoever inserts the entry owns the download. The entry is copied out under the lock, so the
    // download and the wait both run without it.
    auto [it, inserted] = avatars_.try_emplace(file);
    if (inserted) {
      it->second.promise = std::make_shared<std::promise<void>>();
      it->second.done = it->second.promise->get_future().share();
      mine = true;
    }
    entry = it->second;
  }
  if (mine) {
    if (base::FileSize(file).value_or(0) <= 0) {
      auto got = retryLoop(
          ctx, true, [&] { return download(ctx, url, r.root, kAvatarLimit, nullptr, file); },
          r.pictureRetries.sleeper(client_.Sleep));
      if (!got) endOnDiskFault(ctx, got.error());
    }
    // Set after success and failure alike, or the waiting callers would never wake. The promise
    // carries no result; each caller looks at the file instead.
    entry.promise->set_value();
  } else {
    entry.done.wait();
  }
  if (base::FileSize(file).value_or(0) > 0) return rel;
  // Forget the failed attempt so a later call tries again.
  std::lock_guard lock(avatarsMu_);
  // Several callers can see the same failure. The promise shows whether the entry is still that
  // attempt's: once one caller has erased it and another has begun anew, the rest must leave the
  // new entry alone.
  if (auto it = avatars_.find(file); it != avatars_.end() && it->second.promise == entry.promise) avatars_.erase(it);
  return "";
}

std::vector<library::Topic> Engine::fetchTopics(const base::Ctx& ctx, const ListResponse& first,
                                                const std::optional<library::Index>& previous) {
  struct TopicDef {
    std::string key, tag;
    library::Text name;
  };
  constexpr std::string_view kMustPlay = "must-play";
  constexpr std::string_view kEntryTab = "entry:";  // tabs that open a topic
  std::vector<TopicDef> defs;
  for (const auto& t : first.DiscoveryTags) {
    if (t.Enabled && t.Key == kMustPlay) defs.push_back({t.Key, t.Key, t.Name});
  }
  for (const auto& t : first.DiscoveryTabs) {
    if (t.Enabled && t.Visible && t.Key.starts_with(kEntryTab)) {
      // A tab "entry:puzzle" becomes the topic "puzzle", while the full key stays the tag to query
      // by.
      defs.push_back({t.Key.substr(kEntryTab.size()), t.Key, t.Name});
    }
  }
  std::vector<library::Topic> topics;
  for (const auto& d : defs) {
    library::Topic topic{d.key, d.tag, d.name, {}};
    // A failed query falls back to the IDs the previous index had under this key. Without any, the
    // topic is still listed, with no IDs.
    if (auto ids = listIDs(client_, ctx, Query{{"tag", {d.tag}}})) {
      topic.IDs = std::move(*ids);
    } else if (previous) {
      for (const auto& old : previous->Topics) {
        if (old.Key == d.key) {
          topic.IDs = old.IDs;
          break;
        }
      }
    }
    topics.push_back(std::move(topic));
  }
  return topics;
}

// ---- the index ----

int64_t galleryIndex(const std::string& key) {
  // "gallery/12.png" loses its 8-character prefix and then its extension, leaving "12" and the
  // result 12.
  std::string rest = key.starts_with("gallery/") ? key.substr(8) : key;
  auto slash = rest.find_last_of('/');
  auto dot = rest.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) rest = rest.substr(0, dot);
  // Eighteen digits always fit in an int64_t, so stoll cannot throw here. Anything that is not a
  // plain number sorts as 0.
  if (rest.empty() || rest.size() > 18 || !std::all_of(rest.begin(), rest.end(), ::isdigit)) return 0;
  return std::stoll(rest);
}

library::Play normalize(const RemotePlay& r, const std::string& playDir, const LocalState& local) {
  library::Play p;
  static_cast<library::PlayFacts&>(p) = r;
  p.Category = r.category();
  p.Official = r.IsOfficial;
  p.Author.Name = r.Author;
  if (p.Author.Name.empty() && r.AuthorProfile) p.Author.Name = r.AuthorProfile->Name;
  p.Author.Official = r.AuthorProfile && r.AuthorProfile->IsOfficial;
  p.Author.Avatar = local.Avatar;
  p.UpdatedAt = r.UpdatedAt.value_or("");
  p.Comments = r.CommentCount;

  const std::string prefix = "plays/" + r.Slug + "/";
  std::vector<std::pair<int64_t, std::string>> gallery;
  for (const auto& [key, url] : local.Assets) {
    if (key.starts_with("cover.")) {
      p.Cover = prefix + key;
    } else if (key.starts_with("thumb.")) {
      p.Thumb = prefix + key;
    } else if (key.starts_with("gallery/")) {
      gallery.emplace_back(galleryIndex(key), prefix + key);
    }
  }
  // The map yields its keys in text order, with "gallery/10.png" before "gallery/2.png"; sorting
  // by number restores the record's order.
  std::stable_sort(gallery.begin(), gallery.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [n, path] : gallery) p.Gallery.push_back(std::move(path));

  // Ready needs both a recorded hash and a firmware.bin of exactly the recorded size. The content
  // is not hashed here, so building the index stays cheap. Otherwise the entry describes the
  // firmware the record offers, if there is one.
  if (!local.SHA256.empty() && base::FileSize(base::JoinPath(playDir, "firmware.bin")) == local.FirmwareSize) {
    p.Ready = true;
    p.Firmware = {local.FirmwareSize, local.SHA256, std::string(kInstallFormat)};
  } else if (r.Firmware) {
    p.Firmware = {r.Firmware->Size, r.Firmware->SHA256, r.Firmware->Format};
  }
  p.Downloadable = r.offered();
  return p;
}

namespace {

struct FixedCategory {
  const char* key;
  const char* icon;
  const char* zh;
  const char* en;
};

constexpr FixedCategory kCategories[] = {{"games", "\u2726", "游戏与互动", "Games & Interaction"},
                                         {"productivity", "\u03DF", "效率与工具", "Productivity & Tools"},
                                         {"information", "\u25A4", "信息与展示", "Information & Display"},
                                         {"learning", "\u25C7", "学习与创作", "Learning & Creation"},
                                         {"media", "\u266A", "音乐与影像", "Music & Visuals"},
                                         {"social", "\u25C9", "活动与社交", "Events & Social"},
                                         {"developer", "\u2318", "开发者实验", "Developer Experiments"}};

}  // namespace

// Lists the kept plays first, in the order given, then those that have a folder on disk but are
// not among them, marked as removed. The second value is the number of removed ones.
std::pair<library::Index, int64_t> buildIndex(const std::string& root, const std::vector<RemotePlay>& kept,
                                              const std::map<std::string, LocalState>& locals,
                                              const ListResponse& first, bool complete,
                                              const std::vector<library::Topic>& topics,
                                              const std::vector<int64_t>& recommendations, const std::string& origin) {
  const library::Library lib{root};
  library::Index idx;
  idx.Version = library::kIndexVersion;
  idx.Origin = origin;
  idx.SyncedAt = base::Time::Now().UTC();
  idx.Complete = complete;
  idx.Taxonomy = first.TaxonomyVersion;
  idx.Topics = topics;
  idx.Recommendations = recommendations;

  std::map<std::string, int64_t> counts;
  std::set<std::string> keptSlugs;
  static const LocalState none;
  for (const auto& r : kept) {
    auto it = locals.find(r.Slug);
    idx.Plays.push_back(normalize(r, lib.PlayDir(r.Slug), it == locals.end() ? none : it->second));
    // Counted for kept plays only, so removed ones do not add to a category's number.
    ++counts[idx.Plays.back().Category];
    keptSlugs.insert(r.Slug);
  }

  int64_t removed = 0;
  const auto names = base::ListDir(base::JoinPath(root, "plays")).value_or(std::vector<std::string>{});
  for (const auto& name : names) {
    if (keptSlugs.contains(name) || !library::ValidSlug(name) || !base::IsDir(lib.PlayDir(name))) continue;
    auto meta = readMeta(root, name);
    if (!meta || !meta->Remote) continue;
    auto record = decodeRemotePlay(*meta->Remote);
    // normalize builds the picture paths from the record's slug, so a record that names another
    // folder would point at the wrong files.
    if (!record || record->Slug != name) continue;
    library::Play p = normalize(*record, lib.PlayDir(name), meta->Local);
    p.Downloadable = false;
    p.Removed = true;
    idx.Plays.push_back(std::move(p));
    ++removed;
  }

  for (const auto& c : kCategories) {
    auto it = counts.find(c.key);
    // Every fixed category is listed in table order, with 0 when no kept play belongs to it.
    idx.Categories.push_back({c.key, c.icon, {c.zh, c.en}, it == counts.end() ? 0 : it->second});
  }
  return {std::move(idx), removed};
}

base::Result<> Engine::writeIndex(const std::string& root, const std::vector<RemotePlay>& kept,
                                  const ListResponse& first, bool complete, const std::vector<library::Topic>& topics,
                                  const std::vector<int64_t>& recommendations) {
  const library::Library lib{root};
  std::map<std::string, LocalState> locals;
  for (const auto& r : kept) {
    // A state still staged is not returned here, so the index is built from what the file in place
    // holds, not from a write that may yet be discarded.
    if (auto local = metas_.Written(lib.MetaPath(r.Slug))) {
      locals[r.Slug] = std::move(*local);
    } else if (auto meta = readMeta(root, r.Slug)) {
      locals[r.Slug] = std::move(meta->Local);
    }
  }
  auto [built, removed] = buildIndex(root, kept, locals, first, complete, topics, recommendations, client_.Origin);
  set([&](State& s) { s.Removed = removed; });
  // The hook is told before index.json is replaced: a reader that learnt
  // of the new file only afterwards could meanwhile load it from the disk,
  // which costs far more than the hand-over. A failed write takes the index
  // back, and index.json is then whatever the disk holds.
  const auto idx = std::make_shared<const library::Index>(std::move(built));
  indexWritten({root, idx});
  if (auto r = library::Library{root}.SaveIndex(*idx); !r) {
    indexWritten({root, nullptr});
    return r;
  }
  resetReady();
  return {};
}

// ---- disk queries ----

base::Result<bool> isEmptyDir(const std::string& path) {
  auto names = base::ListDir(path);
  if (!names) {
    // A folder that does not exist counts as empty, which lets a move name a new place. Any other
    // failure, such as a path that is a file, is reported.
    const auto* err = names.error().As<std::errc>();
    if (err && *err == std::errc::no_such_file_or_directory) return true;
    return base::Fail(names.error());
  }
  // Also true for a folder with no entries at all.
  return std::all_of(names->begin(), names->end(), [](const std::string& name) { return name == ".DS_Store"; });
}

}  // namespace syncer::detail
