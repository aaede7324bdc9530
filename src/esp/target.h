#pragma once

// The ESP32-C3 as this program meets it: the one chip the AI Solvenar is
// built on. Header-only, so that every package that reasons about the device
// (the bootloader link, image checks, downloads) shares one description.

#include <array>
#include <cstdint>
#include <string_view>

namespace esp {

// --- Identity -----------------------------------------------------------------

inline constexpr std::string_view kChipName = "ESP32-C3";
// The chip id of "get security info" answers and of image headers.
inline constexpr uint16_t kChipID = 0x0005;

// The ROM word whose value tells the chip family when "get security info"
// is not available (the stub, older ROMs), and the values ESP32-C3
// revisions hold there.
inline constexpr uint32_t kChipMagicAddr = 0x40001000;
inline constexpr std::array<uint32_t, 4> kChipMagics = {0x6921506F, 0x1B31506F, 0x4881606F, 0x4361606F};

// The chip's built-in USB serial/JTAG interface as it enumerates.
// The checksum of ESP images and of the bootloader protocol's data blocks:
// 0xEF, then every byte XOR-ed in. `seed` carries a running checksum on.
inline constexpr uint8_t kChecksumSeed = 0xEF;
constexpr uint8_t Checksum(std::string_view data, uint8_t seed = kChecksumSeed) {
  for (char b : data) seed ^= static_cast<uint8_t>(b);
  return seed;
}

inline constexpr int kUSBVendorID = 0x303A;
inline constexpr int kUSBJTAGProductID = 0x1001;

// --- eFuses -------------------------------------------------------------------

// The factory MAC: bytes 2-5 in word 0 (byte 5 lowest), bytes 0-1 in the
// low half of word 1.
inline constexpr uint32_t kEfuseMacWord0 = 0x60008844;
inline constexpr uint32_t kEfuseMacWord1 = 0x60008848;
// The flash encryption counter: on while an odd number of its bits are burnt.
inline constexpr uint32_t kEfuseCryptWord = 0x60008834;
inline constexpr uint32_t kEfuseCryptCounter = 0x7u << 18;
inline constexpr uint32_t kEfuseSecureBootWord = 0x60008838;
inline constexpr uint32_t kEfuseSecureBootEnabled = 1u << 20;

// --- SPI1, the controller of the flash bus ---------------------------------------

inline constexpr uint32_t kSpiBase = 0x60002000;
inline constexpr uint32_t kSpiCmd = kSpiBase + 0x00;
inline constexpr uint32_t kSpiUser = kSpiBase + 0x18;
inline constexpr uint32_t kSpiUser2 = kSpiBase + 0x20;
inline constexpr uint32_t kSpiMisoLen = kSpiBase + 0x28;  // bits to read, minus one
inline constexpr uint32_t kSpiW0 = kSpiBase + 0x58;       // the first data word
// kSpiCmd: starts a user transaction; the controller clears it when done.
inline constexpr uint32_t kSpiCmdUser = 1u << 18;
// kSpiUser: the transaction's phases.
inline constexpr uint32_t kSpiUserCommand = 1u << 31;
inline constexpr uint32_t kSpiUserMiso = 1u << 28;
// kSpiUser2: the command's length in bits, minus one, sits above this shift.
inline constexpr int kSpiUser2CommandBitsShift = 28;

// --- Watchdogs ------------------------------------------------------------------

// The RTC watchdog: configuration words, and the write protection that the
// key lifts.
inline constexpr uint32_t kWdtConfig0 = 0x60008090;
inline constexpr uint32_t kWdtConfig1 = 0x60008094;  // stage 0 time-out, in slow-clock cycles
inline constexpr uint32_t kWdtProtect = 0x600080A8;
inline constexpr uint32_t kWdtUnlockKey = 0x50D83AA1;
// kWdtConfig0: enabled, stage 0 resets the whole system, flash boot
// protection on.
inline constexpr uint32_t kWdtResetSystem = 0xD0000102;
// The super watchdog, which the USB serial/JTAG ROM leaves running.
inline constexpr uint32_t kSwdConfig = 0x600080AC;
inline constexpr uint32_t kSwdProtect = 0x600080B0;
inline constexpr uint32_t kSwdUnlockKey = 0x8F1D312A;
inline constexpr uint32_t kSwdAutoFeed = 1u << 31;

// --- The AI Solvenar's flash ------------------------------------------------------

// 8 MiB. No image, backup or download may exceed it.
inline constexpr int64_t kFlashSize = 8 * 1024 * 1024;

// Where the boot chain finds its parts.
inline constexpr int64_t kBootloaderOffset = 0x0;
inline constexpr int64_t kPartitionTableOffset = 0x8000;
inline constexpr int64_t kAppOffset = 0x10000;

// The identity area ("cardid"): serial number and keys, never written by a
// restore and copied before a flash would change it.
inline constexpr int64_t kCardIDOffset = 0x356000;
inline constexpr int64_t kCardIDSize = 16 * 1024;

}  // namespace esp
