#pragma once

// Little-endian integers in byte strings: the byte order of the ROM
// bootloader protocol, the ESP image format and the eFuse words.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// The unsigned integer of `N` bytes at `at` (the caller checks the length).
template <size_t N>
uint64_t ReadLE(std::string_view b, size_t at) {
  uint64_t v = 0;
  for (size_t i = N; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}
inline uint16_t ReadLE16(std::string_view b, size_t at) { return static_cast<uint16_t>(ReadLE<2>(b, at)); }
inline uint32_t ReadLE32(std::string_view b, size_t at) { return static_cast<uint32_t>(ReadLE<4>(b, at)); }

// Appends the low `N` bytes of `v`, least significant first.
template <size_t N>
void AppendLE(std::string& out, uint64_t v) {
  for (size_t i = 0; i < N; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void AppendLE16(std::string& out, uint16_t v) { AppendLE<2>(out, v); }
inline void AppendLE32(std::string& out, uint32_t v) { AppendLE<4>(out, v); }

// Overwrites the four bytes at `at` (the caller checks the length).
inline void PutLE32(std::string& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace base
