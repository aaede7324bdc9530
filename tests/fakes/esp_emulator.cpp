/*
 * Models an ESP32-C3 behind a serial port, so that a flashing program can be tested without
 * hardware. EspPort is the host's end: Write hands timed bytes to EspChip, whose SLIP decoder
 * passes whole frames to handle and handleCommand. Answers go through status, reply and emit into
 * a queue of timed chunks, which EspPort::Read drains with Take. The chip reads no clock: callers
 * pass the time in, and tick first runs the resets that have come due. Both classes have a mutex,
 * and the port's is taken before the chip's.
 */
#include "fakes/esp_emulator.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/bytes.h"
#include "base/digest.h"
#include "base/log.h"
#include "esp/commands.h"
#include "esp/stub.h"
#include "esp/target.h"
#include "platform/serial.h"

namespace fakes {

using namespace std::chrono_literals;
using Time = EspChip::Time;

namespace {

// The model shares the protocol's vocabulary with the link (esp/commands.h)
// but nothing that describes the chip or encodes its answers: register
// addresses, magic values, the framing and the checksum are its own, so that
// a wrong address or a framing fault in the program still fails a test.

constexpr uint8_t kEnd = 0xC0, kEsc = 0xDB, kEscEnd = 0xDC, kEscEsc = 0xDD;

using namespace esp::cmd;

// Error bytes of failed commands.
enum : uint8_t {
  kErrInvalidMessage = 0x05,
  kErrFailed = 0x06,
  kErrBadChecksum = 0x07,
  kErrBadDataLen = 0xC1,
  kErrBadDataChecksum = 0xC2,
  kErrNotInFlashMode = 0xC7,
  kErrInflate = 0xC8,
  kErrNotEnoughData = 0xC9,
  kErrTooMuchData = 0xCA,
};

// Registers the host reads or writes.
constexpr uint32_t kChipMagic = 0x40001000, kMacWord0 = 0x60008844, kMacWord1 = 0x60008848, kFuseCrypt = 0x60008834,
                   kFuseSecureBoot = 0x60008838;
constexpr uint32_t kSpiCmd = 0x60002000, kSpiUser = 0x60002018, kSpiUser2 = 0x60002020, kSpiMisoLen = 0x60002028,
                   kSpiW0 = 0x60002058;
constexpr uint32_t kWdtConfig0 = 0x60008090, kWdtConfig1 = 0x60008094, kWdtProtect = 0x600080A8,
                   kSwdConfig = 0x600080AC, kSwdProtect = 0x600080B0;
constexpr uint32_t kWdtUnlock = 0x50D83AA1, kSwdUnlock = 0x8F1D312A;

// The value field of the ROM's sync replies (the stub's is 0).
constexpr uint32_t kROMSyncValue = 0x20120707;

constexpr char kBootText[] =
    "ESP-ROM:esp32c3-api1-20210207\r\n"
    "Build:Feb  7 2021\r\n"
    "rst:0x15 (USB_UART_CHIP_RESET),boot:0x3 (DOWNLOAD(USB/UART0))\r\n"
    "waiting for download\r\n";

// Wraps a payload in 0xC0 marks and escapes the two special bytes inside, so that a bare 0xC0 can
// only be a frame's edge: 01 C0 goes out as C0 01 DB DC C0.
std::string slip(std::string_view payload) {
  std::string out(1, static_cast<char>(kEnd));
  for (char ch : payload) {
    uint8_t b = static_cast<uint8_t>(ch);
    if (b == kEnd) {
      out += "\xDB\xDC";
    } else if (b == kEsc) {
      out += "\xDB\xDD";
    } else {
      out.push_back(ch);
    }
  }
  out.push_back(static_cast<char>(kEnd));
  return out;
}

// The data checksum, written here again rather than taken from the program.
uint8_t checksum(std::string_view data) {
  // The XOR starts at 0xEF, so an empty payload gives 0xEF and the bytes 01 02 give 0xEC.
  uint8_t c = 0xEF;
  for (char b : data) c ^= static_cast<uint8_t>(b);
  return c;
}

constexpr uint64_t kSector = 4096, kEraseBlock = 65536, kPage = 256;

// The stub's erase step at `at` in a region ending at `end`: a whole aligned
// 64 KiB block when the region holds one, else a 4 KiB sector.
uint64_t eraseStep(uint64_t at, uint64_t end) {
  // In a region from 0x10000 to 0x21000 the first step is a block; at 0x20000 only 0x1000 bytes
  // remain, so the next is a sector.
  return at % kEraseBlock == 0 && end - at >= kEraseBlock ? kEraseBlock : kSector;
}

// A value already on the grid stays: to 4096, 4096 gives 4096 and 4097 gives 8192.
uint64_t roundUp(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

}  // namespace

// Predicts the flash time of a write from the same steps that eraseTo and programTo charge, so the
// two must change together. Writing 0x11000 bytes at 0 costs one block erase, one sector erase and
// 272 page programs.
std::chrono::nanoseconds FlashWriteTime(const EspOptions& o, uint64_t offset, uint64_t length) {
  std::chrono::nanoseconds t{0};
  if (length == 0) return t;
  const uint64_t end = roundUp(offset + length, kSector);
  for (uint64_t at = offset / kSector * kSector; at < end;) {
    uint64_t step = eraseStep(at, end);
    t += step == kEraseBlock ? o.blockErase : o.sectorErase;
    at += step;
  }
  // Counts the pages touched, not length / 256: two bytes at offset 255 touch two pages. The early
  // return for length 0 matters here, as the subtraction would wrap at offset 0.
  const uint64_t pages = (offset + length - 1) / kPage - offset / kPage + 1;
  return t + o.pageProgram * static_cast<int64_t>(pages);
}

// Builds the whole card area for a named kind. An unknown kind gives an empty string, which the
// constructor treats as fatal.
std::string CardIDArea(std::string_view kind) {
  const size_t size = esp::kCardIDSize;
  if (kind == "blank_ff") return std::string(size, '\xFF');
  if (kind == "blank_00") return std::string(size, '\0');
  std::string_view record;
  if (kind == "keys") {
    record = "SN=SU7261276865\nPfmfwmkVhn=b7Snd2We3Mg\nFkoohvQfi=vpa-p4-550790\nAoyivqKftxqf=1e8u4c79u6y6q957\n";
  } else if (kind == "other") {
    record = "SN=SV2403000117\nEdition=emulated\nBatch=2403\n";
  } else {
    return {};
  }
  // The area behind the record reads 0xFF, like erased flash.
  std::string area(size, '\xFF');
  area.replace(0, record.size(), record);
  return area;
}

// One compressed write, from its begin command to its end. size and written count unpacked bytes,
// while blocks and blockSize describe the packed ones. It owns a live zlib stream, so it is held
// by pointer: a copy would run inflateEnd twice on the same state.
struct EspChip::Write {
  uint32_t size = 0, blocks = 0, blockSize = 0, offset = 0;
  uint32_t nextSeq = 0;
  uint32_t written = 0;
  uint64_t erasedTo = 0, programmedTo = 0;  // flash addresses, under flash timing
  bool ended = false;
  z_stream zs{};
  Write() { ::inflateInit(&zs); }
  ~Write() { ::inflateEnd(&zs); }
};

EspChip::EspChip(EspOptions options)
    : opt_(std::move(options)),
      mode_(opt_.startInDownload ? Mode::ROM : Mode::App),
      flash_(opt_.flashSize, '\xFF'),
      rng_(opt_.seed),
      faultsLeft_(opt_.faultLimit),
      rejectsLeft_(opt_.rejectTimes) {
  if (opt_.cardID.empty()) return;
  std::string area = CardIDArea(opt_.cardID);
  // A misspelt kind stops the run here instead of passing for a blank card.
  if (area.empty()) base::Fatal("emulated ESP32-C3: unknown cardid kind \"" + opt_.cardID + "\"");
  LoadFlash(area, esp::kCardIDOffset);
}

// Zero means unpaced: bytes arrive at once. A USB link ignores the baud rate and goes by bulk
// throughput. A UART needs ten bits a byte, counting start and stop bits, so 115200 baud gives
// 86805 ns.
std::chrono::nanoseconds EspChip::byteTimeFor(int baud) const {
  if (!opt_.lineSpeed) return 0ns;
  if (usbLink()) return std::chrono::nanoseconds(1'000'000'000LL / kUSBBulkBytesPerSecond);
  if (baud <= 0) return 0ns;
  return std::chrono::nanoseconds(10'000'000'000LL / baud);
}

// Receive adds this on the way in and emit on the way out, so a command and its answer together
// cost one usbRoundTrip.
std::chrono::nanoseconds EspChip::halfTrip() const {
  return usbLink() ? std::chrono::nanoseconds(opt_.usbRoundTrip) / 2 : 0ns;
}

// Erases just far enough to cover `end`, going on from where the last call stopped. Needs write_
// to be set. The step is chosen by the whole region and not by the data at hand, so the first
// bytes of an aligned 128 KiB write already clear 64 KiB.
void EspChip::eraseTo(uint64_t end) {
  Write& w = *write_;
  const uint64_t regionEnd = roundUp(uint64_t{w.offset} + w.size, kSector);
  while (w.erasedTo < end && w.erasedTo < regionEnd) {
    // The replace below is clipped to the flash, because rounding the region up to a sector can
    // pass the end of a flash whose size is no multiple of 4096.
    uint64_t step = eraseStep(w.erasedTo, regionEnd);
    // An erase sets every bit: the area reads as 0xFF until programmed.
    flash_.replace(w.erasedTo, std::min<uint64_t>(step, flash_.size() - w.erasedTo),
                   std::min<uint64_t>(step, flash_.size() - w.erasedTo), '\xFF');
    if (step == kEraseBlock) {
      work_ += opt_.blockErase;
      ++stats_.blockErases;
    } else {
      work_ += opt_.sectorErase;
      ++stats_.sectorErases;
    }
    w.erasedTo += step;
  }
}

// Charges the time of page programs; the bytes are already in flash_. Until the stream ends, a
// part-filled page waits for its remaining bytes: with `end` at 600, pages up to 512 are charged
// now and the rest later. A page split between two blocks is therefore charged once.
void EspChip::programTo(uint64_t end, bool last) {
  Write& w = *write_;
  if (!last) end = end / kPage * kPage;
  while (w.programmedTo < end) {
    w.programmedTo = std::min(end, (w.programmedTo / kPage + 1) * kPage);
    work_ += opt_.pageProgram;
    ++stats_.pagePrograms;
  }
}

EspChip::Mode EspChip::mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

int EspChip::baud() const {
  std::lock_guard lock(mu_);
  return baud_;
}

std::string EspChip::Flash() const {
  std::lock_guard lock(mu_);
  return flash_;
}

// Sets the bytes directly, with no erase, flash time or statistics. What would pass the end of the
// flash is cut off, and an offset beyond it does nothing.
void EspChip::LoadFlash(std::string_view bytes, size_t offset) {
  std::lock_guard lock(mu_);
  if (offset >= flash_.size()) return;
  size_t n = std::min(bytes.size(), flash_.size() - offset);
  flash_.replace(offset, n, bytes.substr(0, n));
}

EspStats EspChip::Stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void EspChip::Tick(Time now) {
  std::lock_guard lock(mu_);
  tick(now);
}

// Runs whatever has come due; the caller holds the lock. Each boot gets the time it was due rather
// than `now`, so its output is stamped correctly even if nobody looked for a while.
void EspChip::tick(Time now) {
  if (bootAt_ && now >= *bootAt_) {
    // The classic circuit: the strap pin is sampled shortly after enable rises.
    Time at = *bootAt_;
    // Cleared here because boot leaves bootAt_ alone.
    bootAt_.reset();
    bool strapLow = dtr_ && !rts_;
    boot(strapLow || opt_.stickyDownload >= 1 ? Mode::ROM : Mode::App, at);
  }
  // A boot just above has cancelled restartAt_, so one call runs at most one of the two.
  if (restartAt_ && now >= *restartAt_) {
    Time at = *restartAt_;
    restartAt_.reset();
    // stickyDownload 1 keeps line resets and the restart after flashing in the ROM; a watchdog
    // restart stays there only from 2 on.
    boot(opt_.stickyDownload >= 2 ? Mode::ROM : Mode::App, at);
  }
}

void EspChip::Restart(Mode mode, Time at) {
  std::lock_guard lock(mu_);
  tick(at);
  boot(mode, at);
}

// Unlike boot, this empties the whole queue, even bytes already on the wire, and releases both
// lines and the download latch. Flash contents and statistics survive.
void EspChip::PowerUp(Time at) {
  std::lock_guard lock(mu_);
  out_.clear();
  outFree_ = at;
  bootAt_.reset();
  dtr_ = rts_ = downloadLatch_ = false;
  boot(opt_.startInDownload ? Mode::ROM : Mode::App, at);
}

// The common path of the resets: drops the half-read frame, RAM areas, an open write or read and
// the pending watchdog restart. Flash, statistics and line levels stay. The caller holds the lock.
void EspChip::boot(Mode mode, Time at) {
  // A restarting chip stops sending: bytes not yet on the wire are gone.
  while (!out_.empty() && out_.back().start > at) out_.pop_back();
  // A chunk that had begun to leave stays whole, so new output has to queue behind its end.
  outFree_ = at;
  if (!out_.empty()) {
    const Chunk& last = out_.back();
    outFree_ = std::max(at, last.start + last.byteTime * static_cast<int64_t>(last.bytes.size()));
  }
  mode_ = mode;
  baud_ = kROMRate;
  busyUntil_ = at;
  work_ = 0ns;
  inFrame_ = escape_ = false;
  frame_.clear();
  ram_.clear();
  write_.reset();
  read_.reset();
  restartAt_.reset();
  // Lets the card ID change once more, as it does at most once per boot.
  cardIDChanged_ = false;
  // A missing register reads 0, which is not an unlock key, so the watchdogs are locked again
  // after a reset.
  for (uint32_t r : {kWdtConfig0, kWdtConfig1, kWdtProtect, kSwdConfig, kSwdProtect, kSpiCmd}) regs_.erase(r);
  ++stats_.resets;
  if (mode == Mode::ROM && opt_.bootNoise) {
    std::string noise(kBootText);
    // The length is given because the literal begins with a NUL. The bytes include a lone SLIP
    // escape, which the host's decoder has to survive outside a frame.
    noise += std::string("\x00\xFF\xDB\x55\xFF", 5);
    emit(noise, at);
  }
}

void EspChip::SetLines(bool dtr, bool rts, Time at) {
  std::lock_guard lock(mu_);
  lines(dtr, rts, at);
}

void EspChip::lines(bool dtr, bool rts, Time at) {
  // Due events run against the old levels, since those held when the strap was sampled.
  tick(at);
  dtr_ = dtr;
  rts_ = rts;
  // Both circuits hold the chip in reset while RTS is asserted alone.
  bool inReset = rts && !dtr;
  // With usbJTAG the chip boots at the moment reset is released. The classic circuit waits 5 ms:
  // RTS alone resets, then DTR alone holds the strap low, and the tick after the delay finds it so
  // and enters the ROM.
  if (opt_.usbJTAG) {
    // The USB serial/JTAG peripheral remembers a download request (DTR
    // alone) and applies it at the next reset.
    if (dtr && !rts) downloadLatch_ = true;
    if (inReset) {
      mode_ = Mode::Reset;
    } else if (mode_ == Mode::Reset) {
      bool download = downloadLatch_ || opt_.stickyDownload >= 1;
      // One request serves one reset. DTR alone in the very call that ends the reset also counts,
      // as the latch was set just above.
      downloadLatch_ = false;
      boot(download ? Mode::ROM : Mode::App, at);
    }
    return;
  }
  if (inReset) {
    mode_ = Mode::Reset;
    // A new reset before the strap was sampled cancels the boot that was waiting.
    bootAt_.reset();
  } else if (mode_ == Mode::Reset && !bootAt_) {
    // Set once per reset: line changes within the 5 ms do not move it, but they do decide what the
    // strap reads.
    bootAt_ = at + 5ms;
  }
}

// Decodes the whole write at once, yet gives each byte its own arrival time. Answers can therefore
// be queued with a start in the future, and Take holds them back until then. Bytes lost to a wrong
// rate still count in the statistics.
void EspChip::Receive(std::string_view bytes, Time start, std::chrono::nanoseconds byteTime, int hostBaud) {
  std::lock_guard lock(mu_);
  tick(start);
  stats_.bytesIn += bytes.size();
  stats_.lineTime += byteTime * static_cast<int64_t>(bytes.size());
  // Through a UART bridge, bytes sent at the wrong rate arrive as noise.
  if (!opt_.usbJTAG && !usbLink() && hostBaud != baud_) return;
  start += halfTrip();
  // A byte is there once its last bit is, hence k + 1.
  for (size_t k = 0; k < bytes.size(); ++k) {
    byteIn(static_cast<uint8_t>(bytes[k]), start + byteTime * static_cast<int64_t>(k + 1));
  }
}

// The chip's SLIP decoder. It repeats the link's on purpose: a model that
// borrowed the program's framing could not catch a fault in it.
void EspChip::byteIn(uint8_t b, Time at) {
  // Between frames all but the 0xC0 mark is ignored, which is how the decoder finds its place
  // again after a broken frame.
  if (!inFrame_) {
    if (b == kEnd) {
      inFrame_ = true;
      frame_.clear();
    }
    return;
  }
  if (escape_) {
    escape_ = false;
    if (b == kEscEnd) {
      frame_.push_back(static_cast<char>(kEnd));
    } else if (b == kEscEsc) {
      frame_.push_back(static_cast<char>(kEsc));
    } else {
      inFrame_ = false;  // a broken frame is dropped
    }
    return;
  }
  if (b == kEsc) {
    escape_ = true;
  } else if (b == kEnd) {
    // Two marks in a row are not an empty frame: the second is taken as the start of the next one.
    if (!frame_.empty()) {
      inFrame_ = false;
      // The frame is moved out first, because handle may boot the chip, and that clears frame_.
      std::string f = std::exchange(frame_, {});
      handle(f, at);
    }
  } else {
    frame_.push_back(static_cast<char>(b));
  }
}

void EspChip::handle(const std::string& f, Time at) {
  if (mode_ != Mode::ROM && mode_ != Mode::Stub) return;  // nobody listens
  // The stub takes up the next command once its flash work is done.
  if (flashTimed()) at = std::max(at, busyUntil_);
  // While a read runs, a frame of exactly four bytes is an acknowledgement; a command has at least
  // eight.
  if (read_ && f.size() == 4) {
    // A flash read acknowledgement: the running total the host has received.
    uint32_t v = base::ReadLE32(f, 0);
    stats_.readAcks.push_back(v);
    // The total must grow and stay within what was sent. With 2048 bytes sent, 1024 and then 2048
    // are fine, but 1024 twice ends the read.
    if (v <= read_->acked || v > read_->sent) {
      read_.reset();  // the stub gives up on a confused host
      return;
    }
    read_->acked = v;
    pumpRead(at);
    return;
  }
  // The header is a zero, the command, a 16-bit length and a 32-bit value. A frame that does not
  // fit it gets no answer, so the host sees a timeout and not an error.
  if (f.size() < 8 || f[0] != 0) return;
  uint8_t code = static_cast<uint8_t>(f[1]);
  size_t len = static_cast<uint8_t>(f[2]) | (static_cast<size_t>(static_cast<uint8_t>(f[3])) << 8);
  if (len != f.size() - 8) return;
  stats_.commands.push_back(code);
  handleCommand(code, base::ReadLE32(f, 4), std::string_view(f).substr(8), at);
  // The answer has already been queued without this delay. The flash work holds up the next
  // command instead, so the host feels the cost of a block one command later.
  if (work_ > 0ns) {
    busyUntil_ = at + work_;
    work_ = 0ns;
  }
}

// Applies the line faults, then queues the bytes as one chunk behind earlier output. The faults
// come from the seeded generator, so a run with the same seed and traffic repeats them.
void EspChip::emit(std::string_view bytes, Time at) {
  std::string sent;
  sent.reserve(bytes.size());
  std::uniform_real_distribution<double> chance(0, 1);
  bool faulty = opt_.dropRate > 0 || opt_.corruptRate > 0;
  for (char ch : bytes) {
    if (faulty && faultsLeft_ != 0) {
      double r = chance(rng_);
      // One draw decides both: with dropRate 0.01 and corruptRate 0.02, a draw below 0.01 loses
      // the byte and one from there to 0.03 flips a bit.
      if (r < opt_.dropRate + opt_.corruptRate) {
        ++stats_.faults;
        // A negative limit is not counted down, so it means faults without end; 0 means none are
        // left.
        if (faultsLeft_ > 0) --faultsLeft_;
        if (r < opt_.dropRate) continue;
        ch = static_cast<char>(ch ^ (1 << (rng_() % 8)));
      }
    }
    sent.push_back(ch);
  }
  if (sent.empty()) return;
  stats_.bytesOut += sent.size();
  Chunk c;
  c.start = std::max(at + halfTrip(), outFree_);
  c.byteTime = byteTimeFor(baud_);
  stats_.lineTime += c.byteTime * static_cast<int64_t>(sent.size());
  // The chunk keeps the rate it was sent at, as baud_ may change before the host reads it.
  c.baud = baud_;
  outFree_ = c.start + c.byteTime * static_cast<int64_t>(sent.size());
  c.bytes = std::move(sent);
  out_.push_back(std::move(c));
}

void EspChip::emitFrame(std::string_view payload, Time at) { emit(slip(payload), at); }

void EspChip::reply(uint8_t code, uint32_t value, std::string_view data, Time at) {
  std::string p;
  p.push_back(0x01);
  p.push_back(static_cast<char>(code));
  base::AppendLE16(p, static_cast<uint16_t>(data.size()));
  base::AppendLE32(p, value);
  p += data;
  emitFrame(p, at + opt_.replyDelay);
}

// Data followed by the status bytes: two from the stub, four from the ROM.
void EspChip::status(uint8_t code, uint32_t value, std::string_view data, uint8_t error, Time at) {
  // A failure flag comes first, then the error code.
  std::string d(data);
  d.push_back(error ? 1 : 0);
  d.push_back(static_cast<char>(error));
  // The length follows the mode at this moment, so a command that changes the mode has to answer
  // first.
  if (mode_ == Mode::ROM) d.append(2, '\0');
  reply(code, value, d, at);
}

// An unknown command: the answer does not name it, and says "invalid message".
void EspChip::reject(Time at) { status(0x00, 0, {}, kErrInvalidMessage, at); }

uint32_t EspChip::readReg(uint32_t a) const {
  // The fixed registers come from the options and win over regs_, so writes to them have no
  // visible effect. A MAC of AA:BB:CC:DD:EE:FF reads as 0xCCDDEEFF and 0x0000AABB. A register not
  // yet written reads 0.
  const auto& m = opt_.mac;
  switch (a) {
    case kChipMagic:
      return opt_.magic;
    case kMacWord0:
      return static_cast<uint32_t>(m[2]) << 24 | static_cast<uint32_t>(m[3]) << 16 | static_cast<uint32_t>(m[4]) << 8 |
             m[5];
    case kMacWord1:
      return static_cast<uint32_t>(m[0]) << 8 | m[1];
    case kFuseSecureBoot:
      return opt_.secureBoot ? 1u << 20 : 0;
    case kFuseCrypt:
      return opt_.flashEncryption ? 1u << 18 : 0;
  }
  auto it = regs_.find(a);
  return it == regs_.end() ? 0 : it->second;
}

uint32_t EspChip::jedecID() const {
  if (opt_.jedecID != 0) return opt_.jedecID;
  // The capacity byte is the base-2 logarithm of the size: 4 MiB is 2^22, so it is 0x16 and the ID
  // 0x1640C8.
  uint32_t capacity = opt_.flashSize ? static_cast<uint32_t>(std::bit_width(opt_.flashSize) - 1) : 0;
  return capacity << 16 | 0x40C8;
}

void EspChip::changeCardID() {
  const size_t half = esp::kCardIDSize / 2;
  // Each change moves on by one byte within the second half of the area, so a second change does
  // not undo the first.
  size_t at = esp::kCardIDOffset + half + static_cast<size_t>(cardIDChanges_) % half;
  if (at >= flash_.size()) return;
  flash_[at] = static_cast<char>(flash_[at] ^ 0xFF);
  ++cardIDChanges_;
  cardIDChanged_ = true;
}

void EspChip::writeReg(uint32_t a, uint32_t v, Time at) {
  auto reg = [&](uint32_t r) { return readReg(r); };
  // The watchdog registers take writes only while unlocked.
  if ((a == kWdtConfig0 || a == kWdtConfig1) && reg(kWdtProtect) != kWdtUnlock) return;
  if (a == kSwdConfig && reg(kSwdProtect) != kSwdUnlock) return;
  regs_[a] = v;
  if (a == kWdtConfig0 && (v & 0x80000000u)) {
    // An enabled watchdog that nobody feeds restarts the chip.
    restartAt_ = at + 50ms;
  }
  // Bit 18 starts a SPI command, which finishes at once. Only 0x9F with a read phase gets data;
  // any other command leaves zero in the data register.
  if (a == kSpiCmd && (v & (1u << 18))) {
    uint8_t command = reg(kSpiUser2) & 0xFF;
    bool readPhase = (reg(kSpiUser) & 0x10000000u) != 0;
    // The register holds the bit count less one: 23 means 24 bits, and the mask below keeps the
    // low three bytes. A count of 32 skips the mask, as shifting a 32-bit value by 32 is
    // undefined.
    uint32_t bits = reg(kSpiMisoLen) + 1;
    uint32_t w0 = 0;
    if (command == 0x9F && readPhase) w0 = jedecID();
    if (bits < 32) w0 &= (1u << bits) - 1;
    regs_[kSpiW0] = w0;
    // The cleared bit tells a polling host that the command is done; with spiStuck it stays set.
    if (!opt_.spiStuck) regs_[kSpiCmd] = v & ~(1u << 18);
  }
}

// Sends packets until inFlight of them are unacknowledged. With 10240 bytes, packets of 4096 and
// two in flight, 8192 go out first; an acknowledgement of 4096 releases the last 2048.
void EspChip::pumpRead(Time at) {
  if (!read_) return;
  Read& r = *read_;
  while (r.sent < r.size && r.sent - r.acked < r.inFlight * r.packet) {
    uint32_t n = std::min(r.packet, r.size - r.sent);
    emitFrame(std::string_view(flash_).substr(r.address + r.sent, n), at);
    r.sent += n;
  }
  // The raw digest follows once everything is acknowledged, in a frame without a header. A read of
  // size 0 gets here at once. Clearing read_ makes four-byte frames mean nothing again.
  if (r.acked == r.size) {
    emitFrame(base::MD5(std::string_view(flash_).substr(r.address, r.size)), at);
    read_.reset();
  }
}

// Checks and runs one command. Every check that can refuse a begin or read command comes before
// its state is stored, so a refused one leaves the previous write or read in place.
void EspChip::handleCommand(uint8_t code, uint32_t value, std::string_view d, Time at) {
  const bool stub = mode_ == Mode::Stub;
  auto ok = [&](uint32_t v = 0, std::string_view data = {}) { status(code, v, data, 0, at); };
  auto fail = [&](uint8_t error) { status(code, 0, {}, error, at); };
  // The 64-bit parameters keep a 32-bit address and size near the top from wrapping round to a
  // small sum.
  auto inFlash = [&](uint64_t address, uint64_t size) { return address + size <= flash_.size(); };
  if (opt_.unsupported.count(code)) return reject(at);

  switch (code) {
    case kSync:
      ++stats_.syncs;
      // A malformed sync is counted but gets no answer.
      if (d.size() != 36 || d.substr(0, 4) != std::string_view("\x07\x07\x12\x20", 4)) return;
      // The stub answers once. The ROM's eight answers leave seven more on the line, which the
      // host has to skip.
      if (stub) return ok();
      // The ROM answers each sync several times.
      for (int i = 0; i < 8; ++i) ok(kROMSyncValue);
      return;

    case kReadReg:
      if (d.size() < 4) return fail(kErrBadDataLen);
      return ok(readReg(base::ReadLE32(d, 0)));

    case kWriteReg: {
      if (d.size() < 16) return fail(kErrBadDataLen);
      uint32_t a = base::ReadLE32(d, 0), mask = base::ReadLE32(d, 8);
      // Bits outside the mask keep their value: 0xA5 written with 0x3C under mask 0x0F becomes
      // 0xAC.
      writeReg(a, (base::ReadLE32(d, 4) & mask) | (readReg(a) & ~mask), at);
      // A write refused by a watchdog lock is answered the same way, so only reading back shows
      // that it did not take.
      return ok();
    }

    case kSecurityInfo: {
      std::string info;
      base::AppendLE32(info, opt_.secureBoot ? 1 : 0);  // flags
      info.push_back(opt_.flashEncryption ? 1 : 0);     // encryption counter
      info.append(7, '\0');                             // key purposes
      base::AppendLE32(info, opt_.chipID);
      base::AppendLE32(info, 3);  // chip revision
      return ok(0, info);
    }

    case kMemBegin: {
      if (d.size() != 16) return fail(kErrBadDataLen);
      uint32_t size = base::ReadLE32(d, 0), blockSize = base::ReadLE32(d, 8);
      if (size > 512 * 1024 || blockSize == 0) return fail(kErrFailed);
      // Areas add up, since the stub's text and data are loaded as two. Data blocks go to the
      // newest area.
      ram_.push_back(RamArea{base::ReadLE32(d, 12), blockSize, std::string(size, '\0')});
      ramNextSeq_ = 0;
      return ok();
    }

    case kMemData: {
      if (ram_.empty() || d.size() < 16) return fail(kErrBadDataLen);
      uint32_t len = base::ReadLE32(d, 0), seq = base::ReadLE32(d, 4);
      std::string_view payload = d.substr(16);
      if (len != payload.size()) return fail(kErrBadDataLen);
      if (checksum(payload) != value) return fail(kErrBadChecksum);
      RamArea& area = ram_.back();
      uint64_t at64 = static_cast<uint64_t>(seq) * area.blockSize;
      // Blocks must come strictly in order. Unlike a flash block, a RAM block sent twice is
      // refused.
      if (seq != ramNextSeq_ || at64 + len > area.data.size()) return fail(kErrFailed);
      area.data.replace(at64, len, payload);
      ++ramNextSeq_;
      return ok();
    }

    case kMemEnd: {
      if (d.size() != 8) return fail(kErrBadDataLen);
      uint32_t entry = base::ReadLE32(d, 4);
      // Sent before the mode changes, so it has the ROM's four status bytes. An entry of 0 then
      // leaves the loader running.
      ok();
      if (entry == 0) return;
      // Only the real stub, loaded where it belongs, starts; anything else crashes the chip.
      auto image = esp::BundledStub();
      auto loaded = [&](uint32_t address, const std::string& bytes) {
        return std::any_of(ram_.begin(), ram_.end(),
                           [&](const RamArea& a) { return a.address == address && a.data == bytes; });
      };
      // Entry, addresses and contents must all match, so a stub spoilt or misplaced on the way
      // does not start.
      if (image && image->Entry == entry && loaded(image->TextStart, image->Text) &&
          loaded(image->DataStart, image->Data)) {
        mode_ = Mode::Stub;
        ++stats_.stubStarts;
        ram_.clear();
        emitFrame("OHAI", at + opt_.replyDelay);
      } else {
        // handle ignores all frames in this mode, so only a reset brings the chip back.
        mode_ = Mode::Crashed;
      }
      return;
    }

    case kSpiAttach:
      if (d.size() != (stub ? 4u : 8u)) return fail(kErrBadDataLen);
      return ok();

    case kSpiSetParams:
      if (d.size() != 24) return fail(kErrBadDataLen);
      return ok();

    case kChangeBaud: {
      if (d.size() != 8) return fail(kErrBadDataLen);
      uint32_t next = base::ReadLE32(d, 0), prior = base::ReadLE32(d, 4);
      // The stub is told the rate it runs at; the ROM gets 0.
      if (next == 0 || prior != (stub ? static_cast<uint32_t>(baud_) : 0u)) return fail(kErrFailed);
      ok();
      baud_ = static_cast<int>(next);  // the answer went out at the old rate
      return;
    }

    case kFlashDeflBegin: {
      // A fifth word is accepted but not used.
      if (d.size() != 16 && d.size() != 20) return fail(kErrBadDataLen);
      auto w = std::make_shared<Write>();
      w->size = base::ReadLE32(d, 0);
      w->blocks = base::ReadLE32(d, 4);
      w->blockSize = base::ReadLE32(d, 8);
      w->offset = base::ReadLE32(d, 12);
      if (!inFlash(w->offset, w->size) || w->blockSize == 0) return fail(kErrFailed);
      // Erasing works on whole sectors: for offset 0x1100 it begins at 0x1000, so under flash
      // timing the bytes before the offset are cleared too.
      w->erasedTo = w->offset / kSector * kSector;
      w->programmedTo = w->offset;
      // Replaces a write that was never finished; its zlib stream ends with it.
      write_ = std::move(w);
      if (opt_.cardIDChangesOnWrite && !cardIDChanged_) changeCardID();
      return ok();
    }

    case kFlashDeflData: {
      if (!write_) return fail(kErrNotInFlashMode);
      if (d.size() < 16) return fail(kErrBadDataLen);
      Write& w = *write_;
      uint32_t len = base::ReadLE32(d, 0), seq = base::ReadLE32(d, 4);
      std::string_view payload = d.substr(16);
      if (len != payload.size() || len > w.blockSize) return fail(kErrBadDataLen);
      if (checksum(payload) != value) return fail(kErrBadDataChecksum);
      // Fakes a bad checksum before the stream or the sequence is touched, so the same block
      // succeeds when sent again after the rejects run out.
      if (static_cast<int>(seq) == opt_.rejectBlock && rejectsLeft_ > 0) {
        --rejectsLeft_;
        ++stats_.blockRejects;
        return fail(kErrBadDataChecksum);
      }
      // A block sent again after a lost answer has already been written.
      if (w.nextSeq > 0 && seq == w.nextSeq - 1) return ok();
      // Past this point the payload feeds the zlib stream, which cannot go back, so only the next
      // block in order may pass.
      if (seq != w.nextSeq || seq >= w.blocks) return fail(kErrFailed);
      w.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
      w.zs.avail_in = static_cast<uInt>(payload.size());
      char buf[16384];
      while (!w.ended) {
        w.zs.next_out = reinterpret_cast<Bytef*>(buf);
        w.zs.avail_out = sizeof buf;
        int rc = ::inflate(&w.zs, Z_NO_FLUSH);
        size_t produced = sizeof buf - w.zs.avail_out;
        // Z_BUF_ERROR without output only means that zlib wants the next block; it is no fault in
        // the data.
        if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && produced == 0)) return fail(kErrInflate);
        // Tested before anything lands. The begin command checked that offset and size fit the
        // flash, so this also keeps the writes below inside it.
        if (w.written + produced > w.size) return fail(kErrTooMuchData);
        const uint64_t at = uint64_t{w.offset} + w.written;
        if (flashTimed()) {
          // Programming only clears bits, so what lands must be erased first.
          eraseTo(at + produced);
          for (size_t k = 0; k < produced; ++k) flash_[at + k] = static_cast<char>(flash_[at + k] & buf[k]);
        } else {
          flash_.replace(at, produced, buf, produced);
        }
        w.written += static_cast<uint32_t>(produced);
        if (rc == Z_STREAM_END) w.ended = true;
        // A full buffer can mean that zlib still holds output, so the loop goes on even when the
        // input is used up.
        if (produced == 0 || (w.zs.avail_in == 0 && w.zs.avail_out != 0)) break;
      }
      ++w.nextSeq;
      stats_.blockSizes.push_back(payload.size());
      if (flashTimed()) programTo(uint64_t{w.offset} + w.written, w.ended);
      return ok();
    }

    case kFlashDeflEnd: {
      if (d.size() != 4) return fail(kErrBadDataLen);
      if (!write_) return fail(kErrNotInFlashMode);
      // Both tests are needed: a stream can end short of the announced size, or reach that size
      // without its closing checksum.
      bool complete = write_->ended && write_->written == write_->size;
      // The write is over either way; after a failure the host must begin again.
      write_.reset();
      if (!complete) return fail(kErrNotEnoughData);
      // The restart below is set at outFree_, when this answer has left the line. Booting at `at`
      // would discard it, as boot drops chunks that have not started.
      ok();
      // 0 asks the stub to restart the chip into its application.
      if (base::ReadLE32(d, 0) == 0) boot(opt_.stickyDownload >= 1 ? Mode::ROM : Mode::App, outFree_);
      return;
    }

    case kFlashMD5: {
      if (d.size() != 16) return fail(kErrBadDataLen);
      uint32_t address = base::ReadLE32(d, 0), size = base::ReadLE32(d, 4);
      if (!inFlash(address, size)) return fail(kErrFailed);
      std::string digest = base::MD5(std::string_view(flash_).substr(address, size));
      // The stub sends the 16 raw bytes, the ROM 32 hex digits.
      if (stub) return ok(0, digest);
      static constexpr char kHex[] = "0123456789abcdef";
      std::string hex;
      for (char c : digest) {
        hex.push_back(kHex[(static_cast<uint8_t>(c) >> 4) & 0xF]);
        hex.push_back(kHex[static_cast<uint8_t>(c) & 0xF]);
      }
      return ok(0, hex);
    }

    case kReadFlash: {
      if (!stub) return reject(at);
      if (d.size() != 16) return fail(kErrBadDataLen);
      Read r;
      r.address = base::ReadLE32(d, 0);
      r.size = base::ReadLE32(d, 4);
      r.packet = base::ReadLE32(d, 8);
      r.inFlight = base::ReadLE32(d, 12);
      if (!inFlash(r.address, r.size) || r.packet == 0 || r.inFlight == 0) return fail(kErrFailed);
      ok();
      read_ = r;
      // emit queues the packets behind the answer, so the host sees the answer first.
      pumpRead(at + opt_.replyDelay);
      return;
    }

    default:
      return reject(at);
  }
}

// Hands over what has arrived by `now`. A chunk that started 250 µs ago at 100 µs a byte has
// delivered two bytes, and the rest waits for a later call. Chunks lie in time order, so the first
// incomplete one ends the loop.
size_t EspChip::Take(Time now, int hostBaud, std::span<uint8_t> out) {
  std::lock_guard lock(mu_);
  tick(now);
  size_t n = 0;
  while (n < out.size() && !out_.empty()) {
    Chunk& c = out_.front();
    size_t arrived = c.bytes.size();
    if (now < c.start) {
      arrived = 0;
    } else if (c.byteTime.count() > 0) {
      arrived = std::min<size_t>(arrived, static_cast<size_t>((now - c.start) / c.byteTime));
    }
    if (arrived <= c.pos) break;
    size_t k = std::min(arrived - c.pos, out.size() - n);
    // Through a UART bridge, bytes received at the wrong rate are noise.
    if (opt_.usbJTAG || usbLink() || c.baud == hostBaud) {
      std::memcpy(out.data() + n, c.bytes.data() + c.pos, k);
      n += k;
    }
    // Moves on even when the rate did not match: those bytes are used up without being returned,
    // and the result can be 0 although something arrived.
    c.pos += k;
    if (c.pos < c.bytes.size()) break;
    out_.pop_front();
  }
  return n;
}

// Drops only what has already arrived. Bytes still on the wire turn up later, as they do after
// flushing a real input buffer.
void EspChip::Discard(Time now) {
  std::lock_guard lock(mu_);
  tick(now);
  while (!out_.empty()) {
    Chunk& c = out_.front();
    if (now < c.start) break;
    size_t arrived = c.bytes.size();
    if (c.byteTime.count() > 0) arrived = std::min<size_t>(arrived, static_cast<size_t>((now - c.start) / c.byteTime));
    c.pos = std::max(c.pos, arrived);
    if (c.pos < c.bytes.size()) break;
    out_.pop_front();
  }
}

// Tells EspPort::Read how long it can sleep. The + 1 gives the moment when the next unread byte is
// complete, matching the rounding down in Take.
std::optional<Time> EspChip::NextByteAt() const {
  std::lock_guard lock(mu_);
  if (out_.empty()) return std::nullopt;
  const Chunk& c = out_.front();
  return c.start + c.byteTime * static_cast<int64_t>(c.pos + 1);
}

// ---------------------------------------------------------------------------

EspPort::EspPort(std::shared_ptr<EspChip> chip, int baud) : chip_(std::move(chip)), baud_(baud) {}

int EspPort::BaudRate() const {
  std::lock_guard lock(mu_);
  return baud_;
}

bool EspPort::DTR() const {
  std::lock_guard lock(mu_);
  return dtr_;
}

// The caller holds mu_. A closed port reports that even if the device has vanished too, and the
// no_such_device payload lets callers tell an unplugged device from other errors.
base::Result<> EspPort::usable() const {
  if (closed_) return base::Fail(platform::ErrPortClosed);
  if (vanished_) {
    return base::Fail(base::Error("emulated port: device disconnected").WithPayload(std::errc::no_such_device));
  }
  return {};
}

// A second call does nothing. Waking the condition makes a Read blocked in another thread return
// with an error.
base::Result<> EspPort::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  cv_.notify_all();
  // Closing a tty drops both lines (HUPCL).
  if (!vanished_) chip_->SetLines(false, false, EspChip::Clock::now());
  return {};
}

// Stands for pulling the plug: calls that need the device fail from now on, but the chip's lines
// are left as they were.
void EspPort::Vanish() {
  std::lock_guard lock(mu_);
  vanished_ = true;
  cv_.notify_all();
}

// Returns as soon as there is a byte, or 0 when the timeout passes, which is not an error. Bytes
// are tried before the deadline, so a timeout of 0 still collects what is there.
base::Result<size_t> EspPort::Read(std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  auto deadline = EspChip::Clock::now() + timeout_;
  for (;;) {
    if (auto u = usable(); !u) return base::Fail(u.error());
    auto now = EspChip::Clock::now();
    size_t n = chip_->Take(now, baud_, buf);
    if (n > 0) return n;
    if (now >= deadline) return 0;
    auto wake = deadline;
    // Sleeps until the next queued byte or the deadline, whichever is sooner. Waiting releases
    // mu_, so other threads can write or close meanwhile.
    if (auto next = chip_->NextByteAt(); next && *next < wake) wake = *next;
    cv_.wait_until(lock, wake, [&] { return closed_ || vanished_; });
  }
}

base::Result<> EspPort::ResetInputBuffer() {
  std::lock_guard lock(mu_);
  if (auto u = usable(); !u) return u;
  chip_->Discard(EspChip::Clock::now());
  return {};
}

// Changes the host's side only. The chip keeps its rate until a change-baud command or a reset,
// and over a UART bridge a mismatch loses the bytes both ways.
base::Result<> EspPort::SetBaudRate(int baud) {
  std::lock_guard lock(mu_);
  if (auto u = usable(); !u) return u;
  baud_ = baud;
  return {};
}

base::Result<> EspPort::SetDTR(bool asserted) {
  std::lock_guard lock(mu_);
  if (auto u = usable(); !u) return u;
  dtr_ = asserted;
  // Each call reaches the chip by itself, so when a host swaps the two lines the chip also sees
  // the state in between, and the order of the calls matters.
  chip_->SetLines(dtr_, rts_, EspChip::Clock::now());
  return {};
}

base::Result<> EspPort::SetRTS(bool asserted) {
  std::lock_guard lock(mu_);
  if (auto u = usable(); !u) return u;
  rts_ = asserted;
  chip_->SetLines(dtr_, rts_, EspChip::Clock::now());
  return {};
}

base::Result<> EspPort::SetReadTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu_);
  if (auto u = usable(); !u) return u;
  timeout_ = timeout;
  return {};
}

// Does not wait for the line: the chip gets the bytes at once, with their times. inFree_ marks
// when the last byte has left, so 1000 bytes at 115200 baud push the next write back by about 87
// ms.
base::Result<size_t> EspPort::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  if (auto u = usable(); !u) return base::Fail(u.error());
  // The bytes leave one after another at the port's rate, like a UART's.
  auto byteTime = chip_->byteTimeFor(baud_);
  auto start = std::max(EspChip::Clock::now(), inFree_);
  chip_->Receive({reinterpret_cast<const char*>(data.data()), data.size()}, start, byteTime, baud_);
  inFree_ = start + byteTime * static_cast<int64_t>(data.size());
  return data.size();
}

}  // namespace fakes
