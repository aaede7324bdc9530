/*
 * Adapts a platform serial port to the Port interface, so that the bootloader link depends on that
 * interface alone. OpenSerial opens the platform port and hands its ownership to a PlatformPort;
 * most calls then pass straight through with their results unchanged.
 */
#include "esp/port.h"

#include "platform/serial.h"

namespace esp {

namespace {

// The Port on a platform serial port: it records the DTR level it set and
// the baud rate that was last applied successfully.
class PlatformPort : public Port {
 public:
  PlatformPort(std::unique_ptr<platform::SerialPort> port, int baud) : port_(std::move(port)), baud_(baud) {}

  int BaudRate() const override { return baud_; }
  bool DTR() const override { return dtr_; }
  base::Result<> Close() override { return port_->Close(); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return port_->Read(buf); }
  base::Result<size_t> Write(std::span<const uint8_t> data) override { return port_->Write(data); }
  base::Result<> ResetInputBuffer() override { return port_->ResetInputBuffer(); }
  base::Result<> SetRTS(bool asserted) override { return port_->SetRTS(asserted); }
  base::Result<> SetReadTimeout(std::chrono::milliseconds t) override { return port_->SetReadTimeout(t); }

  base::Result<> SetBaudRate(int baud) override {
    // The rate is remembered after the port accepts it: opened at 115200, a refused change to
    // 921600 leaves BaudRate() at 115200.
    auto r = port_->SetBaudRate(baud);
    if (r) baud_ = baud;
    return r;
  }
  base::Result<> SetDTR(bool asserted) override {
    // Recorded before the call, so DTR() gives the level last asked for, whatever the port
    // answers.
    dtr_ = asserted;
    return port_->SetDTR(asserted);
  }

 private:
  std::unique_ptr<platform::SerialPort> port_;
  bool dtr_ = false;
  int baud_;
};

}  // namespace

base::Result<std::shared_ptr<Port>> OpenSerial(const std::string& path, int baud) {
  auto port = platform::OpenSerial(path, baud);
  if (!port) return base::Fail(port.error());
  return std::make_shared<PlatformPort>(std::move(*port), baud);
}

}  // namespace esp
