#pragma once

// The command codes of the ROM bootloader and flasher stub protocol: the
// vocabulary that the link and any model of the chip speak alike.

#include <cstdint>

namespace esp::cmd {

inline constexpr uint8_t kMemBegin = 0x05;
inline constexpr uint8_t kMemEnd = 0x06;
inline constexpr uint8_t kMemData = 0x07;
inline constexpr uint8_t kSync = 0x08;
inline constexpr uint8_t kWriteReg = 0x09;
inline constexpr uint8_t kReadReg = 0x0A;
inline constexpr uint8_t kSpiSetParams = 0x0B;
inline constexpr uint8_t kSpiAttach = 0x0D;
inline constexpr uint8_t kChangeBaud = 0x0F;
inline constexpr uint8_t kFlashDeflBegin = 0x10;
inline constexpr uint8_t kFlashDeflData = 0x11;
inline constexpr uint8_t kFlashDeflEnd = 0x12;
inline constexpr uint8_t kFlashMD5 = 0x13;
inline constexpr uint8_t kSecurityInfo = 0x14;
inline constexpr uint8_t kReadFlash = 0xD2;

}  // namespace esp::cmd
