// The library move: one rename when the new folder is on the same file
// system, otherwise a copy file by file. The setting names the new folder
// only once the library is there for good, and goes on naming the old one
// while anything fails, so the two never disagree.

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "base/codes.h"
#include "base/fs.h"
#include "syncer/internal.h"

namespace syncer {

const base::Error ErrTargetNotEmpty("target folder is not empty");

}  // namespace syncer

namespace syncer::detail {

namespace {

constexpr std::string_view kFinderFile = ".DS_Store";

// The folder `dir` and, while it does not exist yet, its parents up to the
// first one that does: the folders whose names a move into `dir` changes.
std::vector<std::string> foldersUpToExisting(const std::string& dir) {
  std::vector<std::string> chain{dir};
  while (!base::Exists(chain.back()) && chain.back() != "/") chain.push_back(base::DirName(chain.back()));
  return chain;
}

// Flushes each folder's names to stable storage; the first failure.
base::Result<> syncFolders(const std::vector<std::string>& folders) {
  for (const auto& dir : folders) {
    if (auto synced = base::SyncDir(dir); !synced) return synced;
  }
  return {};
}

// The failure of putting the library back after `cause`: both folders are
// named, since the library now sits where the setting does not point.
base::Error stranded(const base::Error& cause, const std::string& from, const std::string& to,
                     const base::Error& back) {
  return base::Error(fmt::format("{}; restore library from {} to {}: {}", cause.message(), to, from, back.message()))
      .WithCause(cause);
}

}  // namespace

bool within(const std::string& path, const std::string& base) {
  if (path == base) return true;
  if (base.ends_with('/')) return path.starts_with(base);  // a root: "/" or "C:/"
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

base::Result<std::pair<std::string, std::string>> moveFolders(const std::string& from, const std::string& to) {
  auto source = base::AbsolutePath(from);
  if (!source) return base::Fail(source.error());
  auto target = base::AbsolutePath(to);
  if (!target) return base::Fail(target.error());
  if (*source == *target) return base::Fail("same folder");
  if (within(*source, *target) || within(*target, *source)) return base::Fail("folders must not contain each other");
  auto empty = isEmptyDir(*target);
  if (!empty) return base::Fail(empty.error());
  if (!*empty) return base::Fail(ErrTargetNotEmpty);
  return std::pair{*source, *target};
}

base::Result<> copyFile(const std::string& source, const std::string& destination, CountingWriter& counter) {
  auto in = base::OpenFileNoFollow(source);
  if (!in) return base::Fail(in.error());
  auto out = base::CreateFile(destination, 0666);
  if (!out) return base::Fail(out.error());
  std::optional<base::Error> failure;
  auto read = in->Stream(source, [&](std::string_view chunk) {
    if (auto w = out->WriteAll(destination, chunk); !w) {
      failure = w.error();
      return false;
    }
    counter.Write(chunk);
    return true;
  });
  if (!read && !failure) failure = read.error();
  if (failure) return base::Fail(*failure);
  return out->SyncAndClose(destination);
}

void Engine::moveTask(const base::Ctx& ctx, const std::string& from, const std::string& to,
                      const std::function<base::Result<>()>& save) {
  auto moved = move(ctx, from, to, save);
  if (moved) {
    indexWritten({to, nullptr});
    finish({Phase::Done});
  } else if (ctx->Done()) {
    finish({Phase::Cancelled});
  } else {
    finish({Phase::Failed, base::codes::kTarget, moved.error()});
  }
}

base::Result<> Engine::move(const base::Ctx& ctx, const std::string& from, const std::string& to,
                            const std::function<base::Result<>()>& save) {
  const std::vector<std::string> parents = foldersUpToExisting(base::DirName(to));
  if (auto made = base::MakeDirs(parents.front(), 0755); !made) return made;
  // The target was found empty: removing it lets the rename create it.
  (void)base::Remove(base::JoinPath(to, kFinderFile));
  (void)base::Remove(to);
  // A folder cannot be renamed onto another file system (nor away from a
  // mount point): then it is copied.
  if (base::Rename(from, to)) return settleRename(from, to, parents, save);
  return copyLibrary(ctx, from, to, parents, save);
}

base::Result<> Engine::settleRename(const std::string& from, const std::string& to,
                                    const std::vector<std::string>& parents,
                                    const std::function<base::Result<>()>& save) {
  // The rename, and the folders made for it, must be on disk before the
  // setting names the new place.
  base::Result<> flushed = syncFolders(parents);
  if (flushed) flushed = base::SyncDir(base::DirName(from));
  base::Result<> settled = flushed ? save() : flushed;
  if (settled) return {};
  if (auto back = base::Rename(to, from); !back) {
    const base::Error cause = flushed ? base::Error::Wrap(settled.error(), "save settings") : settled.error();
    return base::Fail(stranded(cause, from, to, back.error()));
  }
  return settled;
}

base::Result<> Engine::copyLibrary(const base::Ctx& ctx, const std::string& from, const std::string& to,
                                   const std::vector<std::string>& parents,
                                   const std::function<base::Result<>()>& save) {
  const base::DiskUsage usage = base::Usage(from);
  set([&](State& s) {
    s.Total = usage.Files;
    s.BytesTotal = usage.Bytes;
  });
  CountingWriter counter{bytes_};
  std::vector<std::string> folders;  // made by the copy, `to` first
  auto copied = base::Walk(from, [&](const std::string& rel, base::EntryType type) -> base::Result<> {
    if (ctx->Done()) return base::Fail(ctx->Err().value_or(base::ErrCanceled));
    const std::string dest = rel == "." ? to : base::JoinPath(to, rel);
    switch (type) {
      case base::EntryType::Dir:
        // Made anew, `to` included: a copy never mixes with files that are
        // not its own, so removing it on failure removes only what it wrote.
        if (auto made = base::MakeNewDir(dest, 0755); !made) return made;
        folders.push_back(dest);
        return {};
      case base::EntryType::File:
        if (auto file = copyFile(base::JoinPath(from, rel), dest, counter); !file) {
          return base::Fail(base::Error::Wrap(file.error(), rel));
        }
        set([](State& s) { ++s.Done; });
        if (copyStep_) copyStep_();
        return {};
      case base::EntryType::Other:  // links, pipes, devices: not library content
        return {};
    }
    return {};
  });
  // Every file was flushed as it was written; the folders follow, deepest
  // first, then those that lead to `to`. Only then may the setting change
  // and the old library go: a power cut loses neither.
  if (copied) copied = syncFolders({folders.rbegin(), folders.rend()});
  if (copied) copied = syncFolders(parents);
  if (copied) copied = save();
  if (!copied) {
    // A `to` the copy did not make (it came back meanwhile) stays.
    if (!folders.empty()) (void)base::RemoveAll(to);
    return copied;
  }
  return base::RemoveAll(from);
}

}  // namespace syncer::detail

namespace syncer {

base::Result<> Manager::CheckMoveTarget(const std::string& from, const std::string& to) {
  auto checked = detail::moveFolders(from, to);
  if (!checked) return base::Fail(checked.error());
  return {};
}

base::Result<> Manager::Move(const std::string& from, const std::string& to, std::function<base::Result<>()> save) {
  auto folders = detail::moveFolders(from, to);
  if (!folders) return base::Fail(folders.error());
  auto ctx = engine_->begin(Kind::Move);
  if (!ctx) return base::Fail(ctx.error());
  engine_->startTask([engine = engine_.get(), ctx = *ctx, folders = *folders, save = std::move(save)] {
    engine->moveTask(ctx, folders.first, folders.second, save);
  });
  return {};
}

}  // namespace syncer
