#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "account/account.h"
#include "base/error.h"
#include "core/core.h"
#include "desktop/api.h"
#include "desktop/http.h"
#include "desktop/listener.h"

namespace desktop {

// The program's own web server: the interface files, the API behind the
// per-run token, and the library pictures. It takes request values and
// gives response values, so the loopback listener and the window's
// in-process scheme serve through the very same function.
class Server {
 public:
  // Makes the server for `core` with a fresh token. Fails only when the
  // random source does.
  static base::Result<std::unique_ptr<Server>> New(core::Core& core);

  Response ServeHTTP(const Request& req) const;

  // Decides from a request's header alone, before any of its body is read
  // (the loopback listener asks): one Host field naming exactly `host`, the
  // token exactly once on API paths, and a body framed by a Content-Length
  // within its route's limit, never multipart. Refusals carry the headers
  // every answer carries.
  Admission Admit(const Request& head, std::string_view host, uint64_t contentLength) const;

  // True for a request whose answer depends on nothing but the moment it
  // is served, once it has been admitted: a state poll with the token.
  bool SharedAnswer(const Request& req) const;

  // Set by the front end before it serves and cleared after.
  NativeHooks Hooks;
  // The Bluetooth bridge that answers "/api/ble/" behind the token; set by
  // the program before it serves, and it outlives the serving.
  ble::Bridge* BLE = nullptr;
  // The community account client behind "/api/community"; null when the
  // program has none. Set before serving, and it outlives the serving.
  account::Client* Account = nullptr;

  const std::string& Token() const { return token_; }

 private:
  Server(core::Core& core, std::string token);

  // The request carries the token once, and exactly.
  bool hasToken(const Request& req) const;

  Response serveIndex() const;
  Response serveStatic(const Request& req) const;
  // Library pictures under "/media/"; no token, any method.
  Response media(const Request& req) const;

  core::Core& core_;
  mutable StateCache state_;
  std::string token_;
  std::string systemLanguage_;
  std::map<std::string, std::string_view, std::less<>> files_;  // built-in interface files by URL path
};

// The Content-Security-Policy every answer carries.
std::string SecurityPolicy();

// Sets the two security headers every answer of the program carries.
void SetSecurityHeaders(Response& res);

}  // namespace desktop
