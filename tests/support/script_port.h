#pragma once

// A Port for the link's unit tests: it records what the link does (frames
// written, control-line changes with their times, flushes, reads) and answers
// from a script: bytes queued up front, and a handler called for every frame
// the link writes.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "esp/commands.h"
#include "esp/internal.h"

namespace esp::testing {

inline base::Ctx bg() { return base::Context::Background(); }

// A response packet from the chip, SLIP-framed.
inline std::string Reply(uint8_t code, uint32_t value, std::string_view data) {
  std::string p("\x01", 1);
  p.push_back(static_cast<char>(code));
  base::AppendLE16(p, static_cast<uint16_t>(data.size()));
  base::AppendLE32(p, value);
  p += data;
  return detail::slipEncode(p);
}

// Status bytes as the stub sends them.
inline std::string OK() { return std::string("\x00\x00", 2); }

class ScriptPort : public Port {
 public:
  using Clock = std::chrono::steady_clock;
  struct LineEvent {
    char line;  // 'D' or 'R'
    bool level;
    Clock::time_point at;
  };
  // Called with each decoded frame the link writes.
  std::function<void(ScriptPort&, const std::string&)> onFrame;

  void Queue(std::string bytes) {
    std::lock_guard lock(mu_);
    in_.push_back(std::move(bytes));
  }

  int BaudRate() const override { return baud_; }
  base::Result<> Close() override {
    closed = true;
    return {};
  }
  bool DTR() const override { return dtr_; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    {
      std::lock_guard lock(mu_);
      ++reads;
      if (!in_.empty()) {
        std::string& s = in_.front();
        size_t n = std::min(buf.size(), s.size());
        std::copy_n(s.data(), n, reinterpret_cast<char*>(buf.data()));
        s.erase(0, n);
        if (s.empty()) in_.pop_front();
        return n;
      }
    }
    std::this_thread::sleep_for(timeout_);
    return 0;
  }
  base::Result<> ResetInputBuffer() override {
    std::lock_guard lock(mu_);
    ++flushes;
    in_.clear();
    return {};
  }
  base::Result<> SetBaudRate(int baud) override {
    baud_ = baud;
    return {};
  }
  base::Result<> SetDTR(bool v) override {
    dtr_ = v;
    lines.push_back({'D', v, Clock::now()});
    return {};
  }
  base::Result<> SetRTS(bool v) override {
    lines.push_back({'R', v, Clock::now()});
    return {};
  }
  base::Result<> SetReadTimeout(std::chrono::milliseconds t) override {
    timeout_ = t;
    return {};
  }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    for (uint8_t b : data) decode(b);
    return data.size();
  }

  std::vector<std::string> frames;  // every frame written, decoded
  std::vector<LineEvent> lines;
  int flushes = 0;
  int reads = 0;
  bool closed = false;

 private:
  void decode(uint8_t b) {
    if (b == 0xC0) {
      if (!cur_.empty()) {
        frames.push_back(cur_);
        std::string f = std::move(cur_);
        cur_.clear();
        if (onFrame) onFrame(*this, f);
      }
      return;
    }
    if (esc_) {
      cur_.push_back(b == 0xDC ? '\xC0' : '\xDB');
      esc_ = false;
    } else if (b == 0xDB) {
      esc_ = true;
    } else {
      cur_.push_back(static_cast<char>(b));
    }
  }

  std::mutex mu_;
  std::deque<std::string> in_;
  std::string cur_;
  bool esc_ = false;
  bool dtr_ = false;
  int baud_ = 115200;
  std::chrono::milliseconds timeout_{0};
};

// The command code of a frame the link wrote.
inline uint8_t Code(const std::string& frame) { return static_cast<uint8_t>(frame[1]); }
inline std::string_view Data(const std::string& frame) { return std::string_view(frame).substr(8); }

// A chip that answers syncs like the ROM (8 replies, non-zero value) or the
// stub (value 0), reads registers from a map and records register writes.
struct ChipScript {
  // Handles the frames the script does not know (flash commands, acknowledgements).
  std::function<void(ScriptPort&, const std::string&)> other;
  bool stub = false;
  bool answerSync = true;
  std::map<uint32_t, uint32_t> regs;
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  std::string securityInfo;  // answer data to 0x14; empty: rejected
  int syncs = 0;

  void attach(ScriptPort& port) {
    port.onFrame = [this](ScriptPort& p, const std::string& f) { answer(p, f); };
  }
  std::string status() const { return stub ? OK() : std::string(4, '\0'); }
  void answer(ScriptPort& p, const std::string& f) {
    switch (Code(f)) {
      case cmd::kSync:
        ++syncs;
        if (!answerSync) return;
        for (int i = 0; i < (stub ? 1 : 8); ++i) p.Queue(Reply(cmd::kSync, stub ? 0 : 0x20120707, status()));
        return;
      case cmd::kReadReg:
        p.Queue(Reply(cmd::kReadReg, regs[base::ReadLE32(Data(f), 0)], status()));
        return;
      case cmd::kWriteReg: {
        uint32_t a = base::ReadLE32(Data(f), 0), v = base::ReadLE32(Data(f), 4);
        writes.emplace_back(a, v);
        regs[a] = v;
        p.Queue(Reply(cmd::kWriteReg, 0, status()));
        return;
      }
      case cmd::kSecurityInfo:
        if (securityInfo.empty()) {
          p.Queue(Reply(0x00, 0, std::string("\x01\x05\x00\x00", 4)));
        } else {
          p.Queue(Reply(cmd::kSecurityInfo, 0, securityInfo + status()));
        }
        return;
      default:
        if (other) other(p, f);
    }
  }
};

}  // namespace esp::testing
