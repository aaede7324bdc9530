/*
 * Writes each byte as two hexadecimal digits, high half first.
 */
#include "base/digest.h"

namespace base {

std::string HexText(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so a byte such as 0xAF gives the indexes 10 and 15, not a negative one.
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace base
