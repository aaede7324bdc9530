#include "esp/loader.h"

#include <algorithm>
#include <bit>

namespace esp {

using base::Error;
using base::Fail;
using namespace std::chrono_literals;

const Error ErrTimeout("timed out waiting for the chip");

namespace {

constexpr uint8_t kEnd = 0xC0, kEsc = 0xDB, kEscEnd = 0xDC, kEscEsc = 0xDD;
// Reads go in short slices so that a deadline or a cancellation is seen soon.
constexpr auto kReadSlice = 100ms;
constexpr size_t kReadChunk = 8192;
constexpr int kMaxSkipped = 100;
// The ROM's "received message is invalid" error, answered to unknown commands.
constexpr uint8_t kInvalidMessage = 0x05;

// RTC watchdog and super watchdog registers of the ESP32-C3.
constexpr uint32_t kWdtConfig0 = 0x60008090, kWdtConfig1 = 0x60008094, kWdtProtect = 0x600080A8,
                   kSwdConfig = 0x600080AC, kSwdProtect = 0x600080B0;
constexpr uint32_t kWdtUnlock = 0x50D83AA1, kSwdUnlock = 0x8F1D312A;
constexpr uint32_t kChipMagic = 0x40001000;
constexpr uint32_t kMacWord0 = 0x60008844, kMacWord1 = 0x60008848;
constexpr uint32_t kFuseCrypt = 0x60008834, kFuseSecureBoot = 0x60008838;

base::Result<> sleepFor(const base::Ctx& ctx, std::chrono::milliseconds d) {
  if (!ctx->Sleep(d)) return Fail(*ctx->Err());
  return {};
}

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

Error NewCommandError(std::string what, uint8_t status, uint8_t error) {
  std::string msg = fmt::format("failed to {} (status {:02x} {:02x})", what, status, error);
  return Error(std::move(msg)).WithPayload(CommandError{std::move(what), {status, error}});
}

std::string words(std::initializer_list<uint32_t> values) {
  std::string out;
  out.reserve(values.size() * 4);
  for (uint32_t v : values) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  return out;
}

uint32_t getU32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

uint32_t checksum(std::string_view data) {
  uint8_t c = 0xEF;
  for (char b : data) c ^= static_cast<uint8_t>(b);
  return c;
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

std::string chipNameFromID(uint32_t id) {
  switch (id) {
    case 2:
      return "ESP32-S2";
    case 5:
      return "ESP32-C3";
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
  switch (magic) {
    case 0x00F01D83:
      return "ESP32";
    case 0x000007C6:
      return "ESP32-S2";
    case 0xFFF0C101:
      return "ESP8266";
    case 0x6921506F:
    case 0x1B31506F:
    case 0x4881606F:
    case 0x4361606F:
      return "ESP32-C3";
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

base::Result<> setRTS(Port& port, bool level) {
  if (auto r = port.SetRTS(level); !r) return r;
  return port.SetDTR(port.DTR());
}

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
    return Lines{ctx, port}.dtr(false).rts(true).wait(100ms).dtr(true).rts(false).wait(delay).dtr(false).result;
  };
}

std::vector<Reset> ClassicResets() { return {ClassicReset(50ms), ClassicReset(550ms)}; }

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
  l.rts(true).wait(usb ? 200ms : 100ms).rts(false);
  if (usb) l.wait(200ms);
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
  packet.reserve(8 + data.size());
  packet.push_back(0x00);
  packet.push_back(static_cast<char>(code));
  packet.push_back(static_cast<char>(data.size() & 0xFF));
  packet.push_back(static_cast<char>((data.size() >> 8) & 0xFF));
  packet += words({value});
  packet += data;
  if (auto w = writePacket(packet); !w) return Fail(w.error());
  return response(ctx, code, timeout);
}

base::Result<Response> Loader::response(const base::Ctx& ctx, uint8_t code, std::chrono::milliseconds timeout) {
  for (int i = 0; i < kMaxSkipped; ++i) {
    auto p = readPacket(ctx, timeout);
    if (!p) return Fail(p.error());
    const std::string& pkt = *p;
    if (pkt.size() < 8 || static_cast<uint8_t>(pkt[0]) != 0x01) continue;
    uint8_t answered = static_cast<uint8_t>(pkt[1]);
    if (code == 0 || answered == code) return Response{getU32(pkt, 4), pkt.substr(8)};
    if (pkt.size() >= 10 && pkt[8] != 0 && static_cast<uint8_t>(pkt[9]) == kInvalidMessage) {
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
    return Fail(NewCommandError(std::string(description), byte(0), byte(1)));
  }
  if (byte(statusAt) != 0) return Fail(NewCommandError(std::string(description), byte(statusAt), byte(statusAt + 1)));
  return Response{r->value, d.substr(0, statusAt)};
}

base::Result<> Loader::sync(const base::Ctx& ctx) {
  std::string payload("\x07\x07\x12\x20", 4);
  payload.append(32, '\x55');
  auto first = command(ctx, cmd::kSync, payload, 0, 100ms);
  if (!first) return Fail(first.error());
  // The ROM answers one sync with several replies, all with a non-zero value.
  bool allZero = first->value == 0;
  for (int i = 0; i < 7; ++i) {
    auto more = response(ctx, 0, 100ms);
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
    for (int k = 0; k < 5; ++k) {
      base::Result<> r = flushInput();
      if (r) r = sync(ctx);
      if (r) return afterConnect(ctx);
      last = r.error();
      if (ctx->Done()) return Fail(*ctx->Err());
      if (auto s = sleepFor(ctx, 50ms); !s) return s;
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
  if (auto r = WriteReg(ctx, kWdtProtect, kWdtUnlock); !r) return r;
  if (auto r = WriteReg(ctx, kWdtConfig0, 0); !r) return r;
  if (auto r = WriteReg(ctx, kWdtProtect, 0); !r) return r;
  if (auto r = WriteReg(ctx, kSwdProtect, kSwdUnlock); !r) return r;
  auto swd = ReadReg(ctx, kSwdConfig);
  if (!swd) return Fail(swd.error());
  if (auto r = WriteReg(ctx, kSwdConfig, *swd | 0x80000000u); !r) return r;
  return WriteReg(ctx, kSwdProtect, 0);
}

base::Result<uint32_t> Loader::ReadReg(const base::Ctx& ctx, uint32_t address) {
  auto r = check(ctx, "read register", cmd::kReadReg, words({address}), 0, 0);
  if (!r) return Fail(r.error());
  return r->value;
}

base::Result<> Loader::WriteReg(const base::Ctx& ctx, uint32_t address, uint32_t value) {
  auto r = check(ctx, "write register", cmd::kWriteReg, words({address, value, 0xFFFFFFFFu, 0}), 0, 0);
  if (!r) return Fail(r.error());
  return {};
}

base::Result<std::string> Loader::Chip(const base::Ctx& ctx) {
  if (!stub_) {
    auto info = check(ctx, "get security info", cmd::kSecurityInfo, {}, 0, 20);
    if (info) return chipNameFromID(getU32(info->data, 12));
    if (ctx->Done()) return Fail(*ctx->Err());
  }
  // The stub, and chips without the command, are identified by their magic word.
  auto magic = ReadReg(ctx, kChipMagic);
  if (!magic) return Fail(magic.error());
  return chipNameFromMagic(*magic);
}

base::Result<std::string> Loader::MAC(const base::Ctx& ctx) {
  auto w0 = ReadReg(ctx, kMacWord0);
  if (!w0) return Fail(w0.error());
  auto w1 = ReadReg(ctx, kMacWord1);
  if (!w1) return Fail(w1.error());
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", (*w1 >> 8) & 0xFF, *w1 & 0xFF, (*w0 >> 24) & 0xFF,
                     (*w0 >> 16) & 0xFF, (*w0 >> 8) & 0xFF, *w0 & 0xFF);
}

base::Result<SecurityState> Loader::Security(const base::Ctx& ctx) {
  SecurityState s;
  auto boot = ReadReg(ctx, kFuseSecureBoot);
  if (!boot) return Fail(boot.error());
  s.secureBoot = (*boot & (1u << 20)) != 0;
  auto crypt = ReadReg(ctx, kFuseCrypt);
  if (!crypt) return Fail(crypt.error());
  // The encryption counter is on while an odd number of its bits are burnt.
  s.flashEncryption = (std::popcount(*crypt & 0x1C0000u) % 2) == 1;
  return s;
}

base::Result<> Loader::HardReset(const base::Ctx& ctx) { return esp::HardReset(ctx, *port_, USB); }

base::Result<> Loader::WatchdogReset(const base::Ctx& ctx) {
  if (auto r = WriteReg(ctx, kWdtProtect, kWdtUnlock); !r) return r;
  if (auto r = WriteReg(ctx, kWdtConfig1, 2000); !r) return r;
  if (auto r = WriteReg(ctx, kWdtConfig0, 0xD0000102u); !r) return r;
  if (auto r = WriteReg(ctx, kWdtProtect, 0); !r) return r;
  return sleepFor(ctx, 500ms);
}

}  // namespace esp
