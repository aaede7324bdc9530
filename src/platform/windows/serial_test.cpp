// The Windows serial ports: the registry walks against records the tests
// write under HKEY_CURRENT_USER (in the layout HKEY_LOCAL_MACHINE has them),
// the errors of a port, and a real COM port. The COM port tests need a port
// with a peer behind it: tests/windows/com-port.sh maps a pseudo-terminal as
// COM7 under Wine and names it in SP_TEST_COM_PORT, with an echo process
// (SP_TEST_COM_PEER=echo) or the ESP32-C3 emulator (=esp32c3) on its other side.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/serial.h"
#include "platform/windows/serial_internal.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::optional<std::errc> errcOf(const base::Error& e) {
  if (const auto* p = e.As<std::errc>()) return *p;
  return std::nullopt;
}

// --- Registry records ------------------------------------------------------------

// A key of its own under HKEY_CURRENT_USER\Software, removed with its
// contents when the object goes.
class Records {
 public:
  Records() {
    static std::atomic<int> next{0};
    base_ = L"Software\\SolvenarPlaysSerialTest\\" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
            std::to_wstring(next++);
  }
  ~Records() {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, base_.c_str());
  }

  // Makes `path` (below the test's key) and sets the text value `name` in it.
  void Set(const std::wstring& path, const std::wstring& name, const std::wstring& text) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, (base_ + L"\\" + path).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                &key, nullptr),
              ERROR_SUCCESS);
    auto bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
    EXPECT_EQ(::RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), bytes),
              ERROR_SUCCESS);
    ::RegCloseKey(key);
  }

  RegistryView View() const { return RegistryView(HKEY_CURRENT_USER, base_); }

 private:
  std::wstring base_;
};

const std::wstring kUSB = L"SYSTEM\\CurrentControlSet\\Enum\\USB\\";
const std::wstring kSerialComm = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";

// A port's record: its key below Enum\USB, its port and its texts.
void usbPort(Records& r, const std::wstring& record, const std::wstring& port, const std::wstring& friendly,
             const std::wstring& desc) {
  r.Set(kUSB + record + L"\\Device Parameters", L"PortName", port);
  if (!friendly.empty()) r.Set(kUSB + record, L"FriendlyName", friendly);
  if (!desc.empty()) r.Set(kUSB + record, L"DeviceDesc", desc);
}

