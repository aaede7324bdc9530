#pragma once

// An ESP32-C3 in download mode, for tests, benchmarks and the demo: the ROM
// bootloader's protocol, the flasher stub's once it has been uploaded, an 8 MB
// flash with an identity area ("cardid"), eFuse MAC and security words, a SPI
// controller that answers the JEDEC id, and reset behaviour driven by DTR and
// RTS. Faults can be switched on.
//
// The model keeps time: each byte takes 10 bit times at the current baud rate
// in either direction (8N1), and answers leave the chip when they are due.
// In its USB serial/JTAG link mode the baud rate limits nothing: bytes move
// at the USB bus's rate, each transfer takes half a USB round trip, and the
// flash chip's erase and program times set the pace of a write.
// It is served either in-process behind the link's Port interface (EspPort)
// or on a pseudo-terminal (EspPtyServer, the esp32c3-emulator program).

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "esp/port.h"

namespace fakes {

// The identity area (16 KiB at 0x356000) as devices come: erased
// ("blank_ff"), zeroed ("blank_00"), provisioned with made-up cloud keys
// ("keys": a text record naming ProductKey, DeviceKey and DeviceSecret, then
// erased bytes) or holding something else ("other"). Empty for any other kind.
std::string CardIDArea(std::string_view kind);

// The rate every boot starts at.
constexpr int kROMRate = 115200;

struct EspOptions {
  // Identity.
  uint32_t chipID = 5;          // "get security info" chip id (5 = ESP32-C3)
  uint32_t magic = 0x1B31506F;  // chip-detect magic word at 0x40001000
  std::array<uint8_t, 6> mac = {0x58, 0xcf, 0x79, 0x1a, 0x2b, 0x3c};
  // The flash chip's JEDEC id; 0 derives it from flashSize: the 8 MB part's
  // manufacturer and type (0x40C8) under a capacity byte of log2 of the size.
  uint32_t jedecID = 0;
  size_t flashSize = 8 * 1024 * 1024;
  // A kind of CardIDArea put into the identity area at start ("": it stays
  // erased); an unknown kind ends the process, as a typo must not pass.
  std::string cardID;
  bool secureBoot = false;
  bool flashEncryption = false;

  // The chip's USB serial/JTAG interface (true) or a USB-to-UART bridge with
  // the classic two-transistor circuit (false): they read DTR and RTS differently.
  bool usbJTAG = true;
  bool startInDownload = true;  // otherwise it starts running its application
  // 1: a line reset always comes back in download mode (the watchdog restart
  // still leaves it); 2: the watchdog restart does not leave it either.
  int stickyDownload = 0;

  // Faults.
  bool bootNoise = false;  // boot text and stray bytes when the ROM starts
  double dropRate = 0;     // chance that a byte sent by the chip is lost
  double corruptRate = 0;  // chance that a byte sent by the chip is changed
  int faultLimit = -1;     // at most this many dropped/corrupted bytes (-1: no limit)
  uint64_t seed = 1;
  int rejectBlock = -1;           // sequence number of a compressed block to refuse...
  int rejectTimes = 0;            // ...this many times
  std::set<uint8_t> unsupported;  // commands answered as unknown
  std::chrono::milliseconds replyDelay{0};
  bool spiStuck = false;  // the SPI controller never finishes a transaction
  // The first flash write the chip accepts after each boot (one host
  // connection) changes one byte of the identity area, a different one each
  // time, though no write covers it.
  bool cardIDChangesOnWrite = false;

  bool lineSpeed = true;  // deliver bytes no faster than the baud rate allows

  // How bytes travel between host and chip. UART: through a USB-to-UART
  // bridge, paced by the baud rate (lineSpeed). USBSerialJTAG: the chip's own
  // USB interface (303a:1001), where the baud rate is only a number: bytes
  // move at a full-speed bus's bulk rate, every transfer reaches the other
  // side half a round trip after it was sent, and flash timing is on.
  enum class Link { UART, USBSerialJTAG };
  Link link = Link::UART;
  std::chrono::microseconds usbRoundTrip{1000};

