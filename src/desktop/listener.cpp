#include "desktop/listener.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "desktop/net.h"
#include "desktop/wire.h"

namespace desktop {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kListenID = 0, kWakeID = 1;
constexpr size_t kReadChunk = 64 * 1024;
// A refused request's body up to this size is read past, so its connection
// can serve the next request; a larger one ends the connection.
constexpr uint64_t kSkipLimit = 64 * 1024;
// How long accepting pauses when the process is out of descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

enum class Mode {
  Head,    // reading a request header (or waiting for one)
  Body,    // reading the body of an admitted request
  Skip,    // reading past the body of a refused request
  Busy,    // a worker answers the request
  Linger,  // the last answer is out; dropping what the client still sends
};

struct Conn {
  uint64_t id = 0;
  Socket socket = kNoSocket;
  Mode mode = Mode::Head;
  std::string in;          // received and not yet used: the next header, pipelined requests
  Request request;         // the request being read
  uint64_t remaining = 0;  // body bytes still to read or skip
  bool keepAlive = true;   // of the current request
  bool http10 = false;     // of the current request
  bool head = false;       // the current request is HEAD: its answer goes without body
  bool headTimed = true;   // the header deadline runs (set from the first byte after an answer)
  bool peerGone = false;   // the client closed its side while a worker had the request
  base::Ctx ctx;           // of the request a worker has
  Clock::time_point idleSince;
  Clock::time_point deadline = Clock::time_point::max();
  std::string out, outBody;  // the answer being written: its head (after any interim answer), then its body
  size_t outDone = 0, bodyDone = 0;
  bool closeAfter = false;  // no further request once the answer is out
  uint32_t events = 0;      // what the poller watches for it (net::Events)

  bool writing() const { return outDone < out.size() || bodyDone < outBody.size(); }
  // Silent: waiting for a request it has sent nothing of, or lingering.
  bool idle() const { return (mode == Mode::Head && in.empty() && !writing()) || mode == Mode::Linger; }
};

struct Job {
  uint64_t id;  // the connection; 0 for a shared answer
  Request request;
  std::string shared;  // the path of a shared answer
};

struct Done {
  uint64_t id;
  Response response;
  std::string shared;
};

// The requests of one path whose answers are shared (Site::Shared).
struct Group {
  bool running = false;
  base::Ctx ctx;                  // of the request being served
  std::vector<uint64_t> riders;   // connections that came before it started: they take its answer
  std::vector<uint64_t> waiting;  // connections that came after: they take the next one
};

}  // namespace

struct Listener::Loop {
  Site site;
  ListenerOptions opt;
  Socket listenSocket = kNoSocket;
  std::unique_ptr<net::Poller> poller;
  std::thread io;
  std::atomic<bool> stopping{false};
  bool started = false, stopped = false;

  // Shared with the workers.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;
  std::vector<Done> done;
  bool quit = false;
  // The workers: started by the listener's thread when a request finds none
  // idle, and joined by it once they have ended (or by Stop).
  struct Worker {
    std::thread thread;
    bool ended = false;
  };
  std::list<Worker> workers;
  int idleWorkers = 0;

  // The listener's thread only.
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  std::unordered_map<std::string, Group> groups;
  uint64_t nextID = 2;
  Clock::time_point nextSweep = Clock::time_point::max();
  bool accepting = true;
  Clock::time_point resumeAccept;
  std::vector<char> scratch = std::vector<char>(kReadChunk);

  ~Loop() {
    if (listenSocket != kNoSocket) net::Close(listenSocket);
  }

  void wake() { poller->Wake(); }

  // ---- workers ----

