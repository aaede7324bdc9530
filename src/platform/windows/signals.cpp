// Stop requests on Windows: the console's control events. The system calls
// the handler on a thread it starts for the event, so no thread of the
// program is interrupted; the handler records the request and wakes Wait.

#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "base/windows/error.h"
#include "platform/platform.h"
#include "platform/windows/internal.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

// How long a close, logoff or shutdown waits for the program's shutdown.
// Windows itself ends the program about five seconds after a close.
constexpr auto kCloseGrace = 4000ms;

class ConsoleStop;

// What the handler, a plain function, reaches. Never destroyed: a handler
// may still run while the process exits.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  ConsoleStop* current = nullptr;  // the live object, if any
};
Shared& shared() {
  static Shared* s = new Shared;
  return *s;
}

BOOL WINAPI onConsoleEvent(DWORD type) { return HandleConsoleEvent(type, kCloseGrace); }

class ConsoleStop : public StopSignals {
 public:
  ~ConsoleStop() override {
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    Shared& s = shared();
    std::lock_guard lock(s.mu);
    if (s.current == this) s.current = nullptr;
    s.cv.notify_all();  // a close handler waiting for this may return now
  }

  void Wait() override {
    Shared& s = shared();
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return requested; });
  }

  bool requested = false;  // under shared().mu
};

}  // namespace

BOOL HandleConsoleEvent(DWORD type, std::chrono::milliseconds grace) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  Shared& s = shared();
  std::unique_lock lock(s.mu);
  ConsoleStop* stop = s.current;
  if (!stop) return FALSE;  // nobody takes it: Windows' default ends the program
  stop->requested = true;
  s.cv.notify_all();
  // After a close, logoff or shutdown Windows ends the program as soon as
  // the handler returns: the program's own shutdown goes first.
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) {
    s.cv.wait_for(lock, grace, [&] { return s.current != stop; });
  }
  return TRUE;
}

base::Result<std::unique_ptr<StopSignals>> StopSignals::Block() {
  auto stop = std::make_unique<ConsoleStop>();
  {
    Shared& s = shared();
    std::lock_guard lock(s.mu);
    if (s.current) return base::Fail("stop requests are taken already");
    s.current = stop.get();
  }
  // On failure `stop` goes again, and takes itself out of `current`.
  if (!::SetConsoleCtrlHandler(onConsoleEvent, TRUE))
    return base::Fail(base::LastWindowsError("SetConsoleCtrlHandler"));
  // A program started by one that ignores Ctrl-C inherits that, and then no
  // handler sees it; the program asks to be told, so it is told.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  return std::unique_ptr<StopSignals>(std::move(stop));
}

}  // namespace platform
