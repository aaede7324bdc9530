// Serial ports on POSIX termios (real ttys and pseudo-terminals alike), with
// libudev for the list of USB serial ports.

#include "platform/serial.h"
#include "platform/port_gate.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

namespace platform {

// In serial_baud.cpp: termios2 needs kernel headers that clash with <termios.h>.
int setArbitraryBaud(int fd, int baud);

using base::ErrnoError;
using base::Error;
using base::Fail;

const Error ErrPortClosed("serial port is closed");

namespace {

// A write that makes no progress for this long has lost its peer.
constexpr auto kWriteStall = std::chrono::seconds(10);

speed_t standardSpeed(int baud) {
  switch (baud) {
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 500000:
      return B500000;
    case 576000:
      return B576000;
    case 921600:
      return B921600;
    case 1000000:
      return B1000000;
    case 1152000:
      return B1152000;
    case 1500000:
      return B1500000;
    case 2000000:
      return B2000000;
    case 2500000:
      return B2500000;
    case 3000000:
      return B3000000;
    case 3500000:
      return B3500000;
    case 4000000:
      return B4000000;
    default:
      return 0;
  }
}

// Raw 8N1 without flow control. HUPCL stays on: closing the port drops the
// control lines, so a chip left held in reset by a cancelled job is released.
int applyMode(int fd, int baud) {
  struct termios tio {};
  if (::tcgetattr(fd, &tio) != 0) return errno;
  ::cfmakeraw(&tio);
  tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | IGNPAR);
  tio.c_iflag |= IGNBRK;
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD | HUPCL;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  speed_t speed = standardSpeed(baud);
  if (::cfsetispeed(&tio, speed ? speed : B38400) != 0 || ::cfsetospeed(&tio, speed ? speed : B38400) != 0) {
    return errno;
  }
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return errno;
  if (speed == 0) return setArbitraryBaud(fd, baud);
  return 0;
}

// The modem-line ioctls fail with ENOTTY (or EINVAL on older kernels) on a
// pseudo-terminal, which has no lines: that is "nothing to do", not a fault.
int setLine(int fd, int bit, bool asserted) {
  if (::ioctl(fd, asserted ? TIOCMBIS : TIOCMBIC, &bit) == 0) return 0;
  if (errno == ENOTTY || errno == EINVAL) return 0;
  return errno;
}

class PosixSerial : public SerialPort {
 public:
  PosixSerial(std::string path, int fd, int wake) : path_(std::move(path)), fd_(fd), wake_(wake) {}
  ~PosixSerial() override { Close(); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto use = gate_.Enter();
    if (!use) return Fail(use.error());
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    bool polledReadable = false;
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0 && !buf.empty()) {
        // Raw mode with VMIN 0: zero bytes after poll said "readable" is a hang-up.
        if (polledReadable) return Fail(disconnected("read"));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return Fail(ErrnoError("read " + path_, errno));
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || buf.empty()) return 0;
      auto r = wait(POLLIN, left);
      if (!r) return Fail(r.error());
      polledReadable = *r;
      if (!*r && std::chrono::steady_clock::now() >= deadline) return 0;
    }
  }

  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    auto use = gate_.Enter();
    if (!use) return Fail(use.error());
    size_t done = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        lastProgress = std::chrono::steady_clock::now();
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return Fail(ErrnoError("write " + path_, errno));
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lastProgress + kWriteStall -
                                                                        std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail(ErrnoError("write " + path_, ETIMEDOUT));
      auto r = wait(POLLOUT, left);
      if (!r) return Fail(r.error());
    }
    return done;
  }

  base::Result<> SetDTR(bool asserted) override { return line(TIOCM_DTR, asserted, "DTR"); }
  base::Result<> SetRTS(bool asserted) override { return line(TIOCM_RTS, asserted, "RTS"); }

  base::Result<> SetBaudRate(int baud) override {
    auto use = gate_.Enter();
    if (!use) return Fail(use.error());
    if (baud <= 0) return Fail(ErrnoError("set baud rate of " + path_, EINVAL));
    if (int err = applyMode(fd_, baud)) return Fail(ErrnoError("set baud rate of " + path_, err));
    return {};
  }

  base::Result<> SetReadTimeout(std::chrono::milliseconds timeout) override {
    auto use = gate_.Enter();
    if (!use) return Fail(use.error());
    timeout_ = timeout.count() < 0 ? std::chrono::milliseconds(0) : timeout;
    return {};
  }

  base::Result<> ResetInputBuffer() override {
    auto use = gate_.Enter();
    if (!use) return Fail(use.error());
    if (::tcflush(fd_, TCIFLUSH) != 0) return Fail(ErrnoError("flush " + path_, errno));
    return {};
  }

  base::Result<> Close() override {
    // Wakes any Read or Write waiting in poll; they see the port closing and return.
    const bool first = gate_.Close([&] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t ignored = ::write(wake_, &one, sizeof one);
    });
    if (!first) return {};
    int rc = ::close(fd_);
    int err = errno;
    ::close(wake_);
    if (rc != 0 && err != EINTR) return Fail(ErrnoError("close " + path_, err));
    return {};
  }

 private:
  // Waits for `events` on the port or for Close; true when the port is ready.
  base::Result<bool> wait(short events, std::chrono::milliseconds timeout) {
    struct pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
    if (n < 0) {
      if (errno == EINTR) return false;
      return Fail(ErrnoError("poll " + path_, errno));
    }
    if (fds[1].revents) return Fail(ErrPortClosed);
    if (fds[0].revents & POLLNVAL) return Fail(ErrPortClosed);
    if ((fds[0].revents & (POLLERR | POLLHUP)) && !(fds[0].revents & events)) {
      // Without data to hand out, a hang-up is the device going away.
      if (events == POLLIN) return true;  // the read that follows reports it
      return Fail(disconnected("write"));
    }
    return (fds[0].revents & events) != 0;
  }

  base::Result<> line(int bit, bool asserted, const char* name) {
    auto use = gate_.Enter();
    if (!use) return Fail(use.error());
    if (int err = setLine(fd_, bit, asserted))
      return Fail(ErrnoError(std::string("set ") + name + " on " + path_, err));
    return {};
  }

  Error disconnected(const std::string& op) const {
    return Error(op + " " + path_ + ": device disconnected").WithPayload(std::errc::no_such_device);
  }

  const std::string path_;
  const int fd_;
  const int wake_;
  std::chrono::milliseconds timeout_{0};

  detail::PortGate gate_;
};

}  // namespace

