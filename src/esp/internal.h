#pragma once

// The bootloader link's inner parts: framing, argument words, the block and
// time-out rules of the flash operations, and the stub document. For the
// package's sources and tests.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "esp/loader.h"
#include "esp/stub.h"

namespace esp::detail {

// A Loader whose inner steps are public: the package's tests drive the link
// through them.
class OpenLoader : public Loader {
 public:
  using Loader::check;
  using Loader::command;
  using Loader::flashSize;
  using Loader::Loader;
  using Loader::readPacket;
  using Loader::response;
  using Loader::stub;
  using Loader::stubDetected;
  using Loader::writePacket;
};

// Block sizes of the protocol.
inline constexpr size_t kRAMBlock = 6144;      // stub upload
inline constexpr size_t kFlashBlock = 16384;   // compressed flash data
inline constexpr size_t kReadPacket = 4096;    // flash read packets from the stub
inline constexpr uint32_t kReadInFlight = 64;  // read packets the stub sends ahead of acknowledgements

// The SLIP encoding of one packet, both 0xC0 delimiters included.
std::string slipEncode(std::string_view packet);
// Little-endian u32 words, the argument format of every command.
std::string words(std::initializer_list<uint32_t> values);

// Sets RTS, then DTR again to its recorded level: some drivers pass control
// line changes to the device only on a DTR update.
base::Result<> setRTS(Port& port, bool level);

// The flash size for a 24-bit JEDEC id (capacity byte in bits 23-16); 0 when unknown.
int64_t flashSizeFromID(uint32_t id);

// The time the chip gets to hash `size` bytes of flash (8 s per million),
// and to write a compressed block that inflates to `uncompressed` bytes
// (40 s per million, plus one 4 KiB sector); both within [3 s, 240 s].
std::chrono::milliseconds md5Timeout(uint32_t size);
std::chrono::milliseconds blockTimeout(int64_t uncompressed);

// A zlib (RFC 1950) stream of `data` at compression level 9.
base::Result<std::string> zlibCompress(std::string_view data);

// For each `block`-byte block of the compressed stream, how many uncompressed
// bytes have come out once that block has been consumed.
base::Result<std::vector<int64_t>> uncompressedPerBlock(std::string_view compressed, size_t block);

// Decodes a stub document: "entry", "text_start", "data_start" as unsigned
// 32-bit numbers, "text" and "data" as Base64. Other keys are ignored.
base::Result<StubImage> decodeStub(std::string_view json);

}  // namespace esp::detail
