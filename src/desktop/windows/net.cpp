// The listener's sockets on Windows: Winsock 2 with WSAPoll, and a UDP
// socket connected to itself to wake it (Windows has no eventfd).

#include <winsock2.h>
#include <ws2tcpip.h>
// After Winsock, which must come before the rest of the Windows headers.
#include <windows.h>

#include <algorithm>
#include <climits>
#include <unordered_map>

#include "base/windows/error.h"
#include "desktop/net.h"

namespace desktop::net {

namespace {

// How often a socket whose peer has finished sending is tried for writing:
// WSAPoll reports that end at once on every call, whatever it is asked, so
// such a socket cannot wait in it for room to write.
constexpr int kWriteRetryMs = 10;

SOCKET sock(Socket s) { return static_cast<SOCKET>(s); }

// Winsock's error codes are Windows error codes, with the system's text.
base::Error lastError(std::string_view what) { return base::WindowsError(what, ::WSAGetLastError()); }

// Winsock is started once, for the life of the process.
base::Result<> startWinsock() {
  static const int failed = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (failed != 0) return base::Fail(base::WindowsError("WSAStartup", failed));
  return {};
}

// A socket that child processes do not inherit.
base::Result<SOCKET> newSocket(int type, int protocol) {
  if (auto started = startWinsock(); !started) return base::Fail(started.error());
  SOCKET s = ::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return base::Fail(lastError("socket"));
  return s;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

}  // namespace

base::Result<Socket> ListenLoopback(uint16_t port) {
  auto s = newSocket(SOCK_STREAM, IPPROTO_TCP);
  if (!s) return base::Fail(s.error());
  // No other socket may bind the port while this one has it, even one that
  // asks to share it with SO_REUSEADDR (which Windows would otherwise grant).
  BOOL one = TRUE;
  ::setsockopt(*s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in sa = loopback(port);
  const char* step = "bind";
  if (::bind(*s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
    step = "listen";
    if (::listen(*s, SOMAXCONN) == 0) return static_cast<Socket>(*s);
  }
  base::Error err = lastError(step);
  ::closesocket(*s);
  return base::Fail(err);
}

base::Result<uint16_t> LocalPort(Socket s) {
  sockaddr_in bound{};
  int len = sizeof bound;
  if (::getsockname(sock(s), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return base::Fail(lastError("getsockname"));
  }
  return ntohs(bound.sin_port);
}

base::Result<> SetNonBlocking(Socket s) {
  u_long on = 1;
  if (::ioctlsocket(sock(s), FIONBIO, &on) != 0) return base::Fail(lastError("listener"));
  return {};
}

void SetNoDelay(Socket s) {
  BOOL one = TRUE;
  ::setsockopt(sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

base::Result<Socket> Accept(Socket s) {
  for (;;) {
    SOCKET c = ::accept(sock(s), nullptr, nullptr);
    if (c != INVALID_SOCKET) {
      // It has the listening socket's settings, but is made non-blocking and
      // kept from child processes here all the same.
      ::SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
      if (!SetNonBlocking(static_cast<Socket>(c))) {
        ::closesocket(c);
        continue;
      }
      return static_cast<Socket>(c);
    }
    const int err = ::WSAGetLastError();
    if (err == WSAEINTR || err == WSAECONNRESET) continue;  // a client that left before it was taken
    if (err == WSAEMFILE || err == WSAENOBUFS) return base::Fail(base::WindowsError("accept", err));
    return kNoSocket;
  }
}

std::ptrdiff_t Read(Socket s, char* into, size_t size) {
  const int n = ::recv(sock(s), into, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
  if (n >= 0) return n;
  const int err = ::WSAGetLastError();
  return err == WSAEWOULDBLOCK || err == WSAEINTR ? kAgain : kFailed;
}

std::ptrdiff_t Send(Socket s, std::string_view first, std::string_view second) {
  WSABUF bufs[2];
  DWORD count = 0;
  for (std::string_view part : {first, second}) {
    if (part.empty()) continue;
    bufs[count].buf = const_cast<char*>(part.data());
    bufs[count].len = static_cast<ULONG>(std::min<size_t>(part.size(), ULONG_MAX));
    ++count;
  }
  DWORD sent = 0;
  if (::WSASend(sock(s), bufs, count, &sent, 0, nullptr, nullptr) == 0) return static_cast<std::ptrdiff_t>(sent);
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? kAgain : kFailed;
}

void ShutdownWrite(Socket s) { ::shutdown(sock(s), SD_SEND); }

void Close(Socket s) { ::closesocket(sock(s)); }

struct Poller::State {
  struct Entry {
    SOCKET socket;
    uint64_t id;
    uint32_t events;
    bool peerDone = false;  // WSAPoll has reported the end of the peer's sending
  };
  SOCKET wake = INVALID_SOCKET;
  uint64_t wakeID = 0;
  std::vector<Entry> entries;
  std::unordered_map<SOCKET, size_t> index;  // into entries
  // Rebuilt by each Wait: the sockets asked about (the wake socket first) and
  // their entries; those tried for writing without asking.
  std::vector<WSAPOLLFD> fds;
  std::vector<size_t> asked, retried;

  ~State() {
    if (wake != INVALID_SOCKET) ::closesocket(wake);
  }

  void drainWake() {
    char bytes[64];
    while (::recv(wake, bytes, sizeof bytes, 0) > 0) {
    }
  }
};

base::Result<std::unique_ptr<Poller>> Poller::New(uint64_t wakeID) {
  auto state = std::make_unique<State>();
  state->wakeID = wakeID;
  auto wake = newSocket(SOCK_DGRAM, IPPROTO_UDP);
  if (!wake) return base::Fail(base::Error::Wrap(wake.error(), "wake-up"));
  state->wake = *wake;
  // Connected to itself, it takes datagrams from no other socket.
  sockaddr_in sa = loopback(0);
  int len = sizeof sa;
  if (::bind(*wake, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(*wake, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      ::connect(*wake, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return base::Fail(lastError("wake-up"));
  }
  if (auto nb = SetNonBlocking(static_cast<Socket>(*wake)); !nb) return base::Fail(nb.error());
  return std::unique_ptr<Poller>(new Poller(std::move(state)));
}

Poller::Poller(std::unique_ptr<State> state) : state_(std::move(state)) {}

Poller::~Poller() = default;

base::Result<> Poller::Add(Socket s, uint64_t id, uint32_t events) {
  auto [at, added] = state_->index.try_emplace(sock(s), state_->entries.size());
  if (!added) return base::Fail("poller: socket added twice");
  state_->entries.push_back({sock(s), id, events});
  return {};
}

void Poller::Modify(Socket s, uint64_t id, uint32_t events) {
  auto at = state_->index.find(sock(s));
  if (at == state_->index.end()) return;
  State::Entry& e = state_->entries[at->second];
  e.id = id;
  e.events = events;
}

void Poller::Remove(Socket s) {
  auto at = state_->index.find(sock(s));
  if (at == state_->index.end()) return;
  const size_t i = at->second;
  state_->index.erase(at);
  if (i + 1 != state_->entries.size()) {
    state_->entries[i] = state_->entries.back();
    state_->index[state_->entries[i].socket] = i;
  }
  state_->entries.pop_back();
}

void Poller::Close(Socket s) {
  Remove(s);
  ::closesocket(sock(s));
}

base::Result<> Poller::Wait(std::vector<Ready>& ready, int timeoutMs) {
  State& st = *state_;
  ready.clear();
  st.fds.clear();
  st.asked.clear();
  st.retried.clear();
  st.fds.push_back({st.wake, POLLRDNORM, 0});
  for (size_t i = 0; i < st.entries.size(); ++i) {
    const State::Entry& e = st.entries[i];
    if (e.events == 0) continue;
    if (e.peerDone && e.events == kWritable) {
      st.retried.push_back(i);
      continue;
    }
    // Only these may be asked for: WSAPoll reports the end of the peer's
    // sending and failures on its own (and may refuse other flags).
    SHORT asked = 0;
    if (e.events & kReadable) asked |= POLLRDNORM;
    if (e.events & kWritable) asked |= POLLWRNORM;
    st.fds.push_back({e.socket, asked, 0});
    st.asked.push_back(i);
  }
  if (!st.retried.empty()) timeoutMs = timeoutMs < 0 ? kWriteRetryMs : std::min(timeoutMs, kWriteRetryMs);
  const int n = ::WSAPoll(st.fds.data(), static_cast<ULONG>(st.fds.size()), timeoutMs);
  if (n == SOCKET_ERROR) {
    if (::WSAGetLastError() == WSAEINTR) return {};
    return base::Fail(lastError("WSAPoll"));
  }
  if (st.fds[0].revents != 0) {
    st.drainWake();
    ready.push_back({st.wakeID, kReadable});
  }
  for (size_t k = 1; k < st.fds.size(); ++k) {
    const SHORT got = st.fds[k].revents;
    if (got == 0) continue;
    State::Entry& e = st.entries[st.asked[k - 1]];
    uint32_t events = 0;
    if (got & POLLRDNORM) events |= kReadable;
    if (got & POLLWRNORM) events |= kWritable;
    if (got & POLLHUP) {
      // Windows reports a peer's graceful end of sending as a hang-up.
      e.peerDone = true;
      events |= kPeerClosed;
    }
    if (got & (POLLERR | POLLNVAL)) events |= kEnded;
    events &= e.events | kEnded;
    if (events != 0) ready.push_back({e.id, events});
  }
  // A write that finds no room answers kAgain, and the socket is tried again.
  for (size_t i : st.retried) ready.push_back({st.entries[i].id, kWritable});
  return {};
}

void Poller::Wake() {
  const char one = 1;
  ::send(state_->wake, &one, 1, 0);  // when it finds no room, a wake-up is pending already
}

}  // namespace desktop::net
