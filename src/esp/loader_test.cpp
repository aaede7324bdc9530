/*
 * Runs a Loader against a scripted port instead of a chip: bytes queued on the port are what the
 * chip says, and frames the loader writes are recorded and can trigger an answer through onFrame.
 * The tests climb the layers in order, from SLIP packets through command matching and status
 * checks to connecting, resets and chip identification. Inner steps such as readPacket, response
 * and check are called directly through OpenLoader, while ChipScript stands in for a whole chip
 * with registers, syncs and a record of register writes. Waits are real and measured with
 * steady_clock, mostly against lower bounds, so the connect and reset tests take noticeable time.
 */
#include "esp/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "esp/internal.h"
#include "esp/target.h"
#include "support/script_port.h"

namespace esp {
namespace {

using namespace std::chrono_literals;
using namespace detail;
using namespace testing;

// Members are initialised in declaration order, so the port and the log must stay above the loader
// that uses them. The log callback captures `this`, so a Fixture must not be copied or moved.
struct Fixture {
  std::shared_ptr<ScriptPort> port = std::make_shared<ScriptPort>();
  std::vector<std::string> log;
  OpenLoader loader{port, [this](std::string_view l) { log.emplace_back(l); }};
};

// --- SLIP decoding -----------------------------------------------------------

TEST(ReadPacketTest, Decoding) {
  // The literals are broken after escapes such as "\xC0" because a hex escape swallows every hex
  // digit that follows: "\xC0ab" would be read as one oversized character. In the "escapes" case
  // DB DC decodes to C0 and DB DD to DB, which leaves C0 DB 'x'.
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    std::vector<std::string> packets;
  } cases[] = {
      {"two packets in one read",
       {"\xC0"
        "ab\xC0\xC0"
        "cd\xC0"},
       {"ab", "cd"}},
      {"boot text before the first frame",
       {"ESP-ROM:esp32c3\r\nwaiting for download\r\n\xC0"
        "ab\xC0"},
       {"ab"}},
      {"empty frames between packets",
       {"\xC0\xC0\xC0"
        "ab\xC0\xC0\xC0"
        "cd\xC0"},
       {"ab", "cd"}},
      {"escapes",
       {"\xC0\xDB\xDC\xDB\xDD"
        "x\xC0"},
       {"\xC0\xDBx"}},
      {"split across reads",
       {"\xC0", "a", "\xDB", "\xDC", "b", "\xC0"},
       {"a\xC0"
        "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new loader for each case, since an open frame, a pending escape or undecoded bytes would
    // otherwise carry over into the next one.
    Fixture f;
    for (const auto& r : c.reads) f.port->Queue(r);
    for (const auto& want : c.packets) {
      auto got = f.loader.readPacket(bg(), 200ms);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, want);
    }
  }
}

TEST(ReadPacketTest, SecondPacketNeedsNoFurtherRead) {
  Fixture f;
  f.port->Queue(
      "\xC0"
      "one\xC0\xC0"
      "two\xC0");
  ASSERT_EQ(*f.loader.readPacket(bg(), 200ms), "one");
  // Taken after the first packet, so an unchanged count proves that the second one was decoded
  // from bytes the loader had kept.
  int reads = f.port->reads;
  ASSERT_EQ(*f.loader.readPacket(bg(), 200ms), "two");
  EXPECT_EQ(f.port->reads, reads);
}

TEST(ReadPacketTest, InvalidEscapeThenFreshFrame) {
  Fixture f;
  f.port->Queue(
      "\xC0"
      "ab\xDB\x41"
      "cd\xC0"
      "ef\xC0");
  // Only DC or DD may follow DB. The 0x41 fails the whole frame, and the "ab" already decoded is
  // not delivered.
  auto bad = f.loader.readPacket(bg(), 200ms);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid SLIP escape 0xdb 0x41");
  // The rest of the broken frame is noise; its closing 0xC0 opens the next one.
  auto next = f.loader.readPacket(bg(), 200ms);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(*next, "ef");
}

TEST(ReadPacketTest, TimeoutAndCancellation) {
  Fixture f;
  // The frame is opened but never closed, so bytes that did arrive must not count as a packet or
  // prevent the timeout.
  f.port->Queue(
      "\xC0"
      "partial");
  auto t0 = std::chrono::steady_clock::now();
  auto r = f.loader.readPacket(bg(), 250ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout));
  EXPECT_EQ(r.error().message(), "timed out waiting for the chip");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);

