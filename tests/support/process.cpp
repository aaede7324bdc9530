/*
 * Runs a child program for a test and captures what it prints; a separate function sends one raw
 * HTTP request over its own socket. The constructor forks and execs, after which ReadLine draws
 * standard output through outBuf_, and Stderr reads either the file or the pipe. Wait and Stop
 * reap the child and keep its exit code in status_, so later calls answer from there instead of
 * waiting on a pid that is gone.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

Process::Process(const std::string& program, const std::vector<std::string>& args, const std::string& stderrFile)
    : errFile_(stderrFile) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of the executed program; the dup2 copies on 1 and 2
  // do not inherit the flag and survive.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (!stderrFile.empty()) {
    close(err[1]);
    err[1] = open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err[1] < 0) throw std::runtime_error("open " + stderrFile);
  }
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // A test program killed outright (a time-out, a crash) takes its helpers
    // with it instead of leaving a daemon behind. The signal follows the
    // thread that started the child: the tests start them on their main thread.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come; a changed
    // parent pid reveals that.
    if (getppid() != parent) _exit(127);
    dup2(out[1], 1);
    dup2(err[1], 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  // While the parent held a write end, reads would never see the end of the stream.
  close(out[1]);
  close(err[1]);
  out_ = out[0];
  err_ = err[0];
}

Process::~Process() {
  if (!status_) Stop(SIGKILL);
  close(out_);
  close(err_);
}

std::optional<std::string> Process::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered text is served first: after reading "a\nb\n", this call returns "a" and the next
    // returns "b" without polling.
    if (auto nl = outBuf_.find('\n'); nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      if (line.ends_with('\r')) line.pop_back();  // a Windows program's line end, run under Wine
      outBuf_.erase(0, nl + 1);
      return line;
    }
    // Recomputed each round, so a child trickling bytes without a newline cannot stretch the
    // timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    outBuf_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

void Process::Signal(int sig) const { kill(pid_, sig); }

int Process::Stop(int sig) {
  if (status_) return *status_;
  kill(pid_, sig);
  int st = 0;
  waitpid(pid_, &st, 0);
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return *status_;
}

std::string Process::Stderr() {
  if (!errFile_.empty()) {
    std::ifstream in(errFile_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  char buf[4096];
  for (;;) {
    pollfd p{err_, POLLIN, 0};
    // A running child yields only what is already in the pipe; after its exit, up to 100 ms is
    // allowed for each further piece. errBuf_ keeps earlier text, so every call returns it from
    // the start.
    if (poll(&p, 1, status_ ? 100 : 0) <= 0) break;
    ssize_t n = read(err_, buf, sizeof buf);
    if (n <= 0) break;
    errBuf_.append(buf, static_cast<size_t>(n));
  }
  return errBuf_;
}

std::string RawHTTP(const std::string& hostPort, const std::string& request) {
  // The host must be a numeric IPv4 address, since inet_pton resolves no names.
  auto colon = hostPort.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
  inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return "";
  }
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Reading ends when the server closes or stays silent for 5 seconds, so a connection kept open
    // costs that extra wait.
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}
