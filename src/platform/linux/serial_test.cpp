/*
 * Runs the port returned by OpenSerial against a pseudo-terminal, so no hardware is needed. What
 * goes into the master comes out of the port's Read, and what the port writes is collected from
 * the master. The Pty is declared before the port, so at the end of a test the port closes first,
 * except where a hang-up is the point. Both collecting helpers loop because bytes may arrive in
 * pieces, and both give up eventually, so lost data fails a comparison instead of hanging the run.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/serial.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal pair: the test plays the device on the master side and
// the port under test opens the slave, as the ESP emulator does.
class Pty {
 public:
  // The slave can be opened only after grantpt and unlockpt. The name is copied at once because
  // ptsname returns a static buffer. EXPECT is used since ASSERT cannot return from a constructor.
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    path_ = ::ptsname(master_);
  }
  ~Pty() { ::close(master_); }
  int master() const { return master_; }
  const std::string& path() const { return path_; }

  void send(std::string_view s) { ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Returns fewer than `n` bytes when nothing arrives for two seconds or a read fails. Each read
  // asks for no more than is still missing: with `n` 256 and 100 bytes in hand, at most 156.
  std::string receive(size_t n) {
    std::string out;
    while (out.size() < n) {
      struct pollfd p {
        master_, POLLIN, 0
      };
      if (::poll(&p, 1, 2000) <= 0) break;
      char buf[256];
      ssize_t got = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

 private:
  int master_ = -1;
  std::string path_;
};

// A timed-out Read counts as one of the 50 tries, so with a 500 ms timeout a silent line ends this
// after about 25 seconds. The result may exceed `n`, because reads are not capped to the
// remainder.
std::string readAll(SerialPort& port, size_t n) {
  std::string out;
  uint8_t buf[64];
  for (int i = 0; i < 50 && out.size() < n; ++i) {
    auto got = port.Read(buf);
    if (!got) break;
    out.append(reinterpret_cast<char*>(buf), *got);
  }
  return out;
}

std::optional<std::errc> errnoOf(const base::Error& e) {
  if (const auto* p = e.As<std::errc>()) return *p;
  return std::nullopt;
}

TEST(SerialTest, RawBytesBothWays) {
  Pty pty;
  auto port = OpenSerial(pty.path(), 115200);
  ASSERT_TRUE(port) << port.error().message();
  ASSERT_TRUE((*port)->SetReadTimeout(500ms));

  // Every byte value passes unchanged: no echo, no CR/LF mapping, no flow-control characters.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Nothing drains the master during this call, so the data must fit in the terminal's buffers, or
  // Write would stall until its time limit.
  auto wrote = (*port)->Write({reinterpret_cast<const uint8_t*>(all.data()), all.size()});
  ASSERT_TRUE(wrote) << wrote.error().message();
  EXPECT_EQ(*wrote, all.size());
  EXPECT_EQ(pty.receive(all.size()), all);

  // Sent only after the open, which flushes both queues and would discard earlier bytes.
  pty.send(all);
  EXPECT_EQ(readAll(**port, all.size()), all);
}

TEST(SerialTest, LineModeIsRaw8N1) {
  Pty pty;
  auto port = OpenSerial(pty.path(), 115200);
  ASSERT_TRUE(port) << port.error().message();
  // On Linux the termios calls on the master reach the slave's settings.
  auto mode = [&] {
    struct termios t {};
    EXPECT_EQ(::tcgetattr(pty.master(), &t), 0);
    return t;
  };
  struct termios t = mode();
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B115200));

  // A baud change re-applies the mode: echo and flow control set behind our back are cleared again.
  int other = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  t.c_lflag |= ECHO;
  t.c_iflag |= IXON;
  ASSERT_EQ(::tcsetattr(other, TCSANOW, &t), 0);
  ::close(other);
  // Shows the outside change took effect; otherwise the checks after SetBaudRate would prove
  // nothing.
  ASSERT_NE(mode().c_lflag & ECHO, 0u);
  ASSERT_TRUE((*port)->SetBaudRate(460800));
  t = mode();
  EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B460800));
  EXPECT_EQ(t.c_lflag & ECHO, 0u);
  EXPECT_EQ(t.c_iflag & IXON, 0u);

  // A rate without a termios constant goes through termios2.
  auto odd = (*port)->SetBaudRate(250000);
  EXPECT_TRUE(odd) << odd.error().message();
  EXPECT_FALSE((*port)->SetBaudRate(0));
}

TEST(SerialTest, ControlLinesOnAPtyAreNoOps) {
  Pty pty;
  auto port = OpenSerial(pty.path(), 115200);
  ASSERT_TRUE(port) << port.error().message();
  // Both levels are tried because raising and dropping a line use different ioctls.
  for (bool level : {true, false}) {
    auto dtr = (*port)->SetDTR(level);
    EXPECT_TRUE(dtr) << dtr.error().message();
    auto rts = (*port)->SetRTS(level);
    EXPECT_TRUE(rts) << rts.error().message();
  }
}

TEST(SerialTest, ReadTimeoutAndDiscard) {
  Pty pty;
  auto port = OpenSerial(pty.path(), 115200);
  ASSERT_TRUE(port) << port.error().message();
  ASSERT_TRUE((*port)->SetReadTimeout(50ms));
  uint8_t buf[16];
  // Silence until the timeout is a success with a count of zero, not an error.
  auto got = (*port)->Read(buf);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 0u);

  pty.send("stale");
  // Gives the bytes time to reach the port's input queue; a flush before that would miss them.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE((*port)->ResetInputBuffer());
  pty.send("fresh");
  EXPECT_EQ(readAll(**port, 5), "fresh");
}

TEST(SerialTest, OpenFailuresCarryErrno) {
  auto missing = OpenSerial("/dev/no-such-serial-port", 115200);
  ASSERT_FALSE(missing);
  EXPECT_EQ(errnoOf(missing.error()), std::errc::no_such_file_or_directory);

  support::TempDir dir;
  // A plain file opens without trouble and is turned away by the isatty check, hence ENOTTY.
  auto notTTY = OpenSerial(dir.Write("plain", ""), 115200);
  ASSERT_FALSE(notTTY);
  EXPECT_EQ(errnoOf(notTTY.error()), std::errc::inappropriate_io_control_operation);
}

TEST(SerialTest, ExclusiveUse) {
  Pty pty;
  auto first = OpenSerial(pty.path(), 115200);
  ASSERT_TRUE(first) << first.error().message();
  auto second = OpenSerial(pty.path(), 115200);
  ASSERT_FALSE(second);
  // The refusal comes from open itself or, for root, from flock, whose EWOULDBLOCK is reported as
  // EBUSY too.
  EXPECT_EQ(errnoOf(second.error()), std::errc::device_or_resource_busy);

  ASSERT_TRUE((*first)->Close());
  auto again = OpenSerial(pty.path(), 115200);
  EXPECT_TRUE(again) << again.error().message();
}

TEST(SerialTest, CloseEndsAWaitingRead) {
  Pty pty;
  auto port = OpenSerial(pty.path(), 115200);
  ASSERT_TRUE(port) << port.error().message();
  ASSERT_TRUE((*port)->SetReadTimeout(10s));
  std::optional<base::Result<size_t>> result;
  std::thread reader([&] {
    uint8_t buf[16];
    result = (*port)->Read(buf);
  });
  // Lets the reader reach its poll. Should Close still win the race, Read fails on entry with the
  // same error.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE((*port)->Close());
  reader.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(ErrPortClosed));
  EXPECT_TRUE((*port)->Close()) << "closing twice is harmless";
  EXPECT_FALSE((*port)->SetDTR(true));
}

TEST(SerialTest, PeerHangUpIsAnError) {
  auto pty = std::make_unique<Pty>();
  auto port = OpenSerial(pty->path(), 115200);
  ASSERT_TRUE(port) << port.error().message();
  ASSERT_TRUE((*port)->SetReadTimeout(1s));
  // Closes the master while the port stays open, which hangs up the slave.
  pty.reset();
  uint8_t buf[16];
  auto got = (*port)->Read(buf);
  EXPECT_FALSE(got);
}

TEST(SerialTest, ListingUSBPortsSucceeds) {
  // Containers and CI machines have no USB serial devices; the listing must
  // still work and every row must be a device node with its ids.
  auto ports = ListSerialPorts();
  ASSERT_TRUE(ports) << ports.error().message();
  for (const auto& p : *ports) {
    // Matches only at position 0, so this is a prefix test.
    EXPECT_EQ(p.path.rfind("/dev/", 0), 0u) << p.path;
    EXPECT_EQ(p.vid.size(), 4u) << p.path;
    EXPECT_EQ(p.pid.size(), 4u) << p.path;
  }
}

}  // namespace
}  // namespace platform