  // Cancelled before the call and paired with a long timeout, so the error has to come from the
  // context and stay distinct from ErrTimeout.
  auto ctx = base::Context::WithCancel(bg());
  ctx->Cancel();
  auto c = f.loader.readPacket(ctx, 5s);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::ErrCanceled));
}

TEST(WritePacketTest, EscapesAndFraming) {
  Fixture f;
  ASSERT_TRUE(
      f.loader.writePacket(std::string("a\xC0"
                                       "b\xDB"
                                       "c",
                                       5)));
  ASSERT_EQ(f.port->frames.size(), 1u);
  // The port records frames already unwrapped, so this shows that the payload survives encoding
  // and decoding. The exact wire bytes are pinned by the slipEncode check below: C0 opens, DB DC
  // and DB DD stand for the two special bytes, C0 closes.
  EXPECT_EQ(f.port->frames[0], std::string("a\xC0"
                                           "b\xDB"
                                           "c",
                                           5));
  EXPECT_EQ(slipEncode(std::string("\xC0\xDB", 2)), "\xC0\xDB\xDC\xDB\xDD\xC0");
}

// --- Commands and responses --------------------------------------------------

TEST(CommandTest, PacketLayout) {
  Fixture f;
  f.port->onFrame = [](ScriptPort& p, const std::string&) { p.Queue(Reply(0x0A, 0x11223344, OK())); };
  auto r = f.loader.command(bg(), 0x0A, "\x01\x02\x03", 0xAABBCCDD, 1s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->value, 0x11223344u);
  EXPECT_EQ(r->data, OK());
  ASSERT_EQ(f.port->frames.size(), 1u);
  // Request layout: direction 00, code 0A, data length 3 as 03 00, the value in little-endian
  // order, then the data; 8 + 3 = 11 bytes. The explicit length is needed because the literal
  // starts with a NUL, which would otherwise end the string at once.
  EXPECT_EQ(f.port->frames[0], std::string("\x00\x0A\x03\x00\xDD\xCC\xBB\xAA\x01\x02\x03", 11));
  // The checksum XORs the data into the seed 0xEF. Here 1 ^ 2 ^ 3 is 0, so the result is the seed
  // itself.
  EXPECT_EQ(esp::Checksum(std::string("\x01\x02\x03")), 0xEFu ^ 1 ^ 2 ^ 3);
}

TEST(ResponseTest, Matching) {
  std::string otherCommand = Reply(0x09, 7, OK());
  // The first byte is the direction, and 0 marks a request, so this must not pass for an answer
  // although its command code matches.
  std::string fromHost = slipEncode(std::string("\x00\x0A\x00\x00\x00\x00\x00\x00", 8));
  // Three bytes cannot hold the 8-byte header, so the packet has to be skipped rather than parsed.
  std::string tooShort = slipEncode(std::string("\x01\x0A\x00", 3));
  std::string answer = Reply(0x0A, 42, OK());
  struct Case {
    std::string name;
    // The code to wait for; 0 accepts an answer to whichever command. An answer with code 0 and
    // status 01 05 means that the chip rejected the command, while the same answer with 01 06 is
    // passed over like any unrelated packet.
    uint8_t want;
    std::string queued;
    std::string error;  // empty: the answer with value 42 is expected
  } cases[] = {
      {"skips other packets", 0x0A, otherCommand + fromHost + tooShort + answer, ""},
      {"code 0 takes any answer", 0, Reply(0x33, 42, OK()), ""},
      {"rejected by the chip", 0x0A, Reply(0x00, 0, std::string("\x01\x05", 2)) + answer,
       "command 0x0a is not supported"},
      {"a failure with another error is skipped", 0x0A, Reply(0x00, 0, std::string("\x01\x06", 2)) + answer, ""},
      {"too many unrelated packets", 0x0A,
       [&] {
         std::string s;
         // The right answer comes as packet 101 and is still not returned: the search is bounded
         // by the number of packets as well as by time, so a chatty line cannot hold it up
         // forever.
         for (int i = 0; i < 100; ++i) s += otherCommand;
         return s + answer;
       }(),
       "no response to command 0x0a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.port->Queue(c.queued);
    auto r = f.loader.response(bg(), c.want, 300ms);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->value, 42u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ResponseTest, RejectionFlushesInput) {
  Fixture f;
  // Both replies are queued together, so the second may already sit in the loader's own buffer
  // when the first is handled. Flushing the port alone would not remove it.
  f.port->Queue(Reply(0x00, 0, std::string("\x01\x05", 2)) + Reply(0x0A, 1, OK()));
  int flushes = f.port->flushes;
  ASSERT_FALSE(f.loader.response(bg(), 0x0A, 300ms));
  EXPECT_EQ(f.port->flushes, flushes + 1);
  // What was read along with the rejection is gone too.
  auto after = f.loader.readPacket(bg(), 150ms);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrTimeout));
}

