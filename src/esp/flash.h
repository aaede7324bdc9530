#pragma once

// Helpers of the flash operations: size names and the JEDEC capacity table,
// zlib and MD5, and the per-block accounting of a compressed write.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace esp {

// "8MB" for a whole number of MiB, else "1536KB" (whole KiB), else "".
std::string SizeName(int64_t bytes);

// The flash size for a 24-bit JEDEC id (capacity byte in bits 23-16); 0 when unknown.
int64_t flashSizeFromID(uint32_t id);

// The time the chip gets to hash `size` bytes of flash (8 s per million),
// and to write a compressed block that inflates to `uncompressed` bytes
// (40 s per million, plus one 4 KiB sector); both within [3 s, 240 s].
std::chrono::milliseconds md5Timeout(uint32_t size);
std::chrono::milliseconds blockTimeout(int64_t uncompressed);

// A zlib (RFC 1950) stream of `data` at compression level 9.
base::Result<std::string> zlibCompress(std::string_view data);

// Compressed input read one byte at a time, so that how far the
// decompressor has got through it is known exactly.
class byteCounter {
 public:
  explicit byteCounter(std::string_view data) : data_(data) {}
  // The next byte, or -1 at the end of the input.
  int ReadByte() { return pos_ < data_.size() ? static_cast<uint8_t>(data_[pos_++]) : -1; }
  size_t pos() const { return pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// For each `block`-byte block of the compressed stream, how many uncompressed
// bytes have come out once that block has been consumed.
base::Result<std::vector<int64_t>> uncompressedPerBlock(std::string_view compressed, size_t block);

}  // namespace esp
