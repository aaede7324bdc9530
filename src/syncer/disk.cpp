// The library's disk: a failure of it ends a task at once, and low free
// space counts as one before the disk runs out.

#include <fmt/format.h>

#include "base/fs.h"
#include "platform/platform.h"
#include "syncer/internal.h"

namespace syncer::detail {

base::Error diskError(const base::Error& cause) {
  return base::Error::Wrap(cause, "cannot write to the library folder");
}

bool endOnDiskFault(const base::Ctx& ctx, const base::Error& err) {
  if (!base::IsDiskFault(err)) return false;
  ctx->Cancel(diskError(err));
  return true;
}

std::optional<base::Error> lowSpace(const std::string& root, uint64_t floor) {
  auto free = platform::FreeSpace(root);
  if (!free || *free >= floor) return std::nullopt;
  // Worded and typed as the file system's own refusal, which it anticipates.
  return diskError(
      base::Error(fmt::format("only {} KB free on its disk", *free >> 10)).WithPayload(std::errc::no_space_on_device));
}

base::Error needSpace(uint64_t needMB, uint64_t freeMB) {
  return base::Error(fmt::format("need about {} MB, {} MB free", needMB, freeMB));
}

}  // namespace syncer::detail
