/*
 * Answers the session, sign-in and community calls of a fake site from memory, with JSON bodies
 * and Chinese refusal texts. A call enters through Handle, which looks up the play named in the
 * path, parses the body, takes the lock, finds the user by cookie, checks the token and origin of
 * calls other than GET, and then picks a handler by path. Handlers share maps keyed by user id,
 * play id or slug, and merge their own changes with the catalogue facts that the lookup returns. A
 * client first reads the token from the session call, requests a code, signs in with it and then
 * sends the cookie back. Control changes settings during a run, and Reset empties the stored data.
 */
#include "fakes/site_account.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <regex>
#include <set>

#include "base/time.h"
#include "fakes/site_files.h"

namespace fakes {

namespace {

using base::Json;
using Clock = std::chrono::steady_clock;

constexpr const char* kCookie = "sp_session";
constexpr size_t kMaxCommentChars = 2000;

// The third field is the cookie list; handlers that set a cookie push it onto the returned answer
// afterwards.
AccountAnswer reply(Json body) { return {200, std::move(body), {}}; }
AccountAnswer refuse(int status, std::string detail) { return {status, Json{{"ok", false}, {"detail", detail}}, {}}; }

std::string now() { return base::Time::Now().UTC().RFC3339(); }

// Characters counted as a reader sees them (UTF-8 code points).
size_t codePoints(std::string_view s) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so skipping them counts one per character:
  // "你好" is six bytes but counts as 2.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  // Text made only of blanks ends here; past this point the search for the last non-blank
  // character must succeed, so the length cannot wrap.
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

// Hides the four characters before the last four: "+12025550123" becomes "+120****0123". Values
// shorter than eight characters come back unmasked, because the subtraction below would wrap
// around.
std::string maskPhone(const std::string& phone) {
  if (phone.size() < 8) return phone;
  return phone.substr(0, phone.size() - 8) + "****" + phone.substr(phone.size() - 4);
}

// An account made by a first code sign-in has either email or phone filled, and that field is what
// later sign-ins are matched against. The name stays empty until the profile is changed.
struct User {
  int64_t id = 0;
  std::string name, email, phone, avatarUrl;
  int64_t followers = 0;
  std::string createdAt;
};

struct Notification {
  int64_t id = 0;
  std::string title, body, category;
  bool read = false;
  std::string createdAt;
};

// Replies are stored in the same list as top-level comments and point to their parent by id.
// Threads are one level deep, as postComment refuses a reply to a reply.
struct Comment {
  int64_t id = 0;
  std::string slug;
  int64_t author = 0;
  int64_t parent = 0;  // 0 for a top-level comment
  std::string kind;    // "review" or "suggestion"
  int rating = 0;
  std::string body, status, createdAt;
  std::set<int64_t> likedBy;
};

// The hearts count starts from the catalogue's number, so it is normally larger than likedBy,
// which holds just the users who liked through this class.
struct Engagement {
  int64_t hearts = 0, views = 0;
  std::set<int64_t> likedBy;
};

// One installed play in a user's history; id is the play's id, not an id from nextId_.
struct Install {
  int64_t id = 0;
  int64_t revision = 0;
  std::string sha256, installedAt;
};

}  // namespace

// Public methods take mu_ once and the private ones expect it to be held already. The mutex is not
// recursive, so a private method that calls a public one would deadlock.
class AccountSide::Impl {
 public:
  Impl(std::string origin, Lookup lookup, uint64_t seed)
      : origin_(std::move(origin)), lookup_(std::move(lookup)), seed_(seed) {
    // No lock is needed while the object is being built. The call also draws the first token,
    // which needs seed_ and counter_ to be initialised by then.
    resetLocked();
  }

