/*
 * Turns request values into response values for the API, the built-in interface files and the
 * library pictures, without touching a socket. Admit judges a header and grants a body limit;
 * ServeHTTP picks the handler by path and checks the API token itself, so it does not rely on
 * Admit having run. Both pass their answers through finish, which gives refusals the same headers
 * as successes. The file table is filled once by the constructor and then just read, while
 * settings and hooks are looked up anew when a request needs them.
 */
#include "desktop/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>
#include <vector>

#include "base/embed.h"
#include "base/fs.h"
#include "base/strings.h"
#include "build_info.h"
#include "desktop/wire.h"
#include "library/library.h"
#include "platform/platform.h"

namespace embed {
// The bytes must outlive every Server: files_ copies the paths but keeps mere views of the
// contents.
const std::vector<File>& WebFiles();
}

namespace desktop {

namespace {

// The interface files and pictures read no body; a small one is let through
// (and ignored) as ever, a large one refused unread.
constexpr uint64_t kMaxPageBody = 64 * 1024;

// Compares in a time that depends on the lengths alone, so that how long a
// refusal takes tells nothing about how much of a guessed token was right.
bool equalConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;  // volatile: no early exit may be compiled in
  // OR keeps a difference once found: "ab" against "ac" gives 0, then 0x62 ^ 0x63 = 1, and diff
  // stays 1 to the end.
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

bool isAPI(const Request& req) { return req.path.starts_with("/api/"); }

// What every answer to `req` carries: the security headers, and no caching of the API.
void finish(Response& res, const Request& req) {
  if (isAPI(req)) res.headers.Set("Cache-Control", "no-store");
  SetSecurityHeaders(res);
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // Moving past the inserted text keeps it from being searched again, so a replacement that
  // contains `from` cannot loop. `from` must not be empty, as that would match without end.
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
}

// Escapes a name for the folder listing.
std::string htmlEscape(std::string_view s) {
  // One pass over the input, so the ampersand that begins an escape is not escaped again. Quotes
  // count too, as the listing puts names inside an href attribute.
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

}  // namespace

std::string SecurityPolicy() {
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data: blob: {} {}; "
      "object-src 'none'; base-uri 'none'; frame-ancestors 'none'",
      build::kDefaultOrigin, build::kStaticOrigin);
}

void SetSecurityHeaders(Response& res) {
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.headers.Set("Content-Security-Policy", SecurityPolicy());
}

base::Result<std::unique_ptr<Server>> Server::New(core::Core& core) {
  std::array<uint8_t, 24> raw{};
  if (auto r = platform::RandomBytes(raw); !r) return base::Fail(r.error());
  std::string token;
  // Two digits per byte, zero-padded (10 gives "0a"), so 24 bytes make 48 characters whatever
  // their values.
  for (uint8_t b : raw) token += fmt::format("{:02x}", b);
  return std::unique_ptr<Server>(new Server(core, std::move(token)));
}

Server::Server(core::Core& core, std::string token)
    : core_(core), token_(std::move(token)), systemLanguage_(platform::SystemLanguage()) {
  for (const auto& f : embed::WebFiles()) files_.emplace(std::string(f.path), f.bytes);
}

bool Server::hasToken(const Request& req) const {
  auto values = req.headers.Values("X-Plays-Token");
  return values.size() == 1 && equalConstantTime(values.front(), token_);
}

Response Server::ServeHTTP(const Request& req) const {
  Response res;
  if (isAPI(req)) {
    // The API gets the address of state_, so what it caches there lasts from one request to the
    // next.
    res = hasToken(req) ? APIRoutes().Serve(Api{core_, Hooks, systemLanguage_, BLE, Account, &state_}, req)
                        : TextResponse(403, "Forbidden");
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
  finish(res, req);
  return res;
}

Admission Server::Admit(const Request& head, std::string_view host, uint64_t contentLength) const {
  const bool api = isAPI(head);
  auto refuse = [&](Response res) {
    finish(res, head);
    return Admission{std::move(res), 0};
  };
  auto hosts = head.headers.Values("Host");
  // An exact comparison: letter case and any port must match what the caller passes in. This and
  // the token come before the body's framing, so a request that fails either gets 403 whatever its
  // body.
  if (hosts.size() != 1 || hosts.front() != host) return refuse(TextResponse(403, "Invalid Host"));
  if (api && !hasToken(head)) return refuse(TextResponse(403, "Forbidden"));

  // A body is framed by its length alone, and the API reads JSON.
  auto types = head.headers.Values("Content-Type");
  // Looks at the Content-Type fields in lower case, so "Multipart/Form-Data; boundary=x" is caught
  // too.
  const bool multipart = std::any_of(types.begin(), types.end(),
                                     [](const std::string& t) { return base::ToLower(t).starts_with("multipart/"); });
  if (multipart || head.headers.Has("Transfer-Encoding")) {
    if (!api) return refuse(TextResponse(400, StatusText(400)));
    return refuse(Refuse(base::codes::kRequest, base::Error(multipart ? "multipart bodies are not accepted"
                                                                      : "send the body with a Content-Length")));
  }
  const uint64_t limit = api ? kMaxBody : kMaxPageBody;
  // The declared length decides, with the limit itself allowed: 65536 bytes pass on a page path
  // and 65537 get 413.
  if (contentLength > limit) {
    if (!api) return refuse(TextResponse(413, StatusText(413)));
    Response res = Refuse(base::codes::kRequest, ErrBodyTooLarge);
    res.status = 413;
    return refuse(std::move(res));
  }
  // No response means go on; the caller gets the route's ceiling, not the declared length.
  return {std::nullopt, limit};
}

bool Server::SharedAnswer(const Request& req) const {
  // Only a poll that carries the token may take an answer built for another.
  return req.method == "GET" && req.path == "/api/state" && req.body.empty() && hasToken(req);
}

Response Server::serveIndex() const {
  auto it = files_.find("/index.html");
  if (it == files_.end()) return TextResponse(404, "404 page not found");
  std::string page(it->second);
  replaceAll(page, "__TOKEN__", token_);
  replaceAll(page, "__NATIVE__", Hooks.ChooseDir ? "true" : "false");
  replaceAll(page, "__VERSION__", core_.Version());
  Response res;
  res.headers.Set("Content-Type", "text/html; charset=utf-8");
  // The page holds this run's token, so no cache may keep it.
  res.headers.Set("Cache-Control", "no-store");
  res.body = std::move(page);
  return res;
}

Response Server::serveStatic(const Request& req) const {
  std::string path = base::CleanPath(req.path);
  if (auto it = files_.find(path); it != files_.end()) {
    // "/lib/api.js/" is cleaned to "/lib/api.js"; from the address as asked, "../api.js" leads
    // back to the file.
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
  // The map is sorted, so the names under a folder stand in one run that starts at lower_bound.
  // The slash ending the prefix keeps "/library.js" out of "/lib/".
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix); ++it) {
    std::string rest = it->first.substr(prefix.size());
    auto slash = rest.find('/');
    // Deeper files shrink to their first folder: under "/lib/", "/lib/a/b.js" gives "a/", and the
    // set merges repeats.
    names.insert(slash == std::string::npos ? rest : rest.substr(0, slash + 1));
  }
  // Folders have no entries of their own; one exists as long as some file lies below it.
  if (names.empty()) return TextResponse(404, "404 page not found");
  if (!req.path.ends_with("/")) {
    Response res;
    res.status = 301;
    // From "/lib" this gives "lib/". The listing's links are relative, so without the final slash
    // they would resolve one level too high.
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
  const std::string root = core_.Settings().LibraryDir;
  if (root.empty()) return notFound;
  const library::Library lib{root};
  auto path = lib.Resolve(std::string_view(req.path).substr(std::string_view("/media/").size()));
  if (!path) return notFound;
  // Resolve answers root + "/" + the cleaned relative path.
  const std::string prefix = base::JoinPath(root, "");
  // The cut below counts on this prefix; a path that lacks it would lose the wrong characters.
  if (!path->starts_with(prefix)) return notFound;

  auto file = base::OpenBeneath(root, std::string_view(*path).substr(prefix.size()));
  if (!file) return notFound;
  auto modified = file->Modified(*path);
  // The file is read whole into memory, even when the request asks for a range of it.
  auto content = file->ReadAll(*path);
  if (!modified || !content) return notFound;

  Headers headers;
  headers.Set("Cache-Control", "no-cache");
  return ServeContent(req, *path, *modified, std::move(*content), std::move(headers));
}

}  // namespace desktop
