// The list of USB serial ports and the "Code 43" hints, both read from the
// registry: HARDWARE\DEVICEMAP\SERIALCOMM names the ports present now, and
// SYSTEM\CurrentControlSet\Enum\USB keeps a record for every USB device and
// interface the system has seen, with the port it was given.
//
// A record's key is Enum\USB\VID_xxxx&PID_yyyy[&MI_zz]\<instance>. For a
// whole device the instance name is its USB serial number, or a name the
// system made up (it contains '&') when the device has none. An interface
// (&MI_zz) of a composite device is named after its parent instead: the
// parent's ParentIdPrefix value, '&' and a number.

#include <windows.h>
// After windows.h, which it needs.
#include <cfgmgr32.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <set>

#include "base/windows/error.h"
#include "base/windows/wide.h"
#include "platform/serial.h"
#include "platform/windows/serial_internal.h"

namespace platform {

using base::Fail;

namespace {

constexpr std::wstring_view kSerialComm = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr std::wstring_view kUSB = L"SYSTEM\\CurrentControlSet\\Enum\\USB";

std::wstring lower(std::wstring_view s) {
  std::wstring out(s);
  for (auto& c : out) c = static_cast<wchar_t>(std::towlower(c));
  return out;
}

std::wstring upper(std::wstring_view s) {
  std::wstring out(s);
  for (auto& c : out) c = static_cast<wchar_t>(std::towupper(c));
  return out;
}

std::wstring join(std::wstring_view a, std::wstring_view b) { return std::wstring(a) + L"\\" + std::wstring(b); }

bool isHex(std::wstring_view s) {
  return std::all_of(s.begin(), s.end(), [](wchar_t c) { return std::iswxdigit(c); });
}

// Whether `instance` is an interface record of the device whose
// ParentIdPrefix is `prefix`; names compare without case.
bool childOf(std::wstring_view instance, std::wstring_view prefix) {
  return !prefix.empty() && lower(instance).starts_with(lower(prefix) + L"&");
}

// The ids in a key name such as "VID_303A&PID_1001" or "VID_303A&PID_1001&MI_00".
struct USBKey {
  std::wstring vid, pid;  // four hex digits each, lower case
  bool interface = false;
};

std::optional<USBKey> parseUSBKey(std::wstring_view name) {
  std::wstring u = upper(name);
  std::wstring_view v(u);
  if (v.size() != 17 && v.size() != 23) return std::nullopt;
  if (!v.starts_with(L"VID_") || v.substr(8, 5) != L"&PID_" || !isHex(v.substr(4, 4)) || !isHex(v.substr(13, 4))) {
    return std::nullopt;
  }
  if (v.size() == 23 && (v.substr(17, 4) != L"&MI_" || !isHex(v.substr(21, 2)))) return std::nullopt;
  return USBKey{lower(v.substr(4, 4)), lower(v.substr(13, 4)), v.size() == 23};
}

// Device texts may be indirect, "@file,-id;text": the text after the last ';'.
std::wstring displayText(std::wstring_view s) {
  if (!s.starts_with(L"@")) return std::wstring(s);
  auto semi = s.rfind(L';');
  return semi == std::wstring_view::npos ? std::wstring() : std::wstring(s.substr(semi + 1));
}

// "USB Serial Device (COM7)" without its " (COM7)".
std::wstring withoutPort(std::wstring_view s) {
  auto open = s.rfind(L" (");
  if (open != std::wstring_view::npos && s.ends_with(L")") && IsCOMPortName(s.substr(open + 2, s.size() - open - 3))) {
    s = s.substr(0, open);
  }
  return std::wstring(s);
}

// Closes a registry key when it goes.
class Key {
 public:
  ~Key() {
    if (h_) ::RegCloseKey(h_);
  }
  LSTATUS Open(HKEY root, const std::wstring& path) { return ::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &h_); }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

base::Error registryError(const std::wstring& path, LSTATUS code) {
  return base::WindowsError("read registry key " + base::Narrow(path), static_cast<DWORD>(code));
}

// A REG_SZ value's bytes as text, without the terminating nulls.
std::wstring textOf(const std::vector<wchar_t>& data, DWORD bytes) {
  std::wstring s(data.data(), std::min<size_t>(bytes / sizeof(wchar_t), data.size()));
  while (!s.empty() && s.back() == L'\0') s.pop_back();
  return s;
}

}  // namespace

bool IsCOMPortName(std::wstring_view name) {
  return name.size() > 3 && upper(name.substr(0, 3)) == L"COM" &&
         std::all_of(name.begin() + 3, name.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

RegistryView::RegistryView(HKEY root, std::wstring base) : root_(root), base_(std::move(base)) {}

std::wstring RegistryView::full(std::wstring_view path) const {
  if (base_.empty()) return std::wstring(path);
  return path.empty() ? base_ : join(base_, path);
}

base::Result<std::vector<std::wstring>> RegistryView::SubKeys(std::wstring_view path) const {
  const std::wstring where = full(path);
  Key key;
  if (LSTATUS rc = key.Open(root_, where); rc != ERROR_SUCCESS) {
    if (rc == ERROR_FILE_NOT_FOUND) return std::vector<std::wstring>{};
    return Fail(registryError(where, rc));
  }
  std::vector<std::wstring> out;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];  // the longest key name is 255 characters
    DWORD len = static_cast<DWORD>(std::size(name));
    LSTATUS rc = ::RegEnumKeyExW(key.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return Fail(registryError(where, rc));
    out.emplace_back(name, len);
  }
  return out;
}

base::Result<std::vector<std::pair<std::wstring, std::wstring>>> RegistryView::Texts(std::wstring_view path) const {
  const std::wstring where = full(path);
  std::vector<std::pair<std::wstring, std::wstring>> out;
  Key key;
  if (LSTATUS rc = key.Open(root_, where); rc != ERROR_SUCCESS) {
    if (rc == ERROR_FILE_NOT_FOUND) return out;
    return Fail(registryError(where, rc));
  }
  DWORD maxName = 0, maxData = 0;
  if (LSTATUS rc = ::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      &maxName, &maxData, nullptr, nullptr);
      rc != ERROR_SUCCESS) {
    return Fail(registryError(where, rc));
  }
  std::vector<wchar_t> name, data;
  for (DWORD i = 0;;) {
    // Room for what the key held when asked, and more when a value grew since.
    name.resize(std::max<size_t>(name.size(), maxName + 1));
    data.resize(std::max<size_t>(data.size(), maxData / sizeof(wchar_t) + 1));
    DWORD nameLen = static_cast<DWORD>(name.size());
    DWORD bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    DWORD type = 0;
    LSTATUS rc = ::RegEnumValueW(key.get(), i, name.data(), &nameLen, nullptr, &type,
                                 reinterpret_cast<BYTE*>(data.data()), &bytes);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_MORE_DATA) {
      maxName = std::max<DWORD>(maxName * 2, 256);
      maxData = std::max<DWORD>({maxData * 2, bytes, 1024});
      continue;
    }
    if (rc != ERROR_SUCCESS) return Fail(registryError(where, rc));
    if (type == REG_SZ || type == REG_EXPAND_SZ)
      out.emplace_back(std::wstring(name.data(), nameLen), textOf(data, bytes));
    ++i;
  }
  return out;
}

