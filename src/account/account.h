#pragma once

// The community account: the site session kept by the program on the
// user's behalf, and the allow-listed site calls made with it. The
// interface never sees the session's cookies or tokens.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"

namespace account {

// The most of a site answer's body that is kept; the rest is cut off.
inline constexpr size_t kMaxBody = 8 * 1024 * 1024;
// The limit of one exchange with the site.
inline constexpr std::chrono::seconds kRequestLimit{60};

// One site call's answer.
struct Response {
  int Status = 0;
  std::string ContentType;
  std::string Body;
};

// True when the site call may be made on the user's behalf: an upper-case
// method of the five the site knows, and a path of the account, engagement
// or comment calls matched as a whole.
bool Allowed(std::string_view method, std::string_view path);

// Fails a call that Allowed refuses.
extern const base::Error ErrNotAllowed;

// How cookie values are sealed on disk and opened again: bytes only this
// user on this machine can open, bound to the cookie's name.
struct Sealer {
  std::function<base::Result<std::string>(std::string_view name, std::string_view value)> Seal;
  std::function<base::Result<std::string>(std::string_view name, std::string_view sealed)> Open;
};
// The system's protection for the user (platform/seal.h).
Sealer UserSealer();

class Client {
 public:
  // Fails with "bad origin ..." unless `origin`, without trailing "/", is
  // an http or https URL with a host. Loads the session file
  // ("session.json" in `stateDir`).
  static base::Result<std::unique_ptr<Client>> New(std::string_view origin, std::string userAgent, std::string stateDir,
                                                   Sealer sealer = UserSealer());

  // The site's origin: scheme, host and optional port, no trailing "/".
  const std::string Origin;
  const std::string UserAgent;

  // One allowed call. `query` goes out as given; `body`, when present, is
  // sent as JSON. Calls other than GET carry the anti-forgery token, fetched
  // on first need and fetched again, once, when the site calls it stale.
  base::Result<Response> Do(const base::Ctx& ctx, std::string_view method, std::string_view path,
                            std::string_view query, const std::optional<std::string>& body);

  // Forgets the session: cookies, the session file and the token.
  void SignOut();

 private:
  Client(std::string origin, std::string userAgent, std::string path, Sealer sealer);

  struct Session {
    std::shared_ptr<base::HttpClient> http;
    uint64_t generation = 0;
  };
  Session current() const;
  std::shared_ptr<base::HttpClient> freshHTTP() const;

  void load();
  void save(const base::HttpHeaders& answer, uint64_t generation);
  base::Result<std::string> token(const base::Ctx& ctx, bool refresh);
  base::Result<Response> send(const base::Ctx& ctx, std::string_view method, std::string_view path,
                              std::string_view query, const std::optional<std::string>& body, const std::string& token);

  const std::string path_;  // the session file
  const Sealer sealer_;

  mutable std::mutex mu_;
  std::shared_ptr<base::HttpClient> http_;  // and with it the cookie store
  uint64_t generation_ = 0;                 // counts sign-outs
  std::string csrf_;
};

}  // namespace account
