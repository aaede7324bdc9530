// The window for builds without GTK 3 and WebKitGTK 4.1: window mode says
// what is missing instead of failing later in some obscure way.

#include "window/window.h"

namespace window {

base::Result<> Run(desktop::Server&, std::function<bool()>, std::function<void()>) {
  return base::Fail("this build has no window (GTK 3 and WebKitGTK 4.1 were not built in); start it with -headless");
}

}  // namespace window
