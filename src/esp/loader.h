#pragma once

// The client of the ESP32-C3 serial bootloader: SLIP framing, commands and
// their responses, synchronisation after a reset, chip identification, the
// flasher stub and the flash operations. One Loader owns one open port and is
// used by one task at a time; every wait takes a cancellation context.

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "esp/port.h"

namespace esp {

using LogFunc = std::function<void(std::string_view line)>;
// Byte counts; called on the loader's task.
using Progress = std::function<void(int64_t done, int64_t total)>;

// The rate the ROM bootloader talks at after a reset.
inline constexpr int kROMBaud = 115200;

// "timed out waiting for the chip": no packet arrived in time.
extern const base::Error ErrTimeout;

// The payload of a command the chip answered with a failure status:
// "failed to <What> (status ss ee)".
struct CommandError {
  std::string What;
  std::array<uint8_t, 2> Status{};
};

// An action on the port's control lines, run before each series of syncs.
using Reset = std::function<base::Result<>(const base::Ctx& ctx, Port& port)>;
// USB-to-UART bridges: DTR drives the boot strap, RTS the chip's enable.
Reset ClassicReset(std::chrono::milliseconds delay);
// The classic pair that Connect alternates: 50 ms, then 550 ms.
std::vector<Reset> ClassicResets();
// The chip's built-in USB serial/JTAG interface.
Reset USBJTAGReset(std::chrono::milliseconds step = std::chrono::milliseconds(100));

// Restarts the chip into its application by pulsing RTS.
base::Result<> HardReset(const base::Ctx& ctx, Port& port, bool usb);

// `Data` as a compressed write sends it: the zlib stream and, for each
// 16 KiB block of it, the uncompressed bytes produced once it is consumed.
struct Deflated {
  std::string Compressed;
  std::vector<int64_t> PerBlock;
};

// Compresses `data` for a write. A caller may run it ahead, while the link
// is still connecting, and hand the result over with the segment.
base::Result<Deflated> Deflate(std::string_view data);

// One contiguous piece of flash content.
struct Segment {
  int64_t Offset = 0;
  std::string Data;
  // Deflate(Data), when the caller prepared it; else the write compresses.
  std::shared_ptr<const Deflated> Packed;
};

// A command's answer: the header's value field and the data after the header.
struct Response {
  uint32_t value = 0;
  std::string data;
};

struct FlashID {
  int64_t size = 0;  // bytes; 0 when the capacity byte is not in the table
  uint32_t id = 0;   // 24-bit JEDEC id: manufacturer, type, capacity (bits 23-16)
};

// The payload of a failure of the link itself (answers that did not come,
// broke their framing or disagreed with each other), as opposed to a chip
// that answered and refused.
struct LinkFault {};

struct SecurityState {
  bool secureBoot = false;
  bool flashEncryption = false;
};

// "8MB" for a whole number of MiB, else "1536KB" (whole KiB), else "".
std::string SizeName(int64_t bytes);

class Loader {
 public:
  Loader(std::shared_ptr<esp::Port> port, LogFunc log = {}, bool usb = false);

  LogFunc Log;
  bool USB = false;

  // Synchronises with the chip: for each attempt, runs the next reset
  // strategy (they alternate) and tries up to 5 syncs.
  base::Result<> Connect(const base::Ctx& ctx, const std::vector<Reset>& resets, int attempts);

  base::Result<uint32_t> ReadReg(const base::Ctx& ctx, uint32_t address);
  base::Result<> WriteReg(const base::Ctx& ctx, uint32_t address, uint32_t value);

  // The chip's name; an unknown chip is a name ("unknown chip id 7"), not an error.
  base::Result<std::string> Chip(const base::Ctx& ctx);
  // "aa:bb:cc:dd:ee:ff" from the eFuse words.
  base::Result<std::string> MAC(const base::Ctx& ctx);
  // The Secure Boot and Flash Encryption fuses. A link too lossy to read
  // them alike twice fails with a LinkFault payload.
  base::Result<SecurityState> Security(const base::Ctx& ctx);

  // Restarts into the application; the loader is not used again afterwards.
  base::Result<> HardReset(const base::Ctx& ctx);
  // Restarts a chip that stayed in download mode, through its RTC watchdog.
  base::Result<> WatchdogReset(const base::Ctx& ctx);

  const std::shared_ptr<esp::Port>& Port() const { return port_; }
  base::Result<> Close();

  // Flasher stub and flash operations (flash.cpp).
  base::Result<> RunStub(const base::Ctx& ctx);
  base::Result<FlashID> FlashSize(const base::Ctx& ctx);
  base::Result<> AttachFlash(const base::Ctx& ctx, int64_t size);
  base::Result<> ChangeBaud(const base::Ctx& ctx, int baud);
  // 32 lower-case hex digits.
  base::Result<std::string> FlashMD5(const base::Ctx& ctx, uint32_t address, uint32_t size);
  base::Result<std::string> ReadFlash(const base::Ctx& ctx, uint32_t address, uint32_t size,
                                      const Progress& progress = {});
  base::Result<> WriteFlash(const base::Ctx& ctx, const std::vector<Segment>& segments, const Progress& progress = {});

 protected:
  // The link's inner steps and state: the operations above are made of
  // them, and the package's tests drive them directly (esp/internal.h).
  // The time a command's answer gets unless the command names its own.
  static constexpr std::chrono::seconds kCommandTimeout{3};

  bool stub() const { return stub_; }
  bool stubDetected() const { return stubDetected_; }
  int64_t flashSize() const { return flashSize_; }

  base::Result<std::string> readPacket(const base::Ctx& ctx, std::chrono::milliseconds timeout);
  base::Result<> writePacket(std::string_view packet);
  base::Result<Response> command(const base::Ctx& ctx, uint8_t code, std::string_view data, uint32_t value,
                                 std::chrono::milliseconds timeout);
  base::Result<Response> response(const base::Ctx& ctx, uint8_t code, std::chrono::milliseconds timeout);
  // A command whose answer carries the status bytes at `statusAt`; gives the
  // value and the first `statusAt` data bytes.
  base::Result<Response> check(const base::Ctx& ctx, std::string_view description, uint8_t code, std::string_view data,
                               uint32_t value, size_t statusAt, std::chrono::milliseconds timeout = kCommandTimeout);

 private:
  base::Result<> flushInput();
  base::Result<> sync(const base::Ctx& ctx);
  base::Result<> afterConnect(const base::Ctx& ctx);
  base::Result<> disableWatchdogs(const base::Ctx& ctx);
  base::Result<uint32_t> readFuse(const base::Ctx& ctx, uint32_t address);
  base::Result<uint32_t> spiCommand(const base::Ctx& ctx, uint8_t command, int bits);
  base::Result<> writeSegment(const base::Ctx& ctx, uint32_t offset, std::string_view data, const Deflated* packed,
                              const Progress& progress);

  template <class... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    if (Log) Log(fmt::format(format, std::forward<Args>(args)...));
  }

  std::shared_ptr<esp::Port> port_;
  std::string raw_;  // bytes read and not yet decoded, from rawPos_ on
  size_t rawPos_ = 0;
  bool inFrame_ = false;
  bool escape_ = false;
  std::string frame_;
  bool stub_ = false;
  bool stubDetected_ = false;
  int64_t flashSize_ = 0;
};

}  // namespace esp
