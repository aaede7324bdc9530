// Serial ports on Windows: a COM port opened for overlapped I/O, so that
// every wait also watches for Close and a waiting call can be ended from
// another thread.

#include "platform/serial.h"
#include "platform/port_gate.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "base/windows/error.h"
#include "base/windows/wide.h"
#include "platform/windows/serial_internal.h"

namespace platform {

using base::Error;
using base::Fail;

const Error ErrPortClosed("serial port is closed");

namespace {

// A write that makes no progress for this long has lost its peer.
constexpr auto kWriteStall = std::chrono::seconds(10);
// How long past the driver's own read timeout a read is left before it is
// cancelled, for drivers that do not keep their timeouts.
constexpr auto kReadGrace = std::chrono::milliseconds(500);

// ERROR_NO_SUCH_DEVICE, which mingw-w64's headers lack.
constexpr DWORD kNoSuchDevice = 433;

std::optional<std::errc> portErrc(DWORD code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
      return std::errc::permission_denied;
    // A port that does not exist, and the answers of a USB port whose
    // device was unplugged while it was open.
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_UNIT:
    case ERROR_BAD_COMMAND:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case kNoSuchDevice:
    case ERROR_GEN_FAILURE:
      return std::errc::no_such_device;
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return std::errc::device_or_resource_busy;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
      return std::errc::not_supported;
    case ERROR_SEM_TIMEOUT:
    case ERROR_TIMEOUT:
      return std::errc::timed_out;
    case ERROR_OPERATION_ABORTED:
      return std::errc::operation_canceled;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
      return std::errc::invalid_argument;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
      return std::errc::not_enough_memory;
    default:
      if (int e = base::ErrnoOfWindowsError(code)) return std::errc(e);
      return std::nullopt;
  }
}

// "COM7" names a port in the device namespace, where COM10 and above
// exist only; any other text (already "\\.\COM7", a test's file) is opened as it is.
std::wstring devicePath(const std::string& path) {
  std::wstring wide = base::Wide(path);
  return IsCOMPortName(wide) ? L"\\\\.\\" + wide : wide;
}

// A manual-reset event for one overlapped transfer.
class Event {
 public:
  Event() : h_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() {
    if (h_) ::CloseHandle(h_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

DWORD millis(std::chrono::milliseconds d) {
  return static_cast<DWORD>(std::clamp<int64_t>(d.count(), 0, INFINITE - 1));
}

// Raw 8N1 without flow control of any kind. The DTR and RTS levels are kept
// as the port was last told: applying a DCB sets both lines.
base::Result<> applyMode(HANDLE h, int baud, bool dtr, bool rts, const std::string& path) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(h, &dcb)) return Fail(PortError("read the line mode of " + path, ::GetLastError()));
  dcb.BaudRate = static_cast<DWORD>(baud);
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
  dcb.fAbortOnError = FALSE;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  if (!::SetCommState(h, &dcb)) return Fail(PortError("set the line mode of " + path, ::GetLastError()));
  return {};
}

class WinSerial : public SerialPort {
 public:
  WinSerial(std::string path, HANDLE h, HANDLE closing) : path_(std::move(path)), h_(h), closing_(closing) {}
  ~WinSerial() override { Close(); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto use = gate_.Enter();
    if (!use) return Fail(use.error());
    if (buf.empty()) return 0;
    const auto timeout = std::chrono::milliseconds(timeoutMs_.load());
    auto queued = inQueue();
    if (!queued) return Fail(queued.error());
    size_t got = 0;
    if (*queued == 0) {
      if (timeout.count() == 0) return 0;
      // Nothing there yet: a one-byte read, which the driver ends after the
      // read timeout (see SetReadTimeout), waits for the first byte.
      auto first = transfer(Op::Read, buf.data(), 1, timeout + kReadGrace);
      if (!first) return Fail(first.error());
      if (*first == 0) return 0;
      got = 1;
      queued = inQueue();
      if (!queued) return got;
    }
    // What the driver holds now is handed out without waiting.
    DWORD more = static_cast<DWORD>(std::min<size_t>({*queued, buf.size() - got, MAXDWORD}));
    if (more == 0) return got;
    auto rest = transfer(Op::Read, buf.data() + got, more, timeout + kReadGrace);
    if (!rest) return got ? base::Result<size_t>(got) : Fail(rest.error());
    return got + *rest;
  }

  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    auto use = gate_.Enter();
    if (!use) return Fail(use.error());
    size_t done = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    while (done < data.size()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lastProgress + kWriteStall -
                                                                        std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return Fail(Error("write " + path_ + ": the port took nothing for 10 s").WithPayload(std::errc::timed_out));
      }
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, MAXDWORD));
      auto n = transfer(Op::Write, const_cast<uint8_t*>(data.data() + done), chunk, left);
      if (!n) return Fail(n.error());
      if (*n > 0) {
        done += *n;
        lastProgress = std::chrono::steady_clock::now();
      }
    }
    return done;
  }

  base::Result<> SetDTR(bool asserted) override {
    auto use = gate_.Enter();
    if (!use) return Fail(use.error());
    if (auto r = line(asserted ? SETDTR : CLRDTR, "DTR"); !r) return r;
    dtr_ = asserted;
    return {};
  }

  base::Result<> SetRTS(bool asserted) override {
    auto use = gate_.Enter();
    if (!use) return Fail(use.error());
    if (auto r = line(asserted ? SETRTS : CLRRTS, "RTS"); !r) return r;
    rts_ = asserted;
    return {};
  }

  base::Result<> SetBaudRate(int baud) override {
    auto use = gate_.Enter();
    if (!use) return Fail(use.error());
    if (baud <= 0) {
      return Fail(Error("set baud rate of " + path_ + ": not a baud rate").WithPayload(std::errc::invalid_argument));
    }
    return applyMode(h_, baud, dtr_, rts_, path_);
  }

  // The driver ends a read after `timeout` even when nothing came; the
  // reads that need it (the wait for a first byte) ask for one byte.
  base::Result<> SetReadTimeout(std::chrono::milliseconds timeout) override {
    auto use = gate_.Enter();
    if (!use) return Fail(use.error());
    if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);
    if (timeout.count() > 0) {
      COMMTIMEOUTS t{};
      t.ReadTotalTimeoutConstant = millis(timeout);
      if (!::SetCommTimeouts(h_, &t)) return Fail(PortError("set the timeouts of " + path_, ::GetLastError()));
    }
    timeoutMs_ = timeout.count();
    return {};
  }

  base::Result<> ResetInputBuffer() override {
    auto use = gate_.Enter();
    if (!use) return Fail(use.error());
    if (!::PurgeComm(h_, PURGE_RXCLEAR | PURGE_RXABORT)) {
      return Fail(PortError("flush " + path_, ::GetLastError()));
    }
    return {};
  }

  base::Result<> Close() override {
    // Every wait also waits on the closing event: waiting calls cancel their
    // transfer, wait for it to end and return.
    if (!gate_.Close([&] { ::SetEvent(closing_); })) return {};
    bool ok = ::CloseHandle(h_);
    DWORD err = ::GetLastError();
    ::CloseHandle(closing_);
    if (!ok) return Fail(PortError("close " + path_, err));
    return {};
  }

 private:
  enum class Op { Read, Write };

  bool closing() const { return ::WaitForSingleObject(closing_, 0) == WAIT_OBJECT_0; }

  // One overlapped read or write, waited for at most `limit` or until Close.
  // A transfer still running then is cancelled; the bytes it moved count.
  base::Result<size_t> transfer(Op op, uint8_t* data, DWORD size, std::chrono::milliseconds limit) {
    const char* what = op == Op::Read ? "read " : "write ";
    Event done;
    if (!done.get()) return Fail(PortError(what + path_, ::GetLastError()));
    OVERLAPPED ov{};
    ov.hEvent = done.get();
    BOOL started =
        op == Op::Read ? ::ReadFile(h_, data, size, nullptr, &ov) : ::WriteFile(h_, data, size, nullptr, &ov);
    if (!started) {
      DWORD err = ::GetLastError();
      if (err != ERROR_IO_PENDING) return Fail(PortError(what + path_, err));
      HANDLE waits[2] = {ov.hEvent, closing_};
      if (::WaitForMultipleObjects(2, waits, FALSE, millis(limit)) != WAIT_OBJECT_0) ::CancelIoEx(h_, &ov);
    }
    // Waits for the transfer's end even after a cancel: the driver writes
    // into `ov` and `data` until then.
    DWORD n = 0;
    BOOL ok = ::GetOverlappedResult(h_, &ov, &n, TRUE);
    DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
    if (closing()) return Fail(ErrPortClosed);
    // A cancelled or timed-out transfer is not a failure: it moved `n` bytes.
    if (ok || err == ERROR_OPERATION_ABORTED || err == ERROR_SEM_TIMEOUT || err == ERROR_TIMEOUT) return n;
    return Fail(PortError(what + path_, err));
  }

  // The bytes the driver has received and not handed out yet.
  base::Result<size_t> inQueue() {
    DWORD errors = 0;
    COMSTAT stat{};
    if (!::ClearCommError(h_, &errors, &stat)) return Fail(PortError("read " + path_, ::GetLastError()));
    return stat.cbInQue;
  }

  // Ports without modem lines (virtual ones; Wine's on a pseudo-terminal)
  // refuse the request: that is "nothing to do", not a fault.
  base::Result<> line(DWORD function, const char* name) {
    if (::EscapeCommFunction(h_, function)) return {};
    DWORD err = ::GetLastError();
    if (err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION) return {};
    return Fail(PortError(std::string("set ") + name + " on " + path_, err));
  }

  const std::string path_;
  const HANDLE h_;
  const HANDLE closing_;
  std::atomic<int64_t> timeoutMs_{0};
  // The line levels last set, which SetBaudRate keeps; changed only by
  // SetDTR and SetRTS, which one thread calls.
  bool dtr_ = false, rts_ = false;

  detail::PortGate gate_;
};

}  // namespace

