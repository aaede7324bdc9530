/*
 * Turns an address string into a listening loopback socket and runs the program's server behind a
 * Listener on it. Listen checks the host and the port text, binds, and reads back the real port.
 * From that it builds the one Host value that admission compares requests with. The site's
 * callbacks hold the server by reference, so the server must outlive the Loopback. Start and Stop
 * pass straight to the Listener, and destruction stops it too.
 */
#include "desktop/loopback.h"

#include <charconv>

#include "desktop/net.h"

namespace desktop {

namespace {

bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An unbracketed host with a colon left in it is ambiguous: "::1:80" splits into "::1" and "80"
  // and fails here, while "[::1]:80" passes and is refused later for its host.
  return host.find(':') == std::string::npos || address.front() == '[';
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
  // The end check rejects trailing text such as "80x", which from_chars alone would read as 80.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535) {
    return base::Fail("listen tcp " + address + ": invalid port \"" + portText + "\"");
  }
  auto listening = net::ListenLoopback(static_cast<uint16_t>(port));
  if (!listening) return base::Fail(base::Error::Wrap(listening.error(), "listen tcp " + address));
  auto bound = net::LocalPort(*listening);
  if (!bound) {
    // Until Take gets the socket, closing it falls to this function.
    net::Close(*listening);
    return base::Fail(base::Error::Wrap(bound.error(), "listen tcp " + address));
  }
  std::string self = "127.0.0.1:" + std::to_string(*bound);

  Site site;
  // `self` is captured by copy, so moving it into the Loopback below leaves the admission check
  // its own.
  site.Admit = [&server, self](const Request& head, uint64_t contentLength) {
    return server.Admit(head, self, contentLength);
  };
  site.Serve = [&server](const Request& req) { return server.ServeHTTP(req); };
  site.Finish = SetSecurityHeaders;
  site.Shared = [&server](const Request& req) { return server.SharedAnswer(req); };
  auto listener = Listener::Take(*listening, std::move(site), options);
  if (!listener) return base::Fail(listener.error());  // the socket went with it
  return std::unique_ptr<Loopback>(new Loopback(std::move(*listener), std::move(self)));
}

Loopback::Loopback(std::unique_ptr<Listener> listener, std::string address)
    : listener_(std::move(listener)), address_(std::move(address)) {}

Loopback::~Loopback() { Stop(); }

void Loopback::Start() { listener_->Start(); }

void Loopback::Stop() { listener_->Stop(); }

}  // namespace desktop
