// The flasher stub and the flash operations of the Loader.

#include <zlib.h>

#include <algorithm>

#include "base/digest.h"
#include "esp/commands.h"
#include "esp/internal.h"
#include "esp/loader.h"
#include "esp/stub.h"
#include "esp/target.h"

namespace esp {

using base::Error;
using base::Fail;
using namespace detail;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kMiB = 1024 * 1024;

// Time-outs that grow with the work the chip does: seconds per million
// bytes hashed, and per million bytes a block inflates to (the chip erases
// and writes them), within [3 s, 240 s]. A block also pays for one sector
// erase more than its bytes.
constexpr double kMD5SecondsPerMillion = 8;
constexpr double kBlockSecondsPerMillion = 40;
constexpr int64_t kBlockExtraBytes = 4096;
constexpr auto kMinScaledTimeout = 3s, kMaxScaledTimeout = 240s;

// The stub upload: the end of the RAM download answers quickly, or not at
// all once the chip has jumped; then the stub greets.
constexpr auto kMemEndTimeout = 200ms;
constexpr auto kStubGreetingTimeout = 3s;
constexpr std::string_view kStubGreeting = "OHAI";
// MemEnd's first word: 1 keeps the ROM waiting instead of jumping to the entry.
constexpr uint32_t kStayInLoader = 1;

// A flash read's packets each get this long, and so does its closing digest.
constexpr auto kReadPacketTimeout = 3s;
// After a baud rate change both ends need a moment before the next byte.
constexpr auto kBaudSettle = 50ms;

// SPI flash chips' "read JEDEC id" command, and how often the controller is
// asked whether a transaction has finished.
constexpr uint8_t kReadJedecID = 0x9F;
constexpr int kJedecIDBits = 24;
constexpr int kSpiPolls = 10;

// The flash geometry the chip's ROM routines are told: block, sector and
// page sizes, and the status register mask.
constexpr uint32_t kFlashBlockSize = 64 * 1024, kFlashSectorSize = 4096, kFlashPageSize = 256,
                   kFlashStatusMask = 0xFFFF;

// A write attempts each block this many times before it gives up.
constexpr int kBlockAttempts = 3;

// MD5 answers: the stub sends the raw digest, the ROM its hex text.
constexpr size_t kStubMD5Size = 16, kROMMD5Size = 32;

std::chrono::milliseconds scaledTimeout(double bytes, double secondsPerMillion) {
  auto d = std::chrono::duration<double>(bytes * secondsPerMillion / 1e6);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
  return std::clamp<std::chrono::milliseconds>(ms, kMinScaledTimeout, kMaxScaledTimeout);
}

// Compressed input read one byte at a time, so that how far the
// decompressor has got through it is known exactly.
class ByteCounter {
 public:
  explicit ByteCounter(std::string_view data) : data_(data) {}
  // The next byte, or -1 at the end of the input.
  int ReadByte() { return pos_ < data_.size() ? static_cast<uint8_t>(data_[pos_++]) : -1; }
  size_t Pos() const { return pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace

namespace detail {

std::chrono::milliseconds md5Timeout(uint32_t size) {
  return scaledTimeout(static_cast<double>(size), kMD5SecondsPerMillion);
}

std::chrono::milliseconds blockTimeout(int64_t uncompressed) {
  return scaledTimeout(static_cast<double>(uncompressed + kBlockExtraBytes), kBlockSecondsPerMillion);
}

}  // namespace detail

std::string SizeName(int64_t bytes) {
  if (bytes > 0 && bytes % kMiB == 0) return fmt::format("{}MB", bytes / kMiB);
  if (bytes > 0) return fmt::format("{}KB", bytes / 1024);
  return "";
}

namespace detail {

int64_t flashSizeFromID(uint32_t id) {
  switch ((id >> 16) & 0xFF) {
    case 0x12:
    case 0x32:
      return 256 * 1024;
    case 0x13:
    case 0x33:
      return 512 * 1024;
    case 0x14:
    case 0x34:
      return 1 * kMiB;
    case 0x15:
    case 0x35:
      return 2 * kMiB;
    case 0x16:
    case 0x36:
      return 4 * kMiB;
    case 0x17:
    case 0x37:
      return 8 * kMiB;
    case 0x18:
    case 0x38:
      return 16 * kMiB;
    case 0x19:
    case 0x39:
      return 32 * kMiB;
    case 0x1A:
    case 0x20:
    case 0x3A:
      return 64 * kMiB;
    case 0x1B:
    case 0x21:
      return 128 * kMiB;
    case 0x1C:
    case 0x22:
      return 256 * kMiB;
    default:
      return 0;
  }
}

base::Result<std::string> zlibCompress(std::string_view data) {
  uLongf size = ::compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  int rc = ::compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                       static_cast<uLong>(data.size()), 9);
  if (rc != Z_OK) return Fail(fmt::format("zlib compression failed ({})", rc));
  out.resize(size);
  return out;
}

base::Result<std::vector<int64_t>> uncompressedPerBlock(std::string_view compressed, size_t block) {
  if (block == 0) return Fail("uncompressedPerBlock: block size 0");
  size_t n = (compressed.size() + block - 1) / block;
  std::vector<int64_t> counts(n, 0);
  size_t set = 0;
  int64_t sum = 0;

  z_stream zs{};
  if (::inflateInit(&zs) != Z_OK) return Fail("zlib: cannot start decompression");
  ByteCounter in(compressed);
  unsigned char next = 0;
  unsigned char out[4096];
  bool end = false;
  while (!end) {
    // One read: up to 4096 output bytes. zlib gets input a byte at a time,
    // only when it asks for more, so it never takes bytes it does not need.
    zs.next_out = out;
    zs.avail_out = sizeof out;
    while (zs.avail_out > 0 && !end) {
      if (zs.avail_in == 0) {
        int b = in.ReadByte();
        if (b < 0) {
          ::inflateEnd(&zs);
          return Fail("decompress: unexpected end of the compressed data");
        }
        next = static_cast<unsigned char>(b);
        zs.next_in = &next;
        zs.avail_in = 1;
      }
      int rc = ::inflate(&zs, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        end = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        std::string msg = zs.msg ? zs.msg : "error " + std::to_string(rc);
        ::inflateEnd(&zs);
        return Fail("decompress: " + msg);
      }
    }
    sum += static_cast<int64_t>(sizeof out - zs.avail_out);
    // Blocks whose end the decompressor has passed.
    size_t consumed = in.Pos() - zs.avail_in;
    while (set < n && block * (set + 1) < consumed) counts[set++] = sum;
  }
  ::inflateEnd(&zs);
  while (set < n) counts[set++] = sum;
  return counts;
}

}  // namespace detail

base::Result<> Loader::RunStub(const base::Ctx& ctx) {
  if (stub_) return {};
  auto image = BundledStub();
  if (!image) return Fail(Error::Wrap(image.error(), "bundled flasher stub"));
  logf("Uploading the flasher stub");
  struct Load {
    const std::string& data;
    uint32_t address;
  };
  for (const Load& load : {Load{image->Text, image->TextStart}, Load{image->Data, image->DataStart}}) {
    uint32_t size = static_cast<uint32_t>(load.data.size());
    uint32_t blocks = static_cast<uint32_t>((load.data.size() + kRAMBlock - 1) / kRAMBlock);
    auto begin = check(ctx, "enter RAM download mode", cmd::kMemBegin,
                       words({size, blocks, static_cast<uint32_t>(kRAMBlock), load.address}), 0, 0);
    if (!begin) return Fail(begin.error());
    for (uint32_t j = 0; j < blocks; ++j) {
      std::string_view chunk = std::string_view(load.data).substr(j * kRAMBlock, kRAMBlock);
      std::string data = words({static_cast<uint32_t>(chunk.size()), j, 0, 0});
      data += chunk;
      auto w = check(ctx, "write to RAM", cmd::kMemData, data, Checksum(chunk), 0);
      if (!w) return Fail(w.error());
    }
  }
  // The chip jumps to the stub; whatever it answers first does not matter.
  (void)command(ctx, cmd::kMemEnd, words({image->Entry == 0 ? kStayInLoader : 0u, image->Entry}), 0, kMemEndTimeout);
  if (ctx->Done()) return Fail(*ctx->Err());
  auto hello = readPacket(ctx, kStubGreetingTimeout);
  if (!hello) return Fail(Error::Wrap(hello.error(), "flasher stub did not start"));
  if (*hello != kStubGreeting)
    return Fail(fmt::format("flasher stub did not start: unexpected reply {}", base::HexText(*hello)));
  stub_ = true;
  logf("Flasher stub running");
  return {};
}

base::Result<uint32_t> Loader::spiCommand(const base::Ctx& ctx, uint8_t command, int bits) {
  auto user = ReadReg(ctx, kSpiUser);
  if (!user) return Fail(user.error());
  auto user2 = ReadReg(ctx, kSpiUser2);
  if (!user2) return Fail(user2.error());
  const std::pair<uint32_t, uint32_t> setup[] = {
      {kSpiMisoLen, static_cast<uint32_t>(bits - 1)},
      {kSpiUser, kSpiUserCommand | kSpiUserMiso},
      {kSpiUser2, (8u - 1) << kSpiUser2CommandBitsShift | command},  // an 8-bit command
      {kSpiW0, 0},
      {kSpiCmd, kSpiCmdUser},
  };
  for (auto [reg, value] : setup) {
    if (auto r = WriteReg(ctx, reg, value); !r) return Fail(r.error());
  }
  bool done = false;
  for (int i = 0; i < kSpiPolls && !done; ++i) {
    auto c = ReadReg(ctx, kSpiCmd);
    if (!c) return Fail(c.error());
    done = (*c & kSpiCmdUser) == 0;
  }
  if (!done) return Fail("SPI flash command did not complete");
  auto word = ReadReg(ctx, kSpiW0);
  if (!word) return Fail(word.error());
  if (auto r = WriteReg(ctx, kSpiUser, *user); !r) return Fail(r.error());
  if (auto r = WriteReg(ctx, kSpiUser2, *user2); !r) return Fail(r.error());
  uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1);
  return *word & mask;
}

base::Result<FlashID> Loader::FlashSize(const base::Ctx& ctx) {
  auto id = spiCommand(ctx, kReadJedecID, kJedecIDBits);
  if (!id) return Fail(id.error());
  return FlashID{flashSizeFromID(*id), *id};
}

base::Result<> Loader::AttachFlash(const base::Ctx& ctx, int64_t size) {
  // The default pins; the ROM also takes a word that the stub does without.
  std::string zeros(stub_ ? 4 : 8, '\0');
  if (auto r = check(ctx, "attach SPI flash", cmd::kSpiAttach, zeros, 0, 0); !r) return Fail(r.error());
  auto params =
      words({0, static_cast<uint32_t>(size), kFlashBlockSize, kFlashSectorSize, kFlashPageSize, kFlashStatusMask});
  if (auto r = check(ctx, "set SPI flash parameters", cmd::kSpiSetParams, params, 0, 0); !r) return Fail(r.error());
  flashSize_ = size;
  return {};
}

base::Result<> Loader::ChangeBaud(const base::Ctx& ctx, int baud) {
  uint32_t current = stub_ ? static_cast<uint32_t>(port_->BaudRate()) : 0;
  auto r = command(ctx, cmd::kChangeBaud, words({static_cast<uint32_t>(baud), current}), 0, kCommandTimeout);
  if (!r) return Fail(Error::Wrap(r.error(), "change baud rate"));
  if (auto s = port_->SetBaudRate(baud); !s) return s;
  if (!ctx->Sleep(kBaudSettle)) return Fail(*ctx->Err());
  return flushInput();
}

base::Result<std::string> Loader::FlashMD5(const base::Ctx& ctx, uint32_t address, uint32_t size) {
  auto timeout = md5Timeout(size);
  size_t statusAt = stub_ ? kStubMD5Size : kROMMD5Size;
  auto r = check(ctx, "calculate MD5", cmd::kFlashMD5, words({address, size, 0, 0}), 0, statusAt, timeout);
  if (!r) return Fail(r.error());
  if (stub_) return base::HexText(r->data);
  std::string hex = r->data;
  std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  return hex;
}

base::Result<std::string> Loader::ReadFlash(const base::Ctx& ctx, uint32_t address, uint32_t size,
                                            const Progress& progress) {
  if (!stub_) return Fail("reading flash needs the flasher stub");
  auto begin = check(ctx, "read flash", cmd::kReadFlash,
                     words({address, size, static_cast<uint32_t>(kReadPacket), kReadInFlight}), 0, 0);
  if (!begin) return Fail(begin.error());
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    auto pkt = readPacket(ctx, kReadPacketTimeout);
    if (!pkt) return Fail(Error::Wrap(pkt.error(), fmt::format("read flash at 0x{:x}", address + out.size())));
    out += *pkt;
    if (out.size() < size && pkt->size() < kReadPacket) {
      return Fail(fmt::format("corrupt read: expected 0x{:x} bytes, got 0x{:x}", kReadPacket, pkt->size()));
    }
    // Each acknowledgement carries the running total and lets the stub send on.
    if (auto w = writePacket(words({static_cast<uint32_t>(out.size())})); !w) return Fail(w.error());
    if (progress) progress(static_cast<int64_t>(out.size()), size);
  }
  if (out.size() > size) return Fail("read more than requested");
  auto digest = readPacket(ctx, kReadPacketTimeout);
  if (!digest) return Fail(Error::Wrap(digest.error(), "read flash digest"));
  if (digest->size() != kStubMD5Size) return Fail(fmt::format("expected an MD5 digest, got {} bytes", digest->size()));
  if (*digest != base::MD5(out)) return Fail("read flash: MD5 mismatch");
  return out;
}

