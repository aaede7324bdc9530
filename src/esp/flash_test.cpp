/*
 * Checks the loader's stub upload, SPI flash set-up, flash reads and flash writes, along with the
 * size, time-out and per-block tables behind them. Pure functions are compared with worked values,
 * whole operations run against an emulated chip held by Emu, and replies the emulator would not
 * give come from a scripted port. The two fixtures differ in how the loader reaches stub mode: Emu
 * uploads the stub after connecting, while ScriptedStub finds it running during the connection.
 * Tests then judge an operation from both ends: the result and log lines of the loader, and the
 * commands, block sizes and acknowledgements the chip recorded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "base/bytes.h"
#include "base/digest.h"
#include "esp/commands.h"
#include "esp/internal.h"
#include "esp/loader.h"
#include "espimage/esp_image.h"
#include "fakes/esp_emulator.h"
#include "support/script_port.h"

namespace esp {
namespace {

using namespace std::chrono_literals;
using namespace detail;
using namespace testing;

constexpr int64_t kMiB = 1024 * 1024;

base::Ctx bg() { return base::Context::Background(); }

// Flash content that compresses about 2:1, like firmware.
std::string firmwareLike(size_t n, uint64_t seed) {
  // Each round adds 64 filler bytes and then a run of 64 equal ones, so about half of the output
  // compresses away. The same seed is meant to give the same content, which lets a test build its
  // expected data once and compare.
  espimage::Filler f(seed);
  std::string out;
  while (out.size() < n) {
    out += f.Bytes(64);
    // The size is taken after the filler went in, so it is 64, 192, 320 and so on; divided by 64
    // and reduced modulo 7 the run bytes go 1, 3, 5, 0, 2, 4, 6 and start again.
    out.append(64, static_cast<char>(out.size() / 64 % 7));
  }
  // The loop adds 128 bytes at a time and can overshoot, so the tail is cut to reach exactly `n`.
  out.resize(n);
  return out;
}

// Incompressible bytes whose zlib stream is exactly `n` bytes long.
std::string compressingTo(size_t n) {
  // Found by search, since the overhead zlib adds to data it cannot shrink depends on the length.
  // The fixed seed makes each run try the same candidates.
  espimage::Filler f(99);
  std::string pool = f.Bytes(n + 64);
  // The stream is a little longer than such input, so lengths from n - 40 to n + 7 are tried; the
  // pool of n + 64 bytes covers the longest. `n` must be at least 40: below that the unsigned
  // subtraction wraps, the loop does not run and the failure below is reported.
  for (size_t len = n - 40; len < n + 8; ++len) {
    std::string d = pool.substr(0, len);
    if (zlibCompress(d)->size() == n) return d;
  }
  // This failure does not stop the caller, which carries on with an empty string.
  ADD_FAILURE() << "no input compresses to " << n << " bytes";
  return {};
}

// A loader on the in-process emulator.
struct Emu {
  // Chip, port and loader are built in that order because each needs the one before. The log
  // callback captures `this`, so an Emu has to stay where it was constructed. The loader is told
  // the same link type as the chip.
  explicit Emu(fakes::EspOptions o = fast()) {
    chip = std::make_shared<fakes::EspChip>(o);
    port = std::make_shared<fakes::EspPort>(chip);
    loader = std::make_unique<OpenLoader>(
        port, [this](std::string_view l) { log.emplace_back(l); }, o.usbJTAG);
  }
  // Options without line-rate delays, so large transfers finish quickly. A test that needs a slow
  // transfer passes default options instead.
  static fakes::EspOptions fast() {
    fakes::EspOptions o;
    o.lineSpeed = false;
    return o;
  }
  // A failed ASSERT leaves just this function: the calling test continues, and so does runStub,
  // with a loader that is not connected.
  void connect() { ASSERT_TRUE(loader->Connect(bg(), {}, 1)); }
  void runStub() {
    connect();
    auto r = loader->RunStub(bg());
    ASSERT_TRUE(r) << r.error().message();
  }
  // Counts in the chip's own record, not the loader's, so commands from every loader that has
  // talked to this chip are included. The test with a second connection depends on that.
  int count(uint8_t code) const {
    auto cmds = chip->Stats().commands;
    return static_cast<int>(std::count(cmds.begin(), cmds.end(), code));
  }
  int linesContaining(std::string_view text) const {
    return static_cast<int>(
        std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
  }

  std::shared_ptr<fakes::EspChip> chip;
  std::shared_ptr<fakes::EspPort> port;
  // Declared before the loader, so it is destroyed after it and the log callback has a live vector
  // for as long as the loader exists.
  std::vector<std::string> log;
  std::unique_ptr<OpenLoader> loader;
};

// --- Tables and rules ----------------------------------------------------------

TEST(FlashTablesTest, SizeName) {
  // The cases cover both branches and the rounding. 1572864 is 1.5 MiB, not a whole number of MiB,
  // so it is named in KiB; 1536 bytes divide down to 1KB; zero and negative sizes have no name.
  struct Case {
    int64_t bytes;
    std::string name;
  } cases[] = {
      {8 * kMiB, "8MB"}, {kMiB, "1MB"}, {1572864, "1536KB"}, {512 * 1024, "512KB"}, {1536, "1KB"}, {0, ""}, {-4096, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SizeName(c.bytes), c.name) << c.bytes;
}

TEST(FlashTablesTest, SizeFromJEDEC) {
  // Written out again rather than derived from the code under test. Several sizes have more than
  // one capacity byte: 64 MiB is 0x1A, 0x20 and 0x3A.
  const std::pair<uint8_t, int64_t> table[] = {
      {0x12, 256 * 1024}, {0x13, 512 * 1024}, {0x14, kMiB},       {0x15, 2 * kMiB},   {0x16, 4 * kMiB},
      {0x17, 8 * kMiB},   {0x18, 16 * kMiB},  {0x19, 32 * kMiB},  {0x1A, 64 * kMiB},  {0x1B, 128 * kMiB},
      {0x1C, 256 * kMiB}, {0x20, 64 * kMiB},  {0x21, 128 * kMiB}, {0x22, 256 * kMiB}, {0x32, 256 * 1024},
      {0x33, 512 * 1024}, {0x34, kMiB},       {0x35, 2 * kMiB},   {0x36, 4 * kMiB},   {0x37, 8 * kMiB},
      {0x38, 16 * kMiB},  {0x39, 32 * kMiB},  {0x3A, 64 * kMiB},
  };
  // Going through every byte value also checks the gaps: 0x1D, for example, is not in the table,
  // so `want` stays 0 and the function has to report an unknown size.
  for (int cap = 0; cap < 256; ++cap) {
    int64_t want = 0;
    for (auto [c, size] : table) {
      if (c == cap) want = size;
    }
    // Only the capacity byte counts; manufacturer and type do not.
    EXPECT_EQ(flashSizeFromID(static_cast<uint32_t>(cap) << 16 | 0x40C8), want) << cap;
  }
  EXPECT_EQ(flashSizeFromID(0x4040C8), 0);
}

TEST(FlashTablesTest, Timeouts) {
  // The lower limit: 374,999 bytes at 8 s per million come to 2.999992 s, just under 3 s, and are
  // raised to it.
  EXPECT_EQ(md5Timeout(0), 3s);
  EXPECT_EQ(md5Timeout(374'999), 3s);
  EXPECT_EQ(md5Timeout(1'000'000), 8s);
  // 8388608 x 8 / 1e6 is 67.108864 s; the conversion to milliseconds truncates, so 67108 and not
  // 67109.
  EXPECT_EQ(md5Timeout(8 * kMiB), 67108ms);
  // 40 million bytes would get 320 s and are cut to the upper limit.
  EXPECT_EQ(md5Timeout(40'000'000), 240s);
  EXPECT_EQ(blockTimeout(0), 3s);
  EXPECT_EQ(blockTimeout(71'000), 3003ms);  // (71000 + 4096) x 40 s / 1e6 = 3.00384 s
  // 131072 + 4096 = 135168 bytes at 40 s per million give 5.40672 s, again truncated.
  EXPECT_EQ(blockTimeout(16384 * 8), 5406ms);
  // With the extra sector this is 240.16384 s, just past the upper limit.
  EXPECT_EQ(blockTimeout(6'000'000), 240s);
}

// The bytes that the first `k` compressed bytes decode to.
int64_t decodableFrom(std::string_view c, size_t k) {
  // An independent reference for uncompressedPerBlock: it hands zlib the whole prefix at once and
  // counts what comes out, where the code under test feeds single bytes.
  z_stream zs{};
  inflateInit(&zs);
  // zlib's input pointer is not const, though inflate does not write through it. The length is
  // limited to the string, so a `k` past its end means the whole stream.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(c.data()));
  zs.avail_in = static_cast<uInt>(std::min(k, c.size()));
  std::string out(1 << 16, '\0');
  int64_t total = 0;
  int rc = Z_OK;
  // A full output buffer may mean that more is waiting, so the loop goes on. Room left over, the
  // end of the stream or an error means this prefix gives nothing further.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    total += static_cast<int64_t>(out.size() - zs.avail_out);
  } while (rc == Z_OK && zs.avail_out == 0);
  inflateEnd(&zs);
  return total;
}

TEST(UncompressedPerBlockTest, CountsWhatEachBlockYields) {
  // The cases vary how output relates to input. Two MiB of 0xFF shrink to a few KiB, less than one
  // block, so that case checks just the totals, while one-byte blocks give each compressed byte a
  // count of its own.
  struct Case {
    std::string name;
    std::string data;
    size_t block;
  } cases[] = {
      {"firmware-like", firmwareLike(300'000, 1), 16384},
      {"small blocks", firmwareLike(60'000, 2), 1000},
      {"erased flash", std::string(2 * kMiB, '\xFF'), 16384},
      {"incompressible", espimage::Filler(3).Bytes(100'000), 16384},
      {"one-byte blocks", firmwareLike(5'000, 4), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto z = zlibCompress(c.data);
    ASSERT_TRUE(z);
    auto counts = uncompressedPerBlock(*z, c.block);
    ASSERT_TRUE(counts) << counts.error().message();
    // The block count is rounded up, so a partly filled last block has an entry.
    ASSERT_EQ(counts->size(), (z->size() + c.block - 1) / c.block);
    // Counts are running totals, so they may repeat but not fall, and the last one is the full
    // uncompressed length. writeSegment relies on both when it subtracts neighbours for a time-out
    // and reports progress.
    EXPECT_TRUE(std::is_sorted(counts->begin(), counts->end()));
    EXPECT_EQ(counts->back(), static_cast<int64_t>(c.data.size()));
    // A block is counted in the read (4096 output bytes) during which the
    // decoder moved past its end: at least what the input up to that end
    // decodes to, and at most one read more. A decoder reading ahead of what
    // it needs would count blocks too early and fall below the first bound.
    for (size_t i = 0; i + 1 < counts->size(); ++i) {
      int64_t upTo = decodableFrom(*z, c.block * (i + 1));
      if ((*counts)[i] < upTo || (*counts)[i] > upTo + 4096) {
        ADD_FAILURE() << "block " << i << " of " << counts->size() << ": " << (*counts)[i] << ", input up to its end"
                      << " decodes to " << upTo;
        // One report per case is enough; with one-byte blocks a single mistake could otherwise
        // repeat thousands of times.
        break;
      }
    }
  }
}

TEST(UncompressedPerBlockTest, BlockBoundaries) {
  // A stream that exactly fills a block must not gain an empty second one: (16384 + 16383) / 16384
  // is 1.
  std::string exact = compressingTo(16384);
  auto one = uncompressedPerBlock(*zlibCompress(exact), 16384);
  ASSERT_TRUE(one);
  EXPECT_THAT(*one, ::testing::ElementsAre(static_cast<int64_t>(exact.size())));

  // One byte more makes two blocks. The second holds just the last byte of the stream's checksum,
  // which decodes to nothing, yet its count is the full length because counts accumulate.
  std::string over = compressingTo(16385);
  auto two = uncompressedPerBlock(*zlibCompress(over), 16384);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1], static_cast<int64_t>(over.size()));
}

TEST(UncompressedPerBlockTest, Errors) {
  auto z = *zlibCompress(firmwareLike(50'000, 5));
  // A block size of 0 has to be refused up front, since the block count is found by dividing by
  // it.
  EXPECT_FALSE(uncompressedPerBlock(z, 0));
  // Without its last 100 bytes the stream runs out before zlib has seen its end, which is an error
  // and not a short result.
  auto truncated = uncompressedPerBlock(z.substr(0, z.size() - 100), 16384);
  ASSERT_FALSE(truncated);
  EXPECT_THAT(truncated.error().message(), ::testing::HasSubstr("decompress"));
  std::string broken = z;
  broken[0] = 0x79;  // not a zlib header
  EXPECT_FALSE(uncompressedPerBlock(broken, 16384));
}

// --- The stub -----------------------------------------------------------------------

TEST(RunStubTest, UploadsOnceAndStarts) {
  Emu e;
  e.runStub();
  EXPECT_TRUE(e.loader->stub());
  EXPECT_EQ(e.chip->mode(), fakes::EspChip::Mode::Stub);
  EXPECT_THAT(e.log, ::testing::ElementsAre("Uploading the flasher stub", "Flasher stub running"));
  // Code and data each fit one 6 KiB block.
  EXPECT_EQ(e.count(cmd::kMemBegin), 2);
  EXPECT_EQ(e.count(cmd::kMemData), 2);
  EXPECT_EQ(e.count(cmd::kMemEnd), 1);

  // The second call returns at once because the loader remembers that the stub runs, so the chip's
  // count of RAM downloads stays at 2.
  ASSERT_TRUE(e.loader->RunStub(bg()));
  EXPECT_EQ(e.count(cmd::kMemBegin), 2);
}

TEST(RunStubTest, DetectedStubIsNotUploadedAgain) {
  Emu e;
  e.runStub();
  e.port->Close();
  // A second connection without a reset finds the stub still running.
  auto port = std::make_shared<fakes::EspPort>(e.chip);
  std::vector<std::string> log;
  OpenLoader again(
      port, [&](std::string_view l) { log.emplace_back(l); }, true);
  ASSERT_TRUE(again.Connect(bg(), {}, 1));
  EXPECT_TRUE(again.stubDetected());
  ASSERT_TRUE(again.RunStub(bg()));
  // Still the two downloads of the first loader: the second one took over the running stub during
  // Connect and RunStub had nothing to do.
  EXPECT_EQ(e.count(cmd::kMemBegin), 2);
  EXPECT_THAT(log, ::testing::ElementsAre("Flasher stub is already running"));
  // A full register exchange shows that the new loader reads replies in the stub's form, not just
  // that it noticed the stub.
  auto id = again.FlashSize(bg());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->size, 8 * kMiB);
}

TEST(RunStubTest, Failures) {
  struct Case {
    std::string name;
    std::string greeting;  // empty: none
    bool refuseBegin;
    std::string error;
  } cases[] = {
      {"wrong greeting", slipEncode("OHAJ"), false, "flasher stub did not start: unexpected reply 4f48414a"},
      {"no greeting", "", false, "flasher stub did not start: timed out waiting for the chip"},
      {"RAM download refused", "", true, "failed to enter RAM download mode (status 01 06)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = std::make_shared<ScriptPort>();
    ChipScript chip;
    // Answers the RAM download commands as the ROM would, with four status bytes. The greeting is
    // queued behind the answer to MemEnd, the order in which RunStub reads them.
    chip.other = [&](ScriptPort& p, const std::string& f) {
      std::string rom(4, '\0');
      // The length is given explicitly because the status contains zero bytes, which would end a
      // plain C string early.
      if (Code(f) == cmd::kMemBegin && c.refuseBegin)
        return p.Queue(Reply(Code(f), 0, std::string("\x01\x06\x00\x00", 4)));
      p.Queue(Reply(Code(f), 0, rom));
      if (Code(f) == cmd::kMemEnd && !c.greeting.empty()) p.Queue(c.greeting);
    };
    chip.attach(*port);
    OpenLoader l(port);
    ASSERT_TRUE(l.Connect(bg(), {}, 1));
    auto r = l.RunStub(bg());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // A failed start must leave the flag unset, or later operations would use the stub's reply
    // format with a ROM, and another RunStub would skip the upload.
    EXPECT_FALSE(l.stub());
  }
}

// --- Flash size, attach, baud -------------------------------------------------------

TEST(FlashSizeTest, SPIRegisterSequence) {
  auto port = std::make_shared<ScriptPort>();
  ChipScript chip;
  // Recognisable values in the two registers that the transaction borrows, so that their
  // restoration shows up in the recorded writes.
  chip.regs[0x60002018] = 0x11111111;
  chip.regs[0x60002020] = 0x22222222;
  Loader l(port);
  // The controller finishes at once and leaves the JEDEC id in W0, with junk above 24 bits.
  port->onFrame = [&](ScriptPort& p, const std::string& f) {
    // The write that starts the transaction is answered first and the registers are set
    // afterwards, so the loader's first poll finds the start bit clear whatever the answer stored.
    if (Code(f) == cmd::kWriteReg && base::ReadLE32(Data(f), 0) == 0x60002000) {
      chip.answer(p, f);
      chip.regs[0x60002000] = 0;
      chip.regs[0x60002058] = 0xAB1840EF;
      return;
    }
    chip.answer(p, f);
  };
  auto id = l.FlashSize(bg());
  ASSERT_TRUE(id) << id.error().message();
  // 0xAB1840EF masked to 24 bits is 0x1840EF, and its capacity byte 0x18 stands for 16 MiB.
  EXPECT_EQ(id->id, 0x1840EFu);
  EXPECT_EQ(id->size, 16 * kMiB);
  using W = std::pair<uint32_t, uint32_t>;
  // The order matters as much as the values: lengths and command are set and W0 is cleared before
  // the start bit is written, and the saved registers come back last. 23 is the 24 answer bits
  // less one; 0x7000009F is an 8-bit command, also less one, in the top four bits with 0x9F below.
  EXPECT_THAT(chip.writes, ::testing::ElementsAre(W{0x60002028, 23}, W{0x60002018, 0x90000000},
                                                  W{0x60002020, 0x7000009F}, W{0x60002058, 0}, W{0x60002000, 0x40000},
                                                  W{0x60002018, 0x11111111}, W{0x60002020, 0x22222222}));
}

TEST(FlashSizeTest, FromTheEmulator) {
  // An unknown capacity is no error: the id is returned with size 0 and the caller decides. A
  // start bit that stays set is one, once the loader's ten polls are used up.
  struct Case {
    std::string name;
    uint32_t jedec;
    bool stuck;
    int64_t size;
    std::string error;
  } cases[] = {
      {"8 MB", 0x1740C8, false, 8 * kMiB, ""},
      {"unknown capacity", 0x4040C8, false, 0, ""},
      {"controller never finishes", 0x1740C8, true, 0, "SPI flash command did not complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Emu::fast();
    o.jedecID = c.jedec;
    o.spiStuck = c.stuck;
    Emu e(o);
    e.runStub();
    auto id = e.loader->FlashSize(bg());
    if (!c.error.empty()) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->id, c.jedec);
    EXPECT_EQ(id->size, c.size);
  }
}

TEST(AttachFlashTest, ROMAndStubForms) {
  // The emulator refuses an attach whose argument length does not match the mode.
  Emu rom;
  rom.connect();
  auto r = rom.loader->AttachFlash(bg(), 8 * kMiB);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(rom.loader->flashSize(), 8 * kMiB);

  Emu stub;
  stub.runStub();
  ASSERT_TRUE(stub.loader->AttachFlash(bg(), 4 * kMiB));
  EXPECT_EQ(stub.loader->flashSize(), 4 * kMiB);

  auto o = Emu::fast();
  // The attach command still succeeds here and the parameters are refused. The loader stores the
  // size after both have passed, so it must remain 0.
  o.unsupported = {cmd::kSpiSetParams};
  Emu refused(o);
  refused.runStub();
  auto bad = refused.loader->AttachFlash(bg(), 8 * kMiB);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "set SPI flash parameters: command 0x0b is not supported");
  EXPECT_EQ(refused.loader->flashSize(), 0);
}

TEST(ChangeBaudTest, BothEndsMove) {
  // Behind a UART bridge, bytes at the wrong rate are lost: the link only
  // works on if the chip and the port changed together.
  for (bool stub : {false, true}) {
    SCOPED_TRACE(stub ? "stub" : "ROM");
    auto o = Emu::fast();
    // The option that makes the emulated link depend on the baud rate, without which a mismatch
    // would go unnoticed.
    o.usbJTAG = false;
    Emu e(o);
    if (stub) {
      e.runStub();
    } else {
      e.connect();
    }
    auto r = e.loader->ChangeBaud(bg(), 921600);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(e.port->BaudRate(), 921600);
    EXPECT_EQ(e.chip->baud(), 921600);
    // A register read after the switch is the real proof: it needs a command and a reply to get
    // through at the new rate.
    auto magic = e.loader->ReadReg(bg(), 0x40001000);
    ASSERT_TRUE(magic) << magic.error().message();
    EXPECT_EQ(*magic, 0x1B31506Fu);
  }

  auto o = Emu::fast();
  o.unsupported = {cmd::kChangeBaud};
  Emu refused(o);
  refused.runStub();
  auto bad = refused.loader->ChangeBaud(bg(), 921600);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "change baud rate: command 0x0f is not supported");
  // The port moves after the chip has agreed, so a refusal leaves both ends at the old rate and
  // still able to talk.
  EXPECT_EQ(refused.port->BaudRate(), 115200);
}

TEST(FlashMD5Test, ROMAndStubForms) {
  // The stub answers with 16 raw bytes and the ROM with 32 hex characters; FlashMD5 has to turn
  // both into the same lower-case text.
  for (bool stub : {false, true}) {
    SCOPED_TRACE(stub ? "stub" : "ROM");
    Emu e;
    std::string content = firmwareLike(10'000, 6);
    e.chip->LoadFlash(content, 0x3000);
    if (stub) {
      e.runStub();
    } else {
      e.connect();
    }
    auto digest = e.loader->FlashMD5(bg(), 0x3000, 10'000);
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(*digest, base::HexText(base::MD5(content)));
  }
}

// --- Writing --------------------------------------------------------------------------

TEST(WriteFlashTest, WritesVerifiesAndReportsProgress) {
  Emu e;
  e.runStub();
  ASSERT_TRUE(e.loader->AttachFlash(bg(), 8 * kMiB));
  // Two segments of different character: the first needs several compressed blocks, while 300,000
  // zeros fit in one, so its progress arrives in a single step.
  std::vector<Segment> segments = {{0x1000, firmwareLike(70'000, 7)}, {0x200000, std::string(300'000, '\0')}};
  std::vector<int64_t> done;
  int64_t total = 0;
  auto r = e.loader->WriteFlash(bg(), segments, [&](int64_t d, int64_t t) {
    done.push_back(d);
    total = t;
  });
  ASSERT_TRUE(r) << r.error().message();

  std::string flash = e.chip->Flash();
  for (const auto& s : segments) EXPECT_EQ(flash.substr(s.Offset, s.Data.size()), s.Data) << s.Offset;
  EXPECT_EQ(flash.substr(0, 0x1000), std::string(0x1000, '\xFF')) << "nothing written outside the segments";
  // The total spans both segments, and each segment's progress is shifted by the bytes before it:
  // the second starts from 70,000 and ends at 370,000.
  EXPECT_EQ(total, 370'000);
  ASSERT_FALSE(done.empty());
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
  EXPECT_EQ(done.back(), 370'000);
  EXPECT_NE(std::find(done.begin(), done.end(), 70'000), done.end()) << "the first segment ends at its length";

  auto z = zlibCompress(segments[0].Data);
  EXPECT_EQ(e.linesContaining(fmt::format("Writing 70000 bytes at 0x00001000 ({} compressed)", z->size())), 1);
  EXPECT_EQ(e.linesContaining("Hash of data at 0x00001000 verified"), 1);
  EXPECT_EQ(e.linesContaining("Hash of data at 0x00200000 verified"), 1);
  // The stub stays in the loader for the job's verification reads.
  EXPECT_EQ(e.count(cmd::kFlashDeflEnd), 1);
  EXPECT_EQ(e.chip->mode(), fakes::EspChip::Mode::Stub);
}

// A segment compressed ahead (here at a faster level than the write's own,
// so that the streams differ) is sent as it was prepared, and lands intact.
TEST(WriteFlashTest, PreparedCompressionIsSentAsGiven) {
  Emu e;
  e.runStub();
  const std::string data = firmwareLike(40'000, 9);
  std::string fast(::compressBound(data.size()), '\0');
  uLongf n = fast.size();
  ASSERT_EQ(::compress2(reinterpret_cast<Bytef*>(fast.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
                        data.size(), 1),
            Z_OK);
  fast.resize(n);
  // A precondition of the test: if both levels gave streams of equal size, the checks on sizes
  // could not tell which one was sent.
  ASSERT_NE(fast.size(), zlibCompress(data)->size());
  // The counts have to come from this very stream, because they belong to its block boundaries and
  // the write takes its number of blocks from them.
  auto counts = uncompressedPerBlock(fast, kFlashBlock);
  ASSERT_TRUE(counts);
  Segment seg{0x10000, data, std::make_shared<const Deflated>(Deflated{fast, *counts})};
  auto r = e.loader->WriteFlash(bg(), {seg});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(e.chip->Flash().substr(0x10000, data.size()), data);
  std::vector<size_t> sent = e.chip->Stats().blockSizes, want;
  // Full blocks followed by the remainder, which is how writeSegment cuts the prepared stream.
  for (size_t at = 0; at < fast.size(); at += kFlashBlock) want.push_back(std::min(kFlashBlock, fast.size() - at));
  EXPECT_EQ(sent, want);
  EXPECT_EQ(e.linesContaining(fmt::format("Writing 40000 bytes at 0x00010000 ({} compressed)", fast.size())), 1);
}

TEST(WriteFlashTest, CompressedBlockBoundaries) {
  struct Case {
    size_t compressed;
    std::vector<size_t> blocks;
  } cases[] = {{16384, {16384}}, {16385, {16384, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.compressed);
    Emu e;
    e.runStub();
    std::string data = compressingTo(c.compressed);
    auto r = e.loader->WriteFlash(bg(), {{0x10000, data}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(e.chip->Stats().blockSizes, c.blocks);
    EXPECT_EQ(e.chip->Flash().substr(0x10000, data.size()), data);
  }
}

TEST(WriteFlashTest, BlockRetries) {
  struct Case {
    int rejections;
    bool ok;
  } cases[] = {{1, true}, {2, true}, {3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rejections);
    auto o = Emu::fast();
    // Blocks count from 0, so the second of three is rejected: one has already been accepted and
    // one is still to come.
    o.rejectBlock = 1;
    o.rejectTimes = c.rejections;
    Emu e(o);
    e.runStub();
    std::string data = espimage::Filler(8).Bytes(40'000);  // three blocks
    auto r = e.loader->WriteFlash(bg(), {{0, data}});
    // A block gets three attempts. The first two failures are logged as retries and the third is
    // returned as the error, so three rejections also give two log lines.
    int retries = std::min(c.rejections, 2);
    EXPECT_EQ(e.linesContaining("Retrying block 1: failed to write compressed block 1 (status 01 c2)"), retries);
    EXPECT_EQ(e.linesContaining("Retrying"), retries);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(e.chip->Flash().substr(0, data.size()), data);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "failed to write compressed block 1 (status 01 c2)");
      // The chip's list holds accepted blocks, here just block 0; the rejected attempts are not in
      // it.
      EXPECT_EQ(e.chip->Stats().blockSizes.size(), 1u) << "nothing after the failed block";
    }
  }
}

TEST(WriteFlashTest, RefusedBeforeAnythingIsSent) {
  Emu e;
  e.runStub();
  ASSERT_TRUE(e.loader->AttachFlash(bg(), 4 * kMiB));
  // The second segment ends at 0x3FF000 + 0x2000 = 0x401000, past 4 MiB. The first one fits, yet
  // must not be written either, because every segment is checked before the first is sent.
  auto r = e.loader->WriteFlash(bg(), {{0, "fits"}, {0x3FF000, std::string(8192, 'x')}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "data at 0x3ff000 does not fit in the 4MB flash");
  EXPECT_EQ(e.count(cmd::kFlashDeflBegin), 0);
}

TEST(WriteFlashTest, NeedsTheStub) {
  Emu e;
  e.connect();
  auto w = e.loader->WriteFlash(bg(), {{0, "x"}});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "writing flash needs the flasher stub");
  auto r = e.loader->ReadFlash(bg(), 0, 4096);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading flash needs the flasher stub");
  EXPECT_EQ(e.count(cmd::kFlashDeflBegin) + e.count(cmd::kReadFlash), 0);
}

// A stub on a script: flash commands succeed, and the MD5 it reports is `md5`.
struct ScriptedStub {
  std::shared_ptr<ScriptPort> port = std::make_shared<ScriptPort>();
  ChipScript chip;
  std::unique_ptr<OpenLoader> loader;
  std::vector<std::string> log;
  // Set by each test after construction and before its first flash operation. The script looks it
  // up at each call, so a later assignment takes effect, but calling it while empty would throw.
  std::function<void(ScriptPort&, const std::string&)> flash;

  ScriptedStub() {
    chip.stub = true;
    chip.other = [this](ScriptPort& p, const std::string& f) { flash(p, f); };
    chip.attach(*port);
    loader = std::make_unique<OpenLoader>(port, [this](std::string_view l) { log.emplace_back(l); });
    // EXPECT rather than ASSERT, which returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(loader->Connect(bg(), {}, 1));
    EXPECT_TRUE(loader->stub());
  }
};

TEST(WriteFlashTest, VerifyMismatch) {
  ScriptedStub s;
  // Every command of the write succeeds, so the digest comparison at the end is the one thing that
  // can fail. The digest goes before the status bytes, where FlashMD5 expects it.
  s.flash = [](ScriptPort& p, const std::string& f) {
    if (f.size() < 8) return;
    std::string data = Code(f) == cmd::kFlashMD5 ? std::string(16, '\xAA') : "";
    p.Queue(Reply(Code(f), 0, data + OK()));
  };
  auto r = s.loader->WriteFlash(bg(), {{0x1000, "hello"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "verify at 0x1000 failed: flash MD5 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa, expected " +
                                     base::HexText(base::MD5("hello")));
}

// --- Reading ---------------------------------------------------------------------------

TEST(ReadFlashTest, WholeRangeWithAcknowledgements) {
  Emu e;
  std::string content = firmwareLike(300'100, 9);
  e.chip->LoadFlash(content, 0x10000);
  e.runStub();
  std::vector<int64_t> done;
  auto got = e.loader->ReadFlash(bg(), 0x10000, static_cast<uint32_t>(content.size()), [&](int64_t d, int64_t t) {
    EXPECT_EQ(t, 300'100);
    done.push_back(d);
  });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, content);
  std::vector<uint32_t> acks;
  // Acknowledgements carry running totals, not packet sizes. 300,100 bytes make 73 full packets
  // and one of 1092, so 74 entries, the last being the exact length.
  for (uint32_t total = 4096; total < content.size(); total += 4096) acks.push_back(total);
  acks.push_back(static_cast<uint32_t>(content.size()));
  EXPECT_EQ(e.chip->Stats().readAcks, acks);
  EXPECT_EQ(done.size(), acks.size());
  EXPECT_EQ(done.back(), 300'100);
}

TEST(ReadFlashTest, OnePacket) {
  Emu e;
  e.runStub();
  // The last 4 KiB of an 8 MiB flash, never written and so read as 0xFF. A range of exactly one
  // packet must end after one acknowledgement.
  auto got = e.loader->ReadFlash(bg(), 0x7FF000, 4096);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::string(4096, '\xFF'));
  EXPECT_THAT(e.chip->Stats().readAcks, ::testing::ElementsAre(4096u));
}

TEST(ReadFlashTest, Failures) {
  std::string a = std::string(4096, 'a'), b = std::string(4096, 'b');
  struct Case {
    std::string name;
    uint32_t size;
    std::vector<std::string> packets;  // after the command's answer
    std::string error;
  } cases[] = {
      {"short packet", 8192, {std::string(2048, 'a')}, "corrupt read: expected 0x1000 bytes, got 0x800"},
      {"more than asked", 2048, {a}, "read more than requested"},
      {"digest of the wrong length", 8192, {a, b, std::string(15, 'x')}, "expected an MD5 digest, got 15 bytes"},
      {"digest mismatch", 8192, {a, b, base::MD5(a + a)}, "read flash: MD5 mismatch"},
      {"stalls", 8192, {a}, "read flash at 0x2000: timed out waiting for the chip"},
      {"no digest", 8192, {a, b}, "read flash digest: timed out waiting for the chip"},
      {"refused", 8192, {}, "failed to read flash (status 01 63)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStub s;
    std::vector<uint32_t> acks;
    s.flash = [&](ScriptPort& p, const std::string& f) {
      // A four-byte frame is an acknowledgement, which has no command header, so it must be picked
      // out before the frame is read as a command.
      if (f.size() == 4) return acks.push_back(base::ReadLE32(f, 0));
      if (Code(f) != cmd::kReadFlash) return;
      EXPECT_EQ(Data(f), words({0x1000, c.size, 4096, 64}));
      if (c.packets.empty()) return p.Queue(Reply(Code(f), 0, "\x01\x63"));
      p.Queue(Reply(Code(f), 0, OK()));
      // The packets are queued together without waiting for acknowledgements; an empty list stands
      // for a refused command instead.
      for (const auto& pkt : c.packets) p.Queue(slipEncode(pkt));
    };
    auto r = s.loader->ReadFlash(bg(), 0x1000, c.size);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }

  // The good case of the same script, for contrast.
  ScriptedStub s;
  std::vector<uint32_t> acks;
  s.flash = [&](ScriptPort& p, const std::string& f) {
    if (f.size() == 4) return acks.push_back(base::ReadLE32(f, 0));
    p.Queue(Reply(Code(f), 0, OK()));
    p.Queue(slipEncode(a) + slipEncode(b) + slipEncode(base::MD5(a + b)));
  };
  auto r = s.loader->ReadFlash(bg(), 0x1000, 8192);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, a + b);
  // One acknowledgement for each data packet and none for the digest that follows them.
  EXPECT_THAT(acks, ::testing::ElementsAre(4096u, 8192u));
}

TEST(ReadFlashTest, DeviceVanishes) {
  fakes::EspOptions o;  // at line speed: a megabyte takes 90 s at 115200 baud
  Emu e(o);
  e.runStub();
  // The port disappears from another thread while ReadFlash is waiting in the middle of its
  // transfer.
  std::thread unplug([&] {
    std::this_thread::sleep_for(50ms);
    e.port->Vanish();
  });
  auto r = e.loader->ReadFlash(bg(), 0, 1024 * 1024);
  // Joined before the first assertion: an ASSERT that fails returns from the test, and destroying
  // a thread that is still joinable ends the process.
  unplug.join();
  ASSERT_FALSE(r);
  // How far the read got depends on timing, so the address is left open.
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("read flash at 0x"));
  // The wrapped error must still give up its cause, so that a caller can tell an unplugged device
  // from a time-out.
  const auto* err = r.error().As<std::errc>();
  ASSERT_NE(err, nullptr) << r.error().message();
  EXPECT_EQ(*err, std::errc::no_such_device);
}

}  // namespace
}  // namespace esp
