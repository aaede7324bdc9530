#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// A child process with its standard output and error captured, for tests
// that run the real program.
class Process {
 public:
  // Standard error goes to a pipe, or into `stderrFile` when one is given (a
  // chatty child cannot then stall on a full pipe).
  Process(const std::string& program, const std::vector<std::string>& args, const std::string& stderrFile = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The next line of standard output (without the newline, or "\r\n"), or nothing when
  // the stream ends or `timeout` passes.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  pid_t Pid() const { return pid_; }
  void Signal(int sig) const;
  // Sends `sig` and waits for the exit status (-1 when killed by a signal).
  int Stop(int sig);
  // Waits for the process to end on its own; nothing when `timeout` passes.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // All standard error written so far (after the process ended: all of it).
  std::string Stderr();

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
  std::string errFile_;
  std::optional<int> status_;
};

// One HTTP/1.1 exchange on a fresh connection, with full control of the
// header lines; returns the raw response text.
std::string RawHTTP(const std::string& hostPort, const std::string& request);
