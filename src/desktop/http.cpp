/*
 * Builds HTTP answers: short plain-text ones, and file content with the rules for dates, content
 * types and byte ranges. ServeContent settles the date conditions first, since they can end the
 * request with 412 or 304 and no body. It then picks the content type, from the name's extension
 * and else from the leading bytes, and looks at the range last. parseRanges keeps three outcomes
 * apart, a header to ignore, no range that fits and a list of ranges, which become the whole body,
 * a 416 or, for a single range, a 206. The functions share no changing state.
 */
#include "desktop/http.h"

#include "base/httpdate.h"
#include "base/strings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

namespace desktop {

namespace {

// Offsets count from 0, and a parsed range stays inside the body: start plus length is at most the
// body's size.
struct Range {
  int64_t start, length;
};

// Parses a "bytes=" range header for a body of `size` bytes. Nothing means
// the header is to be ignored; an empty list means no range can be served.
std::optional<std::vector<Range>> parseRanges(const std::string& header, int64_t size) {
  constexpr std::string_view prefix = "bytes=";
  // Another unit than bytes is no error; the header is ignored and the whole body is sent.
  if (header.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::vector<Range> out;
  std::string_view rest(header);
  rest.remove_prefix(prefix.size());
  bool anyValid = false;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part.empty()) continue;
    auto dash = part.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    // The number must fill the whole text, so "5x" and empty text fail. The sign check matters for
    // "--5", where the part after the first dash reads as -5.
    auto num = [](std::string_view s, int64_t& v) {
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      return ec == std::errc() && p == s.data() + s.size() && v >= 0;
    };
    std::string_view a = part.substr(0, dash), b = part.substr(dash + 1);
    int64_t first = 0, last = 0;
    if (a.empty()) {  // suffix range: the last b bytes
      if (!num(b, last)) return std::nullopt;
      if (last == 0) continue;
      // Asking for more than there is gives everything: "-500" on 200 bytes becomes start 0,
      // length 200.
      if (last > size) last = size;
      out.push_back({size - last, last});
    } else {
      if (!num(a, first)) return std::nullopt;
      // A start past the end drops just this range; others in the list can still be served.
      if (first >= size) continue;
      if (b.empty()) {
        last = size - 1;
      } else {
        if (!num(b, last) || last < first) return std::nullopt;
        // The last position is inclusive and is cut to the body: "90-200" on 100 bytes becomes 90
        // to 99, a length of 10.
        if (last >= size) last = size - 1;
      }
      out.push_back({first, last - first + 1});
    }
    anyValid = true;
  }
  if (!anyValid) return std::vector<Range>{};
  return out;
}

}  // namespace

Response TextResponse(int status, std::string_view message) {
  Response res;
  res.status = status;
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.body = std::string(message) + "\n";
  return res;
}

std::string TypeByExtension(std::string_view name) {
  auto dot = name.find_last_of('.');
  auto slash = name.find_last_of('/');
  // A dot before the last slash belongs to a folder, so "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".bin", "application/octet-stream"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return {};
}

std::string SniffContentType(std::string_view d) {
  auto starts = [&](std::string_view p) { return d.substr(0, p.size()) == p; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // RIFF is a container for other formats too, so the tag at byte 8 decides. The size test comes
  // first because substr throws when its start lies past the end.
  if (d.size() >= 12 && starts("RIFF") && d.substr(8, 4) == "WEBP") return "image/webp";
  if (starts("BM")) return "image/bmp";
  if (starts("%PDF-")) return "application/pdf";
  std::string_view head = d.substr(0, 512);
  size_t i = 0;
  while (i < head.size() && std::isspace(static_cast<unsigned char>(head[i]))) ++i;
  // Sixteen characters are enough for the longest text compared below, which has 14.
  std::string lower(head.substr(i, 16));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.rfind("<!doctype html", 0) == 0 || lower.rfind("<html", 0) == 0) return "text/html; charset=utf-8";
  if (lower.rfind("<?xml", 0) == 0) return "text/xml; charset=utf-8";
  // Control bytes that plain text does not use mark the content as binary. Bytes from 0x80 up do
  // not, so UTF-8 text stays text, and so does empty content.
  bool binary = std::any_of(head.begin(), head.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 && u != '\t' && u != '\n' && u != '\r' && u != '\f' && u != 0x1b;
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

Response ServeContent(const Request& req, std::string_view name, std::optional<base::Time> modified,
                      std::string content, Headers headers) {
  Response res;
  res.headers = std::move(headers);
  const auto size = static_cast<int64_t>(content.size());

  // A time at or before the Unix epoch counts as unknown: no Last-Modified is sent and no date
  // condition is checked.
  if (modified && !modified->IsZero() && modified->Unix() > 0) {
    const int64_t mod = modified->Unix();
    res.headers.Set("Last-Modified", base::FormatHTTPDate(*modified));
    if (auto since = req.headers.Get("If-Unmodified-Since"); !since.empty()) {
      // Dates are compared in whole seconds, as HTTP dates carry no fraction. A date that cannot
      // be parsed is ignored.
      if (auto t = base::ParseHTTPDate(since); t && mod > t->Unix()) {
        res.status = 412;
        return res;
      }
    }
    if (req.method == "GET" || req.method == "HEAD") {
      // If-None-Match takes precedence over the date, so when it is present this check is skipped.
      if (auto since = req.headers.Get("If-Modified-Since"); !since.empty() && !req.headers.Has("If-None-Match")) {
        if (auto t = base::ParseHTTPDate(since); t && mod <= t->Unix()) {
          res.status = 304;
          res.headers.Del("Content-Type");
          res.headers.Del("Content-Length");
          return res;
        }
      }
    }
  }

  // A type set by the caller wins over the name and the content.
  if (!res.headers.Has("Content-Type")) {
    std::string type = TypeByExtension(name);
    res.headers.Set("Content-Type", type.empty() ? SniffContentType(content) : type);
  }
  res.headers.Set("Accept-Ranges", "bytes");

  std::string range = req.headers.Get("Range");
  if (!range.empty() && (req.method == "GET" || req.method == "HEAD")) {
    // An If-Range date that no longer matches asks for the whole file.
    if (auto ifRange = req.headers.Get("If-Range"); !ifRange.empty()) {
      // An entity tag does not parse as a date, so it also leads to the whole file.
      auto t = base::ParseHTTPDate(ifRange);
      if (!modified || !t || modified->Unix() != t->Unix()) range.clear();
    }
  }
  if (!range.empty()) {
    auto ranges = parseRanges(range, size);
    if (ranges && ranges->empty()) {
      // This is a fresh response, so the headers collected so far are not sent with it.
      Response bad = TextResponse(416, "invalid range: failed to overlap");
      bad.headers.Set("Content-Range", fmt::format("bytes */{}", size));
      return bad;
    }
    // One range is served as a part; several are answered with the whole body.
    if (ranges && ranges->size() == 1) {
      const Range& r = ranges->front();
      res.status = 206;
      // The end is inclusive: start 0 and length 100 of 250 bytes give "bytes 0-99/250".
      res.headers.Set("Content-Range", fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size));
      res.body = content.substr(static_cast<size_t>(r.start), static_cast<size_t>(r.length));
      return res;
    }
  }
  res.body = std::move(content);
  return res;
}

}  // namespace desktop
