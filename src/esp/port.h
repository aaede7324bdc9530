#pragma once

// The serial port as the bootloader link sees it, and its implementation on
// the platform's serial ports. Tests put an in-process chip model behind the
// same interface.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace esp {

class Port {
 public:
  virtual ~Port() = default;

  virtual int BaudRate() const = 0;
  virtual base::Result<> Close() = 0;
  // The DTR level last set through this port (the line is never read back).
  virtual bool DTR() const = 0;
  // Up to buf.size() bytes, waiting at most the read timeout; 0 when it passed.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual base::Result<> ResetInputBuffer() = 0;
  virtual base::Result<> SetBaudRate(int baud) = 0;
  virtual base::Result<> SetDTR(bool asserted) = 0;
  virtual base::Result<> SetRTS(bool asserted) = 0;
  virtual base::Result<> SetReadTimeout(std::chrono::milliseconds timeout) = 0;
  virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;
};

// Opens the platform serial port `path` at `baud`, 8N1, with DTR and RTS
// deasserted. Errors are the platform's, unchanged (they carry the errno).
base::Result<std::shared_ptr<Port>> OpenSerial(const std::string& path, int baud);

}  // namespace esp