PresenceLookup presentOnly(std::vector<std::wstring> ids) {
  return [ids](std::wstring_view id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
}

std::map<std::string, SerialPortInfo> byPath(const std::vector<SerialPortInfo>& ports) {
  std::map<std::string, SerialPortInfo> out;
  for (const auto& p : ports) EXPECT_TRUE(out.emplace(p.path, p).second) << "listed twice: " << p.path;
  return out;
}

TEST(SerialPortListTest, JoinsThePresentPortsWithTheirUSBRecords) {
  Records r;
  r.Set(kSerialComm, L"\\Device\\USBSER000", L"COM12");
  r.Set(kSerialComm, L"\\Device\\Silabser0", L"COM3");
  r.Set(kSerialComm, L"\\Device\\Serial0", L"COM1");  // a port of the board, no USB record
  r.Set(kSerialComm, L"\\Device\\CH341SER0", L"COM7");
  // The chip's own USB serial/JTAG unit: a composite device whose serial
  // port is interface 0, named after the device's ParentIdPrefix.
  r.Set(kUSB + L"VID_303A&PID_1001\\58:CF:79:1A:2B:3C", L"ParentIdPrefix", L"6&2b8e4bd4&0");
  r.Set(kUSB + L"VID_303A&PID_1001\\58:CF:79:1A:2B:3C", L"DeviceDesc",
        L"@usb.inf,%usb.compositeparentdevice.devicedesc%;USB Composite Device");
  usbPort(r, L"VID_303A&PID_1001&MI_00\\6&2B8E4BD4&0&0000", L"COM12", L"USB Serial Device (COM12)", L"");
  // A bridge with a serial number; the port name in another case.
  usbPort(r, L"VID_10C4&PID_EA60\\0001", L"com3", L"",
          L"@oem12.inf,%cp210x.devicedesc%;Silicon Labs CP210x USB to UART Bridge");
  // A bridge without one (the system made its instance name up), and an old
  // record of another board that had COM7 before.
  usbPort(r, L"VID_1A86&PID_7523\\5&1234ABCD&0&3", L"COM7", L"USB-SERIAL CH340 (COM7)", L"USB-SERIAL CH340");
  usbPort(r, L"VID_2341&PID_0043\\85735313233351F0E1E1", L"COM7", L"Arduino Uno (COM7)", L"");
  // Unplugged: its port is not in SERIALCOMM.
  usbPort(r, L"VID_0403&PID_6001\\A50285BI", L"COM20", L"USB Serial Port (COM20)", L"");
  // Not a device key.
  usbPort(r, L"ROOT_HUB30\\4&1a2b3c&0&0", L"COM1", L"", L"");

  auto ports = ListUSBSerialPorts(r.View(), presentOnly({L"USB\\VID_1A86&PID_7523\\5&1234ABCD&0&3"}));
  ASSERT_TRUE(ports) << ports.error().message();
  auto got = byPath(*ports);
  ASSERT_EQ(got.size(), 3u);

  const auto& jtag = got["COM12"];
  EXPECT_EQ(jtag.vid, "303a");
  EXPECT_EQ(jtag.pid, "1001");
  EXPECT_EQ(jtag.product, "USB Serial Device");
  EXPECT_EQ(jtag.serialNumber, "58:CF:79:1A:2B:3C");  // the parent's, matched without case

  const auto& cp210x = got["COM3"];  // spelt as SERIALCOMM has it
  EXPECT_EQ(cp210x.vid, "10c4");
  EXPECT_EQ(cp210x.pid, "ea60");
  EXPECT_EQ(cp210x.product, "Silicon Labs CP210x USB to UART Bridge");
  EXPECT_EQ(cp210x.serialNumber, "0001");

  const auto& ch340 = got["COM7"];  // the record of the device that is present
  EXPECT_EQ(ch340.vid, "1a86");
  EXPECT_EQ(ch340.product, "USB-SERIAL CH340");
  EXPECT_EQ(ch340.serialNumber, "");

  // When nothing can be confirmed present, one record still gives the port.
  auto unconfirmed = ListUSBSerialPorts(r.View(), presentOnly({L"USB\\VID_2341&PID_0043\\85735313233351F0E1E1"}));
  ASSERT_TRUE(unconfirmed) << unconfirmed.error().message();
  EXPECT_EQ(byPath(*unconfirmed)["COM7"].vid, "2341");
}

TEST(SerialPortListTest, InterfaceWithoutAKnownParentHasNoSerialNumber) {
  Records r;
  r.Set(kSerialComm, L"\\Device\\USBSER000", L"COM4");
  r.Set(kUSB + L"VID_303A&PID_1001\\58:CF:79:1A:2B:3C", L"ParentIdPrefix", L"6&11111111&0");
  // Prefixes compare up to the '&' after them: "6&11111111&00" is another parent.
  usbPort(r, L"VID_303A&PID_1001&MI_00\\6&11111111&00&0000", L"COM4", L"", L"USB Serial Device");
  auto ports = ListUSBSerialPorts(r.View(), presentOnly({}));
  ASSERT_TRUE(ports) << ports.error().message();
  ASSERT_EQ(ports->size(), 1u);
  EXPECT_EQ((*ports)[0].serialNumber, "");
  EXPECT_EQ((*ports)[0].product, "USB Serial Device");
}

TEST(SerialPortListTest, NoSerialCommKeyIsNoPorts) {
  Records r;
  usbPort(r, L"VID_303A&PID_1001\\58:CF:79:1A:2B:3C", L"COM5", L"", L"");
  auto ports = ListUSBSerialPorts(r.View(), presentOnly({}));
  ASSERT_TRUE(ports) << ports.error().message();
  EXPECT_THAT(*ports, IsEmpty());
}

TEST(SerialPortListTest, TheSystemListSucceeds) {
  // Wine and CI machines have no USB serial devices; the walk of the real
  // records must still work, and every row must be a COM port with its ids.
  auto ports = ListSerialPorts();
  ASSERT_TRUE(ports) << ports.error().message();
  for (const auto& p : *ports) {
    EXPECT_TRUE(IsCOMPortName(std::wstring(p.path.begin(), p.path.end()))) << p.path;
    EXPECT_EQ(p.vid.size(), 4u) << p.path;
    EXPECT_EQ(p.pid.size(), 4u) << p.path;
  }
}

// --- "Code 43" hints -------------------------------------------------------------

TEST(ProblemPortsTest, PortsOfPresentFailedDevices) {
  Records r;
  const std::wstring failed = kUSB + L"VID_0000&PID_0002\\";
  const std::wstring device = kUSB + L"VID_303A&PID_1001\\";
  const std::wstring iface = kUSB + L"VID_303A&PID_1001&MI_00\\";
  auto failedDevice = [&](const std::wstring& mac, std::optional<std::wstring> prefix) {
    r.Set(failed + mac, L"DeviceDesc", L"Unknown USB Device (Device Descriptor Request Failed)");
    if (prefix) r.Set(device + mac, L"ParentIdPrefix", *prefix);
  };
  auto port = [&](const std::wstring& instance, const std::wstring& name) {
    r.Set(iface + instance + L"\\Device Parameters", L"PortName", name);
  };
  failedDevice(L"58:CF:79:00:00:01", L"6&aaaa&0");  // present: COM9
  port(L"6&AAAA&0&0000", L"COM9");
  port(L"6&AAAA&00&0000", L"COM30");                // another prefix that merely starts alike
  failedDevice(L"58:CF:79:00:00:02", L"6&bbbb&0");  // not present
  port(L"6&BBBB&0&0000", L"COM5");
  failedDevice(L"58:CF:79:00:00:03", std::nullopt);  // no device record to follow
  failedDevice(L"58:CF:79:00:00:04", L"");
  failedDevice(L"58:CF:79:00:00:05", L"6&cccc&0");  // names that are not COM ports
  port(L"6&CCCC&0&0000", L"LPT1");
  port(L"6&CCCC&0&0001", L"COM");
  port(L"6&CCCC&0&0002", L"COM7 ");
  failedDevice(L"58:CF:79:00:00:06", L"6&dddd&0");  // a name in lower case
  port(L"6&dddd&0&0000", L"com10");
  failedDevice(L"58:CF:79:00:00:07", L"6&AAAA&0");  // the same port again
  port(L"6&eeee&0&0000", L"COM11");                 // no failed device leads here

  std::vector<std::wstring> asked;
  auto present = [&](std::wstring_view id) {
    asked.emplace_back(id);
    return id != L"USB\\VID_0000&PID_0002\\58:CF:79:00:00:02";
  };
  EXPECT_THAT(FindProblemPorts(r.View(), present), ElementsAre("COM10", "COM9"));
  EXPECT_THAT(asked, ::testing::Contains(L"USB\\VID_0000&PID_0002\\58:CF:79:00:00:02"));
  EXPECT_EQ(asked.size(), 7u);
}

TEST(ProblemPortsTest, NoRecordsNoHints) {
  Records r;
  EXPECT_THAT(FindProblemPorts(r.View(), [](std::wstring_view) { return true; }), IsEmpty());
  // The system's own records: Wine has none, and the walk must not fail on that.
  for (const auto& p : ProblemPortHints()) EXPECT_TRUE(IsCOMPortName(std::wstring(p.begin(), p.end()))) << p;
}

// --- Errors ----------------------------------------------------------------------

TEST(SerialErrorTest, WindowsErrorsAsErrno) {
  struct Case {
    DWORD code;
    std::optional<std::errc> want;
  } cases[] = {
      {ERROR_ACCESS_DENIED, std::errc::permission_denied},
      {ERROR_FILE_NOT_FOUND, std::errc::no_such_device},
      {ERROR_BAD_UNIT, std::errc::no_such_device},
      {ERROR_DEVICE_NOT_CONNECTED, std::errc::no_such_device},
      {ERROR_GEN_FAILURE, std::errc::no_such_device},
      {ERROR_BAD_COMMAND, std::errc::no_such_device},
      {ERROR_SHARING_VIOLATION, std::errc::device_or_resource_busy},
      {ERROR_SEM_TIMEOUT, std::errc::timed_out},
      {ERROR_CRC, std::errc::io_error},  // through the general table
      {ERROR_INVALID_DATA, std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = PortError("open COM7", c.code);
    EXPECT_EQ(errcOf(e), c.want) << c.code;
    const auto* code = e.As<std::error_code>();
    ASSERT_NE(code, nullptr) << c.code;
    EXPECT_EQ(code->value(), static_cast<int>(c.code));
    // The port and the system's reason, without the message's line break.
    EXPECT_TRUE(e.message().starts_with("open COM7: ")) << e.message();
    EXPECT_GT(e.message().size(), std::string("open COM7: ").size()) << c.code;
    EXPECT_EQ(e.message().find('\n'), std::string::npos) << e.message();
  }
  EXPECT_THAT(PortError("open COM7", ERROR_ACCESS_DENIED).message(), ::testing::HasSubstr("denied"));
}

TEST(SerialErrorTest, OpenFailures) {
  auto missing = OpenSerial("COM250", 115200);
  ASSERT_FALSE(missing);
  EXPECT_EQ(errcOf(missing.error()), std::errc::no_such_device) << missing.error().message();
  EXPECT_THAT(missing.error().message(), ::testing::HasSubstr("COM250"));

  // A character device that is no serial port, and a plain file.
  auto nul = OpenSerial("NUL", 115200);
  ASSERT_FALSE(nul);
  EXPECT_EQ(errcOf(nul.error()), std::errc::inappropriate_io_control_operation) << nul.error().message();
  auto file =
      std::filesystem::temp_directory_path() / ("serial-test-" + std::to_string(::GetCurrentProcessId()) + ".txt");
  std::ofstream(file) << "not a port";
  auto plain = OpenSerial(file.string(), 115200);
  std::filesystem::remove(file);
  ASSERT_FALSE(plain);
  EXPECT_EQ(errcOf(plain.error()), std::errc::inappropriate_io_control_operation) << plain.error().message();

  EXPECT_EQ(errcOf(OpenSerial("COM250", 0).error()), std::errc::invalid_argument);
}

// --- A real port -----------------------------------------------------------------

// The port with a peer behind it given by tests/windows/com-port.sh, open at
// 115200 baud; the tests are skipped without one.
class ComPortTest : public ::testing::Test {
 protected:
  void open(std::string_view peer) {
    const char* port = std::getenv("SP_TEST_COM_PORT");
    const char* given = std::getenv("SP_TEST_COM_PEER");
    if (!port || !given || given != peer) GTEST_SKIP() << "no COM port with " << peer << " behind it; see com-port.sh";
    path_ = port;
    auto opened = OpenSerial(path_, 115200);
    ASSERT_TRUE(opened) << opened.error().message();
    port_ = std::move(*opened);
  }

  std::string path_;
  std::unique_ptr<SerialPort> port_;
};

class ComPortEchoTest : public ComPortTest {
  void SetUp() override { open("echo"); }
};

class ComPortEmulatorTest : public ComPortTest {
  void SetUp() override { open("esp32c3"); }
};

std::string write(SerialPort& port, std::string_view s) {
  auto n = port.Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  if (!n) return n.error().message();
  return *n == s.size() ? "" : "short write";
}

// Reads until `n` bytes came or a read times out with nothing.
std::string readUpTo(SerialPort& port, size_t n) {
  std::string out;
  uint8_t buf[64];
  while (out.size() < n) {
    auto got = port.Read(buf);
    if (!got || *got == 0) break;
    out.append(reinterpret_cast<char*>(buf), *got);
  }
  return out;
}

TEST_F(ComPortEchoTest, BytesBothWays) {
  SerialPort& port = *port_;
  // Rates the pseudo-terminal has a constant for and one it has not.
  for (int baud : {921600, 250000, 115200}) {
    auto set = port.SetBaudRate(baud);
    EXPECT_TRUE(set) << baud << ": " << set.error().message();
  }
  EXPECT_EQ(errcOf(port.SetBaudRate(0).error()), std::errc::invalid_argument);
  // Wine's port on a pseudo-terminal has no modem lines: these do nothing.
  for (bool level : {true, false}) {
    auto dtr = port.SetDTR(level);
    EXPECT_TRUE(dtr) << dtr.error().message();
    auto rts = port.SetRTS(level);
    EXPECT_TRUE(rts) << rts.error().message();
  }

  // Nothing sent, nothing received: the read ends after its timeout.
  ASSERT_TRUE(port.SetReadTimeout(100ms));
  uint8_t buf[16];
  auto quiet = port.Read(buf);
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_EQ(*quiet, 0u);
  ASSERT_TRUE(port.SetReadTimeout(0ms));
  quiet = port.Read(buf);
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_EQ(*quiet, 0u);

  // Every byte value passes unchanged, and a read waits for the echo's first byte.
  ASSERT_TRUE(port.SetReadTimeout(5s));
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  ASSERT_EQ(write(port, all), "");
  EXPECT_EQ(readUpTo(port, all.size()), all);

  // What came and was not read is dropped. The echo answers in one piece,
  // so once its first byte is read the rest is waiting in the driver.
  ASSERT_EQ(write(port, "stale"), "");
  auto first = port.Read(std::span(buf, 1));
  ASSERT_TRUE(first && *first == 1);
  ASSERT_TRUE(port.ResetInputBuffer());
  ASSERT_EQ(write(port, "fresh"), "");
  EXPECT_EQ(readUpTo(port, 5), "fresh");
}

TEST_F(ComPortEchoTest, CloseEndsAWaitingRead) {
  SerialPort& port = *port_;
  ASSERT_TRUE(port.SetReadTimeout(30s));
  std::optional<base::Result<size_t>> result;
  std::thread reader([&] {
    uint8_t buf[16];
    result = port.Read(buf);
  });
  // Time for the read to start waiting; a Close before it ends it the same way.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(port.Close());
  reader.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(ErrPortClosed)) << result->error().message();
  EXPECT_TRUE(port.Close()) << "closing twice is harmless";
  EXPECT_TRUE(port.SetDTR(true).error().Is(ErrPortClosed));

  // The port is free again.
  auto again = OpenSerial(path_, 115200);
  EXPECT_TRUE(again) << again.error().message();
}

// The ROM's answer to a sync request, as the bootloader protocol frames it:
// SLIP frames of a direction byte, the command, the data size, a checksum
// or value word and the data.
TEST_F(ComPortEmulatorTest, TheROMAnswersSync) {
  SerialPort& port = *port_;
  ASSERT_TRUE(port.SetBaudRate(115200));
  ASSERT_TRUE(port.SetReadTimeout(1s));
  std::string sync = {'\xc0', '\x00', '\x08', '\x24', '\x00', '\x00', '\x00',
                      '\x00', '\x00', '\x07', '\x07', '\x12', '\x20'};
  sync.append(32, '\x55');
  sync.push_back('\xc0');
  ASSERT_EQ(write(port, sync), "");
  // The answer: c0 01 08 <size> <value> <status> c0.
  std::string answer = readUpTo(port, 12);
  ASSERT_GE(answer.size(), 12u) << "no answer to the sync request";
  EXPECT_EQ(answer.substr(0, 3), std::string("\xc0\x01\x08", 3));
}

}  // namespace
}  // namespace platform
