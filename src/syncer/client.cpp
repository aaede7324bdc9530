// Requests to the community site: URLs kept on its origin, GETs with their
// retries, and the catalogue's pages.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <future>
#include <unordered_set>

#include "base/strings.h"
#include "base/url.h"
#include "build_info.h"
#include "syncer/internal.h"

namespace syncer {

namespace {

// The text in double quotes, with quotes, backslashes, control characters,
// invisible code points and bytes of broken UTF-8 written as escapes, so an
// error shows exactly which URL it refused.
std::string quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // One UTF-8 sequence; a broken one is shown byte by byte.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    uint32_t cp = n == 4 ? c & 0x07 : n == 3 ? c & 0x0F : c & 0x1F;
    bool ok = n != 0 && i + n <= s.size() && c < 0xF5 && c != 0xC0 && c != 0xC1;
    for (size_t k = 1; ok && k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = cp << 6 | (cc & 0x3F);
    }
    if (ok) {
      uint32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
      ok = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (cp < 0xA0 || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace

Client Client::New(std::string origin) {
  Client c;
  c.Origin = std::move(origin);
  c.UserAgent = fmt::format("AISolvenarPlays/{} (offline desktop)", build::kVersion);
  base::HttpClient::Options opts;
  opts.userAgent = c.UserAgent;
  opts.timeout = detail::kRequestLimit;
  c.HTTP = std::make_shared<base::HttpClient>(opts);
  return c;
}

namespace detail {

std::string encodeQuery(const Query& query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto escape = [](std::string_view s, std::string& out) {
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [key, values] : query) {  // std::map keeps keys ascending
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      escape(key, out);
      out += '=';
      escape(v, out);
    }
  }
  return out;
}

base::Result<std::string> absolute(const Client& site, std::string_view ref) {
  auto parseFail = [](std::string_view what, const base::Error& err) {
    return base::Fail(fmt::format("parse {}: {}", quote(what), err.message()));
  };
  auto origin = base::ParseUrl(site.Origin, {.anyScheme = true});
  if (!origin) return parseFail(site.Origin, origin.error());
  auto u = base::ResolveUrl(*origin, ref, {.anyScheme = true, .allowSpace = true, .encode = true});
  if (!u) return parseFail(ref, u.error());
  if (u->scheme != origin->scheme || u->HostPort() != origin->HostPort()) {
    return base::Fail(fmt::format("refusing off-site URL {}", quote(ref)));
  }
  return u->String();
}

base::Result<base::HttpResponse> open(const Client& site, const base::Ctx& ctx, std::string_view ref) {
  auto url = absolute(site, ref);
  if (!url) return base::Fail(url.error());
  base::HttpRequest req;
  req.url = *url;
  req.headers.Set("User-Agent", site.UserAgent);
  auto resp = site.HTTP->Open(ctx, req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status() != 200) {
    auto err = httpError(resp->status(), *url, parseRetryAfter(resp->headers().Get("Retry-After")));
    resp->Close();
    return base::Fail(err);
  }
  return resp;
}

base::Result<> getJSON(const Client& site, const base::Ctx& ctx, std::string_view path,
                       const std::function<base::Result<>(std::string_view body)>& decode) {
  return retryLoop(
      ctx, true,
      [&]() -> base::Result<> {
        auto resp = open(site, ctx, path);
        if (!resp) return base::Fail(resp.error());
        auto body = resp->ReadAll(kMaxJSONBody);
        if (!body) return base::Fail(body.error());
        if (auto r = decode(*body); !r) return base::Fail(base::Error::Wrap(r.error(), "decoding " + resp->url()));
        return {};
      },
      site.Sleep);
}

base::Result<ListResponse> page(const Client& site, const base::Ctx& ctx, const Query& query, int64_t offset) {
  Query q = query;
  q["limit"] = {std::to_string(kPageSize)};
  q["offset"] = {std::to_string(offset)};
  ListResponse resp;
  auto r = getJSON(site, ctx, "/api/plays?" + encodeQuery(q), [&](std::string_view body) -> base::Result<> {
    auto decoded = decodeListResponse(body);
    if (!decoded) return base::Fail(decoded.error());
    resp = std::move(*decoded);
    return {};
  });
  if (!r) return base::Fail(r.error());
  if (!resp.OK) return base::Fail("community API returned an error");
  return resp;
}

namespace {

// The pages after a pass's first are asked for this many at a time, ahead
// of the one the listing takes next.
constexpr size_t kPagesAhead = 4;

// The pages of one pass, taken in order. From the first page on, the pages
// up to the catalogue's size as it gives it are asked for ahead, so that
// the site answers several at once; beyond it, one at a time. The answers
// are taken in the order of a page-by-page walk, which decides when the
// pass ends; what was asked for beyond that is dropped unread.
class PagesAhead {
 public:
  PagesAhead(const Client& site, const base::Ctx& ctx, const Query& query)
      : site_(site), ctx_(base::Context::WithCancel(ctx)), query_(query) {}
  ~PagesAhead() {
    ctx_->Cancel();
    for (auto& f : asked_) f.wait();
  }
  PagesAhead(const PagesAhead&) = delete;
  PagesAhead& operator=(const PagesAhead&) = delete;

  // The page at `offset`, the one after the last taken; `total` is the
  // catalogue's size as known so far (0 before the first page).
  base::Result<ListResponse> take(int64_t offset, int64_t total) {
    const int64_t limit = std::max(total, offset + 1);
    while (asked_.size() < kPagesAhead && next_ < limit) {
      asked_.push_back(std::async(std::launch::async, [this, o = next_] { return page(site_, ctx_, query_, o); }));
      next_ += kPageSize;
    }
    auto resp = asked_.front().get();
    asked_.pop_front();
    return resp;
  }

 private:
  const Client& site_;
  const base::Ctx ctx_;
  const Query& query_;
  int64_t next_ = 0;  // the offset of the next page to ask for
  std::deque<std::future<base::Result<ListResponse>>> asked_;
};

}  // namespace

base::Result<Listing> listAll(const Client& site, const base::Ctx& ctx, const Query& query,
                              const std::function<void(int64_t, int64_t)>& progress) {
  Listing out;
  std::unordered_set<int64_t> seen;
  bool haveFirst = false;
  // A second pass from the start catches plays that moved between pages
  // while the catalogue changed under us.
  for (int pass = 0; pass < 2; ++pass) {
    PagesAhead pages(site, ctx, query);
    int64_t offset = 0, total = 0;
    for (;;) {
      auto resp = pages.take(offset, total);
      if (!resp) return base::Fail(resp.error());
      if (offset == 0) total = resp->Pagination.Total;
      for (auto& p : resp->Plays) {
        if (seen.insert(p.ID).second) out.Plays.push_back(p);
      }
      if (progress) progress(static_cast<int64_t>(out.Plays.size()), resp->Pagination.Total);
      bool more = resp->Pagination.HasMore && !resp->Plays.empty();
      if (!haveFirst) {
        out.First = std::move(*resp);
        haveFirst = true;
      }
      if (!more) break;
      offset += kPageSize;
    }
    if (static_cast<int64_t>(out.Plays.size()) >= out.First.Pagination.Total) break;
  }
  return out;
}

base::Result<std::vector<int64_t>> listIDs(const Client& site, const base::Ctx& ctx, const Query& query) {
  auto all = listAll(site, ctx, query);
  if (!all) return base::Fail(all.error());
  std::vector<int64_t> ids;
  ids.reserve(all->Plays.size());
  for (const auto& p : all->Plays) ids.push_back(p.ID);
  return ids;
}

base::Result<std::vector<int64_t>> recommendations(const Client& site, const base::Ctx& ctx) {
  std::vector<int64_t> ids;
  auto r = getJSON(site, ctx, "/api/plays?bootstrap=true&limit=1", [&](std::string_view body) -> base::Result<> {
    auto decoded = decodeListResponse(body);
    if (!decoded) return base::Fail(decoded.error());
    ids.clear();
    if (decoded->Bootstrap) {
      for (const auto& rec : decoded->Bootstrap->Recommendations) ids.push_back(rec.ID);
    }
    return {};
  });
  if (!r) return base::Fail(r.error());
  return ids;
}

}  // namespace detail
}  // namespace syncer
