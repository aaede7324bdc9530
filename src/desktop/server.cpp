#include "desktop/server.h"

#include <fmt/format.h>

#include <array>
#include <set>

#include "base/embed.h"
#include "build_info.h"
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
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Removes "." and ".." segments and doubled slashes; the result starts with "/".
std::string cleanPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.emplace_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace

std::string SecurityPolicy() {
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data: blob: {} {}; "
      "object-src 'none'; base-uri 'none'; frame-ancestors 'none'",
      build::kDefaultOrigin, build::kStaticOrigin);
}

base::Result<std::unique_ptr<Server>> Server::New(std::string version, settings::Store& store) {
  std::array<uint8_t, 24> raw{};
  if (auto r = platform::RandomBytes(raw); !r) return base::Fail(r.error());
  std::string token;
  for (uint8_t b : raw) token += fmt::format("{:02x}", b);
  return std::unique_ptr<Server>(new Server(std::move(version), store, std::move(token)));
}

Server::Server(std::string version, settings::Store& store, std::string token)
    : version_(std::move(version)), store_(store), token_(std::move(token)), systemLanguage_(platform::SystemLanguage()) {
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
  std::string path = cleanPath(req.path);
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

Response Server::serveAPI(const Request&) const {
  // The API routes are registered by the route table; until then every path is unknown.
  return TextResponse(404, "404 page not found");
}

}  // namespace desktop
