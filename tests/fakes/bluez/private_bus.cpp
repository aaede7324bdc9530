/*
 * Starts a throwaway dbus-daemon in a temporary folder and keeps the address it prints, so a test
 * can talk to a bus of its own. Start writes the configuration, launches the daemon and waits for
 * its first line of output. Process and folder belong to Impl, so a Start that fails halfway
 * clears up through the same destructor as a finished bus.
 */
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "fakes/bluez/mock_bluez.h"
#include "support/process.h"

namespace fakes::bluez {

struct PrivateBus::Impl {
  std::string dir;
  std::unique_ptr<Process> daemon;
  ~Impl() {
    // The daemon goes first, since its socket and log live in the folder removed next.
    daemon.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

PrivateBus::PrivateBus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PrivateBus::~PrivateBus() = default;

base::Result<std::unique_ptr<PrivateBus>> PrivateBus::Start() {
  auto impl = std::make_unique<Impl>();
  std::string tmpl = (std::filesystem::temp_directory_path() / "sp-dbus-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return base::Fail("cannot make a folder for the private bus");
  impl->dir = tmpl;
  // Anyone may own any name and send anything: the bus is the test's alone.
  const std::string config = impl->dir + "/bus.conf";
  std::ofstream(config) << fmt::format(
      R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:dir={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)",
      impl->dir);
  impl->daemon = std::make_unique<Process>(
      "/usr/bin/dbus-daemon", std::vector<std::string>{"--config-file=" + config, "--print-address", "--nofork"},
      impl->dir + "/daemon.log");
  // The printed address doubles as the ready signal; a missing or empty line counts as a failed
  // start.
  auto line = impl->daemon->ReadLine(std::chrono::seconds(10));
  if (!line || line->empty()) return base::Fail("dbus-daemon did not start");
  auto bus = std::unique_ptr<PrivateBus>(new PrivateBus(std::move(impl)));
  bus->address_ = *line;
  return bus;
}

void PrivateBus::Kill() {
  if (impl_->daemon) impl_->daemon->Stop(SIGKILL);
}

}  // namespace fakes::bluez
