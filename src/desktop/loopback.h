#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "desktop/server.h"

namespace httplib {
class Server;
}

namespace desktop {

// The development listener: the server on a 127.0.0.1 port that only answers
// requests naming exactly that address in their Host header.
class Loopback {
 public:
  // Binds `address` ("127.0.0.1:port"; port 0 picks a free one). Any other
  // host is refused with "the UI listener must use 127.0.0.1".
  static base::Result<std::unique_ptr<Loopback>> Listen(const Server& server, const std::string& address);
  ~Loopback();

  // "127.0.0.1:" and the bound port.
  const std::string& Address() const { return address_; }
  // Serves on a thread of its own until Stop.
  void Start();
  void Stop();

 private:
  Loopback(const Server& server, std::unique_ptr<httplib::Server> http, std::string address);

  const Server& server_;
  std::unique_ptr<httplib::Server> http_;
  std::string address_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
};

}  // namespace desktop
