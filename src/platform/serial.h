#pragma once

// Serial ports: the byte link to a device's bootloader, and the list of the
// USB serial ports plugged in.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// One open serial port. Errors carry the errno as a std::errc payload (see
// base::ErrnoError), so callers can tell a refused permission (EACCES) or a
// missing device (ENOENT, ENODEV, ENXIO) from other failures. On Windows the
// system's error is turned into the same payload (a refused open is EACCES,
// a port that is missing or was unplugged is ENODEV).
//
// Close may be called from another thread while a Read or Write waits: the
// waiting call then ends with an error, and the descriptor is released only
// after every call in progress has returned.
class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Reads up to buf.size() bytes, waiting at most the read timeout for the
  // first one; 0 bytes means the timeout passed.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all of `data`, waiting while the driver's buffer is full; fails
  // when the port takes nothing for 10 s (a peer that stopped reading).
  virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;

  // Modem control lines. On ports without them (pseudo-terminals) these
  // succeed and do nothing.
  virtual base::Result<> SetDTR(bool asserted) = 0;
  virtual base::Result<> SetRTS(bool asserted) = 0;

  // Re-applies the whole line mode (8N1, raw, no flow control) at `baud`.
  virtual base::Result<> SetBaudRate(int baud) = 0;
  virtual base::Result<> SetReadTimeout(std::chrono::milliseconds timeout) = 0;
  // Drops whatever was received and not read yet.
  virtual base::Result<> ResetInputBuffer() = 0;
  // Releases the port; later calls fail. Closing twice is not an error.
  virtual base::Result<> Close() = 0;
};

// The error of any operation on a closed port.
extern const base::Error ErrPortClosed;

// Opens `path` (a device node, or a port name such as "COM7") for exclusive
// use at `baud`, 8 data bits, no parity, 1 stop bit, raw, without flow
// control, with DTR and RTS deasserted.
base::Result<std::unique_ptr<SerialPort>> OpenSerial(const std::string& path, int baud);

// A USB serial port as the system enumerates it.
struct SerialPortInfo {
  std::string path;          // device node or port name, such as /dev/ttyACM0 or COM7
  std::string vid, pid;      // USB vendor and product ids as four hex digits ("303a")
  std::string product;       // USB product text; may be empty
  std::string serialNumber;  // USB serial number text; may be empty
};

// The USB serial ports present now, in no particular order.
base::Result<std::vector<SerialPortInfo>> ListSerialPorts();

// The ports where a device stuck in the failed-descriptor state ("Code 43")
// was last seen, sorted. Only Windows keeps such records; empty elsewhere.
std::vector<std::string> ProblemPortHints();

}  // namespace platform
