#pragma once

// The ESP32-C3 as this program meets it: the one chip the AI Solvenar is
// built on. Header-only, so that every package that reasons about the device
// (the bootloader link, image checks, downloads) shares one description.

#include <cstdint>

namespace esp {

// The AI Solvenar's flash: 8 MiB. No image, backup or download may exceed it.
inline constexpr int64_t kFlashSize = 8 * 1024 * 1024;

}  // namespace esp
