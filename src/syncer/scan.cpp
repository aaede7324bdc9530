// The byte-exact scanner for catalogue answers: where each play record
// starts and ends in the text the site sent, so that a record can be kept
// exactly as it came.

#include <cctype>

#include "syncer/internal.h"

namespace syncer::detail {

namespace {

// Walks one JSON value without building it, to find where each element of
// the top-level "plays" array starts and ends in the original text. The
// document is parsed properly afterwards; this only has to agree with the
// parser on valid input and refuse what is not JSON.
class SpanScanner {
 public:
  explicit SpanScanner(std::string_view s) : s_(s) {}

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
      if (e != 'u') {
        // The one-letter escapes and the characters they stand for.
        static constexpr std::string_view kEscapes = "\"\\/bfnrt";
        static constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
        auto k = kEscapes.find(e);
        if (k == std::string_view::npos) return false;
        if (out) *out += kMeanings[k];
        continue;
      }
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

}  // namespace

std::optional<PlaySpans> scanPlays(std::string_view text) {
  PlaySpans out;
  if (!SpanScanner(text).scan(out.End, out.Plays)) return std::nullopt;
  return out;
}

}  // namespace syncer::detail
