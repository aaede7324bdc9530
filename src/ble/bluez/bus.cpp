/*
 * Carries D-Bus traffic on one connection: a single loop thread processes incoming messages while
 * other threads make calls and block for the answers. The expected order is Open, Match for the
 * signals wanted, Start, then Call from threads other than the loop's, since that thread delivers
 * the replies. Each Call shares a small wait record with its reply handler and gives up on an
 * ended context, a lost connection or a deadline.
 */
#include "ble/bluez/bus.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <optional>

namespace ble::bluez {

namespace {

using namespace std::chrono_literals;

// The loop looks at its stop flag and the calls' own time limits this often
// even when the socket is quiet.
constexpr int kLoopTickMs = 50;
// How often a waiting caller looks at its context.
constexpr auto kWaitSlice = 20ms;

}  // namespace

// The name is kept as payload besides the text, so DbusName can recover it without parsing. An
// error without a message has its name alone as text.
base::Error FromDbus(const sdbus::Error& e) {
  std::string text = e.getMessage().empty() ? e.getName() : fmt::format("{}: {}", e.getName(), e.getMessage());
  return base::Error(std::move(text)).WithPayload(DbusError{e.getName()});
}

std::string DbusName(const base::Error& e) {
  const DbusError* d = e.As<DbusError>();
  return d ? d->name : std::string();
}

base::Result<std::unique_ptr<Bus>> Bus::Open(const std::string& address, std::chrono::milliseconds limit) {
  // Connecting can block (a peer that accepts and never answers), so it runs
  // on a thread of its own that the caller stops waiting for at `limit`.
  struct Attempt {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, abandoned = false;
    std::unique_ptr<sdbus::IConnection> conn;
    std::optional<base::Error> err;
  };
  auto a = std::make_shared<Attempt>();
  // The thread may outlive Open, so it owns a copy of the address and a share of the Attempt. It
  // connects without holding the mutex, which leaves the caller free to time out.
  std::thread([a, address] {
    std::unique_ptr<sdbus::IConnection> conn;
    std::optional<base::Error> err;
    try {
      conn =
          address.empty() ? sdbus::createSystemBusConnection() : sdbus::createSessionBusConnectionWithAddress(address);
    } catch (const sdbus::Error& e) {
      err = FromDbus(e);
    }
    std::unique_lock lock(a->mu);
    if (a->abandoned) {
      lock.unlock();
      return;  // `conn` closes here, on this thread
    }
    a->conn = std::move(conn);
    a->err = std::move(err);
    a->done = true;
    a->cv.notify_all();
  }).detach();

  std::unique_lock lock(a->mu);
  if (!a->cv.wait_for(lock, limit, [&] { return a->done; })) {
    // The mutex is held again here, so exactly one outcome wins: either the caller sees `done`, or
    // the thread sees `abandoned` and keeps the connection to itself.
    a->abandoned = true;
    return base::Fail(fmt::format("the D-Bus system bus did not answer within {} ms", limit.count()));
  }
  if (a->err) return base::Fail(base::Error::Wrap(*a->err, "cannot reach the D-Bus system bus"));
  // Calls made before the loop runs (match rules) wait no longer than this.
  a->conn->setMethodCallTimeout(limit);
  return std::unique_ptr<Bus>(new Bus(std::move(a->conn)));
}

Bus::Bus(std::unique_ptr<sdbus::IConnection> conn) : conn_(std::move(conn)) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void Bus::Stop() {
  // The flag goes up before the wake-up, so the woken loop finds it set. The eventfd stays
  // readable until read, so a write that lands just before poll still counts. A second Stop finds
  // nothing to join.
  stopping_ = true;
  if (loop_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    loop_.join();
  }
}

Bus::~Bus() {
  Stop();
  {
    std::lock_guard lock(mu_);
    // Proxies and match slots refer to the connection, so they go before it, and only after the
    // loop that runs their handlers has ended.
    proxies_.clear();
  }
  matches_.clear();
  conn_.reset();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Bus::Match(const std::string& rule, std::function<void(sdbus::Message&)> handler) {
  matches_.push_back(conn_->addMatch(rule, std::move(handler)));
}

void Bus::Start(std::function<void(const std::string& why)> onClosed) {
  // Stored before the thread exists, so the loop can read it without a lock.
  onClosed_ = std::move(onClosed);
  loop_ = std::thread([this] { run(); });
}

void Bus::run() {
  loopId_ = std::this_thread::get_id();
  std::string why = "the D-Bus connection was closed";
  try {
    while (!stopping_) {
      // Queued messages are drained before sleeping, with the stop flag checked between them.
      if (conn_->processPendingRequest()) continue;
      auto pd = conn_->getEventLoopPollData();
      int timeout = pd.getPollTimeout();
      // A negative timeout means no limit: -1 and 200 both become 50, while 10 stays 10.
      if (timeout < 0 || timeout > kLoopTickMs) timeout = kLoopTickMs;
      pollfd fds[2] = {{pd.fd, pd.events, 0}, {wakeFd_, POLLIN, 0}};
      ::poll(fds, 2, timeout);
      if (fds[1].revents & POLLIN) {
        // Reading resets the counter; otherwise every later poll would return at once.
        uint64_t n;
        (void)!::read(wakeFd_, &n, sizeof n);
      }
    }
    return;
  } catch (const sdbus::Error& e) {
    why = fmt::format("the D-Bus connection was lost ({})", e.getMessage());
  }
  // Reached only after an error, not after a normal stop. The flag is set before the callback, so
  // a Call made from then on fails immediately.
  closed_ = true;
  if (!stopping_ && onClosed_) onClosed_(why);
}

sdbus::IProxy& Bus::proxy(const std::string& destination, const std::string& path) {
  std::lock_guard lock(mu_);
  // A newline cannot occur in a bus name or object path, so two different pairs never share a key.
  auto& p = proxies_[destination + "\n" + path];
  if (!p) p = sdbus::createProxy(*conn_, destination, path);
  return *p;
}

base::Result<sdbus::MethodReply> Bus::Call(const base::Ctx& ctx, const std::string& destination,
                                           const std::string& path, const std::string& interface,
                                           const std::string& method, const Args& args, std::chrono::milliseconds limit,
                                           OnReply onReply) {
  if (closed_) return base::Fail("the D-Bus connection was lost");
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<sdbus::MethodReply> reply;
    std::optional<base::Error> err;
  };
  // Shared ownership lets a late reply handler write its result safely after the caller has left.
  auto w = std::make_shared<Wait>();
  sdbus::PendingAsyncCall pending;
  try {
    auto& p = proxy(destination, path);
    auto call = p.createMethodCall(interface, method);
    if (args) args(call);
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    pending = p.callMethod(
        call,
        [w, onReply](sdbus::MethodReply& reply, const sdbus::Error* error) {
          std::optional<base::Error> err;
          if (error) err = FromDbus(*error);
          // Runs on the loop thread, before the caller wakes and outside the mutex, with null for
          // an error.
          if (onReply) onReply(error ? nullptr : &reply);
          std::lock_guard lock(w->mu);
          if (!error) w->reply = reply;
          w->err = std::move(err);
          w->done = true;
          w->cv.notify_all();
        },
        usec);
  } catch (const sdbus::Error& e) {
    return base::Fail(FromDbus(e));
  }

  // sd-bus ends the call itself at `limit`; the extra second only covers a
  // loop that cannot run any more.
  const auto deadline = std::chrono::steady_clock::now() + limit + 1s;
  std::unique_lock lock(w->mu);
  // Only a reply signals the condition variable, so the context and the closed flag are polled
  // every 20 ms. With a limit of 2000 ms the wait ends after 3000 ms at the latest.
  while (!w->done) {
    if (ctx && ctx->Done()) break;
    if (closed_ || std::chrono::steady_clock::now() >= deadline) break;
    w->cv.wait_for(lock, kWaitSlice);
  }
  if (!w->done) {
    // Released first, so that a handler already running can take the mutex and finish while the
    // call is cancelled.
    lock.unlock();
    pending.cancel();
    if (ctx && ctx->Done()) return base::Fail(*ctx->Err());
    if (closed_) return base::Fail("the D-Bus connection was lost");
    return base::Fail(fmt::format("{}.{} got no answer within {} ms", interface, method, limit.count()));
  }
  if (w->err) return base::Fail(*w->err);
  return std::move(*w->reply);
}

}  // namespace ble::bluez
