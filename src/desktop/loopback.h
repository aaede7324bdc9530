#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "desktop/listener.h"
#include "desktop/server.h"

namespace desktop {

// The development listener: the server on a 127.0.0.1 port that only answers
// requests naming exactly that address in their Host header.
class Loopback {
 public:
  // Binds `address` ("127.0.0.1:port"; port 0 picks a free one). Any other
  // host is refused with "the UI listener must use 127.0.0.1". The options
  // change the listener's limits (tests use short ones).
  static base::Result<std::unique_ptr<Loopback>> Listen(const Server& server, const std::string& address,
                                                        ListenerOptions options = {});
  ~Loopback();

  // "127.0.0.1:" and the bound port.
  const std::string& Address() const { return address_; }
  // Serves on threads of its own until Stop.
  void Start();
  void Stop();

 private:
  Loopback(std::unique_ptr<Listener> listener, std::string address);

  std::unique_ptr<Listener> listener_;
  std::string address_;
};

}  // namespace desktop