TEST(CheckTest, StatusHandling) {
  // The status is the two bytes at `statusAt`, and bytes after them are ignored, as with the
  // four-byte ROM status. An answer too short to reach `statusAt` still counts as a refusal when
  // it starts with a failure status: 01 06 with statusAt 16 gives a CommandError, whereas 00 00 is
  // reported as a 2 byte response.
  struct Case {
    std::string name;
    std::string data;  // answer data
    size_t statusAt;
    std::string error;  // empty: success
    std::array<uint8_t, 2> status{};
  } cases[] = {
      {"status at 0", std::string("\x00\x00", 2), 0, ""},
      {"ROM status bytes", std::string("\x00\x00\x00\x00", 4), 0, ""},
      {"data then status", std::string(16, 'x') + std::string("\x00\x00", 2), 16, ""},
      {"failure status", std::string("\x01\x07", 2), 0, "failed to frob (status 01 07)", {1, 7}},
      {"failure after data", std::string(16, 'x') + "\x01\xC2", 16, "failed to frob (status 01 c2)", {1, 0xC2}},
      {"status bytes alone on failure", std::string("\x01\x06", 2), 16, "failed to frob (status 01 06)", {1, 6}},
      {"short with zero status", std::string("\x00\x00", 2), 16, "frob: only got a 2 byte response"},
      {"one byte", std::string("\x01", 1), 0, "frob: only got a 1 byte response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The answer is waiting before the command is sent, and check still has to find it.
    f.port->Queue(Reply(0x13, 5, c.data));
    auto r = f.loader.check(bg(), "frob", 0x13, "", 0, c.statusAt, 300ms);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->value, 5u);
      // The status bytes are cut off, so a caller gets the 16 data bytes, or an empty string when
      // the status comes first.
      EXPECT_EQ(r->data, c.data.substr(0, c.statusAt));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    if (const auto* ce = r.error().As<CommandError>()) {
      EXPECT_EQ(ce->What, "frob");
      EXPECT_EQ(ce->Status, c.status);
    } else {
      // A short answer carries no CommandError. This branch keeps a case that names a status from
      // passing when the payload is absent.
      EXPECT_EQ(c.status, (std::array<uint8_t, 2>{})) << "expected a CommandError";
    }
  }
}

TEST(CheckTest, TransportFailureIsWrapped) {
  Fixture f;
  auto r = f.loader.check(bg(), "read register", 0x0A, "", 0, 0, 150ms);
  ASSERT_FALSE(r);
  // The description is put in front of the message, while the error keeps its identity, so callers
  // can still test for ErrTimeout.
  EXPECT_EQ(r.error().message(), "read register: timed out waiting for the chip");
  EXPECT_TRUE(r.error().Is(ErrTimeout));
}

// --- Sync, connect and stub detection ----------------------------------------

