#include "desktop/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/embed.h"
#include "base/fs.h"
#include "build_info.h"
#include "library/library.h"
#include "platform/platform.h"

namespace embed {
const std::vector<File>& WebFiles();
}

namespace desktop {

namespace {

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
}

// Escapes a name for the folder listing.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Closes a descriptor when it goes out of scope.
class FD {
 public:
  explicit FD(int fd = -1) : fd_(fd) {}
  FD(FD&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FD& operator=(FD&&) = delete;
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Opens `rel` (slash-separated, already checked by Resolve) below `root`
// without following links below the root, so a link inside the library can
// never hand out a file from elsewhere. Only a regular file is accepted; its
// status is left in `st`.
std::optional<FD> openBeneath(const std::string& root, std::string_view rel, struct stat& st) {
  FD dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  std::vector<std::string> parts;
  for (size_t i = 0; i <= rel.size();) {
    size_t j = std::min(rel.find('/', i), rel.size());
    if (j > i) parts.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  if (parts.empty()) return std::nullopt;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::nullopt;
    dir.reset(next);
  }
  // O_NONBLOCK: opening a pipe must not wait for a writer.
  std::optional<FD> file;
  file.emplace(::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file->get() < 0 || ::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file;
}

std::optional<std::string> readAll(int fd, size_t hint) {
  std::string out;
  out.reserve(hint);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::string SecurityPolicy() {
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data: blob: {} {}; "
      "object-src 'none'; base-uri 'none'; frame-ancestors 'none'",
      build::kDefaultOrigin, build::kStaticOrigin);
}

base::Result<std::unique_ptr<Server>> Server::New(std::string version, settings::Store& store, syncer::Manager& sync,
                                                  flasher::Manager& flash, device::Runner runner) {
  std::array<uint8_t, 24> raw{};
  if (auto r = platform::RandomBytes(raw); !r) return base::Fail(r.error());
  std::string token;
  for (uint8_t b : raw) token += fmt::format("{:02x}", b);
  return std::unique_ptr<Server>(
      new Server(std::move(version), store, sync, flash, std::move(runner), std::move(token)));
}

Server::Server(std::string version, settings::Store& store, syncer::Manager& sync, flasher::Manager& flash,
               device::Runner runner, std::string token)
    : version_(version),
      core_(std::make_unique<core::Core>(std::move(version), store, sync, flash, std::move(runner))),
      token_(std::move(token)),
      systemLanguage_(platform::SystemLanguage()) {
  for (const auto& f : embed::WebFiles()) files_.emplace(std::string(f.path), f.bytes);
}

Response Server::Reply(int status, const base::Json& value) {
  Response res;
  res.status = status;
  res.headers.Set("Content-Type", "application/json; charset=utf-8");
  res.body = base::EncodeJSON(value) + "\n";
  return res;
}

Response Server::FailWith(const std::string& code, const base::Error& err) {
  return Reply(400, base::Json{{"code", code}, {"error", err.message()}});
}

Response Server::ServeHTTP(const Request& req) const {
  Response res;
  if (req.path.starts_with("/api/")) {
    if (req.headers.Get("X-Plays-Token") == token_) {
      res = serveAPI(req);
    } else {
      res = TextResponse(403, "Forbidden");
    }
    res.headers.Set("Cache-Control", "no-store");
  } else if (req.path.starts_with("/media/")) {
    res = media(req);
  } else if (req.method != "GET" && req.method != "HEAD") {
    res = TextResponse(405, "Method not allowed");
  } else if (req.path == "/" || req.path == "/index.html") {
    res = serveIndex();
  } else {
    res = serveStatic(req);
    res.headers.Set("Cache-Control", "no-cache");
  }
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.headers.Set("Content-Security-Policy", SecurityPolicy());
  return res;
}

Response Server::serveIndex() const {
  auto it = files_.find("/index.html");
  if (it == files_.end()) return TextResponse(404, "404 page not found");
  std::string page(it->second);
  replaceAll(page, "__TOKEN__", token_);
  replaceAll(page, "__NATIVE__", Native() ? "true" : "false");
  replaceAll(page, "__VERSION__", version_);
  Response res;
  res.headers.Set("Content-Type", "text/html; charset=utf-8");
  res.headers.Set("Cache-Control", "no-store");
  res.body = std::move(page);
  return res;
}

Response Server::serveStatic(const Request& req) const {
  std::string path = base::CleanPath(req.path);
  if (auto it = files_.find(path); it != files_.end()) {
    if (req.path.ends_with("/")) {  // a file asked for as a folder
      Response res;
      res.status = 301;
      res.headers.Set("Location", "../" + path.substr(path.find_last_of('/') + 1));
      return res;
    }
    return ServeContent(req, path, std::nullopt, std::string(it->second));
  }
  // A folder: the names directly below it.
  const std::string prefix = path == "/" ? "/" : path + "/";
  std::set<std::string> names;
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix); ++it) {
    std::string rest = it->first.substr(prefix.size());
    auto slash = rest.find('/');
    names.insert(slash == std::string::npos ? rest : rest.substr(0, slash + 1));
  }
  if (names.empty()) return TextResponse(404, "404 page not found");
  if (!req.path.ends_with("/")) {
    Response res;
    res.status = 301;
    res.headers.Set("Location", path.substr(path.find_last_of('/') + 1) + "/");
    return res;
  }
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& n : names) body += fmt::format("<a href=\"{0}\">{0}</a>\n", htmlEscape(n));
  body += "</pre>\n";
  Response res;
  res.headers.Set("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(body);
  return res;
}

Response Server::media(const Request& req) const {
  const Response notFound = TextResponse(404, "404 page not found");
  const std::string root = core_->Settings.Get().LibraryDir;
  if (root.empty()) return notFound;
  const library::Library lib{root};
  auto path = lib.Resolve(std::string_view(req.path).substr(std::string_view("/media/").size()));
  if (!path) return notFound;
  // Resolve answers root + "/" + the cleaned relative path.
  const std::string prefix = base::JoinPath(root, "");
  if (!path->starts_with(prefix)) return notFound;

  struct stat st {};
  auto file = openBeneath(root, std::string_view(*path).substr(prefix.size()), st);
  if (!file) return notFound;
  auto content = readAll(file->get(), static_cast<size_t>(st.st_size));
  if (!content) return notFound;

  Headers headers;
  headers.Set("Cache-Control", "no-cache");
  auto modified = base::Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
  return ServeContent(req, *path, modified, std::move(*content), std::move(headers));
}

}  // namespace desktop
