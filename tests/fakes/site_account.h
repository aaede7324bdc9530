#pragma once

// The fake community site's account side: sessions with cookies, the
// anti-forgery token, sign-in by one-time code, and the community calls a
// signed-in user makes (likes, saves, views, comments, notifications, the
// user's lists, follows).
//
// What it answers (every call other than GET needs "X-CSRF-Token" equal to
// the current token and, when sent, "Origin" equal to the site's origin):
//   GET  /api/session                                  {"ok", "csrfToken", "user"}
//   POST /api/auth/code-login/verification-code/request  {"phone"|"email", "channel"}
//   POST /api/auth/code-login        {"phone"|"email", "channel", "verification_code",
//                                     "terms_accepted"}: sets the session cookie;
//                                     the first sign-in of a phone or address makes
//                                     the account ("created": true)
//   POST /api/auth/logout            deletes the session cookie
//   GET  /api/me, PATCH /api/me/profile
//   GET  /api/engagement?targets=kind:slug,...
//   PUT|DELETE /api/engagement/{kind}/{slug}/heart, POST .../view
//   GET|PUT|DELETE /api/me/follows/play/{id}, /api/me/follows/creator/{id}
//   GET  /api/me/follows?kind=play, /api/me/likes, /api/me/install-history,
//        /api/me/submissions, /api/me/notifications?status=unread|all
//   POST /api/me/install-history/{id}
//   PATCH /api/me/notifications/{id}/read, /api/me/notifications/read-all
//   GET  /api/comments/access
//   GET|POST /api/plays/{slug}/comments, GET|DELETE .../comments/{id},
//   PUT|DELETE .../comments/{id}/like
// Signed-out calls that need an account answer 401; refusals carry "detail".

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace fakes {

// What the account side needs to know of a catalogue play.
struct PlayFacts {
  int64_t id = 0;
  std::string slug;
  bool official = false;
  base::Json title;  // {"zh", "en"}
  int64_t revision = 1;
  int64_t hearts = 0, favorites = 0, views = 0;
};

struct AccountCall {
  std::string method, path, body;
  std::map<std::string, std::string> query;
  std::string cookie, csrfToken, origin;  // request headers
};

struct AccountAnswer {
  int status = 200;
  base::Json body;
  std::vector<std::string> setCookies;
};

class AccountSide {
 public:
  using Lookup = std::function<std::optional<PlayFacts>(std::optional<int64_t> id, std::string_view slug)>;
  // `origin` is what "Origin" must say; `lookup` finds catalogue plays by id
  // or slug and is called without the account side's lock held.
  AccountSide(std::string origin, Lookup lookup, uint64_t seed);
  ~AccountSide();

  // The answer when the path is one of the account side's, else nothing.
  std::optional<AccountAnswer> Handle(const AccountCall& call);

  // Control keys: "staleToken": true (a new token now: the one clients hold
  // is refused once), "codeCooldown": seconds between codes for one target
  // (default 60), "moderate": true (new comments wait as "pending"),
  // "submissions": the plays every user has submitted, as
  // "/api/me/submissions" lists them (objects with at least a "status" text;
  // default none).
  static bool IsControlKey(std::string_view key);
  base::Result<> Control(const base::Json& change);  // checked in full before anything changes
  void Reset();
  base::Json State() const;  // {"csrfToken", "codeCooldown", "moderate", "codes", "users",
                             // "sessions": the live session cookie values}

  std::string CsrfToken() const;
  // The one-time code last sent to a phone (E.164) or address; empty when none.
  std::string Code(const std::string& target) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