std::optional<std::wstring> RegistryView::Text(std::wstring_view path, std::wstring_view name) const {
  const std::wstring where = full(path);
  const std::wstring value(name);
  std::vector<wchar_t> data(64);
  for (;;) {
    DWORD bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    LSTATUS rc = ::RegGetValueW(root_, where.c_str(), value.c_str(), RRF_RT_REG_SZ, nullptr, data.data(), &bytes);
    if (rc == ERROR_SUCCESS) return textOf(data, bytes);
    if (rc != ERROR_MORE_DATA) return std::nullopt;
    data.resize(bytes / sizeof(wchar_t) + 1);
  }
}

bool DevicePresent(std::wstring_view instanceId) {
  std::wstring id(instanceId);
  DEVINST node = 0;
  return ::CM_Locate_DevNodeW(&node, id.data(), CM_LOCATE_DEVNODE_NORMAL) == CR_SUCCESS;
}

base::Result<std::vector<SerialPortInfo>> ListUSBSerialPorts(const RegistryView& reg, const PresenceLookup& present) {
  auto listed = reg.Texts(kSerialComm);
  if (!listed) return Fail(base::Error::Wrap(listed.error(), "listing serial ports"));
  // The ports present now, by their name in upper case.
  std::map<std::wstring, std::wstring> ports;
  for (const auto& [_, port] : *listed) ports.emplace(upper(port), port);
  if (ports.empty()) return std::vector<SerialPortInfo>{};

  auto devices = reg.SubKeys(kUSB);
  if (!devices) return Fail(base::Error::Wrap(devices.error(), "listing serial ports"));

  struct Record {
    std::wstring instanceId;  // USB\<device key>\<instance>
    SerialPortInfo info;
  };
  // Each port's records; the instance names of the devices with a ParentIdPrefix.
  std::map<std::wstring, std::vector<Record>> found;
  std::map<std::pair<std::wstring, std::wstring>, std::vector<std::pair<std::wstring, std::wstring>>> parents;

  struct Instance {
    std::wstring key, name;
    USBKey ids;
  };
  std::vector<Instance> interfaces, wholes;
  for (const auto& device : *devices) {
    auto ids = parseUSBKey(device);
    if (!ids) continue;
    auto instances = reg.SubKeys(join(kUSB, device));
    if (!instances) continue;
    for (const auto& name : *instances) {
      Instance in{device, name, *ids};
      if (!ids->interface) {
        if (auto prefix = reg.Text(join(join(kUSB, device), name), L"ParentIdPrefix"); prefix && !prefix->empty()) {
          parents[{ids->vid, ids->pid}].emplace_back(*prefix, name);
        }
      }
      (ids->interface ? interfaces : wholes).push_back(std::move(in));
    }
  }

  // A serial number is a whole device's instance name, unless the system made that name up.
  auto serialOf = [](const std::wstring& name) {
    return name.find(L'&') == std::wstring::npos ? base::Narrow(name) : std::string();
  };
  auto add = [&](const Instance& in) {
    const std::wstring record = join(join(kUSB, in.key), in.name);
    auto port = reg.Text(join(record, L"Device Parameters"), L"PortName");
    if (!port) return;
    auto listedPort = ports.find(upper(*port));
    if (listedPort == ports.end()) return;
    SerialPortInfo info;
    info.path = base::Narrow(listedPort->second);
    info.vid = base::Narrow(in.ids.vid);
    info.pid = base::Narrow(in.ids.pid);
    if (auto friendly = reg.Text(record, L"FriendlyName"); friendly && !friendly->empty()) {
      info.product = base::Narrow(withoutPort(displayText(*friendly)));
    } else if (auto desc = reg.Text(record, L"DeviceDesc")) {
      info.product = base::Narrow(displayText(*desc));
    }
    if (!in.ids.interface) {
      info.serialNumber = serialOf(in.name);
    } else if (auto p = parents.find({in.ids.vid, in.ids.pid}); p != parents.end()) {
      for (const auto& [prefix, parent] : p->second) {
        if (childOf(in.name, prefix)) info.serialNumber = serialOf(parent);
      }
    }
    found[listedPort->first].push_back(Record{L"USB\\" + in.key + L"\\" + in.name, std::move(info)});
  };
  for (const auto& in : wholes) add(in);
  for (const auto& in : interfaces) add(in);

  std::vector<SerialPortInfo> out;
  for (auto& [_, records] : found) {
    // Old records may still name a port another device has now.
    auto chosen = std::find_if(records.begin(), records.end(), [&](const Record& r) { return present(r.instanceId); });
    out.push_back(std::move(chosen != records.end() ? chosen->info : records.front().info));
  }
  return out;
}

