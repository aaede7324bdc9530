#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "core/core.h"
#include "desktop/api.h"
#include "desktop/http.h"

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

  // Set by the front end before it serves and cleared after.
  NativeHooks Hooks;

  const std::string& Token() const { return token_; }

 private:
  Server(core::Core& core, std::string token);

  Response serveIndex() const;
  Response serveStatic(const Request& req) const;
  // Library pictures under "/media/"; no token, any method.
  Response media(const Request& req) const;

  core::Core& core_;
  std::string token_;
  std::string systemLanguage_;
  std::map<std::string, std::string_view, std::less<>> files_;  // built-in interface files by URL path
};

// The Content-Security-Policy every answer carries.
std::string SecurityPolicy();

}  // namespace desktop
