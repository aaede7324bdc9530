#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// A child process for the window test: standard output on a pipe read line by
// line, standard error into a file (the web engine can be chatty, and a full
// pipe would stall the program under test).
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const std::string& stderrFile);
  ~Child();  // kills the process if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  // The next line of standard output without its newline; nothing when the
  // stream ends or `timeout` passes.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  void Signal(int sig) const;
  // The exit status (-1 when killed by a signal); nothing when `timeout` passes.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
  std::string errFile_;
  std::optional<int> status_;
};