TEST(ConnectTest, ROMOnUSBDisablesTheWatchdogs) {
  Fixture f;
  f.loader.USB = true;
  ChipScript chip;
  // A value with bits of its own, to show that the later write to this register adds bit 31 and
  // keeps the rest: 0x00000123 becomes 0x80000123.
  chip.regs[0x600080AC] = 0x00000123;
  chip.attach(*f.port);
  auto r = f.loader.Connect(bg(), {}, 1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(f.loader.stubDetected());
  EXPECT_FALSE(f.loader.stub());
  using W = std::pair<uint32_t, uint32_t>;
  // Each change sits between two writes to a companion register, a non-zero word before it and 0
  // after it: 0x600080A8 around 0x60008090, then 0x600080B0 around 0x600080AC. ElementsAre checks
  // the order as well as the values.
  EXPECT_THAT(chip.writes,
              ::testing::ElementsAre(W{0x600080A8, 0x50D83AA1}, W{0x60008090, 0}, W{0x600080A8, 0},
                                     W{0x600080B0, 0x8F1D312A}, W{0x600080AC, 0x80000123}, W{0x600080B0, 0}));
  EXPECT_TRUE(f.log.empty());
}

TEST(ConnectTest, ROMOnABridgeWritesNothing) {
  Fixture f;
  ChipScript chip;
  chip.attach(*f.port);
  // USB keeps its default of false here, and that alone makes Connect leave the registers
  // untouched.
  ASSERT_TRUE(f.loader.Connect(bg(), {}, 1));
  EXPECT_TRUE(chip.writes.empty());
  EXPECT_EQ(chip.syncs, 1);
}

TEST(ConnectTest, RunningStubIsReused) {
  Fixture f;
  f.loader.USB = true;
  ChipScript chip;
  // The chip answers as a running stub would. Connect must then mark the stub as both detected and
  // in use, and skip the register writes although USB is set.
  chip.stub = true;
  chip.attach(*f.port);
  ASSERT_TRUE(f.loader.Connect(bg(), {}, 1));
  EXPECT_TRUE(f.loader.stubDetected());
  EXPECT_TRUE(f.loader.stub());
  EXPECT_TRUE(chip.writes.empty()) << "the watchdogs are left alone";
  EXPECT_THAT(f.log, ::testing::ElementsAre("Flasher stub is already running"));
}

TEST(ConnectTest, SyncFlushesFirstAndSyncPayload) {
  Fixture f;
  ChipScript chip;
  chip.attach(*f.port);
  // The stray C0 would open a frame and turn the text after it into a packet, so this input has to
  // be dropped before the first sync.
  f.port->Queue("stale bytes \xC0 from before");
  ASSERT_TRUE(f.loader.Connect(bg(), {}, 1));
  ASSERT_FALSE(f.port->frames.empty());
  // The sync payload is these four bytes followed by 32 times 0x55, 36 bytes in all.
  std::string expected("\x07\x07\x12\x20", 4);
  expected.append(32, '\x55');
  EXPECT_EQ(Data(f.port->frames[0]), expected);
  EXPECT_GE(f.port->flushes, 2);
}

TEST(ConnectTest, AlternatingResetsAndFiveSyncsEach) {
  Fixture f;
  ChipScript chip;
  chip.answerSync = false;
  chip.attach(*f.port);
  // Each strategy marks where it ran by a line change of its own.
  std::vector<std::pair<std::string, size_t>> order;  // strategy, syncs seen before it
  auto mark = [&](std::string name, std::chrono::milliseconds d) -> Reset {
    // `name` and `d` are captured by value because the returned Reset runs after `mark` has
    // returned. `order` and `chip` outlive it and are captured by reference.
    return [&, name, d](const base::Ctx& ctx, Port& p) {
      order.emplace_back(name, chip.syncs);
      return ClassicReset(d)(ctx, p);
    };
  };
  auto t0 = std::chrono::steady_clock::now();
  auto r = f.loader.Connect(bg(), {mark("50ms", 50ms), mark("550ms", 550ms)}, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to connect to the chip: timed out waiting for the chip");
  EXPECT_TRUE(r.error().Is(ErrTimeout));
  using P = std::pair<std::string, size_t>;
  // Four attempts over two strategies: each reset runs once the five syncs of the previous attempt
  // have gone unanswered, hence 0, 5, 10 and 15.
  EXPECT_THAT(order, ::testing::ElementsAre(P{"50ms", 0}, P{"550ms", 5}, P{"50ms", 10}, P{"550ms", 15}));
  EXPECT_EQ(chip.syncs, 20);
  // 20 syncs of 100 ms with 50 ms pauses, and the resets' own waits.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20 * 150ms + 2 * 150ms + 2 * 650ms);
}

TEST(ConnectTest, NoAttempts) {
  Fixture f;
  // With no attempt there is no error to pass on, yet the call must fail as a timeout and send
  // nothing.
  auto r = f.loader.Connect(bg(), ClassicResets(), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to connect to the chip: timed out waiting for the chip");
  EXPECT_TRUE(f.port->frames.empty());
}

TEST(ConnectTest, CancelledWhileConnecting) {
  Fixture f;
  // The deadline falls early in the first attempt, whose reset alone takes 150 ms. The context's
  // error must come back, not the ErrTimeout of an unanswered sync.
  auto ctx = base::Context::WithTimeout(bg(), 250ms);
  auto r = f.loader.Connect(ctx, ClassicResets(), 4);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded)) << r.error().message();
}

// --- Control lines ------------------------------------------------------------

// The line changes as "D1 R0 ...", with "W" wherever the link waited at
// least `gap` between two changes.
std::string lineScript(const std::vector<ScriptPort::LineEvent>& ev, std::chrono::milliseconds gap) {
  std::string out;
  for (size_t i = 0; i < ev.size(); ++i) {
    // The gap is measured from the previous change, so a wait before the first change or after the
    // last leaves no "W". With a gap of 95 ms, D high followed 100 ms later by R low gives "D1 W
    // R0".
    if (i > 0 && ev[i].at - ev[i - 1].at >= gap) out += "W ";
    out += ev[i].line;
    out += ev[i].level ? "1 " : "0 ";
  }
  // Drops the trailing space; pop_back on an empty string is undefined, hence the check.
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(ResetTest, Sequences) {
  struct Case {
    std::string name;
    std::function<base::Result<>(Port&)> run;
    std::string lines;  // R changes go through setRTS, so DTR is set again after each
    // Set just under the shortest intended wait in the sequence, such as 45 ms for a 50 ms delay,
    // and well above the time between back-to-back changes.
    std::chrono::milliseconds gap;
    // The sum of the waits, which also covers those that `lines` cannot show. The USB hard reset
    // needs 400 ms in all but has a single "W" of at least 195 ms.
    std::chrono::milliseconds total;
  } cases[] = {
      {"classic 50 ms", [](Port& p) { return ClassicReset(50ms)(bg(), p); }, "D0 R1 D0 W D1 R0 D1 W D0", 45ms, 150ms},
      {"classic 550 ms", [](Port& p) { return ClassicReset(550ms)(bg(), p); }, "D0 R1 D0 W D1 R0 D1 W D0", 95ms, 650ms},
      {"USB serial/JTAG", [](Port& p) { return USBJTAGReset()(bg(), p); },
       "R0 D0 D0 W D1 R0 D1 W R1 D1 D0 R1 D0 W D0 R0 D0", 95ms, 300ms},
      {"hard reset, bridge", [](Port& p) { return HardReset(bg(), p, false); }, "R1 D0 W R0 D0", 95ms, 100ms},
      {"hard reset, USB", [](Port& p) { return HardReset(bg(), p, true); }, "R1 D0 W R0 D0", 195ms, 400ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPort port;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.run(port));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, c.total);
    EXPECT_EQ(lineScript(port.lines, c.gap), c.lines);
  }
}

TEST(ResetTest, ClassicDelaysAreTheGivenOnes) {
  for (auto d : {50ms, 550ms}) {
    ScriptPort port;
    ASSERT_TRUE(ClassicReset(d)(bg(), port));
    // The changes are D0 R1 D0 D1 R0 D1 D0. Index 1 is RTS going high, 3 is DTR going high, and 5
    // to 6 is the time DTR stays high after RTS is released.
    ASSERT_EQ(port.lines.size(), 7u);
    EXPECT_GE(port.lines[3].at - port.lines[1].at, 100ms) << "RTS held before DTR rises";
    auto held = port.lines[6].at - port.lines[5].at;
    EXPECT_GE(held, d);
    // The allowance absorbs scheduling delays but stays small enough to tell the two strategies
    // apart: 50 + 400 ms is still below 550 ms.
    EXPECT_LT(held, d + 400ms);
  }
}

TEST(ResetTest, SetRTSRepeatsTheRecordedDTR) {
  ScriptPort port;
  // DTR is raised first so that repeating the port's recorded level differs from sending a fixed
  // low one, which would give "D1 R1 D0". The gap of an hour keeps "W" out of the result.
  ASSERT_TRUE(port.SetDTR(true));
  ASSERT_TRUE(setRTS(port, true));
  EXPECT_EQ(lineScript(port.lines, 1h), "D1 R1 D1");
}

// --- Identification -------------------------------------------------------------

std::string securityInfo(uint32_t chipID) {
  // Builds a 20-byte answer: a zero word, 8 zero bytes, then the chip id at offset 12 and one more
  // word.
  std::string s = words({0});
  s.append(8, '\0');
  s += words({chipID, 3});
  return s;
}

TEST(IdentifyTest, ChipName) {
  struct Case {
    std::string name;
    bool stub;
    // Empty makes the chip refuse the security info command, so Chip has to fall back on the magic
    // word at 0x40001000.
    std::string info;
    uint32_t magic;
    std::string want;
  } cases[] = {
      {"security info", false, securityInfo(5), 0, "ESP32-C3"},
      {"another chip", false, securityInfo(9), 0, "ESP32-S3"},
      {"unknown id", false, securityInfo(77), 0, "unknown chip id 77"},
      {"rejected, magic word", false, "", 0x1B31506F, "ESP32-C3"},
      {"rejected, old chip", false, "", 0x00F01D83, "ESP32"},
      {"rejected, unknown magic", false, "", 0x12345678, "unknown chip (magic 0x12345678)"},
      {"stub uses the magic word", true, securityInfo(9), 0x4361606F, "ESP32-C3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ChipScript chip;
    chip.stub = c.stub;
    chip.securityInfo = c.info;
    chip.regs[0x40001000] = c.magic;
    chip.attach(*f.port);
    // Only Connect finds out that a stub is running. The ROM cases call Chip directly, relying on
    // a new loader assuming no stub.
    if (c.stub) {
      ASSERT_TRUE(f.loader.Connect(bg(), {}, 1));
    }
    auto name = f.loader.Chip(bg());
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, c.want);
    // With a stub the command must not be sent at all. That case also offers id 9, which would
    // give "ESP32-S3" if it were used.
    bool asked = std::any_of(f.port->frames.begin(), f.port->frames.end(),
                             [](const std::string& fr) { return Code(fr) == cmd::kSecurityInfo; });
    EXPECT_EQ(asked, !c.stub);
  }
}

TEST(IdentifyTest, MagicReadFailureIsAnError) {
  Fixture f;
  // The chip refuses "get security info" and never answers the register read.
  f.port->onFrame = [](ScriptPort& p, const std::string& fr) {
    if (Code(fr) == cmd::kSecurityInfo) p.Queue(Reply(0x00, 0, std::string("\x01\x05\x00\x00", 4)));
  };
  auto name = f.loader.Chip(bg());
  ASSERT_FALSE(name);
  // An unknown id or magic word still yields a name, but a fallback read that fails has nothing to
  // name and is returned as an error.
  EXPECT_EQ(name.error().message(), "read register: timed out waiting for the chip");
}

TEST(IdentifyTest, MACAndSecurity) {
  Fixture f;
  ChipScript chip;
  chip.attach(*f.port);
  chip.regs[0x60008844] = 0x1A2B3C4D;
  chip.regs[0x60008848] = 0xFFFF58CF;  // bits above 15 belong to other fuses
  auto mac = f.loader.MAC(bg());
  ASSERT_TRUE(mac) << mac.error().message();
  // The low 16 bits of the second word supply the first two bytes, 58:cf, and the first word
  // supplies the other four, highest byte first.
  EXPECT_EQ(*mac, "58:cf:1a:2b:3c:4d");

  struct Case {
    // Encryption is on when an odd number of bits 18 to 20 is set: one or three bits mean on, none
    // or two mean off. Secure boot is bit 20 of its own word. 0xFFE3FFFF and 0xFFEFFFFF set all
    // bits except those.
    uint32_t crypt, boot;
    bool secureBoot, encryption;
  } cases[] = {
      {0, 0, false, false},
      {1u << 18, 0, false, true},
      {(1u << 18) | (1u << 19), 0, false, false},
      {(1u << 18) | (1u << 19) | (1u << 20), 0, false, true},
      {0xFFE3FFFF, 0, false, false},  // other bits of the word do not count
      {0, 1u << 20, true, false},
      {0, 0xFFEFFFFF, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("crypt {:08x} boot {:08x}", c.crypt, c.boot));
    chip.regs[0x60008834] = c.crypt;
    chip.regs[0x60008838] = c.boot;
    auto s = f.loader.Security(bg());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->secureBoot, c.secureBoot);
    EXPECT_EQ(s->flashEncryption, c.encryption);
  }
}

