#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

class HttpHeaders;
namespace detail {
void AddHeaderLine(HttpHeaders& headers, std::string_view line);
}

// Header fields in order; names compare without regard to case.
class HttpHeaders {
 public:
  // The first value of `name`, or empty text.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string name, std::string value);  // replaces every value of `name`
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  friend void detail::AddHeaderLine(HttpHeaders&, std::string_view);
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // "User-Agent" here wins over the client's
  std::optional<std::string> body;
  // Limit for the whole exchange, headers and body; zero means the client's.
  std::chrono::milliseconds timeout{0};
};

// Takes the body piece by piece as it arrives; returning false stops the
// transfer (the rest of the body is dropped and the connection closed).
using BodySink = std::function<bool(std::string_view chunk)>;

// The answer to one request once its final header block has arrived. The body
// is still on the wire: Read streams it, ReadAll gathers it. Destroying the
// response (or Close) aborts whatever is left of the transfer.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  int status() const { return status_; }
  const HttpHeaders& headers() const { return headers_; }
  // The URL that answered, after redirects.
  const std::string& url() const { return url_; }

  // Feeds the body to `sink` until it ends, the sink stops it, the request's
  // context ends or the transfer fails. A sink that stops is not a failure.
  // The body can be read once.
  Result<> Read(const BodySink& sink);
  // The whole body; more than `limit` bytes is a failure.
  Result<std::string> ReadAll(size_t limit);
  void Close();

  struct Transfer;  // the running exchange (private to the implementation)

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<Transfer> t);
  std::unique_ptr<Transfer> t_;
  int status_ = 0;
  HttpHeaders headers_;
  std::string url_;
};

// The trust file that every client's options start with (see
// HttpClient::Options::trustFile). Set once at start-up, before any other
// thread runs: a program started with a local test site's certificate then
// trusts that site in every component that talks to it.
void SetDefaultTrustFile(std::string path);
const std::string& DefaultTrustFile();

// An HTTP client over the system's HTTP stack (libcurl on Linux, WinHTTP on
// Windows), safe to use from many threads at once. Every exchange is bound
// to a context: ending the context aborts the transfer at once, whatever
// the server is doing. HTTPS trusts the system's authorities, and requests
// go through the system's proxy settings.
class HttpClient {
 public:
  struct Options {
    std::string userAgent;
    // Limit for each exchange, headers and body together; zero for none.
    std::chrono::milliseconds timeout = std::chrono::seconds(180);
    // Redirects followed before giving up; 0 hands redirects to the caller.
    int maxRedirects = 10;
    // Keep cookies in memory, shared by every request of this client.
    bool cookies = false;
    // A PEM file of the authorities to trust for HTTPS instead of the
    // system's (a local test site's own certificate); empty: the system's.
    std::string trustFile = DefaultTrustFile();
  };

  HttpClient();
  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const Options& options() const;

  // Sends the request and waits for the final response's header block.
  // Network failures read like `Get "URL": reason`.
  Result<HttpResponse> Open(const Ctx& ctx, const HttpRequest& request) const;

  struct Reply {
    int status = 0;
    HttpHeaders headers;
    std::string body;
  };
  // The whole exchange, with the body gathered up to `limit` bytes.
  Result<Reply> Do(const Ctx& ctx, const HttpRequest& request, size_t limit) const;

  // The cookie store as text, one cookie a line in the Netscape cookie-file
  // form; Import takes that form or "Set-Cookie: ..." lines. Both fail when
  // the client keeps no cookies.
  Result<std::string> ExportCookies() const;
  Result<> ImportCookies(std::string_view text) const;
  Result<> ClearCookies() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace base