  void work(Worker& self) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu);
        ++idleWorkers;
        const bool woken = cv.wait_for(lock, opt.workerIdle, [&] { return quit || !jobs.empty(); });
        --idleWorkers;
        if (quit || !woken) {
          self.ended = true;
          return;
        }
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      Response res;
      try {
        res = site.Serve(job.request);
      } catch (const std::exception& e) {
        base::LogLine(std::string("http: request failed: ") + e.what());
        res = TextResponse(500, StatusText(500));
      }
      {
        std::lock_guard lock(mu);
        done.push_back({job.id, std::move(res), std::move(job.shared)});
      }
      wake();
    }
  }

  // ---- the listener's thread ----

  void run() {
    std::vector<net::Ready> events;
    while (!stopping) {
      int timeout = -1;
      if (nextSweep != Clock::time_point::max()) {
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextSweep - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<int64_t>(wait, 0, 60000));
      }
      if (auto waited = poller->Wait(events, timeout); !waited) {
        base::LogLine("http: " + waited.error().message());
        break;
      }
      for (const net::Ready& ready : events) {
        if (ready.id == kListenID) {
          acceptAll();
        } else if (ready.id == kWakeID) {
          finished();
        } else if (auto it = conns.find(ready.id); it != conns.end()) {
          onEvent(*it->second, ready.events);
        }
      }
      if (Clock::now() >= nextSweep) sweep();
    }
    for (auto& [id, c] : conns) {
      if (c->ctx) c->ctx->Cancel();
      poller->Close(c->socket);
    }
    conns.clear();
    for (auto& [path, g] : groups) {
      if (g.ctx) g.ctx->Cancel();
    }
    poller->Close(listenSocket);
    listenSocket = kNoSocket;
  }

  void setDeadline(Conn& c, Clock::time_point at) {
    c.deadline = at;
    if (at < nextSweep) nextSweep = at;
  }

  void watch(Conn& c) {
    uint32_t want = 0;
    if (c.mode == Mode::Busy) {
      want = c.peerGone ? 0u : net::kPeerClosed;
    } else if (c.writing()) {
      want = net::kWritable;
    } else {
      want = net::kReadable | net::kPeerClosed;
    }
    if (want == c.events) return;
    poller->Modify(c.socket, c.id, want);
    c.events = want;
  }

  void close(Conn& c) {
    if (c.ctx) c.ctx->Cancel();
    poller->Close(c.socket);
    conns.erase(c.id);
  }

  void acceptAll() {
    for (;;) {
      auto accepted = net::Accept(listenSocket);
      if (!accepted) {
        // The listening socket stays readable; pause instead of spinning on it.
        base::LogLine("http: " + accepted.error().message());
        poller->Remove(listenSocket);
        accepting = false;
        resumeAccept = Clock::now() + kAcceptPause;
        if (resumeAccept < nextSweep) nextSweep = resumeAccept;
        return;
      }
      const Socket s = *accepted;
      if (s == kNoSocket) return;
      if (static_cast<int>(conns.size()) >= opt.maxConnections && !evictIdle()) {
        net::Close(s);
        continue;
      }
      // An answer goes out as one write, but a kept-alive client's next
      // request must not wait for a delayed ACK either.
      net::SetNoDelay(s);
      auto c = std::make_unique<Conn>();
      c->id = nextID++;
      c->socket = s;
      c->idleSince = Clock::now();
      c->events = net::kReadable | net::kPeerClosed;
      if (!poller->Add(s, c->id, c->events)) {
        net::Close(s);
        continue;
      }
      // A new connection's whole first header is due within the limit.
      setDeadline(*c, c->idleSince + opt.headerTimeout);
      conns.emplace(c->id, std::move(c));
    }
  }

  // Drops the connection that has been idle longest; false when none is idle.
  bool evictIdle() {
    Conn* oldest = nullptr;
    for (auto& [id, c] : conns) {
      if (c->idle() && (!oldest || c->idleSince < oldest->idleSince)) oldest = c.get();
    }
    if (!oldest) return false;
    close(*oldest);
    return true;
  }

  void onEvent(Conn& c, uint32_t ev) {
    if (ev & net::kEnded) return close(c);
    if (c.mode == Mode::Busy) {
      // The client left while its request runs: a long poll can stop now.
      if (ev & net::kPeerClosed) {
        c.peerGone = true;
        if (c.ctx) c.ctx->Cancel();
        watch(c);
      }
      return;
    }
    if (ev & net::kWritable) {
      // Requests that came while the answer was written go on now.
      if (flush(c) && !c.writing()) process(c);
      return;
    }
    if (ev & (net::kReadable | net::kPeerClosed)) readSome(c);
  }

  void readSome(Conn& c) {
    std::ptrdiff_t n;
    if (c.mode == Mode::Body) {
      // Straight into the body, which has room for all of it.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(c.remaining, kReadChunk)), had = c.request.body.size();
      c.request.body.resize(had + want);
      n = net::Read(c.socket, c.request.body.data() + had, want);
      c.request.body.resize(had + static_cast<size_t>(std::max<std::ptrdiff_t>(n, 0)));
    } else {
      // Through the scratch buffer, so that a waiting connection keeps only what it was sent.
      const size_t want =
          c.mode == Mode::Skip ? static_cast<size_t>(std::min<uint64_t>(c.remaining, kReadChunk)) : kReadChunk;
      n = net::Read(c.socket, scratch.data(), want);
      if (n > 0 && c.mode == Mode::Head) c.in.append(scratch.data(), static_cast<size_t>(n));
    }
    if (n > 0 && (c.mode == Mode::Body || c.mode == Mode::Skip)) c.remaining -= static_cast<uint64_t>(n);
    if (n == net::kAgain) return;
    if (n <= 0) return close(c);  // the client left, or the connection failed
    process(c);
  }

  // Moves the connection on with what it has received.
  void process(Conn& c) {
    for (;;) {
      switch (c.mode) {
        case Mode::Head:
          if (c.writing() || c.in.empty()) return;
          if (!c.headTimed) {
            c.headTimed = true;
            setDeadline(c, Clock::now() + opt.headerTimeout);
          }
          if (!startRequest(c)) return;
          break;
        case Mode::Body: {
          const size_t take = static_cast<size_t>(std::min<uint64_t>(c.remaining, c.in.size()));
          c.request.body.append(c.in, 0, take);
          c.in.erase(0, take);
          c.remaining -= take;
          if (c.remaining == 0) dispatch(c);
          return;
        }
        case Mode::Skip: {
          const size_t take = static_cast<size_t>(std::min<uint64_t>(c.remaining, c.in.size()));
          c.in.erase(0, take);
          c.remaining -= take;
          if (c.remaining > 0) return;
          c.mode = Mode::Head;
          if (!c.writing()) awaitNext(c);
          break;
        }
        case Mode::Busy:
        case Mode::Linger:
          return;
      }
    }
  }

  // Reads a header from `in` and decides what comes next; false when the
  // connection must wait (for bytes, a worker or the end of a write).
  bool startRequest(Conn& c) {
    c.head = false;
    ParsedHead parsed = ParseRequestHead(c.in);
    if (parsed.refusal) {
      refuse(c, parsed.refusal);
      return false;
    }
    if (parsed.size == 0) return false;
    c.in.erase(0, parsed.size);
    RequestHead& head = parsed.head;
    c.keepAlive = head.keepAlive;
    c.http10 = head.http10;
    c.head = head.request.method == "HEAD";
    c.request = std::move(head.request);

    Admission admission = site.Admit(c.request, head.contentLength);
    const bool hasBody = head.contentLength > 0 || head.transferCoded;
    if (admission.refusal) {
      if (!hasBody) {
        answer(c, std::move(*admission.refusal), !c.keepAlive);
        return false;
      }
      if (!head.transferCoded && head.contentLength <= kSkipLimit && c.keepAlive && !head.expectContinue) {
        c.mode = Mode::Skip;
        c.remaining = head.contentLength;
        setDeadline(c, Clock::now() + opt.bodyTimeout);
        return answer(c, std::move(*admission.refusal), false);
      }
      // The rest of the request cannot be told from a next one.
      answer(c, std::move(*admission.refusal), true);
      return false;
    }
    // Only a Content-Length frames a body here.
    if (head.transferCoded) {
      refuse(c, 400);
      return false;
    }
    if (head.contentLength > admission.bodyLimit) {
      refuse(c, 413);
      return false;
    }
    if (head.contentLength == 0) {
      dispatch(c);
      return false;
    }
    c.mode = Mode::Body;
    c.remaining = head.contentLength;
    c.request.body.reserve(static_cast<size_t>(head.contentLength));
    setDeadline(c, Clock::now() + opt.bodyTimeout);
    if (head.expectContinue && c.in.empty()) {
      c.out = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!flush(c)) return false;
    }
    return true;
  }

  // Hands a complete request to the workers, or refuses it when too many wait.
  void dispatch(Conn& c) {
    if (!c.head && site.Shared && site.Shared(c.request)) return share(c);
    {
      std::lock_guard lock(mu);
      if (static_cast<int>(jobs.size()) < opt.maxQueued) {
        c.ctx = base::Context::WithCancel(base::Context::Background());
        c.request.ctx = c.ctx;
        jobs.push_back({c.id, std::move(c.request)});
        c.request = Request{};
        c.mode = Mode::Busy;
      }
    }
    if (c.mode != Mode::Busy) return refuse(c, 503);
    cv.notify_one();
    addWorker();
    c.deadline = Clock::time_point::max();
    watch(c);
  }

  // A request whose answer is shared: it takes the next answer of its path
  // that starts after it came.
  void share(Conn& c) {
    const std::string path = c.request.path;
    Group& g = groups[path];
    c.ctx = base::Context::WithCancel(base::Context::Background());
    c.mode = Mode::Busy;
    c.deadline = Clock::time_point::max();
    watch(c);
    if (g.running) {
      g.waiting.push_back(c.id);  // keeps its request for the next round
      return;
    }
    g.riders = {c.id};
    startShared(path, g, std::move(c.request));
  }

  // Queues the answer of a group's riders; false (and every rider refused)
  // when too many requests wait.
  void startShared(const std::string& path, Group& g, Request req) {
    bool queued = false;
    {
      std::lock_guard lock(mu);
      if (static_cast<int>(jobs.size()) < opt.maxQueued) {
        g.ctx = base::Context::WithCancel(base::Context::Background());
        req.ctx = g.ctx;
        jobs.push_back({0, std::move(req), path});
        queued = true;
      }
    }
    if (!queued) {
      for (uint64_t id : std::exchange(g.riders, {})) {
        auto it = conns.find(id);
        if (it == conns.end()) continue;
        it->second->ctx->Cancel();
        it->second->ctx.reset();
        refuse(*it->second, 503);
      }
      return;
    }
    g.running = true;
    cv.notify_one();
    addWorker();
  }

  // A shared answer is ready: its riders take it, and those that came
  // meanwhile start the next one.
  void finishShared(Done& d) {
    Group& g = groups[d.shared];
    g.ctx->Cancel();
    g.ctx.reset();
    g.running = false;
    std::vector<uint64_t> riders = std::exchange(g.riders, {});
    for (uint64_t id : std::exchange(g.waiting, {})) {
      auto it = conns.find(id);
      if (it == conns.end()) continue;  // gone meanwhile
      g.riders.push_back(id);
      // The first starts the next answer (or, with the queue full, is refused).
      if (!g.running) startShared(d.shared, g, std::move(it->second->request));
    }
    for (uint64_t id : riders) {
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      Conn& c = *it->second;
      c.ctx->Cancel();
      c.ctx.reset();
      c.peerGone = false;
      c.mode = Mode::Head;
      if (answer(c, d.response, !c.keepAlive)) process(c);
    }
  }

  // Starts a worker when the queued requests outnumber the idle workers
  // and there is room for one more; joins the workers that have ended.
  void addWorker() {
    std::lock_guard lock(mu);
    for (auto it = workers.begin(); it != workers.end();) {
      if (!it->ended) {
        ++it;
        continue;
      }
      it->thread.join();  // it holds no lock on its way out
      it = workers.erase(it);
    }
    if (static_cast<int>(jobs.size()) <= idleWorkers || static_cast<int>(workers.size()) >= opt.workers) return;
    Worker& w = workers.emplace_back();
    w.thread = std::thread([this, &w] { work(w); });
  }

  // Answers of the workers.
  void finished() {
    std::vector<Done> batch;
    {
      std::lock_guard lock(mu);
      batch.swap(done);
    }
    for (auto& d : batch) {
      if (!d.shared.empty()) {
        finishShared(d);
        continue;
      }
      auto it = conns.find(d.id);
      if (it == conns.end()) continue;  // the connection is gone
      Conn& c = *it->second;
      c.ctx->Cancel();  // the request is over
      c.ctx.reset();
      c.peerGone = false;
      c.mode = Mode::Head;
      if (answer(c, std::move(d.response), !c.keepAlive)) process(c);
    }
  }

  // The listener's own answer: the status and its reason as plain text; the
  // connection ends after it.
  void refuse(Conn& c, int status) { answer(c, TextResponse(status, StatusText(status)), true); }

  // Queues an answer and starts writing it; false when the connection was closed.
  bool answer(Conn& c, Response res, bool closeAfter) {
    site.Finish(res);
    c.out += FormatResponseHead(res, closeAfter ? "close" : c.http10 ? "keep-alive" : "");
    if (!c.head && !StatusHasNoBody(res.status)) c.outBody = std::move(res.body);
    c.closeAfter = closeAfter;
    if (closeAfter) c.mode = Mode::Head;  // nothing more is read for this request
    return flush(c);
  }

  // Writes what is pending; false when the connection was closed.
  bool flush(Conn& c) {
    while (c.writing()) {
      const std::ptrdiff_t n = net::Send(c.socket, std::string_view(c.out).substr(c.outDone),
                                         std::string_view(c.outBody).substr(c.bodyDone));
      if (n == net::kAgain) {
        setDeadline(c, Clock::now() + opt.writeTimeout);
        watch(c);
        return true;
      }
      if (n < 0) {
        close(c);
        return false;
      }
      auto sent = static_cast<size_t>(n);
      const size_t fromHead = std::min(sent, c.out.size() - c.outDone);
      c.outDone += fromHead;
      c.bodyDone += sent - fromHead;
    }
    c.out.clear();
    c.outBody.clear();
    c.outDone = c.bodyDone = 0;
    if (c.closeAfter) {
      // Closing at once would reset the connection while the client still
      // sends, and it could lose the answer: shut our side and drain theirs.
      net::ShutdownWrite(c.socket);
      c.mode = Mode::Linger;
      c.in.clear();
      c.idleSince = Clock::now();
      setDeadline(c, c.idleSince + opt.lingerTimeout);
    } else if (c.mode == Mode::Head) {
      awaitNext(c);
    }
    watch(c);
    return true;
  }

  // The connection waits for its next request.
  void awaitNext(Conn& c) {
    c.headTimed = false;
    c.idleSince = Clock::now();
    setDeadline(c, c.idleSince + opt.idleTimeout);
  }

  void sweep() {
    const auto now = Clock::now();
    nextSweep = Clock::time_point::max();
    if (!accepting && now >= resumeAccept) {
      [[maybe_unused]] auto added = poller->Add(listenSocket, kListenID, net::kReadable);
      accepting = true;
    } else if (!accepting) {
      nextSweep = resumeAccept;
    }
    std::vector<uint64_t> expired;
    for (auto& [id, c] : conns) {
      if (c->deadline <= now) {
        expired.push_back(id);
      } else if (c->deadline < nextSweep) {
        nextSweep = c->deadline;
      }
    }
    for (uint64_t id : expired) {
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      Conn& c = *it->second;
      c.deadline = Clock::time_point::max();
      if (c.writing() || c.mode == Mode::Linger || (c.mode == Mode::Head && c.in.empty())) {
        close(c);  // a stalled reader, a finished connection or a silent one
      } else {
        refuse(c, 408);  // a header or body that did not arrive in time
      }
    }
  }
};

