/*
 * Starts a program with its standard output on a pipe and its standard error in a file, then lets
 * a test read, signal and await it. ReadLine collects pipe data in buf_ until a full line is
 * there. Wait reaps the child and records the result in status_, which Signal and the destructor
 * check before touching the pid.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

Child::Child(const std::string& program, const std::vector<std::string>& args, const std::string& stderrFile)
    : errFile_(stderrFile) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int err = open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (err < 0) throw std::runtime_error("open " + stderrFile);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The child has its own copies; keeping this write end open would hide the end of the stream
  // from ReadLine.
  close(out[1]);
  close(err);
  out_ = out[0];
}

Child::~Child() {
  if (!status_) {
    // SIGKILL cannot be caught, so the blocking waitpid returns and leaves no zombie.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(out_);
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    // One deadline covers all rounds, however many partial reads a line takes.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

void Child::Signal(int sig) const {
  // Once reaped, the pid may belong to another process.
  if (!status_) kill(pid_, sig);
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    // With WNOHANG, waitpid gives 0 while the child runs, so the loop sleeps and asks again.
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::string Child::Stderr() const {
  // Reopened on each call, so text written since the last one is included.
  std::ifstream in(errFile_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
