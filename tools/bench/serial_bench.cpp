// serial-bench: the flash link's speed against the line rate. Through the
// ESP32-C3 emulator on a pseudo-terminal at 460,800 baud, it writes an
// application-sized image and a full 8 MB image and reads the whole flash
// back, and prints each time next to the time that the bytes which crossed
// the line (compressed data, SLIP escapes and packet headers included) need
// at 10 bits per byte. Then it installs a 2.6 MB play image as the program
// does, from the start of the device task to its "done": file checks,
// reset and sync, the stub, the identity-area check, the write, the
// verification and the restart with its check. Last come a firmware backup
// and a factory restore with its full backup, each caught by itself (only
// these with the argument "jobs").
//
// Side by side ("side" alone, or after the rest): the same install of the
// 2.6 MB play image and of a sparse 8 MB full image, and a standard web
// flasher (esptool-js, run by tools/bench/peer_flash.mjs under Node)
// writing it, on fresh emulators with the flash chip's erase and program times,
// once through a UART at 460,800 baud and once through the chip's own USB
// serial/JTAG link, each time next to the transfer bound (the compressed
// image at the link's rate) and the flash bound (the erases and page
// programs the image needs).

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "esp/internal.h"
#include "esp/loader.h"
#include "esp/target.h"
#include "espimage/esp_image.h"
#include "factory/factory.h"
#include "fakes/emulated_ports.h"
#include "fakes/esp_emulator.h"
#include "flasher/manager.h"
#include "support/build_path.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

constexpr int kBaud = 460800;
constexpr size_t kFlash = esp::kFlashSize;

// Counts the bytes that pass through a port in each direction.
class CountingPort : public esp::Port {
 public:
  explicit CountingPort(std::shared_ptr<esp::Port> p) : p_(std::move(p)) {}
  int BaudRate() const override { return p_->BaudRate(); }
  base::Result<> Close() override { return p_->Close(); }
  bool DTR() const override { return p_->DTR(); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = p_->Read(buf);
    if (n) in += *n;
    return n;
  }
  base::Result<> ResetInputBuffer() override { return p_->ResetInputBuffer(); }
  base::Result<> SetBaudRate(int baud) override { return p_->SetBaudRate(baud); }
  base::Result<> SetDTR(bool v) override { return p_->SetDTR(v); }
  base::Result<> SetRTS(bool v) override { return p_->SetRTS(v); }
  base::Result<> SetReadTimeout(std::chrono::milliseconds t) override { return p_->SetReadTimeout(t); }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    auto n = p_->Write(data);
    if (n) out += *n;
    return n;
  }
  uint64_t in = 0, out = 0;

 private:
  std::shared_ptr<esp::Port> p_;
};

// Application content: code-like bytes that compress roughly as firmware does.
std::string appBytes(size_t n, uint64_t seed) {
  espimage::Filler fill(seed);
  std::string out;
  out.reserve(n + 256);
  while (out.size() < n) {
    out += fill.Bytes(96);
    std::string tail = out.substr(out.size() - 96, 32);  // repeats, as code and tables do
    out += tail;
    out.append(32, '\0');
  }
  out.resize(n);
  return out;
}

std::string appImage(size_t length) {
  size_t data = espimage::DataLengthFor(length, 2);
  size_t rodata = data / 5 / 4 * 4;
  return espimage::Image({{0x3C000020, appBytes(rodata, 1)}, {0x42000020, appBytes(data - rodata, 2)}},
                         espimage::kChipESP32C3);
}

