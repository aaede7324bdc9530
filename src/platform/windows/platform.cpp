#include "platform/platform.h"

#include <windows.h>
//
#include <bcrypt.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cwctype>

#include "base/windows/error.h"
#include "base/windows/wide.h"
#include "platform/windows/command_line.h"
#include "platform/windows/internal.h"

namespace platform {

const char* const kName = "windows";

using base::Fail;
using base::Narrow;
using base::Wide;

namespace {

// The program's paths use '/', which Windows takes everywhere but in a few
// shell programs (explorer among them); these turn one into the other.
std::string withSlashes(std::string path) {
  std::ranges::replace(path, '\\', '/');
  return path;
}
std::wstring nativePath(const std::string& path) {
  std::wstring w = Wide(path);
  std::ranges::replace(w, L'/', L'\\');
  return w;
}

base::Result<std::string> knownFolder(REFKNOWNFOLDERID id, std::string_view name) {
  wchar_t* path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, 0, nullptr, &path);
  std::string out = SUCCEEDED(hr) && path ? withSlashes(Narrow(path)) : "";
  ::CoTaskMemFree(path);  // also when the call failed
  if (FAILED(hr)) return Fail(base::WindowsError("the " + std::string(name) + " folder", static_cast<DWORD>(hr)));
  if (out.empty()) return Fail("the " + std::string(name) + " folder has no path");
  return out;
}

}  // namespace

base::Result<std::string> UserConfigDir() { return knownFolder(FOLDERID_RoamingAppData, "application data"); }
base::Result<std::string> HomeDir() { return knownFolder(FOLDERID_Profile, "user profile"); }
base::Result<std::string> DocumentsDir() { return knownFolder(FOLDERID_Documents, "documents"); }

std::string LanguageOf(uint16_t langId) { return PRIMARYLANGID(langId) == LANG_CHINESE ? "zh" : "en"; }

std::string SystemLanguage() { return LanguageOf(::GetUserDefaultUILanguage()); }

base::Result<> RandomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    const ULONG n = static_cast<ULONG>(std::min<size_t>(out.size(), ULONG_MAX));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      char text[48];
      std::snprintf(text, sizeof text, "BCryptGenRandom: status 0x%08lx", static_cast<unsigned long>(status));
      return Fail(text);
    }
    out = out.subspan(n);
  }
  return {};
}

base::Result<uint64_t> FreeSpace(const std::string& path) {
  // A folder that is about to be made is measured on the nearest one that
  // exists, and a file on the folder holding it.
  std::wstring p = nativePath(path);
  for (;;) {
    const DWORD attrs = ::GetFileAttributesW(p.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) break;
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return Fail(base::WindowsError(path, err));
    }
    while (!p.empty() && p.back() == L'\\') p.pop_back();
    const size_t slash = p.find_last_of(L'\\');
    if (slash == std::wstring::npos) {
      // A relative name without folders lies in the current folder; a drive
      // or share root that does not exist has no parent to fall back on.
      if (p.empty() || p.back() == L':') return Fail(base::WindowsError(path, ERROR_PATH_NOT_FOUND));
      p = L".";
      continue;
    }
    p.resize(slash + 1);  // "C:\" keeps its separator; the loop strips any other
  }
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(p.c_str(), &available, nullptr, nullptr)) {
    return Fail(base::LastWindowsError("free space of " + path));
  }
  return static_cast<uint64_t>(available.QuadPart);
}

namespace {

// Windows locks belong to the handle: a second handle of the same file is
// refused the byte as well, in this process as in any other.
class HandleLock : public FileLock {
 public:
  explicit HandleLock(HANDLE file) : file_(file) {}
  ~HandleLock() override {
    OVERLAPPED at{};
    ::UnlockFileEx(file_, 0, 1, 0, &at);
    ::CloseHandle(file_);
  }

 private:
  HANDLE file_;
};

}  // namespace

const base::Error ErrLockRefused("file is locked by another process");

base::Result<std::unique_ptr<FileLock>> LockFile(const std::string& path) {
  HANDLE file = ::CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail(base::LastWindowsError("open " + path));
  OVERLAPPED at{};  // offset 0
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(file);
    if (err == ERROR_LOCK_VIOLATION) return Fail(ErrLockRefused.WithCause(base::WindowsError(path, err)));
    return Fail(base::WindowsError("lock " + path, err));
  }
  return std::unique_ptr<FileLock>(new HandleLock(file));
}

