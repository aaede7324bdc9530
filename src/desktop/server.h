#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "core/core.h"
#include "desktop/http.h"
#include "device/device.h"
#include "flasher/manager.h"
#include "settings/settings.h"
#include "syncer/manager.h"

namespace desktop {

// The program's own web server: the interface files, the API behind the
// per-run token, and the library pictures. It takes request values and
// gives response values, so the loopback listener and the window's
// in-process scheme serve through the very same function.
class Server {
 public:
  // Makes the server and its core with a fresh token. Fails only when the
  // random source does.
  static base::Result<std::unique_ptr<Server>> New(std::string version, settings::Store& store, syncer::Manager& sync,
                                                   flasher::Manager& flash, device::Runner runner);

  Response ServeHTTP(const Request& req) const;

  // Native hooks: pickers are absent in headless mode. Each returns the chosen
  // path, or empty text when the user cancelled.
  using Picker = std::function<base::Result<std::string>(const std::string& title)>;
  std::function<base::Result<std::string>(const std::string& title, const std::string& current)> ChooseDir;
  Picker ChooseFile;
  Picker ChooseImage;
  std::function<base::Result<>(const std::string& path)> Reveal;
  std::function<base::Result<>(const std::string& url)> OpenURL;

  core::Core& Core() const { return *core_; }
  const std::string& Token() const { return token_; }
  const std::string& Version() const { return version_; }
  const std::string& SystemLanguage() const { return systemLanguage_; }
  bool Native() const { return static_cast<bool>(ChooseDir); }

  // Answers `value` as JSON with `status` (the usual escaping, one newline at the end).
  static Response Reply(int status, const base::Json& value);
  // Answers 400 with {"code": code, "error": message}.
  static Response FailWith(const std::string& code, const base::Error& err);

 private:
  Server(std::string version, settings::Store& store, syncer::Manager& sync, flasher::Manager& flash,
         device::Runner runner, std::string token);

  Response serveIndex() const;
  Response serveStatic(const Request& req) const;
  // The API routes behind the token (api.cpp).
  Response serveAPI(const Request& req) const;
  base::Json state() const;
  // Library pictures under "/media/"; no token, any method.
  Response media(const Request& req) const;

  std::string version_;
  std::unique_ptr<core::Core> core_;
  std::string token_;
  std::string systemLanguage_;
  std::map<std::string, std::string_view, std::less<>> files_;  // built-in interface files by URL path
};

// The Content-Security-Policy every answer carries.
std::string SecurityPolicy();

}  // namespace desktop
