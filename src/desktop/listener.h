#pragma once

// An HTTP/1.1 listener on the system's readiness waiting (epoll on Linux,
// WSAPoll on Windows; see desktop/net.h): one thread reads every connection,
// and a pool of workers answers complete requests. A connection costs no
// thread while it sends its header or body or waits for its next request, so
// slow and silent clients cannot hold the workers the interface needs.
// Workers start when requests need them and end after a while without work,
// so an idle listener holds one thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "desktop/http.h"
#include "desktop/net.h"

namespace desktop {

// What a site decides about a request from its header alone, before any
// of its body is read.
struct Admission {
  std::optional<Response> refusal;  // set: answer this and read none of the body
  uint64_t bodyLimit = 0;           // otherwise: the most body bytes the request may bring
};

struct ListenerOptions {
  std::chrono::milliseconds headerTimeout{5000};  // the whole header of a request, from its first byte
  std::chrono::milliseconds idleTimeout{5000};    // a kept-alive connection between requests
  std::chrono::milliseconds bodyTimeout{30000};   // the whole body of a request
  std::chrono::milliseconds writeTimeout{30000};  // one answer
  std::chrono::milliseconds lingerTimeout{2000};  // reading what a client still sends after the last answer
  int maxConnections = 256;                       // beyond it the oldest idle connection goes, else the new one
  int workers = 32;                               // at most; long polls each hold one
  std::chrono::milliseconds workerIdle{30000};    // a worker with nothing to do for this long ends
  int maxQueued = 64;                             // complete requests waiting for a worker; beyond it 503
};

// What the listener serves.
struct Site {
  // Called on the listener's thread for each request header (no body yet);
  // `contentLength` is the announced body size. Must not block.
  std::function<Admission(const Request& head, uint64_t contentLength)> Admit;
  // Called on a worker with the whole request; its context ends when the
  // client goes away or the listener stops.
  std::function<Response(const Request& req)> Serve;
  // Adds what every answer carries, the listener's own refusals included.
  std::function<void(Response& res)> Finish;
  // Optional, called on the listener's thread with a whole request: true
  // when its answer depends on nothing but the moment it is served (and the
  // admission its header passed). Such requests of one path share answers:
  // each takes the first answer of its path that starts after it came, so
  // many pollers cost one answer at a time. Never asked for HEAD.
  std::function<bool(const Request& req)> Shared;
};

class Listener {
 public:
  // Serves on `listening`, a bound and listening TCP socket it takes over
  // (and closes, even when it fails).
  static base::Result<std::unique_ptr<Listener>> Take(Socket listening, Site site, ListenerOptions options = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Starts the listener's thread; workers start as requests come.
  void Start();
  // Stops accepting, closes every connection, ends the contexts of running
  // requests and waits for the workers to return.
  void Stop();

 private:
  struct Loop;
  explicit Listener(std::unique_ptr<Loop> loop);
  std::unique_ptr<Loop> loop_;
};

}  // namespace desktop
