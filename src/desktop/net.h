#pragma once

// What the listener asks of the system's sockets: readiness waiting, accept,
// read, write, waking the waiting thread, close. Each system has its backend
// in the folder named after it; the listener's connection logic is written
// once above them. Every socket here is non-blocking, and no call raises a
// signal when the other side has gone.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace desktop {

// A socket of the system: a descriptor on Linux, a SOCKET on Windows (whose
// invalid value is -1 here too).
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

namespace net {

// A listening TCP socket bound to 127.0.0.1:`port` (0: any free port).
// Errors name the step that failed ("bind: ...").
base::Result<Socket> ListenLoopback(uint16_t port);
// The port a socket is bound to.
base::Result<uint16_t> LocalPort(Socket s);
base::Result<> SetNonBlocking(Socket s);
// Sends each small write at once instead of waiting to join it with the next.
void SetNoDelay(Socket s);
// A connection waiting on the non-blocking listening socket `s`, made
// non-blocking itself; kNoSocket when none is waiting (or it could not be
// taken). An error when the process is out of sockets or memory: the
// connection stays queued, so accepting should pause.
base::Result<Socket> Accept(Socket s);

// What Read and Send answer instead of a count of bytes.
inline constexpr std::ptrdiff_t kAgain = -1;   // nothing can move now; wait for readiness
inline constexpr std::ptrdiff_t kFailed = -2;  // the connection failed
// Up to `size` bytes; 0 when the other side has finished sending.
std::ptrdiff_t Read(Socket s, char* into, size_t size);
// As much of `first` and then `second` as goes in one call.
std::ptrdiff_t Send(Socket s, std::string_view first, std::string_view second);
// Ends the sending side; the socket still reads.
void ShutdownWrite(Socket s);
void Close(Socket s);

// What a socket is waited for (Poller::Add, Modify) and what it is ready for.
enum Events : uint32_t {
  kReadable = 1,
  kWritable = 2,
  kPeerClosed = 4,  // the other side has finished sending
  kEnded = 8,       // the connection is over or failed; reported whatever was asked
};

struct Ready {
  uint64_t id;
  uint32_t events;
};

// Waits for the readiness of many sockets on one thread; any thread can
// wake it.
class Poller {
 public:
  // Wake-ups are reported as Ready{wakeID, kReadable}, once for any number
  // of Wake calls since the last report.
  static base::Result<std::unique_ptr<Poller>> New(uint64_t wakeID);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Starts watching `s` for `events`, reported under `id`.
  base::Result<> Add(Socket s, uint64_t id, uint32_t events);
  // Watches `s` (added before) for other events. With none it is left
  // alone, though a system may still report its end (kEnded).
  void Modify(Socket s, uint64_t id, uint32_t events);
  void Remove(Socket s);
  // Removes `s` and closes it.
  void Close(Socket s);
  // Waits up to `timeoutMs` (-1: without limit) for readiness and fills
  // `ready`, which may stay empty (a timeout, a signal).
  base::Result<> Wait(std::vector<Ready>& ready, int timeoutMs);
  // Ends the current or next Wait. Safe from any thread.
  void Wake();

 private:
  struct State;
  explicit Poller(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace net
}  // namespace desktop
