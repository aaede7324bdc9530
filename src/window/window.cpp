// window::Run for the program: loads the window module and runs it.

#include "window/window.h"

#ifdef SP_WINDOW_MODULE
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "base/fs.h"
#include "window/module.h"

namespace window {

namespace {

#ifdef SP_WINDOW_MODULE
// The folder of the running program; empty when the system will not say.
std::string programDir() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return base::DirName(std::string(buf.data(), static_cast<size_t>(n)));
}

// Beside the program (the build folder), then in its library folder (an
// installed program: /usr/bin and /usr/lib/solvenar-plays).
std::vector<std::string> modulePaths() {
  const std::string dir = programDir();
  if (dir.empty()) return {};
  return {base::JoinPath(dir, SP_WINDOW_MODULE),
          base::CleanPath(base::JoinPath(base::JoinPath(dir, kInstalledModuleDir), SP_WINDOW_MODULE))};
}

using Entry = decltype(&sp_window_run);

base::Result<Entry> load() {
  const auto paths = modulePaths();
  std::string found;
  for (const auto& p : paths) {
    if (base::Exists(p)) {
      found = p;
      break;
    }
  }
  if (found.empty()) {
    std::string looked;
    for (const auto& p : paths) looked += (looked.empty() ? "" : " or ") + p;
    return base::Fail("cannot open the window: its module " SP_WINDOW_MODULE " is not installed (looked for " + looked +
                      "); reinstall the solvenar-plays package, or start the program with -headless");
  }
  // Never closed: the toolkit cannot be unloaded once it has run.
  void* handle = ::dlopen(found.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return base::Fail("cannot open the window: loading " + found + " failed: " + (why ? why : "unknown error") +
                      " (GTK 3 and WebKitGTK 4.1 must be installed: libgtk-3-0 and libwebkit2gtk-4.1-0)");
  }
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, kModuleEntry));
  if (!entry) return base::Fail("cannot open the window: " + found + " has no entry point " + kModuleEntry);
  return entry;
}
#endif

}  // namespace

base::Result<> Run(desktop::Server& server, std::function<bool()> deviceActive, std::function<void()> onQuit) {
#ifdef SP_WINDOW_MODULE
  auto entry = load();
  if (!entry) return base::Fail(entry.error());
  return (*entry)(server, std::move(deviceActive), std::move(onQuit));
#else
  (void)server;
  (void)deviceActive;
  (void)onQuit;
  return base::Fail("this build has no window (GTK 3 and WebKitGTK 4.1 were not built in); start it with -headless");
#endif
}

}  // namespace window
