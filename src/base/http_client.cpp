// The HTTP client's parts that know no system: headers, the checks and the
// failure texts both backends share, and what is built on Open and Read.

#include "base/http_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/http_internal.h"
#include "base/strings.h"

namespace base {

namespace {

// A function-local static is built on first use, so it is ready even when called during another
// file's static initialisation.
std::string& defaultTrustFile() {
  static std::string path;
  return path;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  // The unsigned type matters: std::isalnum is undefined for negative values, which a plain char
  // above 127 may give.
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// The explicit length 3 keeps the NUL in the set; a bare literal would end before it. A CR or LF
// let through could end the header line and begin another.
bool safeValue(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

}  // namespace

void SetDefaultTrustFile(std::string path) { defaultTrustFile() = std::move(path); }
const std::string& DefaultTrustFile() { return defaultTrustFile(); }

// ---- headers ----

std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

// Tells an absent header from one with an empty value; Get answers an empty string for both.
bool HttpHeaders::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

// Removes every field of that name, whatever its case, so exactly one remains, placed last.
void HttpHeaders::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void HttpHeaders::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void HttpHeaders::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

namespace detail {

// Keeps the first character and lowers the rest: "GET" becomes "Get".
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

std::string OpText(std::string_view method, std::string_view url) {
  return fmt::format("{} \"{}\"", OpName(method), url);
}

// The method is checked first because op, which starts the later messages, is built from it.
Result<> CheckRequest(std::string_view method, const HttpRequest& req) {
  if (!isToken(method)) return Fail(fmt::format("net/http: invalid method \"{}\"", method));
  const std::string op = OpText(method, req.url);
  if (!safeValue(req.url) || req.url.find(' ') != std::string::npos) return Fail(op + ": invalid URL");
  for (const auto& [name, value] : req.headers.All()) {
    if (!isToken(name)) return Fail(fmt::format("{}: invalid header field name \"{}\"", op, name));
    if (!safeValue(value)) return Fail(fmt::format("{}: invalid header field value for \"{}\"", op, name));
  }
  return {};
}

void AddHeaderLine(HttpHeaders& headers, std::string_view line) {
  if (line.empty()) return;
  // A line starting with a blank continues the previous value: "X-A: one" followed by "  two"
  // gives "one two". With no earlier field it is treated as an ordinary line.
  if ((line.front() == ' ' || line.front() == '\t') && !headers.fields_.empty()) {
    auto& last = headers.fields_.back().second;
    last += ' ';
    last += TrimSpace(line);
    return;
  }
  auto colon = line.find(':');
  // Lines without a colon, such as the status line "HTTP/1.1 200 OK", are dropped silently.
  if (colon == std::string_view::npos) return;
  headers.Add(std::string(TrimSpace(line.substr(0, colon))), std::string(TrimSpace(line.substr(colon + 1))));
}

}  // namespace detail

// ---- what both backends build on Open and Read ----

Result<std::string> HttpResponse::ReadAll(size_t limit) {
  std::string out;
  // A stated length saves regrowing the buffer; it is only a hint.
  if (auto length = headers_.Get("Content-Length"); !length.empty()) {
    size_t n = 0;
    // The stated length is used only if the whole text is a number that fits, and it is capped at
    // limit, so a huge claim reserves no more than the caller accepts.
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    if (ec == std::errc() && end == length.data() + length.size()) out.reserve(std::min(n, limit));
  }
  bool over = false;
  auto r = Read([&](std::string_view chunk) {
    // out never grows past limit, so the subtraction cannot wrap, whereas adding the sizes could.
    // With limit 10 and 8 bytes held, a chunk of 3 exceeds the remaining 2 and stops the read; a
    // body of exactly 10 passes.
    if (chunk.size() > limit - out.size()) {
      over = true;
      return false;
    }
    out.append(chunk);
    return true;
  });
  if (!r) return Fail(r.error());
  if (over) return Fail(fmt::format("response body exceeds {} bytes", limit));
  return out;
}

HttpClient::HttpClient() : HttpClient(Options{}) {}

// The status is not judged here, so a reply with status 404 is still a success to the caller. If
// the body fails or exceeds limit, the status and headers already gathered are discarded and only
// the error is returned.
Result<HttpClient::Reply> HttpClient::Do(const Ctx& ctx, const HttpRequest& request, size_t limit) const {
  auto resp = Open(ctx, request);
  if (!resp) return Fail(resp.error());
  Reply reply;
  reply.status = resp->status();
  reply.headers = resp->headers();
  auto body = resp->ReadAll(limit);
  if (!body) return Fail(body.error());
  reply.body = std::move(*body);
  return reply;
}

}  // namespace base
