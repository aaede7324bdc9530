#include "instance/instance.h"

#include <memory>

#include "base/fs.h"
#include "platform/platform.h"

namespace instance {

base::Result<Release> Acquire(const std::string& dir) {
  auto lock = platform::LockFile(base::JoinPath(dir, "instance.lock"));
  if (!lock) {
    // A file that cannot be opened is reported as it is; a refused lock
    // means another copy is running on this folder.
    if (lock.error().Is(platform::ErrLockRefused)) return base::Fail("AI Solvenar 玩法社区已在运行，请切换回已有窗口");
    return base::Fail(lock.error());
  }
  auto held = std::make_shared<std::unique_ptr<platform::FileLock>>(std::move(*lock));
  return Release([held] { held->reset(); });
}

}  // namespace instance