  // Erase and program times of a common 8 MB SPI NOR chip, applied where
  // the flasher stub applies them: the region a compressed write covers is
  // erased just ahead of the data (64 KiB blocks where a whole aligned block
  // is written, 4 KiB sectors elsewhere) and pages are programmed as the
  // data lands. The stub answers a data block when it takes it up and works
  // the flash while the next block arrives; any later command waits for the
  // flash. Off (and not in USBSerialJTAG): flash work takes no time.
  bool flashTiming = false;
  std::chrono::microseconds blockErase{150'000};
  std::chrono::microseconds sectorErase{45'000};
  std::chrono::microseconds pageProgram{400};
};

// The flash work a compressed write of `length` bytes at `offset` costs the
// chip under flash timing (erases plus page programs): the least time any
// host can take to write that data.
std::chrono::nanoseconds FlashWriteTime(const EspOptions& options, uint64_t offset, uint64_t length);

// The bulk rate of a full-speed USB bus: 19 packets of 64 bytes a 1 ms frame.
inline constexpr uint64_t kUSBBulkBytesPerSecond = 19 * 64 * 1000;

// What the chip has seen, for tests.
struct EspStats {
  int syncs = 0;
  int resets = 0;  // boots through a line reset or a watchdog restart
  int stubStarts = 0;
  std::vector<size_t> blockSizes;  // compressed block lengths accepted, in order
  int blockRejects = 0;
  std::vector<uint32_t> readAcks;
  int faults = 0;  // bytes dropped or corrupted
  uint64_t bytesIn = 0, bytesOut = 0;
  // The time those bytes take on the line at the rate each crossed it: the
  // least any exchange of them can take over a UART.
  std::chrono::nanoseconds lineTime{0};
  std::vector<uint8_t> commands;  // codes received, in order
  // Flash work under flash timing.
  int blockErases = 0, sectorErases = 0, pagePrograms = 0;
};

class EspChip {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;
  enum class Mode { App, Reset, ROM, Stub, Crashed };

  explicit EspChip(EspOptions options = {});

  // Host to chip: `bytes` start arriving at `start`, one per `byteTime`,
  // sent at `hostBaud` (bytes sent at another rate than the chip's are lost).
  void Receive(std::string_view bytes, Time start, std::chrono::nanoseconds byteTime, int hostBaud);
  // The control lines as the host sets them.
  void SetLines(bool dtr, bool rts, Time at);
  // Chip to host: bytes that have arrived by `now` (at most out.size()).
  size_t Take(Time now, int hostBaud, std::span<uint8_t> out);
  // Drops everything that has arrived by `now` (the host's input flush).
  void Discard(Time now);
  // When the next byte arrives, if any is on its way.
  std::optional<Time> NextByteAt() const;
  // Runs timers that are due (watchdog restart, boot strap sampling).
  void Tick(Time now);

  // A restart into `mode` (ROM or App) as if from the lines, for servers
  // that have no lines (a pseudo-terminal).
  void Restart(Mode mode, Time at);
  // Power returns after the chip was unplugged: whatever it was sending is
  // lost and it boots as it did when first powered.
  void PowerUp(Time at);
  Mode mode() const;
  int baud() const;
  const EspOptions& options() const { return opt_; }
  // The time a byte takes on the line at `baud` (0 without line speed; the
  // bus's byte time on a USB serial/JTAG link, whatever the baud).
  std::chrono::nanoseconds byteTimeFor(int baud) const;

  std::string Flash() const;
  void LoadFlash(std::string_view bytes, size_t offset = 0);
  EspStats Stats() const;

 private:
  struct Chunk {
    Time start;
    std::chrono::nanoseconds byteTime;
    int baud;
    std::string bytes;
    size_t pos = 0;
  };

  void tick(Time now);
  void boot(Mode mode, Time at);
  void byteIn(uint8_t b, Time at);
  void handle(const std::string& frame, Time at);
  void handleCommand(uint8_t code, uint32_t value, std::string_view data, Time at);
  void emit(std::string_view bytes, Time at);
  void emitFrame(std::string_view payload, Time at);
  void reply(uint8_t code, uint32_t value, std::string_view data, Time at);
  void status(uint8_t code, uint32_t value, std::string_view data, uint8_t error, Time at);
  void reject(Time at);
  uint32_t readReg(uint32_t address) const;
  uint32_t jedecID() const;
  void changeCardID();
  void writeReg(uint32_t address, uint32_t value, Time at);
  void pumpRead(Time at);
  void lines(bool dtr, bool rts, Time at);
  bool usbLink() const { return opt_.link == EspOptions::Link::USBSerialJTAG; }
  bool flashTimed() const { return opt_.flashTiming || usbLink(); }
  std::chrono::nanoseconds halfTrip() const;
  // Under flash timing: erase ahead of data that lands up to flash address
  // `end`, and program the pages it fills (`last`: the write is complete and
  // a partial page is programmed too). Their time adds to work_.
  void eraseTo(uint64_t end);
  void programTo(uint64_t end, bool last);

  mutable std::mutex mu_;
  const EspOptions opt_;
  Mode mode_;
  int baud_ = 115200;
  bool dtr_ = false, rts_ = false;
  bool downloadLatch_ = false;
  std::optional<Time> bootAt_;     // classic circuit: when the strap is sampled
  std::optional<Time> restartAt_;  // watchdog restart
  std::string flash_;
  std::map<uint32_t, uint32_t> regs_;
  std::deque<Chunk> out_;
  Time outFree_{};
  Time busyUntil_{};                 // the stub's flash work under flash timing...
  std::chrono::nanoseconds work_{};  // ...and what the command being handled adds
  std::mt19937_64 rng_;
  int faultsLeft_;
  int rejectsLeft_;
  bool cardIDChanged_ = false;  // since the last boot
  int cardIDChanges_ = 0;
  EspStats stats_;

  // SLIP decoder of the chip's input.
  bool inFrame_ = false, escape_ = false;
  std::string frame_;

  // RAM download (the stub upload).
  struct RamArea {
    uint32_t address = 0;
    uint32_t blockSize = 0;
    std::string data;
  };
  std::vector<RamArea> ram_;
  uint32_t ramNextSeq_ = 0;

  // Compressed write in progress.
  struct Write;
  std::shared_ptr<Write> write_;

  // Flash read in progress.
  struct Read {
    uint32_t address = 0, size = 0, packet = 0, inFlight = 0;
    uint32_t sent = 0, acked = 0;
  };
  std::optional<Read> read_;
};

// The chip behind the link's Port interface, in the same process. Its control
// lines reach the chip's reset model; Vanish makes it behave like a device
// that was unplugged.
class EspPort : public esp::Port {
 public:
  explicit EspPort(std::shared_ptr<EspChip> chip, int baud = 115200);

  int BaudRate() const override;
  base::Result<> Close() override;
  bool DTR() const override;
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<> ResetInputBuffer() override;
  base::Result<> SetBaudRate(int baud) override;
  base::Result<> SetDTR(bool asserted) override;
  base::Result<> SetRTS(bool asserted) override;
  base::Result<> SetReadTimeout(std::chrono::milliseconds timeout) override;
  base::Result<size_t> Write(std::span<const uint8_t> data) override;

  void Vanish();
  const std::shared_ptr<EspChip>& chip() const { return chip_; }

 private:
  base::Result<> usable() const;

  std::shared_ptr<EspChip> chip_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int baud_;
  bool dtr_ = false, rts_ = false;
  bool closed_ = false, vanished_ = false;
  std::chrono::milliseconds timeout_{0};
  EspChip::Time inFree_{};
};

struct PtyOptions {
  // A pseudo-terminal has no control lines. A host that waits this long
  // between opening the port and its first byte (or closes it without
  // sending anything) is taken to have run a reset sequence into download
  // mode; a host that closes the port while the chip is in download mode is
  // taken to have restarted it into its application (unless it is sticky).
  std::chrono::milliseconds resetGap{100};
  // A host that closes the port and opens it again within this time, at the
  // rate the chip was last told to use, has changed its speed the only way
  // a standard client can: the chip is neither restarted nor reset.
  std::chrono::milliseconds reopenWindow{500};
  // Close the pseudo-terminal after the chip has received this many bytes,
  // like a device that is unplugged (0: never).
  uint64_t vanishAfter = 0;
};

// Serves a chip on a pseudo-terminal until stopped.
class EspPtyServer {
 public:
  static base::Result<std::unique_ptr<EspPtyServer>> Start(std::shared_ptr<EspChip> chip, PtyOptions options = {});
  ~EspPtyServer();

  // The device path a host opens (the pseudo-terminal's slave side).
  const std::string& Path() const { return path_; }
  // True once the pseudo-terminal has been closed because of vanishAfter.
  bool Vanished() const;
  void Stop();

 private:
  EspPtyServer() = default;
  void run();

  std::shared_ptr<EspChip> chip_;
  PtyOptions opt_;
  int master_ = -1;
  int wake_ = -1;
  int notify_ = -1;
  std::string path_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> vanished_{false};
};

}  // namespace fakes
