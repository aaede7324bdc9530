#include "syncer/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <unordered_set>

#include "base/json.h"
#include "base/httpdate.h"
#include "base/strings.h"
#include "build_info.h"

namespace syncer {

namespace {

using base::Json;

// Go-style %q: the text in double quotes with specials escaped.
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

// ---- a byte-exact scanner for the "plays" array ----

// Walks one JSON value without building it, to find where each element of
// the top-level "plays" array starts and ends in the original text. The
// document is parsed properly afterwards; this only has to agree with the
// parser on valid input and refuse what is not JSON.
class spanScanner {
 public:
  explicit spanScanner(std::string_view s) : s_(s) {}

  // Reads the first value. `end` is the offset just past it; `plays` gets
  // the elements of the last "plays" member of a top-level object.
  bool scan(size_t& end, std::vector<std::string_view>& plays) {
    ws();
    if (!peek('{')) {
      if (!value()) return false;
      end = i_;
      return true;
    }
    ++i_;
    ws();
    if (peek('}')) {
      end = ++i_;
      return true;
    }
    for (;;) {
      ws();
      std::string key;
      if (!peek('"') || !string(&key)) return false;
      ws();
      if (!peek(':')) return false;
      ++i_;
      ws();
      if (key == "plays") {
        plays.clear();
        if (peek('[')) {
          if (!elements(plays)) return false;
        } else if (!value()) {
          return false;
        }
      } else if (!value()) {
        return false;
      }
      ws();
      if (peek(',')) {
        ++i_;
        continue;
      }
      if (peek('}')) {
        end = ++i_;
        return true;
      }
      return false;
    }
  }

 private:
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool elements(std::vector<std::string_view>& out) {
    ++i_;  // '['
    ws();
    if (peek(']')) {
      ++i_;
      return true;
    }
    for (;;) {
      ws();
      size_t begin = i_;
      if (!value()) return false;
      out.push_back(s_.substr(begin, i_ - begin));
      ws();
      if (peek(',')) {
        ++i_;
        continue;
      }
      if (peek(']')) {
        ++i_;
        return true;
      }
      return false;
    }
  }

  static void putUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool hex4(uint32_t& cp) {
    if (i_ + 4 > s_.size()) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      cp <<= 4;
      if (c >= '0' && c <= '9') {
        cp |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        cp |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        cp |= c - 'A' + 10;
      } else {
        return false;
      }
    }
    return true;
  }

