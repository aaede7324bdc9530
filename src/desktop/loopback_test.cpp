// The loopback listener and the program's server over real sockets:
// deadlines, bounds, refusals made from the header alone, framing, and the
// headers on every answer.

#include "desktop/loopback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/server.h"
#include "support/app_client.h"
#include "support/http_conn.h"
#include "support/server_parts.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using support::HttpConn;

void expectSecurityHeaders(::Reply& r, const std::string& what = "") {
  EXPECT_EQ(r.headers["X-Content-Type-Options"], "nosniff") << what;
  EXPECT_EQ(r.headers["Content-Security-Policy"], SecurityPolicy()) << what;
}

// The program's server behind the loopback listener.
class LoopbackTest : public testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so `addr_` is known only after this call. A test must
  // call it before request() or any HttpConn.
  void listen(ListenerOptions options = {}) {
    auto lb = Loopback::Listen(parts_.Server(), "127.0.0.1:0", options);
    ASSERT_TRUE(lb) << lb.error().message();
    loopback_ = std::move(*lb);
    loopback_->Start();
    addr_ = loopback_->Address();
  }

  // A request header naming the listener, with the token unless told
  // otherwise, and `extra` field lines.
  std::string request(const std::string& method, const std::string& path, const std::string& extra = "",
                      bool token = true) {
    // Ends with the blank line that closes the header, so a caller appends a body directly to the
    // result. `extra` must bring its own CRLF after each field.
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: " + addr_ + "\r\n";
    if (token) r += "X-Plays-Token: " + parts_.Server().Token() + "\r\n";
    return r + extra + "\r\n";
  }

  // Sends `raw` on `conn` and reads one answer.
  static ::Reply exchange(HttpConn& conn, const std::string& raw, bool head = false) {
    // Checks with EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
    // Without an answer the caller gets an empty Reply, and its own status checks then fail as
    // well.
    EXPECT_TRUE(conn.Send(raw));
    auto answer = conn.Read(5000ms, head);
    EXPECT_TRUE(answer) << "no answer to " << raw.substr(0, 80);
    return answer ? parseReply(*answer) : ::Reply{};
  }

  // Reads the setting from the core rather than over HTTP, so a test can tell whether a refused
  // request still changed it.
  std::string language() { return parts_.Core().Settings().Language; }

  // Declared before `loopback_` so that it is destroyed after it: the listener's callbacks refer
  // to the server held here.
  support::ServerParts parts_;
  std::unique_ptr<Loopback> loopback_;
  std::string addr_;
};

TEST_F(LoopbackTest, WholeHeaderBodyAndIdleLimits) {
  ListenerOptions o;
  // All three limits are equal and short, so each part below runs into its own limit within the
  // default waits of the test client.
  o.headerTimeout = o.bodyTimeout = o.idleTimeout = 300ms;
  listen(o);

  // One byte every 50 ms keeps every read short; the whole header is still late.
  const std::string header = request("GET", "/api/state", "X-Padding: " + std::string(200, 'p') + "\r\n");
  HttpConn slow(addr_);
  std::optional<std::string> answer;
  size_t sent = 0;
  // The padding makes the header longer than 200 bytes, so at 50 ms a byte it would need over 10
  // s. The 300 ms limit should pass after about six bytes. The read with its 50 ms timeout both
  // paces the loop and notices the refusal as soon as it comes.
  while (sent < header.size() && !answer) {
    // A failed send means the listener has already closed its side; the answer may still be
    // waiting to be read, which the read after the loop does.
    if (!slow.Send(header.substr(sent, 1))) break;
    ++sent;
    answer = slow.Read(50ms);
  }
  if (!answer) answer = slow.Read();
  EXPECT_LT(sent, header.size()) << "the whole trickled header was taken";
  ASSERT_TRUE(answer);
  ::Reply late = parseReply(*answer);
  EXPECT_EQ(late.status, 408);
  expectSecurityHeaders(late);
  EXPECT_TRUE(slow.Closed());

  // A body that stops coming.
  HttpConn body(addr_);
  ::Reply stalled = exchange(body, request("POST", "/api/settings", "Content-Length: 100\r\n") + "{\"lang");
  // The header announces 100 bytes and only 6 follow, so the request is never complete and must
  // end by the body limit.
  EXPECT_EQ(stalled.status, 408);
  expectSecurityHeaders(stalled);
  EXPECT_TRUE(body.Closed());
  // "auto" is the value before any request, so the partial body had no effect.
  EXPECT_EQ(language(), "auto");

  // Silent connections, new or kept alive after an answer, end without one.
  HttpConn silent(addr_);
  HttpConn kept(addr_);
  EXPECT_EQ(exchange(kept, request("GET", "/app.js")).status, 200);
  EXPECT_TRUE(silent.Closed());
  EXPECT_TRUE(kept.Closed());
}