// Bytes lost on the way can turn a fuse word's answer into another word that
// still decodes, so one read is never taken for the fuses; a link that
// cannot give the same word twice is a link fault, a chip that refuses is not.
TEST(IdentifyTest, SecurityFusesMustReadAlike) {
  constexpr uint32_t kCrypt = 0x60008834, kSecureBit = 1u << 20;
  using Answer = std::optional<uint32_t>;  // nothing: a frame broken on the line
  struct Case {
    std::string name;
    // Two reads in a row must agree. {bit, 0, 0} settles on 0 at the third read, while {bit, 0,
    // bit, 0} fails after four although values recur, because no neighbours match.
    std::vector<Answer> boot;  // answers to the secure boot word, in turn
    bool refuse = false;       // the chip answers the first read with a failure status
    bool ok;
    bool secureBoot = false;
    bool linkFault = false;
    std::string message;
  } cases[] = {
      {"two clean reads", {0, 0}, false, true},
      {"a garbled read is outvoted", {kSecureBit, 0, 0}, false, true},
      {"a set bit read twice is believed", {kSecureBit, kSecureBit}, false, true, true},
      {"never the same twice",
       {kSecureBit, 0, kSecureBit, 0},
       false,
       false,
       false,
       true,
       "security fuse word 0x60008838 read differently each time (0x00100000, 0x00000000, 0x00100000, 0x00000000)"},
      {"broken framing",
       {std::nullopt},
       false,
       false,
       false,
       true,
       "read security fuses: read register: invalid SLIP escape 0xdb 0x41"},
      {"the chip refuses", {}, true, false, false, false, "failed to read register (status 01 07)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    size_t next = 0;
    int bootReads = 0;
    f.port->onFrame = [&](ScriptPort& p, const std::string& fr) {
      if (Code(fr) != cmd::kReadReg) return;
      const uint32_t addr = base::ReadLE32(Data(fr), 0);
      const std::string ok(4, '\0');
      // The encryption word reads the same each time, so the outcome depends on the secure boot
      // word alone.
      if (addr == kCrypt) {
        p.Queue(Reply(cmd::kReadReg, 0, ok));
        return;
      }
      ++bootReads;
      if (c.refuse) {
        p.Queue(Reply(cmd::kReadReg, 0, std::string("\x01\x07\x00\x00", 4)));
        return;
      }
      // Once the list runs out the chip answers 0. A loader that retried after the broken frame
      // would therefore succeed, so that case also shows that a framing error ends the read at
      // once.
      Answer a = next < c.boot.size() ? c.boot[next++] : Answer(0);
      p.Queue(a ? Reply(cmd::kReadReg, *a, ok) : std::string("\xC0\x01\xDB\x41\xC0", 5));
    };
    auto s = f.loader.Security(bg());
    ASSERT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().message());
    if (c.ok) {
      EXPECT_EQ(s->secureBoot, c.secureBoot);
      // Reading must stop as soon as two neighbouring answers agree, with no reads beyond the
      // listed ones.
      EXPECT_EQ(bootReads, static_cast<int>(c.boot.size()));
      continue;
    }
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_EQ(s.error().As<LinkFault>() != nullptr, c.linkFault);
    // The two payloads exclude each other here: a refusal carries CommandError and no LinkFault,
    // so a caller can tell a bad link from a chip that said no.
    EXPECT_EQ(s.error().As<CommandError>() != nullptr, c.refuse);
  }
}

TEST(IdentifyTest, WatchdogReset) {
  Fixture f;
  ChipScript chip;
  chip.attach(*f.port);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.loader.WatchdogReset(bg()));
  // The call returns only after a wait of at least half a second, which follows from no answer of
  // the chip and so must be built into WatchdogReset.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
  using W = std::pair<uint32_t, uint32_t>;
  // The value 2000 goes to 0x60008094 before 0x60008090 is written, the register that Connect sets
  // to 0 on USB. Both writes lie between the same opening and closing writes to 0x600080A8.
  EXPECT_THAT(chip.writes, ::testing::ElementsAre(W{0x600080A8, 0x50D83AA1}, W{0x60008094, 2000},
                                                  W{0x60008090, 0xD0000102}, W{0x600080A8, 0}));
}

}  // namespace
}  // namespace esp
