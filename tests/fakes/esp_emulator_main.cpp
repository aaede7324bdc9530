// esp32c3-emulator: serves an emulated ESP32-C3 in download mode on a
// pseudo-terminal until SIGINT or SIGTERM. The first line on standard output
// is the device path to open: the pseudo-terminal, or the link given with
// -link, which comes and goes as the device is plugged in and unplugged.

#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sstream>

#include "base/flags.h"
#include "base/fs.h"
#include "base/log.h"
#include "esp/target.h"
#include "fakes/esp_emulator.h"

namespace {

using Clock = std::chrono::steady_clock;

// Does not return, and number() and rate() rely on that: both end in this call where a value would
// otherwise have to be returned.
[[noreturn]] void usage(const std::string& what) { base::Fatal("esp32c3-emulator: " + what); }

uint64_t number(const std::string& text, const char* name) {
  try {
    size_t used = 0;
    // Base 0 lets the prefix choose: 0x13 is 19, 19 is 19 and 013 is 11.
    uint64_t v = std::stoull(text, &used, 0);
    // stoull stops at the first character it cannot use, so "8M" gives 8 with `used` 1 against a
    // length of 2 and is refused. Empty or oversized text throws and ends up at the same message.
    if (used == text.size()) return v;
  } catch (...) {
  }
  usage(fmt::format("-{}: not a number: {}", name, text));
}

double rate(const std::string& text, const char* name) {
  try {
    size_t used = 0;
    double v = std::stod(text, &used);
    // "nan" is a number to stod but fails both comparisons, so it is refused along with 1.5 and
    // "0.1x".
    if (used == text.size() && v >= 0 && v <= 1) return v;
  } catch (...) {
  }
  usage(fmt::format("-{}: not a rate between 0 and 1: {}", name, text));
}

std::array<uint8_t, 6> mac(const std::string& text) {
  std::array<uint8_t, 6> out{};
  unsigned b[6];
  // sscanf returns how many fields it filled: "58:cf:79" gives 3 and is refused. %x stores an
  // unsigned int, hence the wider array that is narrowed to bytes below.
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) {
    usage("-mac: expected six hex bytes joined by colons: " + text);
  }
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(b[i]);
  return out;
}

// Zero passes, and main takes it to mean "not asked for" in -appear-after and -replug-at.
std::chrono::milliseconds millis(int64_t value, const char* name) {
  if (value < 0) usage(fmt::format("-{}: not a number of milliseconds: {}", name, value));
  return std::chrono::milliseconds(value);
}

// The device on USB: plugged in, the chip is served on a new pseudo-terminal
// and the link (when there is one) names it; unplugged, the link is gone and
// the pseudo-terminal closed, so a host that still holds it sees a hang-up.
class Socket {
 public:
  // Opens nothing yet: the device exists only from PlugIn to Unplug.
  Socket(std::shared_ptr<fakes::EspChip> chip, fakes::PtyOptions options, std::string link)
      : chip_(std::move(chip)), options_(options), link_(std::move(link)) {}
  ~Socket() { Unplug(); }

  // The pseudo-terminal's path.
  std::string PlugIn() {
    // Each call makes a new pseudo-terminal, whose path may differ from the last one, around the
    // same chip. The count behind vanishAfter belongs to the server, so it starts again from zero.
    auto server = fakes::EspPtyServer::Start(chip_, options_);
    if (!server) usage(server.error().message());
    server_ = std::move(*server);
    // The server must be running first, as the link needs its path. symlink does not replace an
    // existing name, so an earlier link has to be gone: main removes a leftover one and Unplug its
    // own.
    if (!link_.empty() && ::symlink(server_->Path().c_str(), link_.c_str()) != 0) {
      usage(base::ErrnoError("link " + link_, errno).message());
    }
    return server_->Path();
  }

