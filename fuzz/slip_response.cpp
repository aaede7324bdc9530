// The chip's side of the serial link: whatever bytes arrive, the SLIP decoder
// and the matching of answers to commands end in a value or an error.

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/context.h"
#include "esp/commands.h"
#include "esp/internal.h"
#include "fuzz.h"

namespace {

// Hands out the input in reads of a fixed size; at its end every read fails,
// so no wait outlasts the input.
class InputPort : public esp::Port {
 public:
  InputPort(std::string_view in, size_t chunk) : in_(in), chunk_(chunk) {}

  int BaudRate() const override { return esp::kROMBaud; }
  base::Result<> Close() override { return {}; }
  bool DTR() const override { return false; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (in_.empty()) return base::Fail("end of input");
    size_t n = std::min({buf.size(), chunk_, in_.size()});
    std::memcpy(buf.data(), in_.data(), n);
    in_.remove_prefix(n);
    return n;
  }
  base::Result<> ResetInputBuffer() override { return {}; }
  base::Result<> SetBaudRate(int) override { return {}; }
  base::Result<> SetDTR(bool) override { return {}; }
  base::Result<> SetRTS(bool) override { return {}; }
  base::Result<> SetReadTimeout(std::chrono::milliseconds) override { return {}; }
  base::Result<size_t> Write(std::span<const uint8_t> data) override { return data.size(); }

 private:
  std::string_view in_;
  size_t chunk_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // The first bytes pick the operation, how the bytes arrive and the command
  // whose answer is awaited; the rest is what the chip sends.
  const uint8_t op = data[0], code = data[2];
  const size_t chunk = 1 + data[1] % 64;
  const size_t statusAt = (op & 0x80) ? 4 : 2;  // the ROM's status or the stub's
  auto port = std::make_shared<InputPort>(fuzz::Text(data + 3, size - 3), chunk);
  esp::detail::OpenLoader loader(port);
  const auto ctx = base::Context::Background();
  const auto wait = std::chrono::milliseconds(1000);

  switch ((op & 0x7F) % 5) {
    case 0:  // any answer, as the sync and the reads that skip boot text take it
      while (loader.response(ctx, 0, wait)) {
      }
      break;
    case 1: {  // one command's answer with its status bytes
      auto r = loader.check(ctx, "fuzz", code, {}, 0, statusAt, wait);
      if (r) fuzz::Require(r->data.size() == statusAt, "check gives exactly the bytes before the status");
      break;
    }
    case 2:
      (void)loader.Chip(ctx);
      break;
    case 3:
      (void)loader.Security(ctx);
      break;
    case 4:
      (void)loader.FlashMD5(ctx, 0, 4096);
      break;
  }
  return 0;
}