base::Result<> Loader::WriteFlash(const base::Ctx& ctx, const std::vector<Segment>& segments,
                                  const Progress& progress) {
  if (!stub_) return Fail("writing flash needs the flasher stub");
  int64_t total = 0;
  for (const auto& s : segments) total += static_cast<int64_t>(s.Data.size());
  if (flashSize_ > 0) {
    for (const auto& s : segments) {
      if (s.Offset + static_cast<int64_t>(s.Data.size()) > flashSize_) {
        return Fail(fmt::format("data at 0x{:x} does not fit in the {} flash", s.Offset, SizeName(flashSize_)));
      }
    }
  }
  int64_t before = 0;
  for (const auto& s : segments) {
    Progress inner;
    if (progress) inner = [&](int64_t done, int64_t) { progress(before + done, total); };
    if (auto r = writeSegment(ctx, static_cast<uint32_t>(s.Offset), s.Data, s.Packed.get(), inner); !r) return r;
    before += static_cast<int64_t>(s.Data.size());
  }
  // Staying in the loader lets the job still verify and read.
  if (auto r = check(ctx, "leave compressed flash mode", cmd::kFlashDeflEnd, words({kStayInLoader}), 0, 0); !r) {
    return Fail(r.error());
  }
  return {};
}

base::Result<Deflated> Deflate(std::string_view data) {
  auto compressed = detail::zlibCompress(data);
  if (!compressed) return Fail(compressed.error());
  auto counts = detail::uncompressedPerBlock(*compressed, detail::kFlashBlock);
  if (!counts) return Fail(counts.error());
  return Deflated{std::move(*compressed), std::move(*counts)};
}