  // A string at '"'; decoded into `out` when given (keys are compared
  // decoded, so an escaped key still counts).
  bool string(std::string* out) {
    ++i_;
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        if (out) *out += static_cast<char>(c);
        ++i_;
        continue;
      }
      if (++i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          if (out) *out += e;
          break;
        case 'b':
          if (out) *out += '\b';
          break;
        case 'f':
          if (out) *out += '\f';
          break;
        case 'n':
          if (out) *out += '\n';
          break;
        case 'r':
          if (out) *out += '\r';
          break;
        case 't':
          if (out) *out += '\t';
          break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
            size_t save = i_;
            i_ += 2;
            uint32_t lo;
            if (!hex4(lo)) return false;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              i_ = save;
            }
          }
          if (out) putUTF8(*out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool digits() {
    size_t start = i_;
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    return i_ > start;
  }

  bool number() {
    if (peek('-')) ++i_;
    if (peek('0')) {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (peek('.')) {
      ++i_;
      if (!digits()) return false;
    }
    if (peek('e') || peek('E')) {
      ++i_;
      if (peek('+') || peek('-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool memberKey() {
    ws();
    if (!peek('"') || !string(nullptr)) return false;
    ws();
    if (!peek(':')) return false;
    ++i_;
    return true;
  }

  // Skips one value of any depth, without recursion.
  bool value() {
    std::vector<char> open;
    for (;;) {
      ws();
      if (i_ >= s_.size()) return false;
      char c = s_[i_];
      if (c == '{' || c == '[') {
        ++i_;
        ws();
        if (peek(c == '{' ? '}' : ']')) {
          ++i_;
        } else {
          open.push_back(c);
          if (c == '{' && !memberKey()) return false;
          continue;
        }
      } else if (c == '"') {
        if (!string(nullptr)) return false;
      } else if (c == 't') {
        if (!literal("true")) return false;
      } else if (c == 'f') {
        if (!literal("false")) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
        if (!number()) return false;
      } else {
        return false;
      }
      // A value is complete: close what ends here, or step to the next one.
      for (;;) {
        if (open.empty()) return true;
        ws();
        if (i_ >= s_.size()) return false;
        char d = s_[i_];
        if (d == ',') {
          ++i_;
          if (open.back() == '{' && !memberKey()) return false;
          break;
        }
        if ((d == '}' && open.back() == '{') || (d == ']' && open.back() == '[')) {
          ++i_;
          open.pop_back();
          continue;
        }
        return false;
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// ---- decoding records (missing or null keys leave the zero value) ----

struct decodeError {
  std::string message;
};

const char* typeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

[[noreturn]] void mismatch(const Json& j, const std::string& path, const char* want) {
  throw decodeError{fmt::format("cannot decode {} into {} ({})", typeName(j), path, want)};
}

void read(const Json& j, const std::string& path, std::string& out) {
  if (j.is_null()) return;
  if (!j.is_string()) mismatch(j, path, "text");
  out = j.get<std::string>();
}

void read(const Json& j, const std::string& path, bool& out) {
  if (j.is_null()) return;
  if (!j.is_boolean()) mismatch(j, path, "bool");
  out = j.get<bool>();
}

void read(const Json& j, const std::string& path, int64_t& out) {
  if (j.is_null()) return;
  if (j.is_number_unsigned()) {
    if (j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) mismatch(j, path, "integer");
    out = static_cast<int64_t>(j.get<uint64_t>());
    return;
  }
  if (!j.is_number_integer()) mismatch(j, path, "integer");
  out = j.get<int64_t>();
}

void read(const Json& j, const std::string& path, remoteText& out);
void read(const Json& j, const std::string& path, remoteAuthor& out);
void read(const Json& j, const std::string& path, remoteFirmware& out);
void read(const Json& j, const std::string& path, remotePlay& out);
void read(const Json& j, const std::string& path, pagination& out);
void read(const Json& j, const std::string& path, discoveryTag& out);
void read(const Json& j, const std::string& path, discoveryTab& out);
void read(const Json& j, const std::string& path, bootstrapInfo& out);
void read(const Json& j, const std::string& path, std::map<std::string, int64_t>& out);
template <class T>
void read(const Json& j, const std::string& path, std::optional<T>& out);
template <class T>
void read(const Json& j, const std::string& path, std::vector<T>& out);

template <class F>
void object(const Json& j, const std::string& path, F&& fields) {
  if (j.is_null()) return;
  if (!j.is_object()) mismatch(j, path, "object");
  fields([&](const char* key, auto& out) {
    if (auto it = j.find(key); it != j.end()) read(*it, path + "." + key, out);
  });
}

void read(const Json& j, const std::string& path, remoteText& out) {
  object(j, path, [&](auto field) {
    field("zh", out.Zh);
    field("en", out.En);
  });
}

void read(const Json& j, const std::string& path, remoteAuthor& out) {
  object(j, path, [&](auto field) {
    field("name", out.Name);
    field("isOfficial", out.IsOfficial);
    field("avatarUrl", out.AvatarURL);
  });
}

void read(const Json& j, const std::string& path, remoteFirmware& out) {
  object(j, path, [&](auto field) {
    field("available", out.Available);
    field("size", out.Size);
    field("sha256", out.SHA256);
    field("url", out.URL);
    field("format", out.Format);
  });
}

void read(const Json& j, const std::string& path, remotePlay& out) {
  object(j, path, [&](auto field) {
    field("id", out.ID);
    field("slug", out.Slug);
    field("source", out.Source);
    field("revisionId", out.RevisionID);
    field("title", out.Title);
    field("description", out.Description);
    field("instructions", out.Instructions);
    field("changelog", out.Changelog);
    field("categoryKey", out.CategoryKey);
    field("category", out.Category);
    field("tags", out.Tags);
    field("mustPlay", out.MustPlay);
    field("multiDevice", out.MultiDevice);
    field("childFriendly", out.ChildFriendly);
    field("isOfficial", out.IsOfficial);
    field("author", out.Author);
    field("authorProfile", out.AuthorProfile);
    field("image", out.Image);
    field("thumbnail", out.Thumbnail);
    field("images", out.Images);
    field("publishedAt", out.PublishedAt);
    field("updatedAt", out.UpdatedAt);
    field("downloads", out.Downloads);
    field("hearts", out.Hearts);
    field("favorites", out.Favorites);
    field("commentCount", out.CommentCount);
    field("views", out.Views);
    field("downloadUrl", out.DownloadURL);
    field("firmware", out.Firmware);
  });
}

void read(const Json& j, const std::string& path, pagination& out) {
  object(j, path, [&](auto field) {
    field("total", out.Total);
    field("hasMore", out.HasMore);
  });
}

void read(const Json& j, const std::string& path, discoveryTag& out) {
  object(j, path, [&](auto field) {
    field("key", out.Key);
    field("name", out.Name);
    field("enabled", out.Enabled);
  });
}

void read(const Json& j, const std::string& path, discoveryTab& out) {
  object(j, path, [&](auto field) {
    field("key", out.Key);
    field("name", out.Name);
    field("enabled", out.Enabled);
    field("visible", out.Visible);
  });
}

void read(const Json& j, const std::string& path, bootstrapInfo& out) {
  if (j.is_null()) return;
  if (!j.is_object()) mismatch(j, path, "object");
  auto it = j.find("recommendations");
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) mismatch(*it, path + ".recommendations", "list");
  for (size_t k = 0; k < it->size(); ++k) {
    int64_t id = 0;
    object((*it)[k], fmt::format("{}.recommendations[{}]", path, k), [&](auto field) { field("id", id); });
    out.Recommendations.push_back(id);
  }
}

template <class T>
void read(const Json& j, const std::string& path, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  out.emplace();
  read(j, path, *out);
}

template <class T>
void read(const Json& j, const std::string& path, std::vector<T>& out) {
  out.clear();
  if (j.is_null()) return;
  if (!j.is_array()) mismatch(j, path, "list");
  out.resize(j.size());
  for (size_t k = 0; k < j.size(); ++k) read(j[k], fmt::format("{}[{}]", path, k), out[k]);
}

void read(const Json& j, const std::string& path, std::map<std::string, int64_t>& out) {
  out.clear();
  if (j.is_null()) return;
  if (!j.is_object()) mismatch(j, path, "object");
  for (const auto& [k, v] : j.items()) read(v, path + "." + k, out[k]);
}

bool httpDate(std::string_view text, base::Time now, Duration& out) {
  auto when = base::ParseHTTPDate(text, now);
  if (!when) return false;
  auto left = when->Sub(now);
  out = left > Duration(0) ? left : Duration(0);
  return true;
}

struct curlURL {
  CURLU* h;
  explicit curlURL(CURLU* handle) : h(handle) {}
  ~curlURL() {
    if (h) curl_url_cleanup(h);
  }
  curlURL(const curlURL&) = delete;
  curlURL& operator=(const curlURL&) = delete;

  std::string part(CURLUPart which) const {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(h, which, &v, 0) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  }
};

}  // namespace

// ---- errors and retries ----

bool contextSleep(const base::Ctx& ctx, Duration d) { return ctx->Sleep(d); }

base::Error httpError(int status, std::string url, Duration retryAfter) {
  std::string msg = fmt::format("HTTP {}: {}", status, url);
  return base::Error(std::move(msg)).WithPayload(HTTPError{status, std::move(url), retryAfter});
}

base::Error permanent(const base::Error& err) {
  return base::Error(err.message()).WithCause(err).WithPayload(permanentMark{});
}

bool isPermanent(const base::Error& err) { return err.As<permanentMark>() != nullptr; }

Duration parseRetryAfter(std::string_view text) { return parseRetryAfter(text, base::Time::Now()); }

Duration parseRetryAfter(std::string_view text, base::Time now) {
  if (text.empty()) return Duration(0);
  std::string_view digitsPart = text;
  bool negative = false;
  if (digitsPart.front() == '+' || digitsPart.front() == '-') {
    negative = digitsPart.front() == '-';
    digitsPart.remove_prefix(1);
  }
  if (!digitsPart.empty() && std::all_of(digitsPart.begin(), digitsPart.end(),
                                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    // Seconds beyond what a duration holds are as unusable as any other junk.
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
    int64_t n = 0;
    for (char c : digitsPart) {
      if (n > (kMaxSeconds - (c - '0')) / 10) return Duration(0);
      n = n * 10 + (c - '0');
    }
    if (negative || n <= 0) return Duration(0);
    return std::chrono::seconds(n);
  }
  Duration d;
  if (httpDate(text, now, d)) return d;
  return Duration(0);
}

bool retryable(const base::Error& err, bool retry429) {
  if (isPermanent(err)) return false;
  const HTTPError* h = err.As<HTTPError>();
  if (!h) return true;
  if (h->Status == 429) return retry429;
  return h->Status >= 500;
}

base::Result<> retryLoop(const base::Ctx& ctx, bool retry429, const std::function<base::Result<>()>& attempt,
                         const Sleeper& sleep) {
  constexpr int kAttempts = 3;
  base::Result<> last;
  for (int n = 1; n <= kAttempts; ++n) {
    last = attempt();
    if (last || ctx->Done() || !retryable(last.error(), retry429) || n == kAttempts) break;
    Duration wait;
    const HTTPError* h = last.error().As<HTTPError>();
    if (h && h->Status == 429) {
      wait = std::max<Duration>(h->RetryAfter, std::chrono::seconds(10 * n));
    } else {
      wait = std::chrono::milliseconds(1500 * n * n);
    }
    if (!sleep(ctx, wait) && ctx->Done()) break;
  }
  if (auto err = ctx->Err()) return base::Fail(*err);
  return last;
}

// ---- records ----

bool remotePlay::offered() const {
  return Firmware && Firmware->Available && !Firmware->URL.empty() &&
         (Firmware->Format.empty() || Firmware->Format == "esp-merged-0x0");
}

base::Result<remotePlay> decodeRemotePlay(std::string_view raw) {
  auto doc = base::ParseJSON(raw);
  if (!doc) return base::Fail(doc.error());
  remotePlay out;
  try {
    read(*doc, "play", out);
  } catch (const decodeError& e) {
    return base::Fail(e.message);
  }
  out.raw = std::string(raw);
  return out;
}

base::Result<listResponse> decodeListResponse(std::string_view body) {
  spanScanner scanner(body);
  size_t end = 0;
  std::vector<std::string_view> spans;
  if (!scanner.scan(end, spans)) {
    auto parsed = base::ParseJSON(body);  // for its account of what is wrong
    return base::Fail(parsed ? base::Error("invalid JSON") : parsed.error());
  }
  auto doc = base::ParseJSON(body.substr(0, end));
  if (!doc) return base::Fail(doc.error());
  listResponse out;
  try {
    object(*doc, "response", [&](auto field) {
      field("ok", out.OK);
      field("pagination", out.Pagination);
      field("categoryCounts", out.CategoryCounts);
      field("discoveryTags", out.DiscoveryTags);
      field("discoveryTabs", out.DiscoveryTabs);
      field("taxonomyVersion", out.TaxonomyVersion);
      field("bootstrap", out.Bootstrap);
    });
    if (doc->is_object()) {
      if (auto it = doc->find("plays"); it != doc->end() && !it->is_null()) {
        if (!it->is_array()) mismatch(*it, "response.plays", "list");
        // Each record is decoded from its own bytes, which it then keeps.
        out.Plays.resize(spans.size());
        for (size_t k = 0; k < spans.size(); ++k) {
          auto one = base::ParseJSON(spans[k]);
          if (!one) return base::Fail(one.error());
          read(*one, fmt::format("response.plays[{}]", k), out.Plays[k]);
          out.Plays[k].raw = std::string(spans[k]);
        }
      }
    }
  } catch (const decodeError& e) {
    return base::Fail(e.message);
  }
  return out;
}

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

// ---- client ----

Client Client::New(std::string origin) {
  Client c;
  c.Origin = std::move(origin);
  c.UserAgent = fmt::format("AISolvenarPlays/{} (offline desktop)", build::kVersion);
  base::HttpClient::Options opts;
  opts.userAgent = c.UserAgent;
  opts.timeout = std::chrono::seconds(180);
  c.HTTP = std::make_shared<base::HttpClient>(opts);
  return c;
}

base::Result<std::string> Client::absolute(std::string_view ref) const {
  auto parseFail = [](std::string_view what, CURLUcode rc) {
    return base::Fail(fmt::format("parse {}: {}", quote(what), curl_url_strerror(rc)));
  };
  if (Origin.find('\0') != std::string::npos) return parseFail(Origin, CURLUE_MALFORMED_INPUT);
  if (ref.find('\0') != std::string_view::npos) return parseFail(ref, CURLUE_MALFORMED_INPUT);
  curlURL origin(curl_url());
  if (!origin.h) return base::Fail("out of memory");
  if (auto rc = curl_url_set(origin.h, CURLUPART_URL, Origin.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return parseFail(Origin, rc);
  }
  // Setting a reference on a handle that holds a URL resolves it against that URL.
  curlURL u(curl_url_dup(origin.h));
  if (!u.h) return base::Fail("out of memory");
  std::string r(ref);
  if (auto rc =
          curl_url_set(u.h, CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE);
      rc != CURLUE_OK) {
    return parseFail(ref, rc);
  }
  auto hostport = [](const curlURL& x) {
    std::string port = x.part(CURLUPART_PORT);
    return port.empty() ? x.part(CURLUPART_HOST) : x.part(CURLUPART_HOST) + ":" + port;
  };
  if (base::ToLower(u.part(CURLUPART_SCHEME)) != base::ToLower(origin.part(CURLUPART_SCHEME)) ||
      hostport(u) != hostport(origin)) {
    return base::Fail(fmt::format("refusing off-site URL {}", quote(ref)));
  }
  std::string out = u.part(CURLUPART_URL);
  if (out.empty()) return parseFail(ref, CURLUE_MALFORMED_INPUT);
  return out;
}

base::Result<base::HttpResponse> Client::open(const base::Ctx& ctx, std::string_view ref) const {
  auto url = absolute(ref);
  if (!url) return base::Fail(url.error());
  base::HttpRequest req;
  req.url = *url;
  req.headers.Set("User-Agent", UserAgent);
  auto resp = HTTP->Open(ctx, req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status() != 200) {
    auto err = httpError(resp->status(), *url, parseRetryAfter(resp->headers().Get("Retry-After")));
    resp->Close();
    return base::Fail(err);
  }
  return resp;
}

base::Result<> Client::getJSON(const base::Ctx& ctx, std::string_view path,
                               const std::function<base::Result<>(std::string_view body)>& decode) const {
  return retryLoop(
      ctx, true,
      [&]() -> base::Result<> {
        auto resp = open(ctx, path);
        if (!resp) return base::Fail(resp.error());
        auto body = resp->ReadAll(kMaxJSONBody);
        if (!body) return base::Fail(body.error());
        if (auto r = decode(*body); !r) return base::Fail(base::Error::Wrap(r.error(), "decoding " + resp->url()));
        return {};
      },
      Sleep);
}

base::Result<listResponse> Client::page(const base::Ctx& ctx, const Query& query, int64_t offset) const {
  Query q = query;
  q["limit"] = {std::to_string(kPageSize)};
  q["offset"] = {std::to_string(offset)};
  listResponse resp;
  auto r = getJSON(ctx, "/api/plays?" + encodeQuery(q), [&](std::string_view body) -> base::Result<> {
    auto decoded = decodeListResponse(body);
    if (!decoded) return base::Fail(decoded.error());
    resp = std::move(*decoded);
    return {};
  });
  if (!r) return base::Fail(r.error());
  if (!resp.OK) return base::Fail("community API returned an error");
  return resp;
}

base::Result<listing> Client::listAll(const base::Ctx& ctx, const Query& query,
                                      const std::function<void(int64_t, int64_t)>& progress) const {
  listing out;
  std::unordered_set<int64_t> seen;
  bool haveFirst = false;
  // A second pass from the start catches plays that moved between pages
  // while the catalogue changed under us.
  for (int pass = 0; pass < 2; ++pass) {
    int64_t offset = 0;
    for (;;) {
      auto resp = page(ctx, query, offset);
      if (!resp) return base::Fail(resp.error());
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

base::Result<std::vector<int64_t>> Client::listIDs(const base::Ctx& ctx, const Query& query) const {
  auto all = listAll(ctx, query);
  if (!all) return base::Fail(all.error());
  std::vector<int64_t> ids;
  ids.reserve(all->Plays.size());
  for (const auto& p : all->Plays) ids.push_back(p.ID);
  return ids;
}

base::Result<std::vector<int64_t>> Client::recommendations(const base::Ctx& ctx) const {
  std::vector<int64_t> ids;
  auto r = getJSON(ctx, "/api/plays?bootstrap=true&limit=1", [&](std::string_view body) -> base::Result<> {
    auto decoded = decodeListResponse(body);
    if (!decoded) return base::Fail(decoded.error());
    if (decoded->Bootstrap) ids = std::move(decoded->Bootstrap->Recommendations);
    return {};
  });
  if (!r) return base::Fail(r.error());
  return ids;
}

// ---- throttle ----

throttle::throttle() : throttle([] { return base::Time::Now(); }, contextSleep) {}

throttle::throttle(NowFn now, Sleeper sleep) : now_(std::move(now)), sleep_(std::move(sleep)) {}

void throttle::setClock(NowFn now, Sleeper sleep) {
  now_ = std::move(now);
  sleep_ = std::move(sleep);
}

base::Time throttle::Now() const { return now_(); }

base::Time throttle::Until() const {
  std::lock_guard lock(mu_);
  return until_;
}

base::Time throttle::hit(Duration retryAfter) {
  std::lock_guard lock(mu_);
  int s = strikes_++;
  Duration delay = kBaseDelay * (int64_t{1} << std::min(s, kMaxExponent));
  delay = std::min(delay, kMaxDelay);
  delay = std::max(delay, retryAfter);
  base::Time next = now_().Add(delay);
  if (next > until_) until_ = next;
  return until_;
}

void throttle::ok() {
  std::lock_guard lock(mu_);
  strikes_ = 0;
}

base::Result<> throttle::wait(const base::Ctx& ctx) const {
  for (;;) {
    Duration left = Until().Sub(now_());
    if (left <= Duration(0)) return {};
    if (auto err = ctx->Err()) return base::Fail(*err);
    sleep_(ctx, std::min<Duration>(left, std::chrono::seconds(1)));
  }
}

}  // namespace syncer
