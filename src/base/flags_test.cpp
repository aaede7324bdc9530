/*
 * Checks option parsing through a small fixture function that registers one option of each kind
 * and returns the targets, status and remaining arguments together. The cases cover accepted
 * spellings, the exit status of each kind of stop, and the usage text.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Parsed {
  bool headless = false;
  std::string listen;
  int64_t count = 0;
  std::optional<int> status;
  std::vector<std::string> rest;
};

// The options point into p, which is alive throughout the parse. Standard error is captured so
// that usage text from failing cases stays out of the test output.
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  Flags f("prog");
  f.Bool("headless", &p.headless, "h");
  f.String("listen", &p.listen, "127.0.0.1:0", "l");
  f.Int("n", &p.count, 7, "n");
  testing::internal::CaptureStderr();
  p.status = f.Parse(args);
  testing::internal::GetCapturedStderr();
  p.rest = f.Args();
  return p;
}

TEST(Flags, AcceptedForms) {
  // "-headless" must not swallow the argument after it, while "-listen" must. The later
  // "-headless=false" lies beyond "rest" and so leaves headless true.
  auto p = parse({"-headless", "-listen", "127.0.0.1:9", "--n=3", "rest", "-headless=false"});
  EXPECT_FALSE(p.status);
  EXPECT_TRUE(p.headless);
  EXPECT_EQ(p.listen, "127.0.0.1:9");
  EXPECT_EQ(p.count, 3);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"rest", "-headless=false"})) << "parsing stops at a non-option";

  p = parse({"-listen=a=b", "-headless=false", "--", "-n"});
  EXPECT_FALSE(p.status);
  EXPECT_EQ(p.listen, "a=b");
  EXPECT_FALSE(p.headless);
  EXPECT_EQ(p.rest, std::vector<std::string>{"-n"});

  // With no arguments, the values come from registration alone.
  p = parse({});
  EXPECT_EQ(p.listen, "127.0.0.1:0");
  EXPECT_EQ(p.count, 7);
}

TEST(Flags, StopsWithStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"-h"}, 0},      {{"-help"}, 0}, {{"--help"}, 0}, {{"-nope"}, 2}, {{"-listen"}, 2}, {{"-headless=maybe"}, 2},
      {{"-n", "x"}, 2}, {{"---x"}, 2},  {{"-=x"}, 2},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    // Asserts first because the next line dereferences the status.
    ASSERT_TRUE(p.status) << c.args[0];
    EXPECT_EQ(*p.status, c.status) << c.args[0];
  }
}

TEST(Flags, UsageListsEveryOptionWithHelpAndDefault) {
  bool b;
  std::string s;
  Flags f("prog");
  f.Bool("headless", &b, "Serve headless");
  f.String("listen", &s, "127.0.0.1:0", "Listener");
  std::string usage = f.Usage();
  EXPECT_NE(usage.find("-headless\n    \tServe headless"), std::string::npos) << usage;
  EXPECT_NE(usage.find("-listen string\n    \tListener (default \"127.0.0.1:0\")"), std::string::npos) << usage;
}

}  // namespace
}  // namespace base
