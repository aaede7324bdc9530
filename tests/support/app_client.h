#pragma once

// The real program run headless as a child process, and a client for its
// local API over loopback: the token is read from the index page as the
// interface reads it.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "base/json.h"
#include "support/process.h"
#include "support/wait_for.h"

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names as sent
  std::string body;

  base::Json json() const {
    auto doc = base::ParseJSON(body);
    return doc ? *doc : base::Json();
  }
};

// Splits a raw HTTP/1.1 answer (Content-Length framed, as the listener sends).
inline Reply parseReply(const std::string& raw) {
  Reply r;
  auto headEnd = raw.find("\r\n\r\n");
  if (raw.size() < 12 || headEnd == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  size_t pos = raw.find("\r\n") + 2;
  while (pos < headEnd) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    if (auto colon = line.find(": "); colon != std::string::npos)
      r.headers[line.substr(0, colon)] = line.substr(colon + 2);
    pos = eol + 2;
  }
  r.body = raw.substr(headEnd + 4);
  return r;
}

// The real program, headless, pointed at a community site; `more` are
// further options.
class App {
 public:
  App(const std::string& program, const std::string& stateDir, const std::string& origin,
      const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"-headless", "-listen", "127.0.0.1:0", "-state-dir", stateDir, "-origin", origin};
    args.insert(args.end(), more.begin(), more.end());
    proc_ = std::make_unique<Process>(program, args);
    auto line = proc_->ReadLine();
    std::smatch m;
    static const std::regex announce(R"(^AI Solvenar 玩法社区 0\.8\.0 http://(127\.0\.0\.1:\d+)/$)");
    if (line && std::regex_match(*line, m, announce)) address_ = m[1];
    if (address_.empty()) {
      ADD_FAILURE() << "no announcement: " << line.value_or("(none)") << "\n" << proc_->Stderr();
      return;
    }
    std::string index = RawHTTP(address_, "GET / HTTP/1.1\r\nHost: " + address_ + "\r\nConnection: close\r\n\r\n");
    if (std::regex_search(index, m, std::regex("name=\"plays-token\" content=\"([0-9a-f]{48})\""))) token_ = m[1];
    EXPECT_FALSE(token_.empty()) << index;
  }

  bool ok() const { return !address_.empty() && !token_.empty(); }
  const std::string& address() const { return address_; }
  const std::string& token() const { return token_; }
  Process& process() { return *proc_; }

  // One request; `token` empty sends none. `contentLength` false leaves the
  // header out (for a POST without a body).
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             std::optional<std::string> token = std::nullopt, bool contentLength = true) const {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + address_ + "\r\nConnection: close\r\n";
    const std::string tok = token.value_or(token_);
    if (!tok.empty()) req += "X-Plays-Token: " + tok + "\r\n";
    if (contentLength) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return parseReply(RawHTTP(address_, req));
  }
  Reply post(const std::string& path, const base::Json& body) const { return call("POST", path, body.dump()); }
  base::Json get(const std::string& path) const { return call("GET", path).json(); }
  base::Json state() const { return get("/api/state"); }

  // Polls the state document until `done` holds for it; the last document.
  // `limit` only catches a program that never gets there.
  base::Json waitState(const std::function<bool(const base::Json&)>& done,
                       const std::function<void(const base::Json&)>& each = nullptr,
                       std::chrono::seconds limit = std::chrono::seconds(90)) const {
    base::Json s;
    auto reached = [&] {
      s = state();
      if (each) each(s);
      return done(s);
    };
    if (support::WaitFor(reached, limit)) return s;
    ADD_FAILURE() << "timed out; last state: " << s.dump();
    return s;
  }
  // Polls until the device task has ended: its last state, the stages seen
  // on the way and, per stage, the percentages seen.
  struct TaskRun {
    base::Json end;
    std::vector<std::string> stages;
    std::map<std::string, std::vector<int>> percents;
  };
  TaskRun waitTask() const {
    TaskRun run;
    run.end = waitState([](const base::Json& s) { return !s["flash"]["active"].get<bool>(); },
                        [&](const base::Json& s) {
                          const std::string stage = s["flash"]["stage"];
                          if (run.stages.empty() || run.stages.back() != stage) run.stages.push_back(stage);
                          run.percents[stage].push_back(s["flash"]["percent"]);
                        });
    return run;
  }
  base::Json waitSyncEnd(std::chrono::seconds limit = std::chrono::seconds(90)) const {
    return waitState([](const base::Json& s) { return !s["sync"].value("running", true); }, nullptr, limit);
  }

 private:
  std::unique_ptr<Process> proc_;
  std::string address_;
  std::string token_;
};
