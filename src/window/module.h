#pragma once

// The window's toolkit half (GTK 3 and WebKitGTK 4.1) is a module of its
// own that the program loads only when it opens a window, so that a headless
// program never maps those libraries. The module resolves the program's own
// functions (the server, logging, the platform layer) against the program
// that loads it, and exports this one entry point.

#include <functional>

#include "base/error.h"
#include "desktop/server.h"

// Runs the window as window::Run describes.
extern "C" base::Result<> sp_window_run(desktop::Server& server, std::function<bool()> deviceActive,
                                        std::function<void()> onQuit);

namespace window {

inline constexpr const char* kModuleEntry = "sp_window_run";
// Where an installed program finds its module, relative to its own folder.
inline constexpr const char* kInstalledModuleDir = "../lib/solvenar-plays";

}  // namespace window
