#include "esp/port.h"

#include "platform/serial.h"

namespace esp {

serialPort::serialPort(std::unique_ptr<platform::SerialPort> port, int baud) : port_(std::move(port)), baud_(baud) {}

serialPort::~serialPort() = default;

base::Result<> serialPort::Close() { return port_->Close(); }

base::Result<size_t> serialPort::Read(std::span<uint8_t> buf) { return port_->Read(buf); }

base::Result<> serialPort::ResetInputBuffer() { return port_->ResetInputBuffer(); }

base::Result<> serialPort::SetBaudRate(int baud) {
  auto r = port_->SetBaudRate(baud);
  if (r) baud_ = baud;
  return r;
}

base::Result<> serialPort::SetDTR(bool asserted) {
  dtr_ = asserted;
  return port_->SetDTR(asserted);
}

base::Result<> serialPort::SetRTS(bool asserted) { return port_->SetRTS(asserted); }

base::Result<> serialPort::SetReadTimeout(std::chrono::milliseconds timeout) { return port_->SetReadTimeout(timeout); }

base::Result<size_t> serialPort::Write(std::span<const uint8_t> data) { return port_->Write(data); }

base::Result<std::shared_ptr<Port>> OpenSerial(const std::string& path, int baud) {
  auto port = platform::OpenSerial(path, baud);
  if (!port) return base::Fail(port.error());
  return std::make_shared<serialPort>(std::move(*port), baud);
}

}  // namespace esp
