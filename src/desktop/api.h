#pragma once

// The local API behind the token: a route table built once from one
// registration function per feature (api_<feature>.cpp). A route is one
// line there; a POST route names the type its body decodes into, and every
// body is decoded by the same rule.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/account.h"
#include "base/codes.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_members.h"
#include "ble/bridge.h"
#include "core/core.h"
#include "desktop/api_state.h"
#include "desktop/http.h"

namespace desktop {

// What the native front end adds: pickers (absent in headless mode; each
// answers the chosen path, or empty text when the user cancelled), and
// opening URLs and folders in the user's programs.
struct NativeHooks {
  using Picker = std::function<base::Result<std::string>(const std::string& title)>;
  std::function<base::Result<std::string>(const std::string& title, const std::string& current)> ChooseDir;
  Picker ChooseFile;
  Picker ChooseImage;
  std::function<base::Result<>(const std::string& path)> Reveal;
  std::function<base::Result<>(const std::string& url)> OpenURL;
};

// What a route handler reaches.
struct Api {
  core::Core& Core;
  const NativeHooks& Native;
  std::string_view SystemLanguage;
  ble::Bridge* BLE = nullptr;          // the Bluetooth bridge; null when the program has none
  account::Client* Account = nullptr;  // the community account; null when the program has none
  StateCache* State = nullptr;         // the server's state document between polls
};

// Answers `value` as JSON with `status` (the usual escaping, one newline at the end).
Response Reply(int status, const base::Json& value);
// {"ok": true}
Response Ok();
// Answers 400 with {"code": code, "error": the error's message}.
Response Refuse(std::string_view code, const base::Error& err);
// Refuses with the error's own code, or "other" when it has none.
Response Refuse(const base::Error& err);
// Ok, or the refusal of the error.
Response Answer(const base::Result<>& r);

// A POST body is a struct that lists its members once, as kMembers
// (base/json_members.h). This one carries nothing; it must still be a JSON
// object (or empty).
struct NoBody {
  static constexpr auto kMembers = std::tuple{};
};

// The body of the routes about one play.
struct SlugBody {
  std::string Slug;
  static constexpr auto kMembers = std::tuple{base::Member("slug", &SlugBody::Slug)};
};

// A file and the port to write it to; the delete and reveal routes of the
// backups read only the path.
struct PathPortBody {
  std::string Path, Port;
  static constexpr auto kMembers =
      std::tuple{base::Member("path", &PathPortBody::Path), base::Member("port", &PathPortBody::Port)};
};

// Decodes a POST body: empty text or null gives T's defaults; anything but
// an object, and a member of the wrong type, is refused.
template <class T>
base::Result<T> DecodeBody(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return T{};
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(doc.error());
  if (doc->is_null()) return T{};
  if (!doc->is_object()) return base::Fail("request body must be a JSON object");
  return base::DecodeJSON<T>(*doc, [](const base::Json& j, T& body) { base::ReadMembers(j, body, T::kMembers); });
}

// What a route that needs a native hook answers in headless mode.
extern const base::Error ErrNotAvailable;

// The most body bytes an API request may bring, and the refusal of more.
inline constexpr size_t kMaxBody = 1 << 20;
extern const base::Error ErrBodyTooLarge;

class Routes {
 public:
  using Handler = std::function<Response(const Api& api, const Request& req)>;

  Routes& Get(std::string_view path, std::function<Response(const Api&)> fn);
  Routes& Post(std::string_view path, std::function<Response(const Api&)> fn) {
    return Post<NoBody>(path, [fn = std::move(fn)](const Api& api, const NoBody&) { return fn(api); });
  }
  template <class Body = NoBody>
  Routes& Post(std::string_view path, std::function<Response(const Api&, const Body&)> fn) {
    return add("POST", path, [fn = std::move(fn)](const Api& api, const Request& req) {
      auto body = DecodeBody<Body>(req.body);
      if (!body) return Refuse(base::codes::kRequest, body.error());
      return fn(api, *body);
    });
  }
  // A POST route that reads its own body (within the common limit).
  Routes& PostRaw(std::string_view path, Handler fn) { return add("POST", path, std::move(fn)); }

  // Answers an API request: its route's answer, 404 for an unknown path,
  // 405 for a method other than GET and POST.
  Response Serve(const Api& api, const Request& req) const;

 private:
  Routes& add(std::string_view method, std::string_view path, Handler fn);

  std::map<std::pair<std::string, std::string>, Handler, std::less<>> exact_;  // by method and path
};

// The API's routes, built on first use.
const Routes& APIRoutes();

// One registration function per feature.
void AddStateRoutes(Routes& r);
void AddLibraryRoutes(Routes& r);
void AddDeviceRoutes(Routes& r);
void AddBackupRoutes(Routes& r);
void AddSystemRoutes(Routes& r);
void AddBleRoutes(Routes& r);
void AddCommunityRoutes(Routes& r);
void AddCardRoutes(Routes& r);

}  // namespace desktop
