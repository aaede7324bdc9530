// Entry point: options, the private state folder, the long-lived components
// in their fixed order, then the window or the headless listener.

#include <signal.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "account/account.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "ble/bridge.h"
#include "build_info.h"
#include "core/core.h"
#include "desktop/loopback.h"
#include "desktop/server.h"
#include "esp/stub.h"
#include "factory/factory.h"
#include "flasher/manager.h"
#include "instance/instance.h"
#include "platform/platform.h"
#include "program.h"
#include "settings/settings.h"
#include "syncer/manager.h"
#include "window/window.h"

namespace {

struct Options {
  bool headless = false;
  std::string listen;
  bool selfTest = false;
  std::string stateDir;
  std::string origin;
  std::string productService;
  std::string trustFile;
};

base::Result<std::string> stateDirectory(const Options& opts) {
  if (!opts.stateDir.empty()) return opts.stateDir;
  auto config = platform::UserConfigDir();
  if (!config) return config;
  return base::JoinPath(base::JoinPath(*config, "Brenvik"), "AI Solvenar Plays");
}

// Checks the built-in flasher stub and factory firmware; touches no files.
int runSelfTest() {
  auto stubBytes = esp::StubSize();
  auto verified = stubBytes ? factory::Verify() : base::Result<>(std::unexpected(stubBytes.error()));
  if (!verified) {
    std::fprintf(stderr, "self-test failed: %s\n", verified.error().message().c_str());
    return 1;
  }
  base::Json report;
  report["passed"] = true;
  report["version"] = build::kVersion;
  report["platform"] = platform::kName;
  report["chip"] = "ESP32-C3";
  report["stub_bytes"] = *stubBytes;
  report["factory"] = factory::kSetName;
  // What a release must have been built with: placeholders here mean a
  // community and product lookup that cannot work.
  report["origin"] = build::kDefaultOrigin;
  report["product_service"] = build::kProductService;
  std::printf("%s\n", base::EncodeJSON(report).c_str());
  return 0;
}

// Serves on the loopback listener until SIGINT or SIGTERM.
void runHeadless(desktop::Server& server, const std::string& listen, platform::StopSignals& stop) {
  auto loopback = desktop::Loopback::Listen(server, listen);
  if (!loopback) base::Fatal(loopback.error().message());
  if (!server.Hooks.OpenURL) {
    server.Hooks.OpenURL = [](const std::string& url) -> base::Result<> {
      base::LogLine("open " + url);
      return {};
    };
  }
  (*loopback)->Start();
  std::printf("%s %s http://%s/\n", build::kAppName, build::kVersion, (*loopback)->Address().c_str());
  std::fflush(stdout);
  stop.Wait();
  (*loopback)->Stop();
}

// Runs the window until the application quits. Closing and quitting are
// refused while `deviceActive` answers true; an accepted quit runs `onQuit`.
void runUI(desktop::Server& server, std::function<bool()> deviceActive, std::function<void()> onQuit) {
  if (auto ran = window::Run(server, std::move(deviceActive), std::move(onQuit)); !ran) {
    base::Fatal(ran.error().message());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the blocked
  // stop signals and only their own thread (or the window's loop) takes them.
  auto stopSignals = platform::StopSignals::Block();
  if (!stopSignals) base::Fatal(stopSignals.error().message());
#ifdef SIGPIPE  // a peer gone mid-write is an error to handle, not a reason to end
  signal(SIGPIPE, SIG_IGN);
#endif

  Options opts;
  base::Flags flags(argc > 0 ? base::BaseName(argv[0]) : "solvenar-plays");
  flags.Bool("headless", &opts.headless, "Serve the UI on a private loopback HTTP listener (development)");
  flags.String("listen", &opts.listen, "127.0.0.1:0", "Loopback listener for -headless");
  flags.Bool("self-test", &opts.selfTest, "Check the bundled flasher stub and factory firmware, print JSON and exit");
  flags.String("state-dir", &opts.stateDir, "", "Override the private settings directory");
  flags.String("origin", &opts.origin, build::kDefaultOrigin, "Community site origin");
  flags.String("product-service", &opts.productService, build::kProductService, "Product-lookup service address");
  flags.String("trust-file", &opts.trustFile, "",
               "PEM file of the certificate authorities trusted for HTTPS instead of the system's (a local test site)");
  if (auto status = flags.Parse(argc, argv)) return *status;
  // Still the only thread: every HTTP client made from here on trusts it.
  if (!opts.trustFile.empty()) base::SetDefaultTrustFile(opts.trustFile);

  if (opts.selfTest) return runSelfTest();

  auto dir = stateDirectory(opts);
  if (!dir) base::Fatal(dir.error().message());
  auto store = settings::Store::Open(*dir);
  if (!store) base::Fatal(store.error().message());
  auto release = instance::Acquire(*dir);
  if (!release) base::Fatal(release.error().message());
  (*store)->RemoveTemporaries();

  {
    // Every component lives in this scope, so that all of them have stopped
    // before the instance lock is released.
    // Catalogue client and sync manager.
    syncer::Client client = syncer::Client::New(opts.origin.empty() ? build::kDefaultOrigin : opts.origin);
    syncer::Manager sync(client, syncer::kCatalogWorkers, syncer::kFirmwareWorkers);

    // USB device runner and the device task manager.
    device::Runner runner = programRunner();
    flasher::Manager flash(flasher::FromDevice(runner));

    // The core, the one door to all of the above, and the local server.
    core::Core core(build::kVersion, **store, sync, flash, runner,
                    opts.productService.empty() ? build::kProductService : opts.productService);
    auto server = desktop::Server::New(core);
    if (!server) base::Fatal(server.error().message());
    (*server)->Hooks.Reveal = [](const std::string& path) { return platform::OpenWithDefault(path); };

    // The community account, on the origin as given: without one the program
    // still syncs, and community calls answer that the account is unavailable.
    std::unique_ptr<account::Client> community;
    if (auto made =
            account::Client::New(opts.origin, fmt::format("AISolvenarPlays/{} (desktop)", build::kVersion), *dir)) {
      community = std::move(*made);
      (*server)->Account = community.get();
    } else {
      base::LogLine("account: " + made.error().message());
    }

    // The Bluetooth bridge, over the build's radio when it has one.
    std::optional<ble::Bridge> bridge;
    if (auto radio = programRadio(client.Origin)) {
      bridge.emplace(std::move(radio));
      (*server)->BLE = &*bridge;
    }

    core.CheckUpdatesInBackground();

    if (opts.headless) {
      runHeadless(**server, opts.listen, **stopSignals);
    } else {
      runUI(
          **server, [&core] { return core.DeviceActive(); }, [&core] { core.CancelSync(); });
    }
    if (bridge) bridge->Close();
    // The library tasks call back into the core: they end before the server
    // and the core go. (A device job reports only to its manager, which
    // stops it when it goes.)
    core.Shutdown();
  }

  (*release)();
  return 0;
}