base::Result<> Loader::writeSegment(const base::Ctx& ctx, uint32_t offset, std::string_view data,
                                    const Deflated* packed, const Progress& progress) {
  base::Result<Deflated> made;
  if (!packed) {
    made = Deflate(data);
    if (!made) return Fail(made.error());
    packed = &*made;
  }
  const std::string* compressed = &packed->Compressed;
  const std::vector<int64_t>* counts = &packed->PerBlock;
  logf("Writing {} bytes at 0x{:08x} ({} compressed)", data.size(), offset, compressed->size());
  uint32_t blocks = static_cast<uint32_t>(counts->size());
  auto begin =
      check(ctx, "enter compressed flash mode", cmd::kFlashDeflBegin,
            words({static_cast<uint32_t>(data.size()), blocks, static_cast<uint32_t>(kFlashBlock), offset, 0}), 0, 0);
  if (!begin) return Fail(begin.error());
  for (uint32_t i = 0; i < blocks; ++i) {
    std::string_view chunk = std::string_view(*compressed).substr(i * kFlashBlock, kFlashBlock);
    std::string packet = words({static_cast<uint32_t>(chunk.size()), i, 0, 0});
    packet += chunk;
    int64_t attributed = (*counts)[i] - (i > 0 ? (*counts)[i - 1] : 0);
    auto timeout = blockTimeout(attributed);
    std::string what = fmt::format("write compressed block {}", i);
    for (int attempt = 1;; ++attempt) {
      auto r = check(ctx, what, cmd::kFlashDeflData, packet, Checksum(chunk), 0, timeout);
      if (r) break;
      if (ctx->Done() || attempt == kBlockAttempts) return Fail(r.error());
      logf("Retrying block {}: {}", i, r.error().message());
    }
    if (progress) progress((*counts)[i], static_cast<int64_t>(data.size()));
  }
  std::string expected = base::MD5(data);
  auto got = FlashMD5(ctx, offset, static_cast<uint32_t>(data.size()));
  if (!got) return Fail(got.error());
  if (*got != base::HexText(expected)) {
    return Fail(
        fmt::format("verify at 0x{:x} failed: flash MD5 {}, expected {}", offset, *got, base::HexText(expected)));
  }
  logf("Hash of data at 0x{:08x} verified", offset);
  return {};
}

}  // namespace esp
