#include "desktop/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace desktop {

namespace {

bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host.find(':') == std::string::npos || address.front() == '[';
}

// A listening socket on 127.0.0.1:`port` (0: any free port).
base::Result<int> listenLoopback(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("listen tcp " + address + ": socket", errno));
  // A restart may bind the port again while the last run's connections wait out TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char* step = "bind";
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    step = "listen";
    if (::listen(fd, SOMAXCONN) == 0) return fd;
  }
  int err = errno;
  ::close(fd);
  return base::Fail(base::ErrnoError("listen tcp " + address + ": " + step, err));
}

}  // namespace

base::Result<std::unique_ptr<Loopback>> Loopback::Listen(const Server& server, const std::string& address,
                                                         ListenerOptions options) {
  std::string host, portText;
  if (!splitHostPort(address, host, portText) || host != "127.0.0.1") {
    return base::Fail("the UI listener must use 127.0.0.1");
  }
  int port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535) {
    return base::Fail("listen tcp " + address + ": invalid port \"" + portText + "\"");
  }
  auto fd = listenLoopback(address, port);
  if (!fd) return base::Fail(fd.error());
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    int err = errno;
    ::close(*fd);
    return base::Fail(base::ErrnoError("listen tcp " + address + ": getsockname", err));
  }
  std::string self = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));

  Site site;
  site.Admit = [&server, self](const Request& head, uint64_t contentLength) {
    return server.Admit(head, self, contentLength);
  };
  site.Serve = [&server](const Request& req) { return server.ServeHTTP(req); };
  site.Finish = SetSecurityHeaders;
  site.Shared = [&server](const Request& req) { return server.SharedAnswer(req); };
  auto listener = Listener::Take(*fd, std::move(site), options);
  if (!listener) return base::Fail(listener.error());  // the socket went with it
  return std::unique_ptr<Loopback>(new Loopback(std::move(*listener), std::move(self)));
}

Loopback::Loopback(std::unique_ptr<Listener> listener, std::string address)
    : listener_(std::move(listener)), address_(std::move(address)) {}

Loopback::~Loopback() { Stop(); }

void Loopback::Start() { listener_->Start(); }

void Loopback::Stop() { listener_->Stop(); }

}  // namespace desktop
