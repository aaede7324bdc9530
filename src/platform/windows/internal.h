#pragma once

// What the Windows platform files share with their tests.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace platform {

// "zh" for a Chinese user interface language (any region or script), else "en".
std::string LanguageOf(uint16_t langId);

// The console control handler StopSignals installs. For a close, logoff or
// shutdown it returns once the StopSignals object is destroyed or `grace`
// has passed, whichever comes first.
BOOL HandleConsoleEvent(DWORD type, std::chrono::milliseconds grace);

}  // namespace platform
