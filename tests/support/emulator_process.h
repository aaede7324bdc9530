#pragma once

// One emulated ESP32-C3 (the esp32c3-emulator program) on a pseudo-terminal,
// for the suites that run the real program against it. Its flash is dumped
// to a file when it stops, so a test can see what the program wrote.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "support/process.h"

class Emulator {
 public:
  // `program` is the emulator's path; `args` its options. Bytes cross the
  // line as fast as the pseudo-terminal takes them.
  Emulator(const std::string& program, const std::string& dumpFile, std::vector<std::string> args) : dump_(dumpFile) {
    args.insert(args.end(), {"-no-line-speed", "-dump-flash", dumpFile});
    proc_ = std::make_unique<Process>(program, args);
    path_ = proc_->ReadLine().value_or("");
    EXPECT_THAT(path_, testing::StartsWith("/")) << proc_->Stderr();
  }
  // The device path the program opens.
  const std::string& path() const { return path_; }
  // Stops the device (unplugs it) and gives its flash.
  std::string stop() {
    EXPECT_EQ(proc_->Stop(SIGTERM), 0);
    return base::ReadFile(dump_).value_or("");
  }

 private:
  std::string dump_;
  std::unique_ptr<Process> proc_;
  std::string path_;
};
