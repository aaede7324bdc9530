#pragma once

// What the Windows serial files share with their tests: the errors of a port,
// the registry records the port list and the "Code 43" hints are read from,
// and the device presence lookup those walks use.

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/serial.h"

namespace platform {

// "`what`: <the system's message>", carrying the std::errc that tells
// callers what happened to the port (a refused open is permission_denied, a
// port that is missing or was unplugged is no_such_device), and wrapping
// an error with the Windows code as a std::error_code of the system category.
base::Error PortError(std::string_view what, DWORD code);

// Whether `name` is "COM" and a number, in any case.
bool IsCOMPortName(std::wstring_view name);

// Reads keys below one key of the registry: the system's records under
// HKEY_LOCAL_MACHINE, or a copy of their layout a test writes elsewhere.
class RegistryView {
 public:
  // Every path is taken below `root`\`base` (`base` may be empty).
  RegistryView(HKEY root, std::wstring base);

  // The names of the subkeys of `path`; an empty list when the key is missing.
  base::Result<std::vector<std::wstring>> SubKeys(std::wstring_view path) const;
  // The text values of `path` as name and data; an empty list when the key is missing.
  base::Result<std::vector<std::pair<std::wstring, std::wstring>>> Texts(std::wstring_view path) const;
  // One text value; nothing when the key or value is missing or not text.
  std::optional<std::wstring> Text(std::wstring_view path, std::wstring_view name) const;

 private:
  std::wstring full(std::wstring_view path) const;

  HKEY root_;
  std::wstring base_;
};

// Whether the device with this instance id (such as
// "USB\VID_303A&PID_1001\58:CF:79:1A:2B:3C") is present now.
using PresenceLookup = std::function<bool(std::wstring_view instanceId)>;

// The configuration manager's answer: a device node is found only for a
// device that is present.
bool DevicePresent(std::wstring_view instanceId);

// The USB serial ports present now: the ports of SERIALCOMM joined with the
// USB device records that name them. When several records name one port,
// the one `present` confirms is taken.
base::Result<std::vector<SerialPortInfo>> ListUSBSerialPorts(const RegistryView& reg, const PresenceLookup& present);

// The last ports of present devices that failed to enumerate (they show as
// VID_0000&PID_0002): distinct, sorted, "COM" and a number each.
std::vector<std::string> FindProblemPorts(const RegistryView& reg, const PresenceLookup& present);

}  // namespace platform
