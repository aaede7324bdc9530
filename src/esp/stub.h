#pragma once

// The ESP32-C3 flasher stub built into the program: a small loader that the
// ROM bootloader runs from RAM, giving faster and richer flash commands.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace esp {

// The decoded stub document.
struct StubImage {
  uint32_t Entry = 0;  // entry address
  std::string Text;    // code segment
  uint32_t TextStart = 0;
  std::string Data;  // data segment
  uint32_t DataStart = 0;
};

// The built-in stub, decoded.
base::Result<StubImage> BundledStub();

// The built-in stub's size in bytes: its code plus its data.
base::Result<int64_t> StubSize();

}  // namespace esp
