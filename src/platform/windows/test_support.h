#pragma once

// What the Windows platform tests share: a temporary folder, and this very
// test program started again as a child process for the cases that need a
// second process (main_test.cpp has the child's parts).

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform::testing {

// A new folder under the temporary folder, removed with its contents when
// the object goes. Its path is UTF-8 with '/' between the parts.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// This test program, started with `args` (UTF-8) and `flags` for
// CreateProcessW; ended by force if it still runs when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& args, DWORD flags = 0);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return process_ != nullptr; }
  DWORD Pid() const { return pid_; }
  // The exit code, or nothing when `limit` passes first.
  std::optional<DWORD> Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

// The full path of this test program, UTF-8.
std::string ThisProgram();

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> ReadAll(const std::string& path);

}  // namespace platform::testing