std::vector<std::string> FindProblemPorts(const RegistryView& reg, const PresenceLookup& present) {
  // A device whose descriptor could not be read shows as this made-up id;
  // its instance name is the one the device had, so the device's own record
  // (under its real ids) and that record's interfaces give its port.
  const std::wstring failedKey = join(kUSB, L"VID_0000&PID_0002");
  const std::wstring deviceKey = join(kUSB, L"VID_303A&PID_1001");
  const std::wstring interfaceKey = join(kUSB, L"VID_303A&PID_1001&MI_00");
  std::set<std::string> out;
  auto failed = reg.SubKeys(failedKey);
  if (!failed || failed->empty()) return {};
  std::optional<std::vector<std::wstring>> interfaces;
  for (const auto& instance : *failed) {
    if (!present(L"USB\\VID_0000&PID_0002\\" + instance)) continue;
    auto prefix = reg.Text(join(deviceKey, instance), L"ParentIdPrefix");
    if (!prefix || prefix->empty()) continue;
    if (!interfaces) {
      auto listed = reg.SubKeys(interfaceKey);
      interfaces = listed ? std::move(*listed) : std::vector<std::wstring>{};
    }
    for (const auto& child : *interfaces) {
      if (!childOf(child, *prefix)) continue;
      auto port = reg.Text(join(join(interfaceKey, child), L"Device Parameters"), L"PortName");
      if (port && IsCOMPortName(*port)) out.insert(base::Narrow(upper(*port)));
    }
  }
  return {out.begin(), out.end()};
}

base::Result<std::vector<SerialPortInfo>> ListSerialPorts() {
  return ListUSBSerialPorts(RegistryView(HKEY_LOCAL_MACHINE, {}), DevicePresent);
}

std::vector<std::string> ProblemPortHints() {
  return FindProblemPorts(RegistryView(HKEY_LOCAL_MACHINE, {}), DevicePresent);
}

}  // namespace platform
