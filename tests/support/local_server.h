#pragma once

// Test helper: an HTTP server on 127.0.0.1 for one test. Handlers may stall
// until the test lets them go (or ends), to hold a request open.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "support/wait_for.h"

namespace support {

class LocalServer {
 public:
  // `setup` runs before the server starts listening (handlers that must be
  // in place before any request, such as a pre-routing hook).
  explicit LocalServer(const std::function<void(httplib::Server&)>& setup = {}) {
    if (setup) setup(srv_);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() only reaches a server that is already listening.
    if (!support::WaitFor([&] { return srv_.is_running(); })) throw std::runtime_error("test server did not start");
  }
  ~LocalServer() { Stop(); }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const { return origin() + std::string(path); }
  httplib::Server& srv() { return srv_; }

  // Holds a handler until Release (or the end of the test); true when released in time.
  bool Stall(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return released_; });
  }
  // Lets stalled handlers finish and stops serving. A subclass whose
  // handlers use its own members calls this in its destructor.
  void Stop() {
    Release();
    if (!thread_.joinable()) return;
    srv_.stop();
    thread_.join();
  }
  // Lets stalled handlers finish.
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

}  // namespace support
