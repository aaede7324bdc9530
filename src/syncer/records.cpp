// A play's files on disk: meta.json, pictures, avatars, downloads, and the
// index built from them.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <future>

#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/platform.h"
#include "syncer/manager.h"

namespace syncer {

namespace {

constexpr int64_t kPictureLimit = 20 << 20;
constexpr int64_t kAvatarLimit = 5 << 20;

library::Text text(const remoteText& t) { return {t.Zh, t.En}; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded path of a URL, or nothing when the URL does not parse.
std::optional<std::string> urlPath(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  url = url.substr(0, url.find('#'));
  url = url.substr(0, url.find('?'));
  // A scheme is letters, digits, "+", "-", "." after a first letter, up to ":".
  if (auto colon = url.find(':');
      colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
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
    if (i + 2 >= url.size() || hexValue(url[i + 1]) < 0 || hexValue(url[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hexValue(url[i + 1]) * 16 + hexValue(url[i + 2]));
    i += 2;
  }
  return out;
}

bool pictureExt(const std::string& ext) {
  return ext == ".gif" || ext == ".jpg" || ext == ".png" || ext == ".jpeg" || ext == ".webp";
}

base::Json localJSON(const localState& l) {
  base::Json assets = base::Json::object();
  for (const auto& [k, v] : l.Assets) assets[k] = v;
  base::Json j = {
      {"revisionId", l.RevisionID}, {"sha256", l.SHA256}, {"firmwareSize", l.FirmwareSize}, {"assets", assets}};
  if (!l.Avatar.empty()) j["avatar"] = l.Avatar;
  j["syncedAt"] = l.SyncedAt.UTC();
  return j;
}

// Reads what a meta.json holds; a wrong type anywhere rejects the file.
std::optional<localState> localFromJSON(const base::Json& j) {
  localState l;
  if (j.is_null()) return l;
  if (!j.is_object()) return std::nullopt;
  try {
    if (auto it = j.find("revisionId"); it != j.end() && !it->is_null()) l.RevisionID = it->get<int64_t>();
    if (auto it = j.find("sha256"); it != j.end() && !it->is_null()) l.SHA256 = it->get<std::string>();
    if (auto it = j.find("firmwareSize"); it != j.end() && !it->is_null()) l.FirmwareSize = it->get<int64_t>();
    if (auto it = j.find("assets"); it != j.end() && !it->is_null()) {
      for (const auto& [k, v] : it->items()) l.Assets[k] = v.get<std::string>();
    }
    if (auto it = j.find("avatar"); it != j.end() && !it->is_null()) l.Avatar = it->get<std::string>();
    if (auto it = j.find("syncedAt"); it != j.end() && !it->is_null()) l.SyncedAt = it->get<base::Time>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return l;
}

// meta.json text: the remote record re-indented as it came, then the local state.
base::Result<std::string> encodeMeta(const metaFile& m) {
  std::string remote = "null";
  if (m.Remote) {
    auto indented = base::IndentJSON(*m.Remote, "  ", "  ");
    if (!indented) return base::Fail(indented.error());
    remote = *indented;
  }
  auto local = base::IndentJSON(base::EncodeJSON(localJSON(m.Local)), "  ", "  ");
  if (!local) return base::Fail(local.error());
  return "{\n  \"remote\": " + remote + ",\n  \"local\": " + *local + "\n}";
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// ---- record files ----

std::optional<metaFile> readMeta(const std::string& root, const std::string& slug) {
  auto text = base::ReadFile(library::Library{root}.MetaPath(slug));
  if (!text) return std::nullopt;
  auto doc = base::ParseJSON(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  metaFile m;
  if (auto it = doc->find("remote"); it != doc->end() && !it->is_null()) m.Remote = it->dump();
  if (auto it = doc->find("local"); it != doc->end()) {
    auto local = localFromJSON(*it);
    if (!local) return std::nullopt;
    m.Local = std::move(*local);
  }
  return m;
}

base::Result<> Manager::updateMeta(const std::string& root, const std::string& slug,
                                   const std::optional<std::string>& raw,
                                   const std::function<void(localState&)>& change) {
  std::lock_guard lock(metaMu_);
  metaFile m = readMeta(root, slug).value_or(metaFile{});
  if (raw) m.Remote = *raw;
  change(m.Local);
  m.Local.SyncedAt = base::Time::Now().UTC();
  auto text = encodeMeta(m);
  if (!text) return base::Fail(text.error());
  return base::WriteFileAtomic(library::Library{root}.MetaPath(slug), *text);
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

// ---- downloads ----

base::Result<> Manager::download(const base::Ctx& ctx, const std::string& url, const std::string& root, int64_t limit,
                                 const std::function<base::Result<>(const std::string& tmp)>& verify,
                                 const std::string& dest) {
  auto res = client_.open(ctx, url);
  if (!res) return base::Fail(res.error());
  const std::string tmpDir = library::Library{root}.TempDir();
  if (auto r = base::MakeDirs(tmpDir, 0755); !r) return r;
  std::string tmp = tmpDir + "/dl-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::Fail(base::ErrnoError("create temporary file in " + tmpDir, errno));
  struct Cleanup {
    std::string path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{tmp};

  // Copy at most limit + 1 bytes, counting them as they arrive.
  int64_t received = 0;
  std::optional<base::Error> writeErr;
  auto read = res->Read([&](std::string_view chunk) {
    bytes_ += static_cast<int64_t>(chunk.size());
    int64_t room = limit + 1 - received;
    std::string_view part = chunk.substr(0, static_cast<size_t>(std::min<int64_t>(room, chunk.size())));
    for (size_t done = 0; done < part.size();) {
      ssize_t n = ::write(fd, part.data() + done, part.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        writeErr = base::ErrnoError("write " + tmp, errno);
        return false;
      }
      done += static_cast<size_t>(n);
    }
    received += static_cast<int64_t>(part.size());
    return received <= limit;
  });
  res->Close();
  int closeErr = ::close(fd) != 0 ? errno : 0;
  if (writeErr) return base::Fail(*writeErr);
  if (!read) return base::Fail(read.error());
  if (closeErr) return base::Fail(base::ErrnoError("close " + tmp, closeErr));
  if (received > limit) return base::Fail(permanent(base::Error("file too large")));
  if (verify) {
    if (auto r = verify(tmp); !r) return r;
  }
  if (auto r = base::MakeDirs(base::DirName(dest), 0755); !r) return r;
  if (::rename(tmp.c_str(), dest.c_str()) != 0)
    return base::Fail(base::ErrnoError("rename " + tmp + " " + dest, errno));
  return {};
}

// ---- catalogue work ----

std::string extOf(const std::string& url) {
  auto path = urlPath(url);
  if (!path) return ".webp";
  auto slash = path->find_last_of('/');
  auto dot = path->find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return ".webp";
  std::string ext = base::ToLower(path->substr(dot));
  return pictureExt(ext) ? ext : ".webp";
}

std::map<std::string, std::string> wantedAssets(const remotePlay& record) {
  std::map<std::string, std::string> want;
  if (!record.Image.empty()) want["cover" + extOf(record.Image)] = record.Image;
  if (!record.Thumbnail.empty()) want["thumb" + extOf(record.Thumbnail)] = record.Thumbnail;
  for (size_t i = 0; i < record.Images.size(); ++i) {
    if (!record.Images[i].empty()) want["gallery/" + std::to_string(i) + extOf(record.Images[i])] = record.Images[i];
  }
  return want;
}

void Manager::syncCatalog(const base::Ctx& ctx, const std::string& root, const remotePlay& record) {
  const library::Library lib{root};
  const std::string dir = lib.PlayDir(record.Slug);
  if (!base::MakeDirs(dir, 0755)) return;
  std::map<std::string, std::string> onDisk;
  if (auto meta = readMeta(root, record.Slug)) onDisk = meta->Local.Assets;

  const auto wanted = wantedAssets(record);
  std::map<std::string, std::string> kept;
  for (const auto& [key, url] : wanted) {
    if (ctx->Done()) return;
    const std::string file = base::JoinPath(dir, key);
    auto have = onDisk.find(key);
    if (have != onDisk.end() && have->second == url && fileSize(file) > 0) {
      kept[key] = url;
      continue;
    }
    auto r = retryLoop(
        ctx, true, [&] { return download(ctx, url, root, kPictureLimit, nullptr, file); }, client_.Sleep);
    if (r) kept[key] = url;
  }
  for (const auto& [key, url] : onDisk) {
    if (!wanted.contains(key)) ::unlink(base::JoinPath(dir, key).c_str());
  }

  std::string avatar;
  if (record.AuthorProfile && !record.AuthorProfile->AvatarURL.empty()) {
    avatar = ensureAvatar(ctx, root, record.AuthorProfile->AvatarURL);
  }
  const std::string firmwareSHA = record.Firmware ? base::ToLower(record.Firmware->SHA256) : "";
  updateMeta(root, record.Slug, record.raw, [&](localState& local) {
    local.Assets = kept;
    local.Avatar = avatar;
    if (!local.SHA256.empty() && base::ToLower(local.SHA256) == firmwareSHA) local.RevisionID = record.RevisionID;
  });
}

std::string Manager::ensureAvatar(const base::Ctx& ctx, const std::string& root, const std::string& url) {
  auto path = urlPath(url);
  if (!path) return "";
  std::string p = *path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string element =
      p.empty() ? "." : p.substr(p.find_last_of('/') == std::string::npos ? 0 : p.find_last_of('/') + 1);
  if (element.empty()) element = "/";
  if (!library::ValidSlug(base::ToLower(element))) return "";
  const std::string file = base::JoinPath(base::JoinPath(root, "avatars"), element);
  const std::string rel = "avatars/" + element;

  avatarEntry entry;
  bool mine = false;
  {
    std::lock_guard lock(avatarsMu_);
    auto [it, inserted] = avatars_.try_emplace(file);
    if (inserted) {
      it->second.promise = std::make_shared<std::promise<void>>();
      it->second.done = it->second.promise->get_future().share();
      mine = true;
    }
    entry = it->second;
  }
  if (mine) {
    if (fileSize(file) <= 0) {
      (void)retryLoop(
          ctx, true, [&] { return download(ctx, url, root, kAvatarLimit, nullptr, file); }, client_.Sleep);
    }
    entry.promise->set_value();
  } else {
    entry.done.wait();
  }
  if (fileSize(file) > 0) return rel;
  // Forget the failed attempt so a later call tries again.
  std::lock_guard lock(avatarsMu_);
  if (auto it = avatars_.find(file); it != avatars_.end() && it->second.promise == entry.promise) avatars_.erase(it);
  return "";
}

std::vector<library::Topic> Manager::fetchTopics(const base::Ctx& ctx, const listResponse& first,
                                                 const std::optional<library::Index>& previous) {
  struct topicDef {
    std::string key, tag;
    library::Text name;
  };
  std::vector<topicDef> defs;
  for (const auto& t : first.DiscoveryTags) {
    if (t.Enabled && t.Key == "must-play") defs.push_back({"must-play", "must-play", text(t.Name)});
  }
  for (const auto& t : first.DiscoveryTabs) {
    if (t.Enabled && t.Visible && t.Key.starts_with("entry:")) defs.push_back({t.Key.substr(6), t.Key, text(t.Name)});
  }
  std::vector<library::Topic> topics;
  for (const auto& d : defs) {
    library::Topic topic{d.key, d.tag, d.name, {}};
    if (auto ids = client_.listIDs(ctx, Query{{"tag", {d.tag}}})) {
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
  std::string rest = key.starts_with("gallery/") ? key.substr(8) : key;
  auto slash = rest.find_last_of('/');
  auto dot = rest.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) rest = rest.substr(0, dot);
  if (rest.empty() || rest.size() > 18 || !std::all_of(rest.begin(), rest.end(), ::isdigit)) return 0;
  return std::stoll(rest);
}

library::Play normalize(const remotePlay& r, const std::string& playDir, const localState& local) {
  library::Play p;
  p.ID = r.ID;
  p.Slug = r.Slug;
  p.Source = r.Source;
  p.RevisionID = r.RevisionID;
  p.Title = text(r.Title);
  p.Description = text(r.Description);
  p.Instructions = text(r.Instructions);
  p.Changelog = text(r.Changelog);
  p.Category = r.category();
  p.Tags = r.Tags;
  p.MustPlay = r.MustPlay;
  p.MultiDevice = r.MultiDevice;
  p.ChildFriendly = r.ChildFriendly;
  p.Official = r.IsOfficial;
  p.Author.Name = r.Author;
  if (p.Author.Name.empty() && r.AuthorProfile) p.Author.Name = r.AuthorProfile->Name;
  p.Author.Official = r.AuthorProfile && r.AuthorProfile->IsOfficial;
  p.Author.Avatar = local.Avatar;
  p.PublishedAt = r.PublishedAt;
  p.UpdatedAt = r.UpdatedAt.value_or("");
  p.Downloads = r.Downloads;
  p.Hearts = r.Hearts;
  p.Favorites = r.Favorites;
  p.Comments = r.CommentCount;
  p.Views = r.Views;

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
  std::stable_sort(gallery.begin(), gallery.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [n, path] : gallery) p.Gallery.push_back(std::move(path));

  if (!local.SHA256.empty() && fileSize(base::JoinPath(playDir, "firmware.bin")) == local.FirmwareSize) {
    p.Ready = true;
    p.Firmware = {local.FirmwareSize, local.SHA256, "esp-merged-0x0"};
  } else if (r.Firmware) {
    p.Firmware = {r.Firmware->Size, r.Firmware->SHA256, r.Firmware->Format};
  }
  p.Downloadable = r.offered();
  return p;
}

namespace {

struct fixedCategory {
  const char* key;
  const char* icon;
  const char* zh;
  const char* en;
};

constexpr fixedCategory kCategories[] = {
    {"games", "\u2726", "游戏与互动", "Games & Interaction"},
    {"productivity", "\u03DF", "效率与工具", "Productivity & Tools"},
    {"information", "\u25A4", "信息与展示", "Information & Display"},
    {"learning", "\u25C7", "学习与创作", "Learning & Creation"},
    {"media", "\u266A", "音乐与影像", "Music & Visuals"},
    {"social", "\u25C9", "活动与社交", "Events & Social"},
    {"developer", "\u2318", "开发者实验", "Developer Experiments"},
};

}  // namespace

std::pair<library::Index, int64_t> buildIndex(const std::string& root, const std::vector<remotePlay>& kept,
                                              const std::map<std::string, localState>& locals,
                                              const listResponse& first, bool complete,
                                              const std::vector<library::Topic>& topics,
                                              const std::vector<int64_t>& recommendations, const std::string& origin) {
  const library::Library lib{root};
  library::Index idx;
  idx.Origin = origin;
  idx.SyncedAt = base::Time::Now().UTC();
  idx.Complete = complete;
  idx.Taxonomy = first.TaxonomyVersion;
  idx.Topics = topics;
  idx.Recommendations = recommendations;

  std::map<std::string, int64_t> counts;
  std::set<std::string> keptSlugs;
  static const localState none;
  for (const auto& r : kept) {
    auto it = locals.find(r.Slug);
    idx.Plays.push_back(normalize(r, lib.PlayDir(r.Slug), it == locals.end() ? none : it->second));
    ++counts[idx.Plays.back().Category];
    keptSlugs.insert(r.Slug);
  }

  int64_t removed = 0;
  std::vector<std::string> names;
  if (DIR* d = ::opendir(base::JoinPath(root, "plays").c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (keptSlugs.contains(name) || !library::ValidSlug(name) || !isDir(lib.PlayDir(name))) continue;
    auto meta = readMeta(root, name);
    if (!meta || !meta->Remote) continue;
    auto record = decodeRemotePlay(*meta->Remote);
    if (!record || record->Slug != name) continue;
    library::Play p = normalize(*record, lib.PlayDir(name), meta->Local);
    p.Downloadable = false;
    p.Removed = true;
    idx.Plays.push_back(std::move(p));
    ++removed;
  }

  for (const auto& c : kCategories) {
    auto it = counts.find(c.key);
    idx.Categories.push_back({c.key, c.icon, {c.zh, c.en}, it == counts.end() ? 0 : it->second});
  }
  return {std::move(idx), removed};
}

base::Result<> Manager::writeIndex(const std::string& root, const std::vector<remotePlay>& kept,
                                   const listResponse& first, bool complete, const std::vector<library::Topic>& topics,
                                   const std::vector<int64_t>& recommendations) {
  std::map<std::string, localState> locals;
  for (const auto& r : kept) {
    if (auto meta = readMeta(root, r.Slug)) locals[r.Slug] = std::move(meta->Local);
  }
  auto [idx, removed] = buildIndex(root, kept, locals, first, complete, topics, recommendations, client_.Origin);
  set([&](State& s) { s.Removed = removed; });
  if (auto r = library::Library{root}.SaveIndex(idx); !r) return r;
  ResetReady();
  if (OnIndex) OnIndex();
  return {};
}

// ---- disk queries ----

std::optional<uint64_t> freeSpace(const std::string& path) {
  std::string p = path;
  struct stat st {};
  while (::stat(p.c_str(), &st) != 0) {
    std::string parent = base::DirName(p);
    if (parent == p) return std::nullopt;
    p = parent;
  }
  auto free = platform::FreeSpace(p);
  if (!free) return std::nullopt;
  return *free;
}

base::Result<bool> isEmptyDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) {
    if (errno == ENOENT) return true;
    return base::Fail(base::ErrnoError("open " + path, errno));
  }
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == ".DS_Store") continue;
    empty = false;
    break;
  }
  ::closedir(d);
  return empty;
}

}  // namespace syncer