  // The pseudo-terminal closes first: once the link is gone, nothing answers.
  void Unplug() {
    // Makes a second call harmless, such as the destructor's after main has unplugged, and leaves
    // the link's name alone when this object has nothing plugged in.
    if (!server_) return;
    // The server's destructor joins its thread before closing the descriptors, so once this
    // returns the server no longer touches the chip.
    server_.reset();
    if (!link_.empty()) ::unlink(link_.c_str());
  }

 private:
  std::shared_ptr<fakes::EspChip> chip_;
  fakes::PtyOptions options_;
  std::string link_;
  // Null while the device is unplugged.
  std::unique_ptr<fakes::EspPtyServer> server_;
};

// Waits for one of `signals` until `until` (for ever without it); true when
// a signal came.
bool signalled(const sigset_t& signals, std::optional<Clock::time_point> until) {
  for (;;) {
    if (!until) {
      int received = 0;
      if (sigwait(&signals, &received) == 0) return true;
      continue;
    }
    auto left = std::chrono::ceil<std::chrono::nanoseconds>(*until - Clock::now());
    // A deadline that has passed returns without looking for a signal; one that is pending stays
    // so and is picked up by the next call.
    if (left.count() <= 0) return false;
    // tv_nsec must stay below one second: 1,500,000,000 ns left becomes 1 s and 500,000,000 ns.
    struct timespec ts {
      static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)
    };
    // A timeout and an interrupted wait both return -1. The loop then works out the time left from
    // the fixed deadline, so an interruption neither ends the wait early nor lengthens it.
    if (sigtimedwait(&signals, nullptr, &ts) > 0) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  base::Flags flags("esp32c3-emulator");
  std::string chipID, magic, macText, jedec, flashSize, dropRate, corruptRate, unsupported, flashFile, dumpFile, cardID,
      link;
  int64_t sticky = 0, faultLimit = 0, seed = 0, rejectBlock = 0, rejectTimes = 0, replyDelay = 0, resetGap = 0,
          vanishAfter = 0, appearAfter = 0, replugAt = 0, replugGap = 0;
  bool secureBoot = false, flashEncryption = false, bridge = false, startApp = false, bootNoise = false,
       spiStuck = false, noLineSpeed = false, cardIDChanges = false, usbLink = false, flashTiming = false;
  flags.String("chip-id", &chipID, "5", "chip id answered to \"get security info\" (5: ESP32-C3)");
  flags.String("magic", &magic, "0x1B31506F", "chip-detect magic word");
  flags.String("mac", &macText, "58:cf:79:1a:2b:3c", "MAC address in the eFuses");
  flags.String("jedec", &jedec, "",
               "JEDEC id of the flash chip (capacity in bits 23-16; empty: 0xNN40C8 with NN = log2 of -flash-size)");
  flags.String("flash-size", &flashSize, "0x800000", "bytes of flash");
  flags.Bool("secure-boot", &secureBoot, "Secure Boot fuse burnt");
  flags.Bool("flash-encryption", &flashEncryption, "Flash Encryption fuse burnt");
  flags.Bool("bridge", &bridge, "behave as a board behind a USB-to-UART bridge instead of USB serial/JTAG");
  flags.Bool("start-app", &startApp, "start running the application instead of in download mode");
  flags.Int("sticky-download", &sticky, 0,
            "1: resets come back in download mode; 2: the watchdog restart does not leave it either");
  flags.Bool("boot-noise", &bootNoise, "send boot text and stray bytes when the ROM starts");
  flags.String("drop-rate", &dropRate, "0", "chance that a byte sent by the chip is lost");
  flags.String("corrupt-rate", &corruptRate, "0", "chance that a byte sent by the chip is changed");
  flags.Int("fault-limit", &faultLimit, -1, "at most this many lost or changed bytes (-1: no limit)");
  flags.Int("seed", &seed, 1, "seed of the fault generator");
  flags.Int("reject-block", &rejectBlock, -1, "sequence number of a compressed block to refuse");
  flags.Int("reject-times", &rejectTimes, 0, "how many times to refuse it");
  flags.String("unsupported", &unsupported, "", "command codes to answer as unknown, comma-separated (0x13,0xd2)");
  flags.Int("reply-delay", &replyDelay, 0, "milliseconds added before every answer");
  flags.Bool("spi-stuck", &spiStuck, "the SPI controller never finishes a transaction");
  flags.Bool("cardid-changes", &cardIDChanges,
             "the first flash write of each connection changes a byte of the identity area (cardid)");
  flags.Bool("no-line-speed", &noLineSpeed, "deliver bytes as fast as the pseudo-terminal takes them");
  flags.Bool("usb-serial-jtag", &usbLink,
             "talk as the chip's own USB serial/JTAG interface: no baud pacing, a 1 ms USB round trip, and the "
             "flash chip's erase and program times");
  flags.Bool("flash-timing", &flashTiming, "apply the flash chip's erase and program times on the UART link too");
  flags.Int("reset-gap", &resetGap, 100, "milliseconds of silence after opening that stand for a reset sequence");
  flags.Int("vanish-after", &vanishAfter, 0, "close the device after receiving this many bytes (0: never)");
  flags.String("flash-file", &flashFile, "", "initial flash contents (the rest stays erased)");
  flags.String("cardid", &cardID, "",
               "contents of the identity area at 0x356000, loaded after -flash-file: blank_ff, blank_00, keys or other "
               "(empty: as the flash has it)");
  flags.String("link", &link, "",
               "a symbolic link to the device, printed instead of it, present only while the device is plugged in");
  flags.Int("appear-after", &appearAfter, 0, "milliseconds after start before the device is plugged in (needs -link)");
  flags.Int("replug-at", &replugAt, 0,
            "milliseconds after start when the device is unplugged, to come back after -replug-gap (needs -link; 0: "
            "never)");
  flags.Int("replug-gap", &replugGap, 1000,
            "milliseconds the device stays unplugged; it comes back booting as it did at start");
  flags.String("dump-flash", &dumpFile, "", "write the flash contents to this file on exit");
  // A value here is the exit code of a run that ends with the parsing; without one the program
  // goes on.
  if (auto code = flags.Parse(argc, argv)) return *code;

  fakes::EspOptions o;
  o.chipID = static_cast<uint32_t>(number(chipID, "chip-id"));
  o.magic = static_cast<uint32_t>(number(magic, "magic"));
  o.mac = mac(macText);
  // 0 asks the chip to derive the id from the flash size: the default 0x800000 is 2^23, so the
  // capacity byte is 23 (0x17) and the id 0x1740C8.
  o.jedecID = jedec.empty() ? 0 : static_cast<uint32_t>(number(jedec, "jedec"));
  o.flashSize = static_cast<size_t>(number(flashSize, "flash-size"));
  o.secureBoot = secureBoot;
  o.flashEncryption = flashEncryption;
  o.usbJTAG = !bridge;
  o.startInDownload = !startApp;
  o.stickyDownload = static_cast<int>(sticky);
  o.bootNoise = bootNoise;
  o.dropRate = rate(dropRate, "drop-rate");
  o.corruptRate = rate(corruptRate, "corrupt-rate");
  o.faultLimit = static_cast<int>(faultLimit);
  o.seed = static_cast<uint64_t>(seed);
  o.rejectBlock = static_cast<int>(rejectBlock);
  o.rejectTimes = static_cast<int>(rejectTimes);
  std::stringstream codes(unsupported);
  // Empty pieces are skipped, so "0x13,,0xd2" gives two codes, and a code named twice is held
  // once.
  for (std::string c; std::getline(codes, c, ',');) {
    if (!c.empty()) o.unsupported.insert(static_cast<uint8_t>(number(c, "unsupported")));
  }
  o.replyDelay = std::chrono::milliseconds(replyDelay);
  o.spiStuck = spiStuck;
  o.lineSpeed = !noLineSpeed;
  o.cardIDChangesOnWrite = cardIDChanges;
  if (usbLink && bridge) usage("-usb-serial-jtag and -bridge exclude each other");
  o.link = usbLink ? fakes::EspOptions::Link::USBSerialJTAG : fakes::EspOptions::Link::UART;
  o.flashTiming = flashTiming;
  const auto appear = millis(appearAfter, "appear-after"), replug = millis(replugAt, "replug-at"),
             gap = millis(replugGap, "replug-gap");
  // Each plug-in brings a new pseudo-terminal, so only a link gives the host a name that lasts. It
  // also ensures there is something to print when the device appears later.
  if (link.empty() && (appear.count() > 0 || replug.count() > 0)) usage("-appear-after and -replug-at need -link");
  // The steps below run in list order, so their times must rise: with -appear-after 500, a
  // -replug-at of 500 is refused and 501 accepted.
  if (replug.count() > 0 && replug <= appear) usage("-replug-at must come after -appear-after");
  // lstat looks at the link itself, so a leftover one is found even when the pseudo-terminal it
  // names is gone. Anything but a link is refused rather than deleted.
  if (struct stat st{}; !link.empty() && ::lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) usage("-link: " + link + " exists and is not a symbolic link");
    ::unlink(link.c_str());  // left by an emulator that was killed
  }

  auto chip = std::make_shared<fakes::EspChip>(o);
  if (!flashFile.empty()) {
    auto bytes = base::ReadFile(flashFile);
    if (!bytes) usage(bytes.error().message());
    chip->LoadFlash(*bytes);
  }
  if (!cardID.empty()) {
    std::string area = fakes::CardIDArea(cardID);
    // An empty area is how CardIDArea reports an unknown kind.
    if (area.empty()) usage("-cardid: not one of blank_ff, blank_00, keys, other: " + cardID);
    chip->LoadFlash(area, esp::kCardIDOffset);
  }

  // Blocked before the server's thread starts, so that only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // A new thread inherits its creator's mask, so this covers the servers that later plug-ins start
  // too. Unblocked, either signal would by default kill the process before the link is removed and
  // the flash dumped.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  fakes::PtyOptions po;
  po.resetGap = std::chrono::milliseconds(resetGap);
  po.vanishAfter = static_cast<uint64_t>(vanishAfter);
  // Every step is timed from this one moment, so a slow plug-in does not push back the later ones.
  const auto start = Clock::now();
  Socket socket(chip, po, link);
  // The first line names a device that is there already, unless it is to
  // be plugged in later.
  std::string pty;
  if (appear.count() == 0) pty = socket.PlugIn();
  fmt::print("{}\n", link.empty() ? pty : link);
  // Standard output into a pipe is buffered in full, so without the flush a program waiting for
  // the path would not get it while the emulator runs.
  std::fflush(stdout);

  // What happens to the device, in order, after start.
  struct Step {
    std::chrono::milliseconds at;
    bool plugIn;
  };
  std::vector<Step> steps;
  if (appear.count() > 0) steps.push_back({appear, true});
  // With -replug-at 2000 and a gap of 1000, the device goes at 2000 ms and is back at 3000 ms.
  if (replug.count() > 0) steps.insert(steps.end(), {{replug, false}, {replug + gap, true}});
  bool unplugged = false;
  // Needs no end condition: once the steps run out, `until` stays empty and signalled() returns
  // only for a signal, which breaks out before steps[i] is read.
  for (size_t i = 0;; ++i) {
    std::optional<Clock::time_point> until;
    if (i < steps.size()) until = start + steps[i].at;
    if (signalled(signals, until)) break;
    if (!steps[i].plugIn) {
      socket.Unplug();
      unplugged = true;
      continue;
    }
    // Skipped for a first plug-in delayed by -appear-after, as the chip has not lost power then.
    // It comes before PlugIn so that a host cannot open the device and meet the state from before
    // the unplugging.
    if (unplugged) chip->PowerUp(Clock::now());
    socket.PlugIn();
  }
  // Stops the server before the flash is copied, so no host can change it any more and the dump
  // holds its final contents.
  socket.Unplug();
  if (!dumpFile.empty()) {
    std::string flash = chip->Flash();
    auto w = base::WriteFileAtomic(dumpFile, flash);
    if (!w) usage(w.error().message());
  }
  return 0;
}
