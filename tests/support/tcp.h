#pragma once

// Test helper: the few calls on a blocking TCP client socket that the raw
// connection helpers make, the same on Linux and Windows.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace support::tcp {

// Each call answers as the system's does: Send the bytes sent, Recv the
// bytes read (0 at the end of the connection), both less on failure;
// WaitReadable above 0 when there is something to read or the connection
// ended, 0 when `timeoutMs` passed first.
#ifdef _WIN32
using Handle = SOCKET;
inline const Handle kNone = INVALID_SOCKET;

inline Handle Open() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started ? ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
}
inline void LimitSend(Handle s, std::chrono::seconds limit) {
  DWORD ms = static_cast<DWORD>(std::chrono::milliseconds(limit).count());
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
inline long Send(Handle s, std::string_view bytes) {
  return ::send(s, bytes.data(), static_cast<int>(bytes.size()), 0);
}
inline long Recv(Handle s, char* into, size_t size) { return ::recv(s, into, static_cast<int>(size), 0); }
inline int WaitReadable(Handle s, int timeoutMs) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, timeoutMs);
}
inline void ShutdownSend(Handle s) { ::shutdown(s, SD_SEND); }
inline void Close(Handle s) { ::closesocket(s); }
#else
using Handle = int;
inline constexpr Handle kNone = -1;

inline Handle Open() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline void LimitSend(Handle s, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
// No SIGPIPE when the server has gone: the call fails instead.
inline long Send(Handle s, std::string_view bytes) { return ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
inline long Recv(Handle s, char* into, size_t size) { return ::recv(s, into, size, 0); }
inline int WaitReadable(Handle s, int timeoutMs) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs);
}
inline void ShutdownSend(Handle s) { ::shutdown(s, SHUT_WR); }
inline void Close(Handle s) { ::close(s); }
#endif

// A connection to "a.b.c.d:port" whose sends give up after `sendLimit`;
// kNone when it could not be made.
inline Handle Connect(const std::string& hostPort, std::chrono::seconds sendLimit) {
  auto colon = hostPort.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
  inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &sa.sin_addr);
  Handle s = Open();
  if (s == kNone) return kNone;
  LimitSend(s, sendLimit);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    Close(s);
    return kNone;
  }
  return s;
}

}  // namespace support::tcp
