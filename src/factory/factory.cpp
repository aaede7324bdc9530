#include "factory/factory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/embed.h"
#include "base/fs.h"
#include "firmware/firmware.h"

namespace embed {
const std::vector<File>& FactoryFiles();
}

namespace factory {

const base::Error ErrIntegrity("factory firmware failed its integrity check");

namespace {

// The embedded collection holds the set folder's files; they are the
// collection's "firmware/" folder.
constexpr std::string_view kFolder = "firmware/";

base::Error integrity(std::string detail) {
  return base::Error(fmt::format("{}: {}", ErrIntegrity.message(), detail)).WithCause(ErrIntegrity);
}

// Writes `bytes` to `path` (0644), flushed to disk, so that a rename over
// the final name never exposes a partial file.
base::Result<> writeFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  auto failWith = [&](const char* op) {
    base::Error e = base::ErrnoError(std::string(op) + " " + path, errno);
    ::close(fd);
    ::unlink(path.c_str());
    return base::Fail(e);
  };
  if (::fchmod(fd, 0644) != 0) return failWith("chmod");
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failWith("write");
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return failWith("sync");
  if (::close(fd) != 0) {
    base::Error e = base::ErrnoError("close " + path, errno);
    ::unlink(path.c_str());
    return base::Fail(e);
  }
  return {};
}

}  // namespace

const std::vector<Segment>& Segments() {
  static const std::vector<Segment> set = {
      {0x0, "bootloader.bin", 22496, std::string(kSetSHA256[0])},
      {0x8000, "partition-table.bin", 3072, std::string(kSetSHA256[1])},
      {0x10000, "plim_card.bin", 2665312, std::string(kSetSHA256[2])},
      {0x3FA000, "imgava.bin", 1048576, std::string(kSetSHA256[3])},
  };
  return set;
}

std::optional<std::string_view> builtinFile(std::string_view path) {
  if (!path.starts_with(kFolder)) return std::nullopt;
  path.remove_prefix(kFolder.size());
  for (const auto& f : embed::FactoryFiles()) {
    if (f.path.starts_with('/') && f.path.substr(1) == path) return f.bytes;
  }
  return std::nullopt;
}

base::Result<> CheckLayout(const std::vector<Segment>& segments) {
  for (const auto& s : segments) {
    if (s.Offset <= kCardIDLast && s.End() > kCardIDStart) {
      return base::Fail(base::Error(s.Name + " overlaps the cardid identity area").WithCause(ErrIntegrity));
    }
    if (s.Offset < 0 || s.End() > firmware::kFlashSize) {
      return base::Fail(base::Error(s.Name + " does not fit in 8 MB flash").WithCause(ErrIntegrity));
    }
  }
  return {};
}

base::Result<> check(const Segment& segment, std::string_view bytes) {
  if (static_cast<int64_t>(bytes.size()) != segment.Size) {
    return base::Fail(integrity(fmt::format("{} is {} bytes, want {}", segment.Name, bytes.size(), segment.Size)));
  }
  if (base::HexText(base::SHA256(bytes)) != segment.SHA256)
    return base::Fail(integrity(segment.Name + " SHA-256 mismatch"));
  return {};
}

base::Result<> verifySet(const std::vector<Segment>& segments, const Lookup& lookup) {
  if (auto r = CheckLayout(segments); !r) return r;
  for (const auto& s : segments) {
    auto bytes = lookup(std::string(kFolder) + s.Name);
    if (!bytes) return base::Fail(integrity(s.Name + " missing"));
    if (auto r = check(s, *bytes); !r) return r;
  }
  return {};
}

base::Result<> Verify() { return verifySet(Segments(), builtinFile); }

base::Result<std::string> Extract(const std::string& folder) {
  if (auto r = Verify(); !r) return base::Fail(r.error());
  const std::string dir = base::JoinPath(folder, kSetName);
  if (auto r = base::MakeDirs(dir, 0755); !r) return base::Fail(r.error());
  for (const auto& s : Segments()) {
    const std::string path = base::JoinPath(dir, s.Name);
    if (auto existing = base::ReadFile(path); existing && check(s, *existing)) continue;
    const std::string tmp = path + ".tmp";
    if (auto r = writeFile(tmp, *builtinFile(std::string(kFolder) + s.Name)); !r) return base::Fail(r.error());
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      base::Error e = base::ErrnoError("rename " + tmp, errno);
      ::unlink(tmp.c_str());
      return base::Fail(e);
    }
  }
  return dir;
}

}  // namespace factory
