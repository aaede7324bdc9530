#pragma once

// Test helper: one raw TCP connection to a local HTTP server, for the tests
// and benchmarks that need every byte under control: pipelined requests,
// trickled headers, silent or abandoned connections, bodies never sent.

#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/tcp.h"

namespace support {

class HttpConn {
 public:
  using ms = std::chrono::milliseconds;

  // Connects to "127.0.0.1:port" at once; ok() tells whether it worked.
  // Sends give up after 10 s, so a server that stops reading cannot hang a test.
  explicit HttpConn(const std::string& hostPort) : fd_(tcp::Connect(hostPort, std::chrono::seconds(10))) {}
  ~HttpConn() { Close(); }
  HttpConn(HttpConn&& o) noexcept : fd_(std::exchange(o.fd_, tcp::kNone)), buf_(std::move(o.buf_)), ended_(o.ended_) {}
  HttpConn& operator=(HttpConn&& o) noexcept {
    std::swap(fd_, o.fd_);
    std::swap(buf_, o.buf_);
    std::swap(ended_, o.ended_);
    return *this;
  }

  bool ok() const { return fd_ != tcp::kNone; }

  // Sends all of `bytes`; false when the connection failed first.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      long n = tcp::Send(fd_, bytes);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The raw text of the next answer, framed by its Content-Length (no body
  // after a HEAD request, nor for 1xx, 204 and 304); nothing when the
  // connection ends or `limit` passes first.
  std::optional<std::string> Read(ms limit = ms(5000), bool head = false) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    end += 4;
    const int status = std::stoi(buf_.substr(9, 3));
    size_t length = 0;
    if (!head && status >= 200 && status != 204 && status != 304) {
      std::string lower = buf_.substr(0, end);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::stoul(lower.substr(at + 17));
      }
    }
    while (buf_.size() < end + length) {
      if (!fill(deadline)) return std::nullopt;
    }
    std::string answer = buf_.substr(0, end + length);
    buf_.erase(0, end + length);
    return answer;
  }

  // True when the server closes the connection within `limit` and sends
  // nothing more before.
  bool Closed(ms limit = ms(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (buf_.empty() && fill(deadline)) {
    }
    return buf_.empty() && ended_;
  }

  // True while the server has neither answered nor closed: nothing waits to be read.
  bool Quiet() { return ok() && buf_.empty() && tcp::WaitReadable(fd_, 0) == 0; }

  // Ends the sending side: the server sees the end of the request stream
  // and can still be read from.
  void EndSending() { tcp::ShutdownSend(fd_); }

  void Close() {
    if (ok()) tcp::Close(fd_);
    fd_ = tcp::kNone;
  }

 private:
  // Reads more into the buffer; false on the end of the connection (ended_
  // set) or when the deadline passes.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || tcp::WaitReadable(fd_, static_cast<int>(left)) <= 0) return false;
    char chunk[16384];
    long n = tcp::Recv(fd_, chunk, sizeof chunk);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  tcp::Handle fd_ = tcp::kNone;
  std::string buf_;
  bool ended_ = false;
};

}  // namespace support
