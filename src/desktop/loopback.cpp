#include "desktop/loopback.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/log.h"

namespace desktop {

namespace {

constexpr int kRequestThreads = 32;  // long polls each hold one

bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host.find(':') == std::string::npos || address.front() == '[';
}

// Why binding failed, found by trying the same bind on a socket of our own.
base::Error bindError(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int err = EADDRINUSE;
  if (fd >= 0) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) err = errno;
    ::close(fd);
  }
  return base::ErrnoError("listen tcp " + address + ": bind", err);
}

Request toRequest(const httplib::Request& in) {
  Request req;
  req.method = in.method;
  req.path = in.path;
  if (auto q = in.target.find('?'); q != std::string::npos) req.query = in.target.substr(q + 1);
  for (const auto& [name, value] : in.headers) {
    // The library records the peer's address among the headers; they are not the client's.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    req.headers.Add(name, value);
  }
  req.body = in.body;
  return req;
}

}  // namespace

base::Result<std::unique_ptr<Loopback>> Loopback::Listen(const Server& server, const std::string& address) {
  std::string host, portText;
  if (!splitHostPort(address, host, portText) || host != "127.0.0.1") {
    return base::Fail("the UI listener must use 127.0.0.1");
  }
  int port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535) {
    return base::Fail("listen tcp " + address + ": invalid port \"" + portText + "\"");
  }
  auto http = std::make_unique<httplib::Server>();
  http->new_task_queue = [] { return new httplib::ThreadPool(kRequestThreads); };
  http->set_read_timeout(std::chrono::seconds(5));  // the limit for reading a request's header
  // An answer goes out as several writes; with Nagle on, each one after the
  // first waits for the client's delayed ACK (about 40 ms a request).
  http->set_tcp_nodelay(true);
  if (port == 0) {
    port = http->bind_to_any_port("127.0.0.1");
    if (port < 0) return base::Fail(bindError(address, 0));
  } else if (!http->bind_to_port("127.0.0.1", port)) {
    return base::Fail(bindError(address, port));
  }
  std::string bound = "127.0.0.1:" + std::to_string(port);
  return std::unique_ptr<Loopback>(new Loopback(server, std::move(http), std::move(bound)));
}

Loopback::Loopback(const Server& server, std::unique_ptr<httplib::Server> http, std::string address)
    : server_(server), http_(std::move(http)), address_(std::move(address)) {
  auto answer = [this](const httplib::Request& in, httplib::Response& out) {
    Response res;
    if (in.get_header_value("Host") != address_) {
      res = TextResponse(403, "Invalid Host");
    } else {
      res = server_.ServeHTTP(toRequest(in));
    }
    out.status = res.status;
    std::string type = "text/plain";
    for (const auto& [name, value] : res.headers.All()) {
      if (name == "Content-Type") {
        type = value;
      } else {
        out.headers.emplace(name, value);
      }
    }
    out.set_content(std::move(res.body), type);
  };
  // The library reads a request body only after pre-routing, so requests
  // that carry one are answered by route handlers instead; everything else
  // is answered here. Without a length or transfer coding a request has no
  // body (the library would otherwise read until the connection closes).
  http_->set_pre_routing_handler([answer](const httplib::Request& in, httplib::Response& out) {
    const bool bodyMethod = in.method == "POST" || in.method == "PUT" || in.method == "PATCH" || in.method == "DELETE";
    if (bodyMethod && (in.has_header("Content-Length") || in.has_header("Transfer-Encoding"))) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    answer(in, out);
    return httplib::Server::HandlerResponse::Handled;
  });
  const std::string anyPath = R"([\s\S]*)";
  http_->Post(anyPath, answer);
  http_->Put(anyPath, answer);
  http_->Patch(anyPath, answer);
  http_->Delete(anyPath, answer);
}

Loopback::~Loopback() { Stop(); }

void Loopback::Start() {
  thread_ = std::thread([this] {
    if (!http_->listen_after_bind() && http_->is_running()) base::LogLine("http: serving stopped with an error");
    ended_ = true;
  });
  // stop() only reaches a server that is already running; wait for it so
  // that a Stop right after Start cannot be lost.
  while (!http_->is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Loopback::Stop() {
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace desktop