  // Returns nothing for a path that belongs to someone else, so the caller can try other handlers.
  // A path claimed here gets an answer, even if that is a 404.
  std::optional<AccountAnswer> Handle(const AccountCall& c) {
    // Ids in these patterns are limited to 12 digits, which keeps the later std::stoll calls
    // within range. Widening that limit past 18 digits could make them throw.
    static const std::regex heart(R"(/api/engagement/(official|community)/([a-z0-9-]{1,80})/(heart|view))");
    static const std::regex follow(R"(/api/me/follows/(play|creator)/(\d{1,12}))");
    static const std::regex install(R"(/api/me/install-history/(\d{1,12}))");
    static const std::regex readOne(R"(/api/me/notifications/(\d{1,12})/read)");
    static const std::regex comments(R"(/api/plays/([a-z0-9-]{1,80})/comments(/(\d{1,12})(/like)?)?)");
    std::smatch m;
    const std::string& p = c.path;
    bool mine = p == "/api/session" || p.starts_with("/api/auth/") || p == "/api/me" || p.starts_with("/api/me/") ||
                p.starts_with("/api/engagement") || p == "/api/comments/access" || std::regex_match(p, m, comments);
    if (!mine) return std::nullopt;

    // Catalogue facts first, without this side's lock (the site's lock is
    // taken by the lookup).
    std::optional<PlayFacts> play;
    if (std::regex_match(p, m, comments) || std::regex_match(p, m, heart)) {
      // The slug is group 1 in the comments pattern and group 2 in the heart pattern, where group
      // 1 is the kind. Adding a group to either pattern means changing these indexes.
      play = lookup_(std::nullopt, m[std::regex_match(p, comments) ? 1 : 2].str());
    } else if (std::regex_match(p, m, install) || (std::regex_match(p, m, follow) && m[1] == "play")) {
      // The id is the last group in both patterns: group 1 for an install, group 2 for a follow.
      // Following a creator needs no catalogue lookup, so that path leaves play empty.
      play = lookup_(std::stoll(m[m.size() - 1].str()), "");
    }

    Json body = Json::object();
    // An empty body counts as {}, so handlers can read fields with defaults. Parsing runs with
    // exceptions off and yields a discarded value on bad input; arrays and plain values are
    // refused too, since value() works on objects.
    if (!c.body.empty()) {
      body = Json::parse(c.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) return refuse(400, "请求格式错误");
    }

    // Held until the answer is built, so a handler's reads and writes form one step for other
    // threads.
    std::lock_guard lock(mu_);
    // Points into users_. Map nodes stay put when other accounts are added, so the pointer holds
    // for the whole call.
    const User* user = signedIn(c.cookie);
    if (c.method != "GET") {
      // This runs before routing, so a missing or old token gives 403 even for sign-in, an unknown
      // path or a wrong method. Clients must therefore fetch the session before their first POST.
      if (c.csrfToken != csrf_) return refuse(403, "CSRF token missing or incorrect");
      // An absent Origin header is accepted; one that is present must match exactly.
      if (!c.origin.empty() && c.origin != origin_) return refuse(403, "请求来源无效");
    }
    if (p == "/api/session") return get(c, [&] { return session(user); });
    if (p == "/api/auth/code-login/verification-code/request") return post(c, [&] { return sendCode(body); });
    if (p == "/api/auth/code-login") return post(c, [&] { return codeLogin(body); });
    if (p == "/api/auth/logout") return post(c, [&] { return logout(c.cookie); });
    // Must come after the exact sign-in paths above, as it catches whatever else starts with this
    // prefix.
    if (p.starts_with("/api/auth/")) return refuse(400, "请使用验证码登录");
    if (p == "/api/engagement") return get(c, [&] { return engagement(c, user); });
    if (std::regex_match(p, m, heart)) {
      // The kind in the path has to agree with the catalogue: a community play asked for under
      // "official" is answered as if it did not exist.
      if (!play || (m[1] == "official") != play->official) return refuse(404, "作品不存在");
      // Views are counted for signed-out visitors as well, hence the place before the login check.
      if (m[3] == "view") return post(c, [&] { return view(*play); });
      if (!user) return needLogin();
      return likePlay(c.method, *play, user->id);
    }
    if (p == "/api/comments/access") {
      return get(c, [&] { return reply(Json{{"ok", true}, {"canComment", user != nullptr}}); });
    }
    if (std::regex_match(p, m, comments)) {
      if (!play) return refuse(404, "作品不存在");
      // Zero marks the path without an id, meaning the whole comment list. Real ids start at 1.
      int64_t id = m[3].matched ? std::stoll(m[3].str()) : 0;
      return comment(c, body, *play, id, m[4].matched, user);
    }
    // Everything below is the signed-in user's own.
    if (!user) return needLogin();
    if (p == "/api/me") return get(c, [&] { return reply(Json{{"ok", true}, {"user", userJSON(*user)}}); });
    if (p == "/api/me/profile") return profile(c, body, user->id);
    if (std::regex_match(p, m, follow)) {
      if (m[1] == "play") {
        if (!play) return refuse(404, "作品不存在");
        return save(c.method, *play, user->id);
      }
      return followCreator(c.method, std::stoll(m[2].str()), user->id);
    }
    if (p == "/api/me/follows") return get(c, [&] { return savedList(user->id); });
    if (p == "/api/me/likes") return get(c, [&] { return likedList(user->id); });
    if (p == "/api/me/submissions")
      return get(c, [&] { return reply(Json{{"ok", true}, {"submissions", submissions_}}); });
    if (p == "/api/me/install-history") return get(c, [&] { return history(user->id); });
    if (std::regex_match(p, m, install)) {
      if (!play) return refuse(404, "作品不存在");
      return post(c, [&] { return recordInstall(body, *play, user->id); });
    }
    if (p == "/api/me/notifications") return get(c, [&] { return notifications(c, user->id); });
    if (p == "/api/me/notifications/read-all") return patch(c, [&] { return readAll(user->id); });
    if (std::regex_match(p, m, readOne)) return patch(c, [&] { return markRead(user->id, std::stoll(m[1].str())); });
    return refuse(404, "Not Found");
  }