base::Result<std::unique_ptr<SerialPort>> OpenSerial(const std::string& path, int baud) {
  if (baud <= 0) return Fail(ErrnoError("open " + path, EINVAL));
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  auto fail = [&](const char* what, int err) {
    ::close(fd);
    return Fail(ErrnoError(std::string(what) + " " + path, err));
  };
  // The kernel raises both lines when a tty opens; drop them before anything
  // else, since on an ESP board RTS holds the chip in reset.
  if (!::isatty(fd)) return fail("open", ENOTTY);
  if (int err = setLine(fd, TIOCM_DTR | TIOCM_RTS, false)) return fail("clear DTR and RTS on", err);
  // TIOCEXCL keeps other opens out (except root's); the flock also stops a
  // second open by a cooperating program running as root, tests included.
  if (::ioctl(fd, TIOCEXCL) != 0) return fail("lock", errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail("lock", errno == EWOULDBLOCK ? EBUSY : errno);
  if (int err = applyMode(fd, baud)) return fail("configure", err);
  ::tcflush(fd, TCIOFLUSH);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail("eventfd for", errno);
  return std::unique_ptr<SerialPort>(new PosixSerial(path, fd, wake));
}

namespace {

std::string attr(udev_device* d, const char* name) {
  const char* v = d ? ::udev_device_get_sysattr_value(d, name) : nullptr;
  return v ? v : "";
}

}  // namespace

base::Result<std::vector<SerialPortInfo>> ListSerialPorts() {
  udev* u = ::udev_new();
  if (!u) return Fail("listing serial ports: udev is not available");
  udev_enumerate* en = ::udev_enumerate_new(u);
  if (!en) {
    ::udev_unref(u);
    return Fail("listing serial ports: udev enumeration failed");
  }
  std::vector<SerialPortInfo> out;
  int rc = ::udev_enumerate_add_match_subsystem(en, "tty");
  if (rc >= 0) rc = ::udev_enumerate_scan_devices(en);
  if (rc >= 0) {
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, ::udev_enumerate_get_list_entry(en)) {
      udev_device* dev = ::udev_device_new_from_syspath(u, ::udev_list_entry_get_name(entry));
      if (!dev) continue;
      const char* node = ::udev_device_get_devnode(dev);
      // The parent is owned by `dev` and released with it.
      udev_device* usb = ::udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
      if (node && usb) {
        SerialPortInfo info;
        info.path = node;
        info.vid = attr(usb, "idVendor");
        info.pid = attr(usb, "idProduct");
        info.product = attr(usb, "product");
        info.serialNumber = attr(usb, "serial");
        if (!info.vid.empty() && !info.pid.empty()) out.push_back(std::move(info));
      }
      ::udev_device_unref(dev);
    }
  }
  ::udev_enumerate_unref(en);
  ::udev_unref(u);
  if (rc < 0) return Fail(ErrnoError("listing serial ports", -rc));
  return out;
}

// Linux keeps no record of a device that failed to enumerate.
std::vector<std::string> ProblemPortHints() { return {}; }

}  // namespace platform
