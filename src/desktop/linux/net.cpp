// The listener's sockets on Linux: epoll, with an eventfd to wake it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/net.h"

namespace desktop::net {

namespace {

int fd(Socket s) { return static_cast<int>(s); }

// Errors and full hang-ups have no bit here because epoll reports them without being asked.
uint32_t toEpoll(uint32_t events) {
  uint32_t e = 0;
  if (events & kReadable) e |= EPOLLIN;
  if (events & kWritable) e |= EPOLLOUT;
  if (events & kPeerClosed) e |= EPOLLRDHUP;
  return e;
}

// Several bits can come at once: EPOLLIN with EPOLLRDHUP gives kReadable | kPeerClosed, meaning
// data may still be waiting although the peer has finished sending.
uint32_t fromEpoll(uint32_t e) {
  uint32_t events = 0;
  if (e & EPOLLIN) events |= kReadable;
  if (e & EPOLLOUT) events |= kWritable;
  if (e & EPOLLRDHUP) events |= kPeerClosed;
  if (e & (EPOLLERR | EPOLLHUP)) events |= kEnded;
  return events;
}

}  // namespace

// The returned socket still blocks; the caller owns it and makes it non-blocking with
// SetNonBlocking. With port 0 the system picks a free port, which LocalPort then tells.
base::Result<Socket> ListenLoopback(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::Fail(base::ErrnoError("socket", errno));
  // A restart may bind the port again while the last run's connections wait out TIME_WAIT.
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char* step = "bind";
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    step = "listen";
    if (::listen(s, SOMAXCONN) == 0) return s;
  }
  // Saved first, because close may overwrite errno.
  int err = errno;
  ::close(s);
  return base::Fail(base::ErrnoError(step, err));
}

base::Result<uint16_t> LocalPort(Socket s) {
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd(s), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return base::Fail(base::ErrnoError("getsockname", errno));
  }
  return ntohs(bound.sin_port);
}

base::Result<> SetNonBlocking(Socket s) {
  // The present flags are read first so that setting O_NONBLOCK keeps the others.
  if (int flags = ::fcntl(fd(s), F_GETFL); flags < 0 || ::fcntl(fd(s), F_SETFL, flags | O_NONBLOCK) != 0) {
    return base::Fail(base::ErrnoError("listener", errno));
  }
  return {};
}

void SetNoDelay(Socket s) {
  int one = 1;
  ::setsockopt(fd(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Three outcomes: a connection, kNoSocket when there is nothing to take now, or an error when
// descriptors or memory run out. The listener accepts until kNoSocket, so the listening socket
// must be non-blocking or its thread would hang here. The error lets it pause, since the pending
// connection keeps the socket readable.
base::Result<Socket> Accept(Socket s) {
  for (;;) {
    // Linux does not pass O_NONBLOCK on from the listening socket, so it is asked for here.
    int c = ::accept4(fd(s), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) return c;
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      return base::Fail(base::ErrnoError("accept", errno));
    }
    return kNoSocket;
  }
}

// Zero means the peer has finished sending. An interrupted read counts as kAgain: the data stays
// and the next poll reports it again.
std::ptrdiff_t Read(Socket s, char* into, size_t size) {
  ssize_t n = ::read(fd(s), into, size);
  if (n >= 0) return n;
  return errno == EAGAIN || errno == EINTR ? kAgain : kFailed;
}

// Sends both parts with one call and may take only some of the bytes. With parts of 100 and 50
// bytes, a result of 120 means all of the first and 20 of the second; the caller keeps count and
// sends the rest later.
std::ptrdiff_t Send(Socket s, std::string_view first, std::string_view second) {
  iovec iov[2];
  int count = 0;
  for (std::string_view part : {first, second}) {
    if (!part.empty()) iov[count++] = {const_cast<char*>(part.data()), part.size()};
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(count);
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::sendmsg(fd(s), &msg, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN ? kAgain : kFailed;
  }
}

void ShutdownWrite(Socket s) { ::shutdown(fd(s), SHUT_WR); }

void Close(Socket s) { ::close(fd(s)); }

struct Poller::State {
  int epoll = -1, wake = -1;
  uint64_t wakeID = 0;
  // Sized, not just reserved, as epoll_wait writes into it. Sockets beyond 256 ready at once are
  // reported by a later Wait.
  std::vector<epoll_event> events = std::vector<epoll_event>(256);

  // Closes only what was opened, so New can return early at any step without leaking a descriptor.
  ~State() {
    for (int f : {epoll, wake}) {
      if (f >= 0) ::close(f);
    }
  }
};

base::Result<std::unique_ptr<Poller>> Poller::New(uint64_t wakeID) {
  auto state = std::make_unique<State>();
  state->wakeID = wakeID;
  state->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (state->epoll < 0) return base::Fail(base::ErrnoError("epoll_create1", errno));
  state->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->wake < 0) return base::Fail(base::ErrnoError("eventfd", errno));
  std::unique_ptr<Poller> poller(new Poller(std::move(state)));
  if (auto added = poller->Add(poller->state_->wake, wakeID, kReadable); !added) return base::Fail(added.error());
  return poller;
}

Poller::Poller(std::unique_ptr<State> state) : state_(std::move(state)) {}

Poller::~Poller() = default;

// Wait hands back the id, not the socket, so it must differ from wakeID. Without EPOLLET a socket
// is reported again for as long as its condition holds.
base::Result<> Poller::Add(Socket s, uint64_t id, uint32_t events) {
  epoll_event ev{};
  ev.events = toEpoll(events);
  ev.data.u64 = id;
  if (::epoll_ctl(state_->epoll, EPOLL_CTL_ADD, fd(s), &ev) != 0) {
    return base::Fail(base::ErrnoError("epoll_ctl", errno));
  }
  return {};
}

void Poller::Modify(Socket s, uint64_t id, uint32_t events) {
  epoll_event ev{};
  ev.events = toEpoll(events);
  ev.data.u64 = id;
  ::epoll_ctl(state_->epoll, EPOLL_CTL_MOD, fd(s), &ev);
}

// The socket stays open and can be added again, as the listener does after its accept pause.
void Poller::Remove(Socket s) { ::epoll_ctl(state_->epoll, EPOLL_CTL_DEL, fd(s), nullptr); }

void Poller::Close(Socket s) { ::close(fd(s)); }  // which also leaves the epoll set

// A timeout or a signal gives success with an empty list; a negative timeout waits without limit.
base::Result<> Poller::Wait(std::vector<Ready>& ready, int timeoutMs) {
  ready.clear();
  auto& events = state_->events;
  int n = ::epoll_wait(state_->epoll, events.data(), static_cast<int>(events.size()), timeoutMs);
  if (n < 0) {
    if (errno == EINTR) return {};
    return base::Fail(base::ErrnoError("epoll_wait", errno));
  }
  for (int i = 0; i < n; ++i) {
    const uint64_t id = events[i].data.u64;
    if (id == state_->wakeID) {
      uint64_t count;
      // Reading sets the counter back to zero; otherwise the eventfd would stay readable and each
      // Wait would return at once. The id is still reported below, so the caller learns of the
      // wake.
      [[maybe_unused]] auto r = ::read(state_->wake, &count, sizeof count);
    }
    ready.push_back({id, fromEpoll(events[i].events)});
  }
  return {};
}

// Callable from other threads. The counter keeps a wake that comes before Wait, and several wakes
// before one Wait merge into a single event, so the caller must then handle all that is pending.
void Poller::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(state_->wake, &one, sizeof one);
}

}  // namespace desktop::net