  // Works in two phases: all keys are read into optionals first, and the state is changed only
  // after that has succeeded. A bad value in one key thus leaves the others unapplied. Keys that
  // are not known here are ignored.
  base::Result<> Control(const Json& change) {
    std::optional<bool> stale, moderate;
    std::optional<int> cooldown;
    std::optional<Json> submissions;
    try {
      for (const auto& [key, v] : change.items()) {
        if (key == "submissions") {
          if (!v.is_array()) return base::Fail("submissions must be a list");
          for (const auto& s : v) {
            if (!s.is_object() || !s.contains("status") || !s["status"].is_string()) {
              return base::Fail("every submission needs a \"status\" text");
            }
          }
          submissions = v;
        }
        // A value of the wrong type makes get throw, which the handler below turns into a failed
        // result.
        if (key == "staleToken") stale = v.get<bool>();
        if (key == "moderate") moderate = v.get<bool>();
        if (key == "codeCooldown") {
          cooldown = v.get<int>();
          if (*cooldown < 0) return base::Fail("codeCooldown must not be negative");
        }
      }
    } catch (const std::exception& e) {
      return base::Fail(std::string("bad control value: ") + e.what());
    }
    std::lock_guard lock(mu_);
    // Passing false is accepted and does nothing; a token that was replaced does not come back.
    if (stale && *stale) csrf_ = nextToken();
    if (moderate) moderate_ = *moderate;
    // Takes effect for codes already sent, because sendCode compares their age with the current
    // value. Zero turns the wait off.
    if (cooldown) cooldown_ = std::chrono::seconds(*cooldown);
    if (submissions) submissions_ = std::move(*submissions);
    return {};
  }

  void Reset() {
    std::lock_guard lock(mu_);
    resetLocked();
  }

  // Codes that were used stay listed with an empty text, since codeLogin clears the code but keeps
  // its entry.
  Json State() const {
    std::lock_guard lock(mu_);
    Json codes = Json::object();
    for (const auto& [target, code] : codes_) codes[target] = code.code;
    Json users = Json::array();
    for (const auto& [id, u] : users_) users.push_back(userJSON(u));
    return Json{{"csrfToken", csrf_}, {"codeCooldown", cooldown_.count()}, {"moderate", moderate_}, {"codes", codes},
                {"users", users},     {"sessions", sessionValues()}};
  }

  std::string CsrfToken() const {
    std::lock_guard lock(mu_);
    return csrf_;
  }

  // Also gives an empty text once the code has been used to sign in.
  std::string Code(const std::string& target) const {
    std::lock_guard lock(mu_);
    auto it = codes_.find(target);
    return it == codes_.end() ? "" : it->second.code;
  }

 private:
  struct SentCode {
    std::string code;
    Clock::time_point sentAt;
  };

  // ---- helpers (callers hold mu_) ----

  Json sessionValues() const {
    Json out = Json::array();
    for (const auto& [value, user] : sessions_) out.push_back(value);
    return out;
  }

  // Restores the defaults but leaves counter_ running, so the token drawn at the end comes from a
  // fresh counter value rather than repeating the first one. Ids do start again at 1. New stored
  // state must be cleared here too.
  void resetLocked() {
    users_.clear();
    sessions_.clear();
    codes_.clear();
    notes_.clear();
    comments_.clear();
    engagement_.clear();
    saves_.clear();
    creatorFollows_.clear();
    installs_.clear();
    nextId_ = 1;
    cooldown_ = std::chrono::seconds(60);
    moderate_ = false;
    submissions_ = Json::array();
    csrf_ = nextToken();
  }

  std::string nextToken() { return fmt::format("fake-csrf-{:016x}", files::Mix(seed_, 0xC5F, counter_++)); }
  std::string nextSecret() {
    // Drawn in its own statement because the order in which function arguments are evaluated is
    // unspecified. With both increments inside the format call, the two halves could swap between
    // compilers and the same seed would give different cookies.
    const uint64_t high = files::Mix(seed_, 0x5E55, counter_++);
    return fmt::format("{:016x}{:016x}", high, files::Mix(seed_, counter_++));
  }

  static AccountAnswer needLogin() { return refuse(401, "请先登录"); }