base::Result<> StartDetached(const std::string& program, const std::vector<std::string>& args) {
  auto line = CommandLine(program, args);
  if (!line) return Fail(line.error());
  std::wstring command = Wide(*line);  // CreateProcessW may write into it
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  // No handles are passed on, and a console program gets a console of its
  // own that is never shown, so the program's Ctrl-C does not reach it.
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &started)) {
    return Fail(base::LastWindowsError("start " + program));
  }
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return {};
}

void LowerThreadPriority() {
  // Windows schedules by strict priority: one step below normal is enough
  // for every thread at the normal priority to go first.
  (void)::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

namespace {

bool isWebURL(std::string_view target) {
  auto startsWithNoCase = [&](std::string_view prefix) {
    return target.size() > prefix.size() &&
           std::ranges::equal(target.substr(0, prefix.size()), prefix,
                              [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  };
  return startsWithNoCase("http://") || startsWithNoCase("https://");
}

// A drive path ("C:\..." or "C:/..."): never a share on another machine,
// never relative to wherever the program happens to stand.
bool isLocalAbsolute(std::string_view path) {
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

// True when the shell's "open" of this file would run it: its extension is
// one that PATHEXT lists as a program, or a shortcut (which may point at one).
bool runsWhenOpened(const std::wstring& path) {
  const size_t dot = path.find_last_of(L".\\");
  if (dot == std::wstring::npos || path[dot] != L'.') return false;
  std::wstring ext = path.substr(dot);
  std::ranges::transform(ext, ext.begin(), [](wchar_t c) { return std::towupper(c); });
  if (ext == L".LNK" || ext == L".URL" || ext == L".SCR" || ext == L".MSI" || ext == L".PIF") return true;
  wchar_t buf[1024];
  const DWORD n = ::GetEnvironmentVariableW(L"PATHEXT", buf, static_cast<DWORD>(std::size(buf)));
  std::wstring list =
      n > 0 && n < std::size(buf) ? std::wstring(buf, n) : L".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC";
  std::ranges::transform(list, list.begin(), [](wchar_t c) { return std::towupper(c); });
  list = L";" + list + L";";
  return list.find(L";" + ext + L";") != std::wstring::npos;
}

// ShellExecute may hand the target to a shell extension that needs COM on
// the calling thread.
class ComForThisCall {
 public:
  ComForThisCall() : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComForThisCall() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }

 private:
  HRESULT hr_;
};

base::Result<> shellOpen(const std::wstring& target, const std::string& shown) {
  ComForThisCall com;
  auto result =
      reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result > 32) return {};
  return Fail(base::WindowsError("open " + shown, result == SE_ERR_NOASSOC ? ERROR_NO_ASSOCIATION : ::GetLastError()));
}

}  // namespace

base::Result<> OpenWithDefault(const std::string& target) {
  if (isWebURL(target)) {
    // A browser gets the address as one argument in quotes: a quote, a space
    // or a control character could end it and add arguments of its own.
    // A well-formed URL has them percent-encoded.
    if (std::ranges::any_of(target,
                            [](char c) { return c == '"' || c == 0x7F || static_cast<unsigned char>(c) <= ' '; })) {
      return Fail("not a well-formed URL: " + target);
    }
    return shellOpen(Wide(target), target);
  }
  if (!isLocalAbsolute(target)) return Fail("neither a web address nor a local path: " + target);
  // The path as Windows reads it, ".." resolved and the trailing dots and
  // spaces it ignores dropped ("run.bat." is run.bat), so that its type is
  // judged on the name that is opened. A colon past the drive's would name
  // a stream of a file.
  std::wstring path(32768, L'\0');
  path.resize(::GetFullPathNameW(nativePath(target).c_str(), static_cast<DWORD>(path.size()), path.data(), nullptr));
  if (path.empty() || path.size() >= 32768) return Fail(base::LastWindowsError(target));
  if (path.find(L':', 2) != std::wstring::npos) return Fail("not a plain local path: " + target);
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(base::LastWindowsError(target));
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    while (path.size() > 3 && path.back() == L'\\') path.pop_back();
    wchar_t windows[MAX_PATH];
    const UINT n = ::GetWindowsDirectoryW(windows, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return Fail(base::LastWindowsError("the Windows folder"));
    // By its full path, never one found in the current folder first.
    return StartDetached(Narrow(std::wstring_view(windows, n)) + "\\explorer.exe", {Narrow(path)});
  }
  if (runsWhenOpened(path)) return Fail("opening it would run it: " + target);
  return shellOpen(path, target);
}

}  // namespace platform