// A whole flash as a factory image set lays it out: bootloader, partition
// table, application, a data area, the rest erased.
std::string fullImage() {
  std::string flash(kFlash, '\xFF');
  std::string boot = espimage::Image({{0x403CE000, appBytes(20'000, 3)}}, espimage::kChipESP32C3);
  flash.replace(0, boot.size(), boot);
  std::string table = espimage::PartitionTable({{"nvs", 1, 2, 0x9000, 0x6000}, {"app", 0, 0x10, 0x10000, 0x300000}});
  flash.replace(0x8000, table.size(), table);
  std::string app = appImage(2'600'000);
  flash.replace(0x10000, app.size(), app);
  std::string data = appBytes(1'000'000, 4);
  flash.replace(0x400000, data.size(), data);
  return flash;
}

// A play's merged image of `length` bytes: bootloader, partition table and
// the application at 0x10000.
std::string playImage(size_t length) {
  std::string image(0x10000, '\xFF');
  std::string boot = espimage::Image({{0x403CE000, appBytes(20'000, 3)}}, espimage::kChipESP32C3);
  image.replace(0, boot.size(), boot);
  std::string table = espimage::PartitionTable({{"nvs", 1, 2, 0x9000, 0x6000}, {"app", 0, 0x10, 0x10000, 0x300000}});
  image.replace(0x8000, table.size(), table);
  return image + appImage(length - 0x10000);
}

struct Row {
  std::string what;
  double seconds;
  uint64_t out, in;
};

void print(const Row& r) {
  double bound = static_cast<double>(r.out + r.in) * 10.0 / kBaud;
  fmt::print("{:<34} {:>8.1f} s   {:>10} B out {:>10} B in   line bound {:>8.1f} s   ratio {:.3f}\n", r.what, r.seconds,
             r.out, r.in, bound, r.seconds / bound);
  std::fflush(stdout);
}

// One install of a play through the device task manager, on a fresh
// emulator reached through the real serial layer as the program reaches it.
struct InstallRun {
  double total = 0;                            // task start to "done"
  std::map<device::JobStage, double> stageAt;  // when each stage was first seen
  uint64_t bytesIn = 0, bytesOut = 0;          // at the chip
  // The bytes up to the reset, at the rates they crossed at: the least
  // their exchange can take on this link.
  double lineToReset = 0;
};

// A fresh emulator on a pseudo-terminal and the image in a file, for one run.
struct Rig {
  Rig(const fakes::EspOptions& o, const std::string& image) : chip(std::make_shared<fakes::EspChip>(o)) {
    auto started = fakes::EspPtyServer::Start(chip);
    if (!started) {
      fmt::print(stderr, "serial-bench: {}\n", started.error().message());
      return;
    }
    server = std::move(*started);
    ready = static_cast<bool>(base::WriteFileAtomic(file, image));
  }
  std::shared_ptr<fakes::EspChip> chip;
  std::unique_ptr<fakes::EspPtyServer> server;
  support::TempDir tmp{"serial-bench"};
  const std::string dir = tmp.Path();
  const std::string file = dir + "/firmware.bin";
  bool ready = false;
};

std::optional<InstallRun> runInstall(const fakes::EspOptions& o, const std::string& image) {
  Rig rig(o, image);
  if (!rig.ready) return std::nullopt;
  const auto& chip = rig.chip;
  const auto& server = rig.server;
  const std::string& dir = rig.dir;
  const std::string& path = rig.file;

  flasher::Manager m(flasher::FromDevice(fakes::EmulatedPorts({server->Path()})));
  const device::Request req{.Port = server->Path(),
                            .Image = path,
                            .SHA256 = espimage::Hex(espimage::SHA256(image)),
                            .Size = static_cast<int64_t>(image.size()),
                            .Baud = kBaud,
                            .BackupDir = dir};
  const fakes::EspStats before = chip->Stats();
  auto t0 = std::chrono::steady_clock::now();
  if (auto started = m.Start(device::JobKind::Flash, req, "bench"); !started) {
    fmt::print(stderr, "serial-bench: {}\n", started.error().message());
    return std::nullopt;
  }
  // Polled as the interface polls the state, only more often.
  InstallRun run;
  flasher::State s;
  for (s = m.Snapshot(); s.Active; s = m.Snapshot()) {
    double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (run.stageAt.emplace(s.Stage, at).second && s.Stage == device::JobStage::Resetting) {
      run.lineToReset = std::chrono::duration<double>(chip->Stats().lineTime - before.lineTime).count();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const fakes::EspStats after = chip->Stats();
  server->Stop();
  if (s.Stage != device::JobStage::Done || chip->Flash().compare(0, image.size(), image) != 0) {
    fmt::print(stderr, "serial-bench: install ended {} ({}: {})\n", device::ToString(s.Stage), s.ErrorCode, s.Error);
    return std::nullopt;
  }
  run.bytesIn = after.bytesIn - before.bytesIn;
  run.bytesOut = after.bytesOut - before.bytesOut;
  return run;
}

void printStages(const InstallRun& run) {
  using device::JobStage;
  for (JobStage st : {JobStage::Connecting, JobStage::Writing, JobStage::Verifying, JobStage::Resetting}) {
    if (run.stageAt.count(st)) fmt::print(" {} {:.1f} s", device::ToString(st), run.stageAt.at(st));
  }
}

// The install on today's emulator (UART pacing, instant flash).
int installJob() {
  const std::string image = playImage(2'600'000);
  auto run = runInstall(fakes::EspOptions{}, image);
  if (!run) return 1;
  // The compression the write needs first, on this machine, for reading the stages.
  const auto z0 = std::chrono::steady_clock::now();
  const auto compressed = esp::detail::zlibCompress(image);
  const double zTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - z0).count();
  fmt::print("install job, {} B play image, stages at:", image.size());
  printStages(*run);
  fmt::print("; restart check {:.1f} s; compressing the image alone takes {:.2f} s ({} B)\n",
             run->total - run->stageAt[device::JobStage::Resetting], zTime, compressed ? compressed->size() : 0);
  print({"install 2.6 MB play (task to done)", run->total, run->bytesIn, run->bytesOut});
  // The protocol's own bound: every byte at the rate it has to cross at (the
  // ROM's 115,200 baud until the stub has raised it), then the restart check,
  // whose waits are part of the job.
  const double toReset = run->stageAt[device::JobStage::Resetting];
  const double check = run->total - toReset;
  fmt::print(
      "install at the protocol's rates: line time to the reset {:.1f} s; to the reset {:.1f} s ({:.3f} x); to done "
      "{:.1f} s ({:.3f} x that line time plus the restart check)\n",
      run->lineToReset, toReset, toReset / run->lineToReset, run->total, run->total / (run->lineToReset + check));
  return 0;
}

// The peer flasher on a fresh emulator: its time from opening the port to
// the start of its reset, or why it could not run.
struct PeerRun {
  double seconds = 0;
  std::string skipped;  // set when the peer could not be run at all
};

std::optional<std::string> findNode() {
  const char* path = std::getenv("PATH");
  for (const auto& dir : fakes::SplitPortList(path ? path : "")) {
    std::string candidate = dir + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::optional<PeerRun> runPeer(const fakes::EspOptions& o, const std::string& image) {
  const std::string source = BuildPath(SOLVENAR_SOURCE_DIR);
  const std::string script = source + "/tools/bench/peer_flash.mjs";
  auto node = findNode();
  if (!node) return PeerRun{.skipped = "node is not on PATH"};
  for (const char* pkg : {"esptool-js", "serialport"}) {
    if (!std::filesystem::exists(source + "/node_modules/" + pkg + "/package.json")) {
      return PeerRun{.skipped = fmt::format("the {} package is not installed (npm ci --ignore-scripts)", pkg)};
    }
  }
  Rig rig(o, image);
  if (!rig.ready) return std::nullopt;
  const auto& chip = rig.chip;
  const auto& server = rig.server;
  const std::string& file = rig.file;
  // The identity the port list gives the emulated port, as a browser would see it.
  int vid = 0, pid = 0;
  if (auto list = fakes::EmulatedPorts({server->Path()}).List()) {
    for (const auto& c : *list) {
      if (c.Device == server->Path()) vid = c.VID, pid = c.PID;
    }
  }
  Process p(*node, {script, server->Path(), file, "0", std::to_string(kBaud), std::to_string(vid), std::to_string(pid)},
            rig.dir + "/peer.log");
  std::optional<std::string> result;
  while (auto line = p.ReadLine(std::chrono::minutes(10))) {
    if (!line->empty() && line->front() == '{') result = *line;
  }
  p.Wait();
  server->Stop();
  const auto key = result ? result->find("\"seconds\":") : std::string::npos;
  if (key == std::string::npos) {
    fmt::print(stderr, "serial-bench: the peer failed: {}\n", result.value_or("no result"));
    return std::nullopt;
  }
  if (chip->Flash().compare(0, image.size(), image) != 0) {
    fmt::print(stderr, "serial-bench: the peer's write does not match the image\n");
    return std::nullopt;
  }
  return PeerRun{.seconds = std::strtod(result->c_str() + key + 10, nullptr)};
}

// Our install and the peer's write of the same image, on the same kind of
// emulator, in one mode; then the bounds: the compressed image at the
// link's rate and the flash chip's work.
int sideBySide(fakes::EspOptions::Link link, const std::string& image, std::string_view what) {
  const bool usb = link == fakes::EspOptions::Link::USBSerialJTAG;
  fakes::EspOptions o;
  o.link = link;
  o.flashTiming = true;
  const auto compressed = esp::detail::zlibCompress(image);
  if (!compressed) return 1;
  const double transfer = usb ? static_cast<double>(compressed->size()) / fakes::kUSBBulkBytesPerSecond
                              : static_cast<double>(compressed->size()) * 10.0 / kBaud;
  const double flash = std::chrono::duration<double>(fakes::FlashWriteTime(o, 0, image.size())).count();
  const double bound = std::max(transfer, flash);

  auto ours = runInstall(o, image);
  if (!ours) return 1;
  auto peer = runPeer(o, image);
  if (!peer) return 1;
  const double oursToReset =
      ours->stageAt.count(device::JobStage::Resetting) ? ours->stageAt.at(device::JobStage::Resetting) : ours->total;

  fmt::print("side by side, {}, {} B {} ({} B compressed); our stages at:", usb ? "USB serial/JTAG" : "UART 460800",
             image.size(), what, compressed->size());
  printStages(*ours);
  fmt::print("\n  transfer bound {:.1f} s   flash bound {:.1f} s   bound {:.1f} s\n", transfer, flash, bound);
  fmt::print(
      "  ours to reset {:>6.1f} s ({:.3f} x bound)   ours to done {:>6.1f} s ({:.3f} x bound; restart check {:.1f} "
      "s)\n",
      oursToReset, oursToReset / bound, ours->total, ours->total / bound, ours->total - oursToReset);
  if (!peer->skipped.empty()) {
    fmt::print("  esptool-js 0.7.0 skipped: {}\n", peer->skipped);
  } else {
    fmt::print("  esptool-js to reset {:>6.1f} s ({:.3f} x bound)   ours/esptool-js to reset {:.3f}\n", peer->seconds,
               peer->seconds / bound, oursToReset / peer->seconds);
  }
  std::fflush(stdout);
  return 0;
}

// A firmware backup or a factory restore with its full backup as the device
// runner runs it for the task manager, from its start to its end, on a fresh
// emulator that the job catches by itself as the program does. Every event
// is stamped with the time and the bytes that had crossed the line by then.
// The read of the "backup" stage is shown on its own. The job talks at the
// ROM's 115,200 baud until the stub has switched the line to 460,800 (just
// before the device is reported identified); the whole job's bound is the
// emulator's line time, each byte at the rate it crossed at, and the bytes
// are shown split at that point.
int restoreJob(bool backup) {
  auto chip = std::make_shared<fakes::EspChip>(fakes::EspOptions{});
  chip->LoadFlash(fullImage());
  auto server = fakes::EspPtyServer::Start(chip);
  if (!server) {
    fmt::print(stderr, "serial-bench: {}\n", server.error().message());
    return 1;
  }
  support::TempDir tmp("serial-bench");
  auto set = factory::Extract(tmp.Path() + "/state");
  if (!set) {
    fmt::print(stderr, "serial-bench: {}\n", set.error().message());
    return 1;
  }
  const device::Runner runner = fakes::EmulatedPorts({(*server)->Path()});
  device::Request req{.BackupDir = tmp.Path() + "/backups", .FirmwareDir = *set, .FullBackup = true};
  struct Mark {
    double at;
    fakes::EspStats stats;
  };
  const auto t0 = std::chrono::steady_clock::now();
  auto mark = [&] {
    return Mark{std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), chip->Stats()};
  };
  const Mark start = mark();
  std::map<std::string, Mark> marks;
  auto done = runner.NewJob(backup ? device::JobKind::Backup : device::JobKind::Restore, req)
                  ->Run(
                      base::Context::Background(),
                      [&](const device::Event& e) {
                        if (e.Type == device::EventType::Stage) marks.emplace(device::ToString(e.Stage), mark());
                        if (e.Type == device::EventType::Identified) marks.emplace("identified", mark());
                      },
                      base::Context::WithCancel(base::Context::Background()));
  const Mark end = mark();
  (*server)->Stop();
  const std::string after = backup ? "verifying" : "writing";
  if (!done || !marks.count("backup") || !marks.count(after) || !marks.count("identified")) {
    fmt::print(stderr, "serial-bench: {} failed: {}\n", backup ? "backup" : "restore",
               done ? "stages missing" : done.error().message());
    return 1;
  }
  const Mark& read = marks["backup"];
  const Mark& readDone = marks[after];
  print({backup ? "backup: read 8 MB (its stage)" : "restore: backups (its stage)", readDone.at - read.at,
         readDone.stats.bytesIn - read.stats.bytesIn, readDone.stats.bytesOut - read.stats.bytesOut});

  const Mark& fast = marks["identified"];
  const uint64_t slowBytes = (fast.stats.bytesIn - start.stats.bytesIn) + (fast.stats.bytesOut - start.stats.bytesOut);
  const uint64_t fastBytes = (end.stats.bytesIn - fast.stats.bytesIn) + (end.stats.bytesOut - fast.stats.bytesOut);
  const double bound = std::chrono::duration<double>(end.stats.lineTime - start.stats.lineTime).count();
  const double total = end.at - start.at;
  fmt::print("{:<34} {:>8.1f} s   {:>10} B at {} {:>10} B at {}   line bound {:>8.1f} s   ratio {:.3f}\n",
             backup ? "backup job (start to end)" : "restore, full backup (to end)", total, slowBytes, esp::kROMBaud,
             fastBytes, kBaud, bound, total / bound);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int sideBySideBoth() {
  fmt::print("load average: {}", base::ReadFileLimited("/proc/loadavg", 256).value_or("unknown\n"));
  const std::string play = playImage(2'600'000), full = fullImage();
  for (auto link : {fakes::EspOptions::Link::UART, fakes::EspOptions::Link::USBSerialJTAG}) {
    if (int r = sideBySide(link, play, "play image"); r != 0) return r;
    if (int r = sideBySide(link, full, "sparse full image"); r != 0) return r;
  }
  return 0;
}

int main(int argc, char** argv) {
  // "serial-bench jobs" measures the backup and the restore only, "side"
  // the side-by-side runs only, "install" today's install only.
  if (argc > 1 && std::string_view(argv[1]) == "jobs") {
    if (int r = restoreJob(true); r != 0) return r;
    return restoreJob(false);
  }
  if (argc > 1 && std::string_view(argv[1]) == "side") return sideBySideBoth();
  if (argc > 1 && std::string_view(argv[1]) == "install") return installJob();
  fakes::EspOptions o;
  auto chip = std::make_shared<fakes::EspChip>(o);
  auto server = fakes::EspPtyServer::Start(chip);
  if (!server) {
    fmt::print(stderr, "serial-bench: {}\n", server.error().message());
    return 1;
  }
  auto opened = esp::OpenSerial((*server)->Path(), 115200);
  if (!opened) {
    fmt::print(stderr, "serial-bench: {}\n", opened.error().message());
    return 1;
  }
  auto port = std::make_shared<CountingPort>(*opened);
  esp::Loader l(port, {}, true);
  auto ctx = base::Context::Background();
  auto must = [](const base::Result<>& r, const char* what) {
    if (!r) {
      fmt::print(stderr, "serial-bench: {}: {}\n", what, r.error().message());
      std::exit(1);
    }
  };
  must(l.Connect(ctx, {esp::USBJTAGReset()}, 4), "connect");
  must(l.RunStub(ctx), "run stub");
  auto id = l.FlashSize(ctx);
  if (!id || id->size != static_cast<int64_t>(kFlash)) {
    fmt::print(stderr, "serial-bench: unexpected flash size\n");
    return 1;
  }
  must(l.AttachFlash(ctx, id->size), "attach");
  must(l.ChangeBaud(ctx, kBaud), "change baud");

  fmt::print("serial-bench: ESP32-C3 emulator on {} at {} baud (8N1, 10 bits a byte)\n", (*server)->Path(), kBaud);
  auto measure = [&](std::string what, auto&& op) {
    uint64_t out0 = port->out, in0 = port->in;
    auto t0 = std::chrono::steady_clock::now();
    op();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    print({std::move(what), s, port->out - out0, port->in - in0});
  };

  std::string app = appImage(2'600'000);
  auto zApp = esp::detail::zlibCompress(app);
  fmt::print("application image {} bytes, {} compressed\n", app.size(), zApp->size());
  measure("write 2.6 MB application (+verify)", [&] { must(l.WriteFlash(ctx, {{0x10000, app}}), "write app"); });

  std::string full = fullImage();
  auto zFull = esp::detail::zlibCompress(full);
  fmt::print("full image {} bytes, {} compressed\n", full.size(), zFull->size());
  measure("write 8 MB full image (+verify)", [&] { must(l.WriteFlash(ctx, {{0, full}}), "write full"); });

  std::string back;
  measure("read 8 MB flash", [&] {
    auto r = l.ReadFlash(ctx, 0, static_cast<uint32_t>(kFlash));
    if (!r) {
      fmt::print(stderr, "serial-bench: read: {}\n", r.error().message());
      std::exit(1);
    }
    back = std::move(*r);
  });
  if (back != full) {
    fmt::print(stderr, "serial-bench: the flash read back differs from what was written\n");
    return 1;
  }
  l.Close();
  (*server)->Stop();
  if (int r = installJob(); r != 0) return r;
  if (int r = restoreJob(true); r != 0) return r;
  if (int r = restoreJob(false); r != 0) return r;
  return sideBySideBoth();
}
