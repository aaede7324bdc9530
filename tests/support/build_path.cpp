/*
 * Finds the running executable through Linux's /proc and resolves paths against its folder.
 */
#include "support/build_path.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

std::string BuildPath(const char* relative) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot read /proc/self/exe: " + ec.message());
  // Folds dot-dot parts textually; the target need not exist.
  return (self.parent_path() / relative).lexically_normal().string();
}
