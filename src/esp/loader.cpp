#include "esp/loader.h"

#include <algorithm>
#include <bit>
#include <optional>

#include "base/bytes.h"
#include "esp/commands.h"
#include "esp/internal.h"
#include "esp/target.h"

namespace esp {

using base::Error;
using base::Fail;
using namespace detail;
using namespace std::chrono_literals;

const Error ErrTimeout("timed out waiting for the chip");

namespace {

constexpr uint8_t kEnd = 0xC0, kEsc = 0xDB, kEscEnd = 0xDC, kEscEsc = 0xDD;
// Reads go in short slices so that a deadline or a cancellation is seen soon.
constexpr auto kReadSlice = 100ms;
constexpr size_t kReadChunk = 8192;
constexpr int kMaxSkipped = 100;

// Packets: direction byte, command, data length (16 bits), value (32 bits), data.
constexpr uint8_t kRequest = 0x00, kAnswer = 0x01;
constexpr size_t kPacketHeader = 8;
// The ROM's "received message is invalid" error, answered to unknown commands.
constexpr uint8_t kInvalidMessage = 0x05;

// A sync carries this pattern; the ROM answers each one several times.
constexpr std::string_view kSyncPattern("\x07\x07\x12\x20", 4);
constexpr size_t kSyncFill = 32;  // 0x55 bytes after the pattern
constexpr int kSyncReplies = 8;
constexpr auto kSyncTimeout = 100ms;
constexpr int kSyncsPerAttempt = 5;
constexpr auto kSyncPause = 50ms;

// "get security info": its data before the status, and where the chip id sits in it.
constexpr size_t kSecurityInfoSize = 20;
constexpr size_t kSecurityInfoChipAt = 12;
// Reads of one security fuse word before giving up on two that agree.
constexpr int kFuseReads = 4;

// Control line timing of the resets.
constexpr auto kResetHold = 100ms;         // the chip held in reset
constexpr auto kUSBResetHold = 200ms;      // the same through the USB serial/JTAG interface
constexpr auto kUSBResetSettle = 200ms;    // until the interface has come back
constexpr auto kClassicShortDelay = 50ms;  // boot strap held after the release
constexpr auto kClassicLongDelay = 550ms;  // the same for boards with slower capacitors

// The watchdog restart: a stage 0 time-out of 2000 slow-clock cycles, and
// time for the chip to restart.
constexpr uint32_t kWatchdogResetTicks = 2000;
constexpr auto kWatchdogResetWait = 500ms;

std::string chipNameFromID(uint32_t id) {
  switch (id) {
    case 2:
      return "ESP32-S2";
    case kChipID:
      return std::string(kChipName);
    case 9:
      return "ESP32-S3";
    case 12:
      return "ESP32-C2";
    case 13:
      return "ESP32-C6";
    case 16:
      return "ESP32-H2";
    case 18:
      return "ESP32-P4";
    case 20:
      return "ESP32-C61";
    case 23:
      return "ESP32-C5";
    default:
      return fmt::format("unknown chip id {}", id);
  }
}

std::string chipNameFromMagic(uint32_t magic) {
  if (std::ranges::find(kChipMagics, magic) != kChipMagics.end()) return std::string(kChipName);
  switch (magic) {
    case 0x00F01D83:
      return "ESP32";
    case 0x000007C6:
      return "ESP32-S2";
    case 0xFFF0C101:
      return "ESP8266";
    case 0x6F51306F:
    case 0x7C41A06F:
      return "ESP32-C2";
    case 0x2CE0806F:
      return "ESP32-C6";
    case 0xD7B73E80:
      return "ESP32-H2";
    default:
      return fmt::format("unknown chip (magic 0x{:08x})", magic);
  }
}

Error commandError(std::string what, uint8_t status, uint8_t error) {
  std::string msg = fmt::format("failed to {} (status {:02x} {:02x})", what, status, error);
  return Error(std::move(msg)).WithPayload(CommandError{std::move(what), {status, error}});
}

base::Result<> sleepFor(const base::Ctx& ctx, std::chrono::milliseconds d) {
  if (!ctx->Sleep(d)) return Fail(*ctx->Err());
  return {};
}

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

namespace detail {

std::string words(std::initializer_list<uint32_t> values) {
  std::string out;
  out.reserve(values.size() * 4);
  for (uint32_t v : values) base::AppendLE32(out, v);
  return out;
}

std::string slipEncode(std::string_view packet) {
  std::string out;
  out.reserve(packet.size() + packet.size() / 32 + 2);
  out.push_back(static_cast<char>(kEnd));
  for (char ch : packet) {
    uint8_t b = static_cast<uint8_t>(ch);
    if (b == kEnd) {
      out.push_back(static_cast<char>(kEsc));
      out.push_back(static_cast<char>(kEscEnd));
    } else if (b == kEsc) {
      out.push_back(static_cast<char>(kEsc));
      out.push_back(static_cast<char>(kEscEsc));
    } else {
      out.push_back(ch);
    }
  }
  out.push_back(static_cast<char>(kEnd));
  return out;
}

base::Result<> setRTS(Port& port, bool level) {
  if (auto r = port.SetRTS(level); !r) return r;
  return port.SetDTR(port.DTR());
}

}  // namespace detail

namespace {

// Runs line steps in order; the first port failure or a cancellation ends it.
struct Lines {
  const base::Ctx& ctx;
  Port& port;
  base::Result<> result{};
  Lines& dtr(bool v) {
    if (result) result = port.SetDTR(v);
    return *this;
  }
  Lines& rts(bool v) {
    if (result) result = setRTS(port, v);
    return *this;
  }
  Lines& wait(std::chrono::milliseconds d) {
    if (result) result = sleepFor(ctx, d);
    return *this;
  }
};

}  // namespace

Reset ClassicReset(std::chrono::milliseconds delay) {
  return [delay](const base::Ctx& ctx, Port& port) {
    return Lines{ctx, port}.dtr(false).rts(true).wait(kResetHold).dtr(true).rts(false).wait(delay).dtr(false).result;
  };
}

std::vector<Reset> ClassicResets() { return {ClassicReset(kClassicShortDelay), ClassicReset(kClassicLongDelay)}; }

Reset USBJTAGReset(std::chrono::milliseconds d) {
  return [d](const base::Ctx& ctx, Port& port) {
    return Lines{ctx, port}
        .rts(false)
        .dtr(false)
        .wait(d)
        .dtr(true)
        .rts(false)
        .wait(d)
        .rts(true)
        .dtr(false)
        .rts(true)
        .wait(d)
        .dtr(false)
        .rts(false)
        .result;
  };
}

base::Result<> HardReset(const base::Ctx& ctx, Port& port, bool usb) {
  Lines l{ctx, port};
  l.rts(true).wait(usb ? kUSBResetHold : kResetHold).rts(false);
  if (usb) l.wait(kUSBResetSettle);
  return l.result;
}

Loader::Loader(std::shared_ptr<esp::Port> port, LogFunc log, bool usb)
    : Log(std::move(log)), USB(usb), port_(std::move(port)) {}

base::Result<> Loader::Close() { return port_->Close(); }

base::Result<> Loader::flushInput() {
  raw_.clear();
  rawPos_ = 0;
  frame_.clear();
  inFrame_ = false;
  escape_ = false;
  return port_->ResetInputBuffer();
}

base::Result<std::string> Loader::readPacket(const base::Ctx& ctx, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  uint8_t buf[kReadChunk];
  for (;;) {
    while (rawPos_ < raw_.size()) {
      uint8_t b = static_cast<uint8_t>(raw_[rawPos_++]);
      if (!inFrame_) {
        // Outside a frame everything but the start byte is boot text or noise.
        if (b == kEnd) {
          inFrame_ = true;
          frame_.clear();
        }
        continue;
      }
      if (escape_) {
        escape_ = false;
        if (b == kEscEnd) {
          frame_.push_back(static_cast<char>(kEnd));
        } else if (b == kEscEsc) {
          frame_.push_back(static_cast<char>(kEsc));
        } else {
          inFrame_ = false;
          frame_.clear();
          return Fail(fmt::format("invalid SLIP escape 0xdb 0x{:02x}", b));
        }
        continue;
      }
      if (b == kEsc) {
        escape_ = true;
      } else if (b == kEnd) {
        // An end byte with nothing collected is the start of the next frame.
        if (!frame_.empty()) {
          inFrame_ = false;
          return std::exchange(frame_, {});
        }
      } else {
        frame_.push_back(static_cast<char>(b));
      }
    }
    raw_.clear();
    rawPos_ = 0;
    if (ctx->Done()) return Fail(*ctx->Err());
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Fail(ErrTimeout);
    auto slice =
        std::min<std::chrono::milliseconds>(kReadSlice, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    if (auto r = port_->SetReadTimeout(slice); !r) return Fail(r.error());
    auto n = port_->Read(buf);
    if (!n) return Fail(n.error());
    raw_.assign(reinterpret_cast<char*>(buf), *n);
  }
}

base::Result<> Loader::writePacket(std::string_view packet) {
  std::string encoded = slipEncode(packet);
  auto n = port_->Write(bytes(encoded));
  if (!n) return Fail(n.error());
  return {};
}

base::Result<Response> Loader::command(const base::Ctx& ctx, uint8_t code, std::string_view data, uint32_t value,
                                       std::chrono::milliseconds timeout) {
  std::string packet;
  packet.reserve(kPacketHeader + data.size());
  packet.push_back(static_cast<char>(kRequest));
  packet.push_back(static_cast<char>(code));
  base::AppendLE16(packet, static_cast<uint16_t>(data.size()));
  base::AppendLE32(packet, value);
  packet += data;
  if (auto w = writePacket(packet); !w) return Fail(w.error());
  return response(ctx, code, timeout);
}

base::Result<Response> Loader::response(const base::Ctx& ctx, uint8_t code, std::chrono::milliseconds timeout) {
  for (int i = 0; i < kMaxSkipped; ++i) {
    auto p = readPacket(ctx, timeout);
    if (!p) return Fail(p.error());
    const std::string& pkt = *p;
    if (pkt.size() < kPacketHeader || static_cast<uint8_t>(pkt[0]) != kAnswer) continue;
    uint8_t answered = static_cast<uint8_t>(pkt[1]);
    if (code == 0 || answered == code) return Response{base::ReadLE32(pkt, 4), pkt.substr(kPacketHeader)};
    // A failure status that names no command: the chip did not know this one.
    if (pkt.size() >= kPacketHeader + 2 && pkt[kPacketHeader] != 0 &&
        static_cast<uint8_t>(pkt[kPacketHeader + 1]) == kInvalidMessage) {
      (void)flushInput();
      return Fail(fmt::format("command 0x{:02x} is not supported", code));
    }
  }
  return Fail(fmt::format("no response to command 0x{:02x}", code));
}

base::Result<Response> Loader::check(const base::Ctx& ctx, std::string_view description, uint8_t code,
                                     std::string_view data, uint32_t value, size_t statusAt,
                                     std::chrono::milliseconds timeout) {
  auto r = command(ctx, code, data, value, timeout);
  if (!r) return Fail(Error::Wrap(r.error(), description));
  const std::string& d = r->data;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(d[i]); };
  if (d.size() < statusAt + 2) {
    if (d.size() < 2 || byte(0) == 0) {
      return Fail(fmt::format("{}: only got a {} byte response", description, d.size()));
    }
    // A failing command may answer with the status bytes alone.
    return Fail(commandError(std::string(description), byte(0), byte(1)));
  }
  if (byte(statusAt) != 0) return Fail(commandError(std::string(description), byte(statusAt), byte(statusAt + 1)));
  return Response{r->value, d.substr(0, statusAt)};
}

base::Result<> Loader::sync(const base::Ctx& ctx) {
  std::string payload(kSyncPattern);
  payload.append(kSyncFill, '\x55');
  auto first = command(ctx, cmd::kSync, payload, 0, kSyncTimeout);
  if (!first) return Fail(first.error());
  // The ROM answers one sync with several replies, all with a non-zero value;
  // the stub answers once, with 0.
  bool allZero = first->value == 0;
  for (int i = 1; i < kSyncReplies; ++i) {
    auto more = response(ctx, 0, kSyncTimeout);
    if (!more) {
      if (ctx->Done()) return Fail(*ctx->Err());
      break;
    }
    allZero = allZero && more->value == 0;
  }
  stubDetected_ = allZero;
  return {};
}

base::Result<> Loader::Connect(const base::Ctx& ctx, const std::vector<Reset>& resets, int attempts) {
  Error last = ErrTimeout;
  for (int i = 0; i < attempts; ++i) {
    if (!resets.empty()) {
      // A port that fails here fails the syncs too, which reports it.
      (void)resets[static_cast<size_t>(i) % resets.size()](ctx, *port_);
      if (ctx->Done()) return Fail(*ctx->Err());
    }
    (void)flushInput();
    for (int k = 0; k < kSyncsPerAttempt; ++k) {
      base::Result<> r = flushInput();
      if (r) r = sync(ctx);
      if (r) return afterConnect(ctx);
      last = r.error();
      if (ctx->Done()) return Fail(*ctx->Err());
      if (auto s = sleepFor(ctx, kSyncPause); !s) return s;
    }
  }
  return Fail(Error::Wrap(last, "failed to connect to the chip"));
}

base::Result<> Loader::afterConnect(const base::Ctx& ctx) {
  if (stubDetected_) {
    // A stub left running by an earlier connection is reused as it is.
    stub_ = true;
    logf("Flasher stub is already running");
    return {};
  }
  if (USB) return disableWatchdogs(ctx);
  return {};
}

base::Result<> Loader::disableWatchdogs(const base::Ctx& ctx) {
  if (auto r = WriteReg(ctx, kWdtProtect, kWdtUnlockKey); !r) return r;
  if (auto r = WriteReg(ctx, kWdtConfig0, 0); !r) return r;
  if (auto r = WriteReg(ctx, kWdtProtect, 0); !r) return r;
  if (auto r = WriteReg(ctx, kSwdProtect, kSwdUnlockKey); !r) return r;
  auto swd = ReadReg(ctx, kSwdConfig);
  if (!swd) return Fail(swd.error());
  if (auto r = WriteReg(ctx, kSwdConfig, *swd | kSwdAutoFeed); !r) return r;
  return WriteReg(ctx, kSwdProtect, 0);
}

base::Result<uint32_t> Loader::ReadReg(const base::Ctx& ctx, uint32_t address) {
  auto r = check(ctx, "read register", cmd::kReadReg, words({address}), 0, 0);
  if (!r) return Fail(r.error());
  return r->value;
}

base::Result<> Loader::WriteReg(const base::Ctx& ctx, uint32_t address, uint32_t value) {
  // Every bit of the word, and no delay after the write.
  auto r = check(ctx, "write register", cmd::kWriteReg, words({address, value, 0xFFFFFFFFu, 0}), 0, 0);
  if (!r) return Fail(r.error());
  return {};
}

base::Result<std::string> Loader::Chip(const base::Ctx& ctx) {
  if (!stub_) {
    auto info = check(ctx, "get security info", cmd::kSecurityInfo, {}, 0, kSecurityInfoSize);
    if (info) return chipNameFromID(base::ReadLE32(info->data, kSecurityInfoChipAt));
    if (ctx->Done()) return Fail(*ctx->Err());
  }
  // The stub, and chips without the command, are identified by their magic word.
  auto magic = ReadReg(ctx, kChipMagicAddr);
  if (!magic) return Fail(magic.error());
  return chipNameFromMagic(*magic);
}

base::Result<std::string> Loader::MAC(const base::Ctx& ctx) {
  auto w0 = ReadReg(ctx, kEfuseMacWord0);
  if (!w0) return Fail(w0.error());
  auto w1 = ReadReg(ctx, kEfuseMacWord1);
  if (!w1) return Fail(w1.error());
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", (*w1 >> 8) & 0xFF, *w1 & 0xFF, (*w0 >> 24) & 0xFF,
                     (*w0 >> 16) & 0xFF, (*w0 >> 8) & 0xFF, *w0 & 0xFF);
}

base::Result<uint32_t> Loader::readFuse(const base::Ctx& ctx, uint32_t address) {
  // An answer that lost or changed bytes on the way can still decode into a
  // plausible word, so a word counts only once two reads in a row agree.
  std::optional<uint32_t> last;
  std::string seen;
  for (int i = 0; i < kFuseReads; ++i) {
    auto word = ReadReg(ctx, address);
    if (!word) {
      if (ctx->Done() || word.error().As<CommandError>()) return Fail(word.error());
      return Fail(Error(fmt::format("read security fuses: {}", word.error().message()))
                      .WithCause(word.error())
                      .WithPayload(LinkFault{}));
    }
    if (last == *word) return *word;
    last = *word;
    seen += fmt::format("{}0x{:08x}", seen.empty() ? "" : ", ", *word);
  }
  return Fail(Error(fmt::format("security fuse word 0x{:08x} read differently each time ({})", address, seen))
                  .WithPayload(LinkFault{}));
}

base::Result<SecurityState> Loader::Security(const base::Ctx& ctx) {
  SecurityState s;
  auto boot = readFuse(ctx, kEfuseSecureBootWord);
  if (!boot) return Fail(boot.error());
  s.secureBoot = (*boot & kEfuseSecureBootEnabled) != 0;
  auto crypt = readFuse(ctx, kEfuseCryptWord);
  if (!crypt) return Fail(crypt.error());
  // The encryption counter is on while an odd number of its bits are burnt.
  s.flashEncryption = (std::popcount(*crypt & kEfuseCryptCounter) % 2) == 1;
  return s;
}

base::Result<> Loader::HardReset(const base::Ctx& ctx) { return esp::HardReset(ctx, *port_, USB); }

base::Result<> Loader::WatchdogReset(const base::Ctx& ctx) {
  if (auto r = WriteReg(ctx, kWdtProtect, kWdtUnlockKey); !r) return r;
  if (auto r = WriteReg(ctx, kWdtConfig1, kWatchdogResetTicks); !r) return r;
  if (auto r = WriteReg(ctx, kWdtConfig0, kWdtResetSystem); !r) return r;
  if (auto r = WriteReg(ctx, kWdtProtect, 0); !r) return r;
  return sleepFor(ctx, kWatchdogResetWait);
}

}  // namespace esp