  // The three wrappers run the handler only if the method matches, so a wrong method is answered
  // with 405 before anything changes.
  template <class F>
  AccountAnswer get(const AccountCall& c, F f) {
    return c.method == "GET" ? f() : refuse(405, "Method Not Allowed");
  }
  template <class F>
  AccountAnswer post(const AccountCall& c, F f) {
    return c.method == "POST" ? f() : refuse(405, "Method Not Allowed");
  }
  template <class F>
  AccountAnswer patch(const AccountCall& c, F f) {
    return c.method == "PATCH" ? f() : refuse(405, "Method Not Allowed");
  }

  // Walks a header such as "a=1; sp_session=abc" part by part, trims the blank after each
  // semicolon and returns "abc". The comparison includes the equals sign, so a cookie whose name
  // merely begins with the same text does not match.
  std::string sessionOf(const std::string& cookieHeader) const {
    std::string_view rest = cookieHeader;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string part = trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.starts_with(std::string(kCookie) + "=")) return part.substr(std::string_view(kCookie).size() + 1);
    }
    return "";
  }

  const User* signedIn(const std::string& cookieHeader) const {
    auto it = sessions_.find(sessionOf(cookieHeader));
    if (it == sessions_.end()) return nullptr;
    // A session's user must exist or at() throws. This holds because accounts are removed only in
    // resetLocked, which drops the sessions with them.
    return &users_.at(it->second);
  }

  Json userJSON(const User& u) const {
    return Json{{"id", u.id},
                {"name", u.name},
                {"email", u.email},
                {"maskedPhone", u.phone.empty() ? "" : maskPhone(u.phone)},
                {"avatarUrl", u.avatarUrl},
                {"followers", u.followers},
                {"createdAt", u.createdAt}};
  }

  void notify(int64_t user, std::string title, std::string body, std::string category) {
    // Inserts at the front to keep the list newest first; notifications depends on that order when
    // it cuts the list at its limit.
    notes_[user].insert(notes_[user].begin(),
                        Notification{nextId_++, std::move(title), std::move(body), std::move(category), false, now()});
  }

  // The target of a code request or sign-in: E.164 phone or e-mail address.
  static std::optional<std::string> target(const Json& body) {
    static const std::regex phone(R"(\+[1-9]\d{6,14})");
    static const std::regex email(R"([^@\s]+@[^@\s]+\.[^@\s]+)");
    std::string channel = body.value("channel", "");
    if (channel.empty()) channel = body.contains("email") ? "email" : "phone";
    if (channel == "phone" && body.value("phone", "").size() > 0 && std::regex_match(body.value("phone", ""), phone)) {
      return body.value("phone", "");
    }
    if (channel == "email" && std::regex_match(body.value("email", ""), email)) return body.value("email", "");
    return std::nullopt;
  }

  // ---- session and sign-in ----

  AccountAnswer session(const User* user) {
    // Works signed out too, with a null user, as this is where a client gets the token it needs to
    // sign in.
    return reply(Json{{"ok", true}, {"csrfToken", csrf_}, {"user", user ? userJSON(*user) : Json(nullptr)}});
  }

  AccountAnswer sendCode(const Json& body) {
    auto t = target(body);
    if (!t) return refuse(400, "手机号或邮箱格式不正确");
    auto it = codes_.find(*t);
    auto at = Clock::now();
    if (it != codes_.end() && at - it->second.sentAt < cooldown_) {
      // The cast drops the fraction, so one second is added to make the stated wait long enough.
      // With a 60 second cooldown and a code sent 12.4 seconds ago, 47.6 becomes 47 and the answer
      // says 48.
      auto left = std::chrono::duration_cast<std::chrono::seconds>(cooldown_ - (at - it->second.sentAt)).count() + 1;
      AccountAnswer a = refuse(429, "验证码发送过于频繁，请稍后再试");
      a.body["retryAfter"] = left;
      return a;
    }
    // Padded to six digits, so a remainder of 42 is sent as "000042"; the code has to be kept as
    // text.
    std::string code = fmt::format("{:06}", files::Mix(seed_, 0xC0DE, counter_++) % 1000000);
    // Replaces the previous code for this target, which stops working at once.
    codes_[*t] = {code, at};
    return reply(Json{{"ok", true}, {"message", "验证码已发送"}, {"cooldown", cooldown_.count()}});
  }

  AccountAnswer codeLogin(const Json& body) {
    auto t = target(body);
    if (!t) return refuse(400, "手机号或邮箱格式不正确");
    if (body.value("terms_accepted", false) != true) return refuse(400, "请先同意用户服务协议和用户隐私协议");
    auto it = codes_.find(*t);
    // The check for an empty code matters: a used code is stored as empty text, and a request
    // without "verification_code" would otherwise match it.
    if (it == codes_.end() || it->second.code.empty() || body.value("verification_code", "") != it->second.code) {
      return refuse(400, "验证码错误或已过期");
    }
    // Only the text is cleared. The entry keeps its send time, so the cooldown for this target
    // goes on after sign-in.
    it->second.code.clear();  // one use
    // The patterns in target make this test exact: an address must contain "@" and a phone cannot.
    bool email = t->find('@') != std::string::npos;
    auto found = std::find_if(users_.begin(), users_.end(),
                              [&](const auto& u) { return email ? u.second.email == *t : u.second.phone == *t; });
    bool created = found == users_.end();
    int64_t id;
    if (created) {
      User u;
      // Accounts, notices and comments draw from one id sequence. After a reset the first account
      // gets id 1 and its welcome notice id 2.
      u.id = id = nextId_++;
      (email ? u.email : u.phone) = *t;
      u.createdAt = now();
      users_[id] = u;
      notify(id, "欢迎加入玩法社区", "你的账号已创建。", "system");
    } else {
      id = found->first;
    }
    std::string sid = nextSecret();
    // Earlier sessions of the same user stay valid, so one account can be signed in from several
    // clients.
    sessions_[sid] = id;
    AccountAnswer a = reply(Json{{"ok", true}, {"user", userJSON(users_.at(id))}, {"created", created}});
    a.setCookies.push_back(fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax", kCookie, sid));
    return a;
  }

  AccountAnswer logout(const std::string& cookieHeader) {
    sessions_.erase(sessionOf(cookieHeader));
    AccountAnswer a = reply(Json{{"ok", true}});
    // Max-Age=0 makes the browser drop the cookie. The path has to equal the one used at sign-in,
    // or the browser would treat it as a different cookie. Signing out without a session gives the
    // same answer.
    a.setCookies.push_back(fmt::format("{}=; Path=/; Max-Age=0; HttpOnly", kCookie));
    return a;
  }

  AccountAnswer profile(const AccountCall& c, const Json& body, int64_t id) {
    User& u = users_.at(id);
    if (c.method == "PATCH") {
      if (body.contains("name")) {
        std::string name = trim(body.value("name", ""));
        // Checked before either field is written, so a name that is too long leaves the avatar
        // unchanged as well. The limit counts characters, not bytes.
        if (codePoints(name) > 40) return refuse(400, "昵称过长");
        u.name = name;
      }
      if (body.contains("avatarUrl")) u.avatarUrl = body.value("avatarUrl", "");
    } else if (c.method != "GET") {
      return refuse(405, "Method Not Allowed");
    }
    return reply(Json{{"ok", true}, {"user", userJSON(u)}});
  }

  // ---- engagement ----

  Engagement& engagementOf(const PlayFacts& p) {
    // The catalogue's numbers are copied on first use only; from then on this entry is the count,
    // and later catalogue changes to hearts or views do not reach it.
    auto [it, added] = engagement_.try_emplace(p.slug);
    if (added) {
      it->second.hearts = p.hearts;
      it->second.views = p.views;
    }
    return it->second;
  }

  // Reads "official:abc,community:xyz" item by item. Items without a colon, unknown plays and
  // plays of the other kind are left out of the answer instead of failing the call. Results are
  // keyed by the item's text as sent.
  AccountAnswer engagement(const AccountCall& c, const User* user) {
    Json out = Json::object();
    auto it = c.query.find("targets");
    std::string_view rest = it == c.query.end() ? "" : std::string_view(it->second);
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string key(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      auto colon = key.find(':');
      if (colon == std::string::npos) continue;
      // The lookup runs under this side's lock here; it takes only the
      // site's lock, which is never held while calling into this side.
      auto play = lookup_(std::nullopt, key.substr(colon + 1));
      if (!play || (key.substr(0, colon) == "official") != play->official) continue;
      Engagement& e = engagementOf(*play);
      out[key] = Json{{"hearts", e.hearts}, {"liked", user && e.likedBy.contains(user->id)}, {"views", e.views}};
    }
    return reply(Json{{"ok", true}, {"engagement", out}});
  }

  AccountAnswer view(const PlayFacts& p) {
    Engagement& e = engagementOf(p);
    ++e.views;
    return reply(Json{{"ok", true}, {"views", e.views}});
  }

  AccountAnswer likePlay(const std::string& method, const PlayFacts& p, int64_t user) {
    Engagement& e = engagementOf(p);
    // The count moves only if the set really changed, so repeated calls are harmless: from 12
    // hearts, two PUTs by one user give 13, and two DELETEs bring it back to 12.
    if (method == "PUT" && e.likedBy.insert(user).second) ++e.hearts;
    if (method == "DELETE" && e.likedBy.erase(user)) --e.hearts;
    if (method != "PUT" && method != "DELETE") return refuse(405, "Method Not Allowed");
    return reply(Json{{"ok", true}, {"liked", e.likedBy.contains(user)}, {"hearts", e.hearts}});
  }

  AccountAnswer save(const std::string& method, const PlayFacts& p, int64_t user) {
    auto& by = saves_[p.id];
    if (method == "PUT") by.insert(user);
    if (method == "DELETE") by.erase(user);
    if (method != "GET" && method != "PUT" && method != "DELETE") return refuse(405, "Method Not Allowed");
    // The total adds the users held here to the catalogue's figure: 5 favorites and two saves give
    // 7.
    return reply(
        Json{{"ok", true}, {"saved", by.contains(user)}, {"count", p.favorites + static_cast<int64_t>(by.size())}});
  }

  AccountAnswer followCreator(const std::string& method, int64_t creator, int64_t user) {
    auto& by = creatorFollows_[creator];
    if (method == "PUT") by.insert(user);
    if (method == "DELETE") by.erase(user);
    if (method != "GET" && method != "PUT" && method != "DELETE") return refuse(405, "Method Not Allowed");
    return reply(Json{{"ok", true}, {"following", by.contains(user)}, {"followers", by.size()}});
  }

  Json playItem(const PlayFacts& p) const {
    return Json{{"id", p.id}, {"slug", p.slug}, {"title", p.title}, {"available", true}};
  }

  // Lists in order of play id, not of saving, because that is the map's order. A play the
  // catalogue no longer finds stays in the list, marked as not available.
  AccountAnswer savedList(int64_t user) {
    Json items = Json::array();
    for (const auto& [id, by] : saves_) {
      if (!by.contains(user)) continue;
      auto p = lookup_(id, "");
      items.push_back(p ? playItem(*p) : Json{{"id", id}, {"slug", ""}, {"available", false}});
    }
    return reply(Json{{"ok", true}, {"items", items}, {"page", 1}, {"hasMore", false}});
  }

  AccountAnswer likedList(int64_t user) {
    Json items = Json::array();
    for (const auto& [slug, e] : engagement_) {
      // Entries are also created by views and by engagement queries, so having an entry does not
      // mean that this user liked the play.
      if (!e.likedBy.contains(user)) continue;
      auto p = lookup_(std::nullopt, slug);
      items.push_back(p ? playItem(*p) : Json{{"slug", slug}, {"available", false}});
    }
    return reply(Json{{"ok", true}, {"items", items}, {"page", 1}, {"hasMore", false}});
  }

  AccountAnswer recordInstall(const Json& body, const PlayFacts& p, int64_t user) {
    auto& list = installs_[user];
    // Removing the old entry first keeps one per play and moves a reinstalled play to the top.
    std::erase_if(list, [&](const Install& i) { return i.id == p.id; });
    int64_t revision = body.contains("revisionId") && body["revisionId"].is_number_integer()
                           ? body["revisionId"].get<int64_t>()
                           : p.revision;
    list.insert(list.begin(), Install{p.id, revision, body.value("firmwareSha256", ""), now()});
    return reply(Json{{"ok", true}});
  }

  AccountAnswer history(int64_t user) {
    Json items = Json::array();
    for (const auto& i : installs_[user]) {
      auto p = lookup_(i.id, "");
      Json item = p ? playItem(*p) : Json{{"id", i.id}, {"slug", ""}, {"available", false}};
      item["revisionId"] = i.revision;
      item["firmwareSha256"] = i.sha256;
      item["installedAt"] = i.installedAt;
      // True when the catalogue has moved past the recorded revision, such as 4 against an
      // installed 3. A play that is gone from the catalogue reports no update.
      item["hasUpdate"] = p && p->revision > i.revision;
      items.push_back(item);
    }
    return reply(Json{{"ok", true}, {"history", items}, {"page", 1}, {"hasMore", false}});
  }

  // ---- notifications ----

  AccountAnswer notifications(const AccountCall& c, int64_t user) {
    auto q = [&](const char* k, std::string def) {
      auto it = c.query.find(k);
      return it == c.query.end() ? def : it->second;
    };
    bool unreadOnly = q("status", "all") == "unread";
    std::string category = q("category", "all");
    size_t limit = 30;
    try {
      // Values outside the range are pulled into it, so "0" gives 1 and "500" gives 100; text that
      // is not a number throws and is refused.
      limit = std::clamp<size_t>(std::stoul(q("limit", "30")), 1, 100);
    } catch (...) {
      return refuse(400, "bad limit");
    }
    Json list = Json::array();
    int64_t unread = 0;
    for (const auto& n : notes_[user]) {
      // Counted before the filters, and the loop goes on after the limit is reached, so the unread
      // count covers all of the user's notices and not just those listed.
      if (!n.read) ++unread;
      if ((unreadOnly && n.read) || (category != "all" && category != n.category) || list.size() >= limit) continue;
      list.push_back(Json{{"id", n.id},
                          {"title", n.title},
                          {"body", n.body},
                          {"category", n.category},
                          {"read", n.read},
                          {"createdAt", n.createdAt}});
    }
    return reply(Json{{"ok", true}, {"notifications", list}, {"unreadCount", unread}});
  }

  AccountAnswer markRead(int64_t user, int64_t id) {
    for (auto& n : notes_[user]) {
      if (n.id == id) {
        n.read = true;
        return reply(Json{{"ok", true}});
      }
    }
    return refuse(404, "消息不存在");
  }

  AccountAnswer readAll(int64_t user) {
    for (auto& n : notes_[user]) n.read = true;
    return reply(Json{{"ok", true}, {"unreadCount", 0}});
  }

  // ---- comments ----

  Json commentJSON(const Comment& c, const User* viewer) const {
    const User& author = users_.at(c.author);
    // The shown name falls back to the full e-mail address and then to the masked phone.
    std::string name = !author.name.empty()    ? author.name
                       : !author.email.empty() ? author.email
                                               : maskPhone(author.phone);
    Json j{{"id", c.id},
           {"kind", c.kind},
           {"body", c.body},
           {"status", c.status},
           {"createdAt", c.createdAt},
           {"likes", c.likedBy.size()},
           {"liked", viewer && c.likedBy.contains(viewer->id)},
           {"isAuthor", false},
           {"canDelete", viewer && viewer->id == c.author},
           {"author", {{"id", author.id}, {"name", name}, {"avatarUrl", author.avatarUrl}}}};
    if (c.kind == "review") j["rating"] = c.rating;
    if (c.parent) j["parentCommentId"] = c.parent;
    return j;
  }

  // A pending comment is shown to its author alone; the list, the single view and likes all go
  // through this test.
  bool visible(const Comment& c, const User* viewer) const {
    return c.status == "approved" || (viewer && viewer->id == c.author);
  }

  // The slug must match too, so a comment cannot be reached through another play's path. The
  // pointer goes stale as soon as comments_ grows or shrinks.
  Comment* findComment(const std::string& slug, int64_t id) {
    for (auto& c : comments_) {
      if (c.id == id && c.slug == slug) return &c;
    }
    return nullptr;
  }

  AccountAnswer comment(const AccountCall& call, const Json& body, const PlayFacts& play, int64_t id, bool like,
                        const User* user) {
    if (id == 0) {
      if (call.method == "GET") return listComments(play, user);
      if (call.method != "POST") return refuse(405, "Method Not Allowed");
      if (!user) return needLogin();
      return postComment(body, play, user->id);
    }
    Comment* c = findComment(play.slug, id);
    // A hidden comment gets the same answer as a missing one, so others cannot tell that it
    // exists.
    if (!c || !visible(*c, user)) return refuse(404, "评论不存在");
    if (like) {
      if (!user) return needLogin();
      if (call.method == "PUT") c->likedBy.insert(user->id);
      if (call.method == "DELETE") c->likedBy.erase(user->id);
      if (call.method != "PUT" && call.method != "DELETE") return refuse(405, "Method Not Allowed");
      return reply(Json{{"ok", true}, {"liked", c->likedBy.contains(user->id)}, {"likes", c->likedBy.size()}});
    }
    if (call.method == "GET") return reply(Json{{"ok", true}, {"comment", commentJSON(*c, user)}});
    if (call.method != "DELETE") return refuse(405, "Method Not Allowed");
    if (!user) return needLogin();
    if (c->author != user->id) return refuse(403, "只能删除自己的评论");
    // Takes the replies along with the comment; one pass is enough because replies have none of
    // their own. The test uses the id and not c, as erasing moves the elements c points into.
    std::erase_if(comments_, [&](const Comment& x) { return x.id == id || x.parent == id; });
    return reply(Json{{"ok", true}});
  }

  AccountAnswer listComments(const PlayFacts& play, const User* user) {
    Json list = Json::array();
    int64_t count = 0, ratings = 0, total = 0;
    for (const auto& c : comments_) {
      // Replies are skipped here and attached to their parent below, so "count" covers top-level
      // comments only, including the viewer's own pending ones.
      if (c.slug != play.slug || c.parent || !visible(c, user)) continue;
      Json j = commentJSON(c, user);
      Json replies = Json::array();
      for (const auto& r : comments_) {
        if (r.parent == c.id && visible(r, user)) replies.push_back(commentJSON(r, user));
      }
      j["replies"] = replies;
      list.push_back(j);
      ++count;
      // Pending reviews do not affect the average, even for their author. Approved ratings of 5
      // and 4 give 4.5; with no ratings the average is null, which also avoids dividing by zero.
      if (c.kind == "review" && c.status == "approved") {
        ++ratings;
        total += c.rating;
      }
    }
    Json summary{{"count", count}, {"ratings", ratings}};
    summary["averageRating"] =
        ratings ? Json(static_cast<double>(total) / static_cast<double>(ratings)) : Json(nullptr);
    return reply(Json{{"ok", true}, {"comments", list}, {"summary", summary}});
  }

  AccountAnswer postComment(const Json& body, const PlayFacts& play, int64_t user) {
    Comment c;
    c.slug = play.slug;
    c.author = user;
    c.body = body.contains("body") && body["body"].is_string() ? trim(body["body"].get<std::string>()) : "";
    // A missing kind means a review, which cannot be a reply, so a client that replies has to send
    // "suggestion".
    c.kind = body.value("kind", "review");
    if (c.body.empty()) return refuse(400, "请写点内容");
    if (codePoints(c.body) > kMaxCommentChars) return refuse(400, "评论不能超过 2000 字");
    if (c.kind != "review" && c.kind != "suggestion") return refuse(400, "未知的评论类型");
    if (body.contains("parentCommentId") && !body["parentCommentId"].is_null()) {
      if (!body["parentCommentId"].is_number_integer()) return refuse(400, "回复的评论不存在");
      Comment* parent = findComment(play.slug, body["parentCommentId"].get<int64_t>());
      if (!parent || parent->parent) return refuse(400, "回复的评论不存在");
      // Stored as an id, since a pointer into comments_ would be invalid after the push_back
      // below.
      c.parent = parent->id;
      if (parent->author != user) notify(parent->author, "你的评论收到了回复", c.body, "comment");
    }
    if (c.kind == "review") {
      if (c.parent) return refuse(400, "回复不能评分");
      // The integer test comes before get, so 4.5 or "5" is refused rather than converted.
      if (!body.contains("rating") || !body["rating"].is_number_integer() || body["rating"].get<int>() < 1 ||
          body["rating"].get<int>() > 5) {
        return refuse(400, "请选择 1–5 星");
      }
      c.rating = body["rating"].get<int>();
    }
    c.id = nextId_++;
    // Fixed at posting time: switching moderation later leaves existing comments as they are.
    c.status = moderate_ ? "pending" : "approved";
    c.createdAt = now();
    comments_.push_back(c);
    const User& u = users_.at(user);
    return reply(Json{{"ok", true}, {"comment", commentJSON(c, &u)}});
  }

  const std::string origin_;
  const Lookup lookup_;
  const uint64_t seed_;

  mutable std::mutex mu_;
  // Feeds tokens, codes and session secrets, and grows with each draw. What a seed yields
  // therefore depends on the order of calls before it.
  uint64_t counter_ = 0;
  int64_t nextId_ = 1;
  std::string csrf_;
  std::chrono::seconds cooldown_{60};
  bool moderate_ = false;
  Json submissions_ = Json::array();  // what every user has submitted
  std::map<int64_t, User> users_;
  std::map<std::string, int64_t> sessions_;  // session cookie value -> user
  std::map<std::string, SentCode> codes_;    // by phone or address
  std::map<int64_t, std::vector<Notification>> notes_;
  std::vector<Comment> comments_;
  std::map<std::string, Engagement> engagement_;  // by slug
  std::map<int64_t, std::set<int64_t>> saves_;    // play id -> users
  std::map<int64_t, std::set<int64_t>> creatorFollows_;
  std::map<int64_t, std::vector<Install>> installs_;
};

AccountSide::AccountSide(std::string origin, Lookup lookup, uint64_t seed)
    : impl_(std::make_unique<Impl>(std::move(origin), std::move(lookup), seed)) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that class.
AccountSide::~AccountSide() = default;
std::optional<AccountAnswer> AccountSide::Handle(const AccountCall& call) { return impl_->Handle(call); }
// Must list the same keys that Control reads. Control passes over unknown keys silently, so this
// is how a caller can tell them apart.
bool AccountSide::IsControlKey(std::string_view key) {
  return key == "staleToken" || key == "codeCooldown" || key == "moderate" || key == "submissions";
}
base::Result<> AccountSide::Control(const base::Json& change) { return impl_->Control(change); }
void AccountSide::Reset() { impl_->Reset(); }
base::Json AccountSide::State() const { return impl_->State(); }
std::string AccountSide::CsrfToken() const { return impl_->CsrfToken(); }
std::string AccountSide::Code(const std::string& target) const { return impl_->Code(target); }

}  // namespace fakes