TEST_F(LoopbackTest, SlowAndIdleConnectionsDoNotHoldRequests) {
  listen();  // the program's own limits: nothing here waits for one to pass

  // The vectors keep every connection open until the test ends. The 40 slow ones outnumber the
  // default 32 workers, so if an unfinished header held a worker, none would be left for the
  // requests below.
  std::vector<HttpConn> slow, idle;
  for (int i = 0; i < 40; ++i) {
    slow.emplace_back(addr_);
    // Cuts the header off inside the Host value, after "127.0", so the listener has bytes but no
    // complete request.
    ASSERT_TRUE(slow.back().Send("GET /api/state HTTP/1.1\r\nHost: " + addr_.substr(0, 5)));
  }
  // With the 40 slow ones this makes 340 connections, against a default bound of 256.
  for (int i = 0; i < 300; ++i) {
    idle.emplace_back(addr_);
    ASSERT_TRUE(idle.back().ok());
  }
  // More connections than the listener keeps: the oldest silent ones make room.
  for (int i = 0; i < 3; ++i) {
    HttpConn fresh(addr_);
    ASSERT_TRUE(fresh.Send(request("GET", "/api/state")));
    // The wait is shorter than the default 5 s header and idle limits, so a request that had to
    // sit out a full limit would fail here.
    auto answer = fresh.Read(2000ms);
    ASSERT_TRUE(answer) << "no answer within 2 s";
    EXPECT_EQ(parseReply(*answer).status, 200);
  }
}