base::Error PortError(std::string_view what, DWORD code) {
  // The system's text; the Windows code itself rides on the wrapped error.
  const std::string message = base::WindowsError(what, code).message();
  Error e = Error(message).WithCause(
      Error(message).WithPayload(std::error_code(static_cast<int>(code), std::system_category())));
  auto errc = portErrc(code);
  return errc ? e.WithPayload(*errc) : e;
}

base::Result<std::unique_ptr<SerialPort>> OpenSerial(const std::string& path, int baud) {
  if (baud <= 0) return Fail(Error("open " + path + ": not a baud rate").WithPayload(std::errc::invalid_argument));
  HANDLE h = ::CreateFileW(devicePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(PortError("open " + path, ::GetLastError()));
  auto fail = [&](Error e) {
    ::CloseHandle(h);
    return Fail(std::move(e));
  };
  DCB probe{};
  probe.DCBlength = sizeof probe;
  if (::GetFileType(h) != FILE_TYPE_CHAR || !::GetCommState(h, &probe)) {
    return fail(
        Error("open " + path + ": not a serial port").WithPayload(std::errc::inappropriate_io_control_operation));
  }
  // Both lines deasserted before anything else: on an ESP board RTS holds
  // the chip in reset.
  if (auto r = applyMode(h, baud, false, false, path); !r) return fail(r.error());
  // Reads wait through the driver's total timeout only; writes never time
  // out in the driver (Write watches for a stall itself).
  COMMTIMEOUTS timeouts{};
  if (!::SetCommTimeouts(h, &timeouts)) return fail(PortError("set the timeouts of " + path, ::GetLastError()));
  ::PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
  HANDLE closing = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!closing) return fail(PortError("open " + path, ::GetLastError()));
  return std::unique_ptr<SerialPort>(new WinSerial(path, h, closing));
}

}  // namespace platform
