#include "desktop/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/strings.h"

namespace desktop {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A character of a method or field name.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

bool isControl(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated list `value` holds `token` (any case).
bool listHas(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    if (base::EqualFold(trimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

ParsedHead refuse(int status) {
  ParsedHead p;
  p.refusal = status;
  return p;
}

bool parseRequestLine(std::string_view line, RequestHead& head, bool& http11) {
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = line.substr(sp2 + 1);
  if (!isToken(method) || target.empty() || target.front() != '/') return false;
  if (std::any_of(target.begin(), target.end(), [](char c) { return c == ' ' || isControl(c); })) return false;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  http11 = version == "HTTP/1.1";

  Request& req = head.request;
  req.method = std::string(method);
  std::string_view rawPath = target;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    rawPath = target.substr(0, q);
    req.query = std::string(target.substr(q + 1));
  }
  auto path = DecodePath(rawPath);
  if (!path) return false;
  req.path = std::move(*path);
  return true;
}

// Takes one field line; false when it is malformed.
bool addField(std::string_view line, RequestHead& head, int& lengths) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon), value = trimBlanks(line.substr(colon + 1));
  // No space before the colon and no folded lines: both let two parsers
  // disagree about where a field ends.
  if (!isToken(name)) return false;
  if (std::any_of(value.begin(), value.end(), [](char c) { return c != '\t' && isControl(c); })) return false;

  if (base::EqualFold(name, "Content-Length")) {
    if (++lengths > 1 || value.empty() ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    uint64_t n = 0;
    for (char c : value) {
      auto d = static_cast<uint64_t>(c - '0');
      n = n > (kMax - d) / 10 ? kMax : n * 10 + d;
    }
    head.contentLength = n;
  } else if (base::EqualFold(name, "Transfer-Encoding")) {
    head.transferCoded = true;
  }
  head.request.headers.Add(std::string(name), std::string(value));
  return true;
}

}  // namespace

std::optional<std::string> DecodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && hexDigit(raw[i + 1]) >= 0 && hexDigit(raw[i + 2]) >= 0) {
      char c = static_cast<char>(hexDigit(raw[i + 1]) * 16 + hexDigit(raw[i + 2]));
      if (c == '\0') return std::nullopt;
      out.push_back(c);
      i += 2;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

ParsedHead ParseRequestHead(std::string_view bytes, const HeadLimits& limits) {
  size_t pos = 0;
  // Blank lines before a request are tolerated: some clients end a body with an extra CRLF.
  while (pos < bytes.size() && (bytes[pos] == '\r' || bytes[pos] == '\n')) ++pos;

  ParsedHead out;
  RequestHead& head = out.head;
  bool http11 = false, first = true;
  int lengths = 0;
  size_t fields = 0;
  for (;;) {
    auto eol = bytes.find('\n', pos);
    if (eol == std::string_view::npos) {
      if (first && bytes.size() - pos > limits.maxLine) return refuse(414);
      if (bytes.size() > limits.maxHead) return refuse(431);
      return {};  // incomplete
    }
    std::string_view line = bytes.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = eol + 1;
    if (first) {
      if (line.size() > limits.maxLine) return refuse(414);
      if (!parseRequestLine(line, head, http11)) return refuse(400);
      first = false;
      continue;
    }
    if (line.empty()) break;
    if (pos > limits.maxHead || ++fields > limits.maxFields) return refuse(431);
    if (line.front() == ' ' || line.front() == '\t' || !addField(line, head, lengths)) return refuse(400);
  }
  if (pos > limits.maxHead) return refuse(431);

  const std::string connection = head.request.headers.Get("Connection");
  head.http10 = !http11;
  head.keepAlive = http11 ? !listHas(connection, "close") : listHas(connection, "keep-alive");
  head.expectContinue = http11 && base::EqualFold(head.request.headers.Get("Expect"), "100-continue");
  out.size = pos;
  return out;
}

bool StatusHasNoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

std::string_view ReasonPhrase(int status) {
  static const std::pair<int, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, text] : kReasons) {
    if (code == status) return text;
  }
  return {};
}

std::string_view StatusText(int status) {
  std::string_view text = ReasonPhrase(status);
  return text.empty() ? "Status" : text;
}

std::string FormatResponseHead(const Response& res, std::string_view connection) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", res.status, StatusText(res.status));
  for (const auto& [name, value] : res.headers.All()) {
    if (base::EqualFold(name, "Content-Length") || base::EqualFold(name, "Transfer-Encoding") ||
        base::EqualFold(name, "Connection")) {
      continue;  // the framing is ours
    }
    if (!isToken(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!StatusHasNoBody(res.status)) {
    if (!res.body.empty() && !res.headers.Has("Content-Type")) out += "Content-Type: text/plain\r\n";
    out += fmt::format("Content-Length: {}\r\n", res.body.size());
  }
  if (!connection.empty()) out += fmt::format("Connection: {}\r\n", connection);
  out += "\r\n";
  return out;
}

}  // namespace desktop
