#include "base/url.h"

#include <cctype>
#include <charconv>

#include "base/strings.h"

namespace base {

namespace {

const Error ErrMalformed("malformed URL");

bool isAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A reference split as RFC 3986 appendix B does, each part told apart from
// an empty one.
struct Parts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

Parts split(std::string_view s) {
  Parts p;
  if (auto colon = s.find_first_of(":/?#");
      colon != std::string_view::npos && s[colon] == ':' && validScheme(s.substr(0, colon))) {
    p.scheme = s.substr(0, colon);
    s.remove_prefix(colon + 1);
  }
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    p.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    p.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    auto slash = s.find('/');
    p.authority = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  p.path = s;
  return p;
}

// Control characters never; spaces only when allowed.
Result<> checkBytes(std::string_view s, const UrlOptions& o) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return Fail(ErrMalformed);
    if (c == ' ' && !o.allowSpace) return Fail("space in URL");
  }
  return {};
}

// The address inside an IPv6 literal's brackets, with an optional zone.
bool validIPv6(std::string_view s) {
  if (auto zone = s.find('%'); zone != std::string_view::npos) {
    // "%25" and a zone name, as RFC 6874 writes it.
    std::string_view name = s.substr(zone);
    if (!name.starts_with("%25") || name.size() == 3) return false;
    for (char c : name.substr(3)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' && c != '~') return false;
    }
    s = s.substr(0, zone);
  }
  int groups = 0;
  bool gap = false;
  if (s.starts_with("::")) {
    gap = true;
    s.remove_prefix(2);
  } else if (s.starts_with(':')) {
    return false;
  }
  while (!s.empty()) {
    auto colon = s.find(':');
    std::string_view group = s.substr(0, colon);
    if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
      // A dotted IPv4 address as the last 32 bits.
      int octets = 0;
      while (!group.empty()) {
        auto dot = group.find('.');
        std::string_view octet = group.substr(0, dot);
        int v = 0;
        auto [end, ec] = std::from_chars(octet.data(), octet.data() + octet.size(), v);
        if (octet.empty() || octet.size() > 3 || ec != std::errc() || end != octet.data() + octet.size() || v > 255) {
          return false;
        }
        ++octets;
        group = dot == std::string_view::npos ? std::string_view() : group.substr(dot + 1);
        if (dot != std::string_view::npos && group.empty()) return false;
      }
      if (octets != 4) return false;
      groups += 2;
      break;
    }
    if (group.empty() || group.size() > 4) return false;
    for (char c : group) {
      if (!isHex(c)) return false;
    }
    ++groups;
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
    if (s.starts_with(':')) {
      if (gap) return false;
      gap = true;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return false;  // a trailing single colon
    }
  }
  return gap ? groups < 8 : groups == 8;
}

// A registered name or an IPv4 address: the characters a host name can
// hold, and none that would change where the URL leads.
bool validHost(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c >= 0x80) continue;
    return false;
  }
  return true;
}

Result<> parseAuthority(std::string_view auth, Url& u) {
  u.userinfo.clear();
  u.port.clear();
  if (auto at = auth.find('@'); at != std::string_view::npos) {
    u.userinfo = std::string(auth.substr(0, at));
    auth.remove_prefix(at + 1);
    if (auth.find('@') != std::string_view::npos) return Fail(ErrMalformed);
  }
  std::string_view port;
  bool hasPort = false;
  if (auth.starts_with('[')) {
    auto close = auth.find(']');
    if (close == std::string_view::npos || !validIPv6(auth.substr(1, close - 1))) return Fail("bad IPv6 address");
    u.host = ToLower(auth.substr(0, close + 1));
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return Fail("bad IPv6 address");
    if (!rest.empty()) {
      hasPort = true;
      port = rest.substr(1);
    }
  } else {
    auto colon = auth.rfind(':');
    if (colon != std::string_view::npos) {
      hasPort = true;
      port = auth.substr(colon + 1);
      auth = auth.substr(0, colon);
    }
    if (auth.empty()) return Fail("no host in URL");
    if (!validHost(auth)) return Fail("bad host name");
    u.host = ToLower(auth);
  }
  if (hasPort && !port.empty()) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc() || end != port.data() + port.size() || v > 65535) return Fail("bad port number");
    u.port = std::to_string(v);
  }
  return {};
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  auto dropLast = [&] {
    auto slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      dropLast();
    } else if (in == "/..") {
      in = "/";
      dropLast();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      auto next = in.find('/', 1);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

std::string encode(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c == ' ') {
      out += query ? "+" : "%20";
    } else if (c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> text(const std::optional<std::string_view>& s) {
  return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
}

Url finish(Url u, const UrlOptions& o) {
  if (u.path.empty()) u.path = "/";
  if (o.encode) {
    u.path = encode(u.path, false);
    if (u.query) u.query = encode(*u.query, true);
    if (u.fragment) u.fragment = encode(*u.fragment, false);
  }
  return u;
}

}  // namespace

std::string Url::HostPort() const { return port.empty() ? host : host + ":" + port; }

std::string Url::String() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += HostPort();
  out += Target();
  if (fragment) out += "#" + *fragment;
  return out;
}

int Url::EffectivePort() const {
  if (!port.empty()) return std::stoi(port);
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

std::string Url::Target() const { return query ? path + "?" + *query : path; }

Result<Url> ParseUrl(std::string_view s, const UrlOptions& o) {
  if (auto ok = checkBytes(s, o); !ok) return Fail(ok.error());
  Parts p = split(s);
  if (!p.scheme) return Fail("no scheme in URL");
  Url u;
  u.scheme = ToLower(*p.scheme);
  if (!o.anyScheme && u.scheme != "http" && u.scheme != "https") return Fail("unsupported URL scheme");
  if (!p.authority) return Fail("no host in URL");
  if (auto ok = parseAuthority(*p.authority, u); !ok) return Fail(ok.error());
  u.path = removeDotSegments(p.path);
  u.query = text(p.query);
  u.fragment = text(p.fragment);
  return finish(std::move(u), o);
}

Result<Url> ResolveUrl(const Url& base, std::string_view ref, const UrlOptions& o) {
  if (auto ok = checkBytes(ref, o); !ok) return Fail(ok.error());
  Parts r = split(ref);
  if (r.scheme) return ParseUrl(ref, o);
  Url t = base;
  t.fragment = text(r.fragment);
  if (r.authority) {
    if (auto ok = parseAuthority(*r.authority, t); !ok) return Fail(ok.error());
    t.path = removeDotSegments(r.path);
    t.query = text(r.query);
  } else if (r.path.empty()) {
    if (r.query) t.query = text(r.query);
  } else {
    if (r.path.starts_with('/')) {
      t.path = removeDotSegments(r.path);
    } else {
      // The base has an authority: an empty base path merges as "/".
      std::string merged = base.path.empty() ? "/" : base.path.substr(0, base.path.rfind('/') + 1);
      merged += r.path;
      t.path = removeDotSegments(merged);
    }
    t.query = text(r.query);
  }
  return finish(std::move(t), o);
}

}  // namespace base
