// Firmware files from the site or the user: the header check before a USB
// flash, the bootloader check of the flash job and the deep check before a
// wireless install take any bytes.

#include "firmware/firmware.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view image = fuzz::Text(data, size);
  (void)firmware::CheckHeader(image.substr(0, firmware::kHeaderPrefix));
  (void)firmware::CheckBootloader(image);
  if (auto r = firmware::InspectRecovery(image, "")) {
    fuzz::Require(r->AppOffset >= 0 && r->AppLength > 0 && r->AppOffset + r->AppLength <= int64_t(size),
                  "the application lies inside the file");
    fuzz::Require(r->SHA256.size() == 64, "the digest is 64 hex digits");
  }
  return 0;
}
