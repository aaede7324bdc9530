// The account client: the site session (cookies, the session file, the
// anti-forgery token) and one call at a time made with it.

#include <fmt/format.h>

#include "account/account.h"
#include "account/internal.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"

namespace account {

namespace {

using detail::CookieRecord;

// Joined to the state folder in New. load reads this file once, save rewrites it after answers
// that set cookies, and SignOut removes it.
constexpr const char* kSessionFile = "session.json";
constexpr size_t kMaxSessionFile = 1 << 20;

const base::Error ErrNoToken("could not start a secure session");

// Characters that would break a cookie-file line or a header.
bool cookieSafe(std::string_view s) {
  // The unsigned type matters: where char is signed, UTF-8 bytes from 0x80 up would be negative
  // and count as control characters. Tab and newline are refused because they separate the fields
  // and lines that load writes.
  return std::none_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// scheme://host[:port] of an http or https origin.
std::optional<std::string> normalOrigin(std::string_view origin) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  auto u = base::ParseUrl(origin);
  if (!u) return std::nullopt;
  // Rebuilding from scheme, host and port drops a path or query, because send appends the API path
  // straight to Origin.
  return fmt::format("{}://{}", u->scheme, u->HostPort());
}

// A file that cannot be read or decoded counts as an empty list, so load starts signed out and
// save builds a new list from the answer. Values come back as stored, normally still sealed.
std::vector<CookieRecord> readRecords(const std::string& path) {
  auto text = base::ReadFileLimited(path, kMaxSessionFile);
  if (!text) return {};
  auto records = detail::DecodeSession(*text);
  return records ? *records : std::vector<CookieRecord>{};
}

}  // namespace

Client::Client(std::string origin, std::string userAgent, std::string path, Sealer sealer)
    : Origin(std::move(origin)), UserAgent(std::move(userAgent)), path_(std::move(path)), sealer_(std::move(sealer)) {
  // Built in the body because freshHTTP reads UserAgent, which must be initialised first.
  http_ = freshHTTP();
}

// Fails only on a bad origin. An unusable session file still gives a working client, just without
// the saved cookies.
base::Result<std::unique_ptr<Client>> Client::New(std::string_view origin, std::string userAgent, std::string stateDir,
                                                  Sealer sealer) {
  auto normal = normalOrigin(origin);
  if (!normal) return base::Fail(fmt::format("bad origin {}", base::EncodeJSON(base::Json(std::string(origin)))));
  std::unique_ptr<Client> c(
      new Client(*normal, std::move(userAgent), base::JoinPath(stateDir, kSessionFile), std::move(sealer)));
  c->load();
  return c;
}

// Each call gives a client with its own cookie store and no cookies in it; SignOut relies on this
// to drop the session.
std::shared_ptr<base::HttpClient> Client::freshHTTP() const {
  base::HttpClient::Options opts;
  opts.userAgent = UserAgent;
  opts.timeout = kRequestLimit;
  opts.maxRedirects = 0;  // a redirect answer is the site's answer
  opts.cookies = true;
  return std::make_shared<base::HttpClient>(opts);
}

// Client and generation are copied under one lock so that they belong together. The shared pointer
// keeps the old client alive for a running call when SignOut swaps in a new one.
Client::Session Client::current() const {
  std::lock_guard lock(mu_);
  return {http_, generation_};
}

// Turns the saved records into cookie-file lines and imports them into the HTTP client. A bad
// record is skipped by itself; the others still load.
void Client::load() {
  auto origin = base::ParseUrl(Origin);  // normalised by New: it parses
  if (!origin) return;
  const std::string& host = origin->host;
  const bool secure = origin->scheme == "https";
  const base::Time now = base::Time::Now();
  std::string lines;
  for (const auto& r : readRecords(path_)) {
    // The zero time is tested first because it means no end, yet would compare as long past.
    if (!r.Expires.IsZero() && r.Expires <= now) continue;
    std::string value = r.Value;
    // A value without the marker is used as it stands; the next save that gets as far as writing
    // seals it.
    if (detail::IsSealed(value)) {
      auto opened = detail::Unseal(sealer_, r.Name, value);
      if (!opened) continue;  // another user's or machine's value: the session is lost, not leaked
      value = *opened;
    }
    // Checked after unsealing, since Base64 text would hide a control character: a tab in the
    // value would shift the fields, and a newline would start another cookie line.
    if (r.Name.empty() || !cookieSafe(r.Name) || !cookieSafe(value) || !cookieSafe(r.Path) ||
        r.Name.find_first_of(" ;=") != std::string::npos) {
      continue;
    }
    // The cookie-file line: host-only, path, secure, expiry (0: session), name, value.
    lines += fmt::format("{}\tFALSE\t{}\t{}\t{}\t{}\t{}\n", host, r.Path, secure ? "TRUE" : "FALSE",
                         r.Expires.IsZero() ? 0 : r.Expires.Unix(), r.Name, value);
  }
  if (!lines.empty()) (void)current().http->ImportCookies(lines);
}

// Merges the answer's cookies into the records on disk and writes the whole list back. The live
// client keeps its own cookies, so this only matters for the next start.
void Client::save(const base::HttpHeaders& answer, uint64_t generation) {
  auto set = answer.Values("Set-Cookie");
  if (set.empty()) return;
  {
    std::lock_guard lock(mu_);
    // The number was taken before the call. If it was 3 and SignOut has since made it 4, the
    // answer belongs to the old session and must not bring its cookies back.
    if (generation != generation_) return;  // signed out while the call ran
  }
  std::vector<CookieRecord> records = readRecords(path_);
  detail::ApplySetCookies(records, set, base::Time::Now());
  std::vector<CookieRecord> sealed;
  // With no records left, the file is still written, as an empty array.
  if (!records.empty()) {
    // What cannot be sealed is not kept on disk: never in the clear.
    for (auto r : records) {
      // Records read from the file are usually sealed already and pass through unchanged; the new
      // ones from this answer are sealed here.
      if (!detail::IsSealed(r.Value)) {
        auto s = detail::Seal(sealer_, r.Name, r.Value);
        // One failure gives up the whole write, so the file keeps its earlier contents.
        if (!s) return;
        r.Value = *s;
      }
      sealed.push_back(std::move(r));
    }
  }
  if (!base::MakeDirs(base::DirName(path_), 0700)) return;
  // Failures leave the session unsaved; the live cookies still work.
  (void)base::WriteFileAtomic(path_, detail::EncodeSession(sealed), 0600);
}

// Returns the cached token, or fetches one when there is none or refresh is set. It calls send
// rather than Do, so fetching a token never asks for a token. The lock is released before the call
// because send takes mu_ again in current and save.
base::Result<std::string> Client::token(const base::Ctx& ctx, bool refresh) {
  {
    std::lock_guard lock(mu_);
    if (!csrf_.empty() && !refresh) return csrf_;
  }
  auto resp = send(ctx, "GET", "/api/session", "", std::nullopt, "");
  if (!resp) return base::Fail(resp.error());
  if (resp->Status == 200) {
    auto doc = base::ParseJSON(resp->Body);
    if (doc && doc->is_object()) {
      auto it = doc->find("csrfToken");
      if (it != doc->end() && it->is_string() && !it->get<std::string>().empty()) {
        std::lock_guard lock(mu_);
        csrf_ = it->get<std::string>();
        return csrf_;
      }
    }
  }
  // Reached on another status, a body that is not a JSON object, or a missing or empty token. A
  // failed exchange returns its own error above.
  return base::Fail(ErrNoToken);
}

// Makes one exchange, without the allow check or a retry. An HTTP error status is still a result;
// only a failed exchange or body read is an error.
base::Result<Response> Client::send(const base::Ctx& ctx, std::string_view method, std::string_view path,
                                    std::string_view query, const std::optional<std::string>& body,
                                    const std::string& token) {
  base::HttpRequest req;
  req.method = std::string(method);
  req.url = Origin + std::string(path);
  if (!query.empty()) req.url += "?" + std::string(query);
  req.headers.Set("User-Agent", UserAgent);
  req.headers.Set("Accept", "application/json");
  if (body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = *body;
  }
  // Do passes an empty token for GET, and token does so for its own call, so those go out without
  // these two headers.
  if (!token.empty()) {
    req.headers.Set("Origin", Origin);
    req.headers.Set("X-CSRF-Token", token);
  }
  // Taken before the call, so that save can tell whether a sign-out happened while it ran.
  Session s = current();
  auto answer = s.http->Open(ctx, req);
  if (!answer) return base::Fail(answer.error());
  // Saved before the body is read, so the cookies are kept even when reading fails.
  save(answer->headers(), s.generation);
  Response out;
  out.Status = answer->status();
  out.ContentType = answer->headers().Get("Content-Type");
  auto read = answer->Read([&](std::string_view chunk) {
    // The subtraction cannot wrap, because the body never grows past kMaxBody. With a limit of 10
    // and 8 bytes held, a 5-byte chunk adds 2 and the callback returns false.
    out.Body.append(chunk.substr(0, kMaxBody - out.Body.size()));
    return out.Body.size() < kMaxBody;  // the rest is cut off, not an error
  });
  if (!read) return base::Fail(read.error());
  return out;
}

// The allow check comes first, so a refused call causes no traffic, not even a token fetch.
base::Result<Response> Client::Do(const base::Ctx& ctx, std::string_view method, std::string_view path,
                                  std::string_view query, const std::optional<std::string>& body) {
  if (!Allowed(method, path)) return base::Fail(ErrNotAllowed);
  const bool needsToken = method != "GET";
  std::string tok;
  if (needsToken) {
    auto t = token(ctx, false);
    if (!t) return base::Fail(t.error());
    tok = *t;
  }
  auto resp = send(ctx, method, path, query, body, tok);
  if (!resp) return resp;
  // Retries once with a fresh token, and only when the 403 body blames the token. A second 403
  // goes back to the caller as it is.
  if (needsToken && resp->Status == 403 && detail::StaleToken(resp->Body)) {
    auto t = token(ctx, true);
    if (!t) return base::Fail(t.error());
    resp = send(ctx, method, path, query, body, *t);
    if (!resp) return resp;
  }
  // A failed logout keeps the local session, since the site may still hold it open.
  if (path == "/api/auth/logout" && resp->Status < 300) SignOut();
  return resp;
}

// Replacing the client drops its cookies, and the new generation keeps calls still running from
// saving theirs. The token is cleared too, so the next call that needs one fetches it for the new
// session.
void Client::SignOut() {
  auto fresh = freshHTTP();
  {
    std::lock_guard lock(mu_);
    http_ = std::move(fresh);
    ++generation_;
    csrf_.clear();
  }
  (void)base::Remove(path_);
}

}  // namespace account
