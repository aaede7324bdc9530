// The Windows platform tests' main. Started with "child" first, the program
// is the second process some tests need instead:
//   child lock <path>            exits 0 when it got the lock, 1 when refused
//   child args <file> <arg>...   writes the arguments it got to <file>
//   child raise <event>          blocks the stop requests, raises the console
//                                control event <event> (a number) in its
//                                console, waits for it and exits 0; exits 4
//                                when the event cannot be raised

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/windows/wide.h"
#include "platform/platform.h"
#include "platform/windows/command_line.h"
#include "platform/windows/test_support.h"

namespace platform::testing {

using base::Narrow;
using base::Wide;

TempFolder::TempFolder() {
  std::random_device random;
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      (L"platform-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(random()));
  std::filesystem::create_directories(dir);
  path_ = Narrow(dir.generic_wstring());
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(Wide(path_), ignored);
}

std::string ThisProgram() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return Narrow(path);
}

Child::Child(const std::vector<std::string>& args, DWORD flags) {
  auto line = CommandLine(ThisProgram(), args);
  if (!line) return;
  std::wstring command = Wide(*line);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup,
                        &started)) {
    return;
  }
  ::CloseHandle(started.hThread);
  process_ = started.hProcess;
  pid_ = started.dwProcessId;
}

Child::~Child() {
  if (!process_) return;
  if (::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) ::TerminateProcess(process_, 99);
  ::CloseHandle(process_);
}

std::optional<DWORD> Child::Wait(std::chrono::milliseconds limit) {
  if (!process_ || ::WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return {};
  DWORD code = 0;
  if (!::GetExitCodeProcess(process_, &code)) return {};
  return code;
}

std::optional<std::string> ReadAll(const std::string& path) {
  std::ifstream in(std::filesystem::path(Wide(path)), std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

namespace {

int childLock(const std::string& path) {
  auto lock = LockFile(path);
  if (lock) return 0;
  return lock.error().Is(ErrLockRefused) ? 1 : 2;
}

// Each argument as its length, a colon and its bytes, written beside the
// file first and then moved into place, so that the file's presence means
// it is complete.
int childArgs(const std::string& file, const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += std::to_string(a.size()) + ":" + a;
  const std::wstring part = Wide(file + ".part");
  {
    std::ofstream f(std::filesystem::path(part), std::ios::binary);
    f << out;
    if (!f.flush()) return 2;
  }
  return ::MoveFileExW(part.c_str(), Wide(file).c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 2;
}

int childRaise(const std::string& event) {
  auto stop = StopSignals::Block();
  if (!stop) return 2;
  if (!::GenerateConsoleCtrlEvent(static_cast<DWORD>(std::stoul(event)), 0)) return 4;
  (*stop)->Wait();
  return 0;
}

int child(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "lock") return childLock(args[1]);
  if (args.size() >= 2 && args[0] == "args") return childArgs(args[1], {args.begin() + 2, args.end()});
  if (args.size() == 2 && args[0] == "raise") return childRaise(args[1]);
  return 3;
}

}  // namespace
}  // namespace platform::testing

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wstring_view(argv[1]) == L"child") {
    std::vector<std::string> args;
    for (int i = 2; i < argc; ++i) args.push_back(base::Narrow(argv[i]));
    return platform::testing::child(args);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