TEST_F(LoopbackTest, RefusesFromTheHeaderWithoutReadingTheBody) {
  listen();
  // The first two cases also announce 300000000 bytes yet expect 403, which fixes the order: Host
  // and token are judged before the size. The absurd length is beyond what 64 bits can hold and
  // must still give 413, not wrap around to a small number.
  struct Case {
    std::string name, header;
    int status;
    std::string code, body;  // the JSON code, else the whole plain-text body
  } cases[] = {
      {"wrong Host", "POST /api/settings HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 300000000\r\n\r\n", 403, "",
       "Invalid Host\n"},
      {"no token", request("POST", "/api/settings", "Content-Length: 300000000\r\n", false), 403, "", "Forbidden\n"},
      {"2 MiB to the API", request("POST", "/api/settings", "Content-Length: 2097152\r\n"), 413, "request", ""},
      {"absurd length", request("POST", "/api/settings", "Content-Length: 99999999999999999999999\r\n"), 413, "request",
       ""},
      {"large body to a page", request("POST", "/media/a.png", "Content-Length: 1048576\r\n", false), 413, "",
       "Content Too Large\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn conn(addr_);
    ::Reply r = exchange(conn, c.header);  // the header alone: the answer cannot wait for the body
    EXPECT_EQ(r.status, c.status) << r.body;
    expectSecurityHeaders(r);
    // API refusals for size are JSON with a code, while the others are plain text and are compared
    // whole.
    if (c.code.empty()) {
      EXPECT_EQ(r.body, c.body);
    } else {
      EXPECT_EQ(r.headers["Content-Type"], "application/json; charset=utf-8");
      EXPECT_EQ(r.json()["code"], c.code) << r.body;
      EXPECT_EQ(r.headers["Cache-Control"], "no-store");
    }
    EXPECT_TRUE(conn.Closed()) << "the body that was never read cannot be told from a next request";
  }

  // A small refused body is read past, and the connection serves on.
  HttpConn conn(addr_);
  const std::string body = R"({"language":"zh"})";
  // The body is exactly 17 bytes and goes out together with the header. If the listener did not
  // skip those bytes after refusing, it would take them for the start of the next request.
  ASSERT_TRUE(conn.Send(request("POST", "/api/settings", "Content-Length: 17\r\n", false) + body));
  auto refused = conn.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(parseReply(*refused).status, 403);
  ::Reply state = exchange(conn, request("GET", "/api/state"));
  EXPECT_EQ(state.status, 200);
  // Still "auto", so the body was discarded and not applied.
  EXPECT_EQ(state.json()["language"], "auto");
}

TEST_F(LoopbackTest, OneHostAndAtMostOneToken) {
  listen();
  const std::string token = "X-Plays-Token: " + parts_.Server().Token() + "\r\n";
  const std::string host = "Host: " + addr_ + "\r\n";
  // The token cases all carry one right Host, so only the token can refuse them. Both refusals are
  // 403, and the body text tells which check made it. Even two equal, correct values are refused,
  // so no choice between the first and the last field can matter.
  struct Case {
    std::string name, path, fields, body;
  } cases[] = {
      {"right Host, then another", "/", host + "Host: evil.example\r\n", "Invalid Host\n"},
      {"another Host, then the right one", "/", "Host: evil.example\r\n" + host, "Invalid Host\n"},
      {"the right Host twice", "/", host + host, "Invalid Host\n"},
      {"no Host", "/", "", "Invalid Host\n"},
      {"right token, then a wrong one", "/api/state", host + token + "X-Plays-Token: wrong\r\n", "Forbidden\n"},
      {"a wrong token, then the right one", "/api/state", host + "X-Plays-Token: wrong\r\n" + token, "Forbidden\n"},
      {"the right token twice", "/api/state", host + token + token, "Forbidden\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn conn(addr_);
    ::Reply r = exchange(conn, "GET " + c.path + " HTTP/1.1\r\n" + c.fields + "\r\n");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, c.body);
    expectSecurityHeaders(r);
  }
}

TEST_F(LoopbackTest, EveryAnswerCarriesTheSecurityHeaders) {
  listen();
  const std::string host = "Host: " + addr_ + "\r\n";
  // Has no closing blank line: each case adds its own fields, then the blank line and a body.
  const std::string api =
      "POST /api/settings HTTP/1.1\r\n" + host + "X-Plays-Token: " + parts_.Server().Token() + "\r\n";
  std::string manyFields;
  // Together these 101 fields are only 1001 bytes, far below the 40000 of the long header case, so
  // the 431 comes from the number of fields and not from their size.
  for (int i = 0; i < 101; ++i) manyFields += "X-F" + std::to_string(i) + ": 1\r\n";
  // `closes` is true where the listener cannot rely on where the request ends, or gave up reading
  // it. It is false where the request was well framed and only its content was refused, as with
  // the multipart body, whose two bytes are known from its length.
  struct Case {
    std::string name, raw;
    int status;
    bool closes;
    std::string code;  // of a JSON refusal
  } cases[] = {
      {"no request line", "\x01\x02 nonsense\r\n\r\n", 400, true, ""},
      {"HTTP/2 request line", "GET / HTTP/2.0\r\n" + host + "\r\n", 400, true, ""},
      {"absolute target", "GET http://" + addr_ + "/ HTTP/1.1\r\n" + host + "\r\n", 400, true, ""},
      {"NUL in the path", "GET /a%00b HTTP/1.1\r\n" + host + "\r\n", 400, true, ""},
      {"long URI", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414, true, ""},
      {"long header", "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(40000, 'b') + "\r\n\r\n", 431, true, ""},
      {"too many fields", "GET / HTTP/1.1\r\n" + host + manyFields + "\r\n", 431, true, ""},
      {"endless blank lines", std::string(40000, '\n'), 431, true, ""},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : " + addr_ + "\r\n\r\n", 400, true, ""},
      {"folded field", "GET / HTTP/1.1\r\n" + host + "X-A: 1\r\n  more\r\n\r\n", 400, true, ""},
      {"two lengths", api + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 400, true, ""},
      {"signed length", api + "Content-Length: -2\r\n\r\n{}", 400, true, ""},
      {"chunked body", api + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400, true, "request"},
      {"length and chunked", api + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}", 400, true, "request"},
      {"multipart body", api + "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 2\r\n\r\n{}", 400,
       false, "request"},
      {"wrong Host", "GET / HTTP/1.1\r\nHost: localhost:1\r\n\r\n", 403, false, ""},
      {"no token", "GET /api/state HTTP/1.1\r\n" + host + "\r\n", 403, false, ""},
      {"escaped dots under /media/", "GET /media/%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n" + host + "\r\n", 404, false,
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn conn(addr_);
    ::Reply r = exchange(conn, c.raw);
    EXPECT_EQ(r.status, c.status) << r.body;
    expectSecurityHeaders(r);
    // An empty code leaves the body unchecked; only status and headers count then.
    if (!c.code.empty()) {
      EXPECT_EQ(r.json()["code"], c.code) << r.body;
    }
    if (c.closes) {
      EXPECT_TRUE(conn.Closed());
    } else {
      // A page file needs the right Host but no token, so this follow-up works after any of the
      // refusals that keep the connection.
      EXPECT_EQ(exchange(conn, "GET /app.js HTTP/1.1\r\n" + host + "\r\n").status, 200) << "the connection serves on";
    }
  }
}

TEST_F(LoopbackTest, ChunkedBodyCannotSmuggleARequest) {
  listen();
  // The chunked body is empty, ended by "0", and right behind it comes a complete request with a
  // valid token that would set the language to "zh". Had the listener refused the first request
  // but read on, the second would have run.
  HttpConn conn(addr_);
  ::Reply r = exchange(conn, request("POST", "/api/settings", "Transfer-Encoding: chunked\r\n") + "0\r\n\r\n" +
                                 request("POST", "/api/settings", "Content-Length: 17\r\n") + R"({"language":"zh"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["code"], "request");
  EXPECT_TRUE(conn.Closed());
  // Together with the close above, this shows that the bytes after the refused request were
  // dropped.
  EXPECT_EQ(language(), "auto");
}

TEST_F(LoopbackTest, PipelinedKeptAliveAndHeadRequests) {
  listen();
  HttpConn conn(addr_);
  // All four requests leave in one send, so the listener must keep the bytes beyond the first
  // request and answer in the order they came.
  ASSERT_TRUE(conn.Send(request("GET", "/app.js") + request("HEAD", "/") +
                        request("POST", "/api/settings", "Content-Length: 17\r\n") + R"({"language":"en"})" +
                        request("GET", "/api/state")));
  std::vector<::Reply> answers;
  // The flags follow the order of the requests. The HEAD answer announces a length but brings no
  // body, so the reader has to be told not to wait for one.
  for (bool head : {false, true, false, false}) {
    auto raw = conn.Read(5000ms, head);
    ASSERT_TRUE(raw) << "answer " << answers.size();
    answers.push_back(parseReply(*raw));
  }
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].headers["Content-Type"], "text/javascript; charset=utf-8");
  EXPECT_EQ(answers[0].body, parts_.Serve("GET", "/app.js").body);
  EXPECT_EQ(answers[1].status, 200);
  EXPECT_EQ(answers[1].headers["Content-Type"], "text/html; charset=utf-8");
  EXPECT_NE(answers[1].headers["Content-Length"], "0") << "HEAD tells the size of what GET would send";
  EXPECT_TRUE(answers[1].body.empty());
  EXPECT_EQ(answers[2].body, "{\"ok\":true}\n");
  // The GET was sent before the POST had been answered, yet it sees the new language: requests on
  // one connection take effect one after the other.
  EXPECT_EQ(answers[3].json()["language"], "en");
  for (auto& a : answers) expectSecurityHeaders(a);

  // The same connection later, and a body sent after "100 Continue".
  EXPECT_EQ(exchange(conn, request("GET", "/api/state")).status, 200);
  ::Reply interim = exchange(conn, request("POST", "/api/settings", "Content-Length: 17\r\nExpect: 100-continue\r\n"));
  // The first exchange sent only the header, so this interim answer is what lets the client go on;
  // the next exchange sends the bare 17 bytes and reads the final answer.
  EXPECT_EQ(interim.status, 100);
  ::Reply set = exchange(conn, R"({"language":"zh"})");
  EXPECT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(language(), "zh");

  // HTTP/1.0 closes after its answer unless asked to keep the connection.
  HttpConn old(addr_);
  // Left without its blank line so that the first request can add a Connection field and the
  // second can end the header as it is.
  const std::string old10 = "GET /app.js HTTP/1.0\r\nHost: " + addr_ + "\r\n";
  ::Reply kept = exchange(old, old10 + "Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(kept.headers["Connection"], "keep-alive");
  ::Reply once = exchange(old, old10 + "\r\n");
  EXPECT_EQ(once.status, 200);
  // Keeping the connection is asked for per request: the earlier keep-alive does not carry over to
  // this one.
  EXPECT_EQ(once.headers["Connection"], "close");
  EXPECT_TRUE(old.Closed());
}

}  // namespace
}  // namespace desktop