base::Result<std::unique_ptr<Listener>> Listener::Take(Socket listening, Site site, ListenerOptions options) {
  auto loop = std::make_unique<Loop>();
  loop->listenSocket = listening;
  loop->site = std::move(site);
  loop->opt = options;
  if (auto nonBlocking = net::SetNonBlocking(listening); !nonBlocking) return base::Fail(nonBlocking.error());
  auto poller = net::Poller::New(kWakeID);
  if (!poller) return base::Fail(poller.error());
  loop->poller = std::move(*poller);
  if (auto added = loop->poller->Add(listening, kListenID, net::kReadable); !added) return base::Fail(added.error());
  return std::unique_ptr<Listener>(new Listener(std::move(loop)));
}

Listener::Listener(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

Listener::~Listener() { Stop(); }

void Listener::Start() {
  Loop& l = *loop_;
  if (l.started || l.stopped) return;
  l.started = true;
  l.io = std::thread([&l] { l.run(); });
}

void Listener::Stop() {
  Loop& l = *loop_;
  if (l.stopped) return;
  l.stopped = true;
  if (!l.started) return;
  l.stopping = true;
  l.wake();
  l.io.join();
  {
    std::lock_guard lock(l.mu);
    l.quit = true;
    l.jobs.clear();
  }
  l.cv.notify_all();
  // Only the listener's thread starts workers, and it has ended.
  for (auto& w : l.workers) w.thread.join();
}

}  // namespace desktop
