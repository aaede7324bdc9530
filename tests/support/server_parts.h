#pragma once

// The program's core and local server over a fresh state folder, with a
// community site that is never reached and no devices: what the in-process
// server and route tests stand on. Include it only from tests that link the
// desktop package.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "build_info.h"
#include "core/core.h"
#include "desktop/server.h"
#include "flasher/manager.h"
#include "settings/settings.h"
#include "support/temp_dir.h"
#include "syncer/manager.h"

namespace support {

class ServerParts {
 public:
  // `jobs` runs the device jobs: by default the real ones, on the machine's
  // serial ports. `origin` is the community site the library syncs from.
  explicit ServerParts(flasher::JobSource jobs = flasher::FromDevice({}),
                       const std::string& origin = "http://127.0.0.1:9")
      : sync_(syncer::Client::New(origin), 8, 2), flash_(std::move(jobs)) {
    auto store = settings::Store::Open(state_.Path());
    EXPECT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    core_ = std::make_unique<core::Core>(build::kVersion, *store_, sync_, flash_, device::Runner{});
    auto server = desktop::Server::New(*core_);
    EXPECT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }

  desktop::Server& Server() { return *server_; }
  core::Core& Core() { return *core_; }
  settings::Store& Store() { return *store_; }
  const std::string& StateDir() const { return state_.Path(); }

  // A request through the whole server, with the token when `token` is set.
  desktop::Response Serve(const std::string& method, const std::string& path, std::string body = "",
                          bool token = true) {
    desktop::Request req;
    req.method = method;
    req.path = path;
    req.body = std::move(body);
    if (token) req.headers.Set("X-Plays-Token", server_->Token());
    return server_->ServeHTTP(req);
  }

 private:
  TempDir state_{"server-test"};
  std::unique_ptr<settings::Store> store_;
  syncer::Manager sync_;
  flasher::Manager flash_;
  std::unique_ptr<core::Core> core_;
  std::unique_ptr<desktop::Server> server_;
};

}  // namespace support
