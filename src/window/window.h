#pragma once

// The desktop window: a GTK 3 window around a WebKitGTK web view whose every
// request is served in process by the local server, through a private URI
// scheme instead of a TCP port.

#include <functional>

#include "base/error.h"
#include "desktop/server.h"

namespace window {

// Builds the application and its window, installs the native pickers and the
// browser hook on `server`, and runs the event loop until the application
// quits. Closing and quitting are refused while `deviceActive` answers true.
// `onQuit` runs once when the application shuts down, before Run returns.
// Fails when the window cannot be shown (no display, or a build without it).
base::Result<> Run(desktop::Server& server, std::function<bool()> deviceActive, std::function<void()> onQuit);

}  // namespace window
