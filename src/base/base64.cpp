/*
 * Converts bytes to padded Base64 and back, three bytes to four characters at a time. Both
 * directions rest on one alphabet string, from which the decoder derives its reverse table.
 */
#include "base/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace base {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; k++) v = v << 8 | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0u);
    // n bytes fill n + 1 characters and the rest is padding. For "f", v is 0x660000, giving
    // indexes 25 and 32, so "Zg==".
    for (size_t k = 0; k < 4; k++) out += k <= n ? kAlphabet[v >> (18 - 6 * k) & 0x3F] : '=';
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view in) {
  static constexpr std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (size_t i = 0; i < kAlphabet.size(); i++) t[static_cast<unsigned char>(kAlphabet[i])] = int8_t(i);
    return t;
  }();
  if (in.size() % 4 != 0) return Fail("invalid Base64: length is not a multiple of 4");
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int pad = 0;
    // Padding counts only in the last group; elsewhere "=" is looked up in the table, gives -1 and
    // fails.
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; k++) {
      int8_t d = k >= 4 - pad ? 0 : table[static_cast<unsigned char>(in[i + k])];
      if (d < 0) return Fail(fmt::format("invalid Base64 at offset {}", i + k));
      v = v << 6 | uint32_t(d);
    }
    out += char(v >> 16);
    if (pad < 2) out += char(v >> 8 & 0xFF);
    if (pad < 1) out += char(v & 0xFF);
  }
  return out;
}

}  // namespace base
