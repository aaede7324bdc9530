// The site calls the relay may make on the user's behalf.

#include <array>
#include <regex>

#include "account/account.h"

namespace account {

const base::Error ErrNotAllowed("request not allowed");

bool Allowed(std::string_view method, std::string_view path) {
  static constexpr std::array<std::string_view, 5> kMethods = {"GET", "PUT", "POST", "PATCH", "DELETE"};
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) return false;
  // [0-9], not \d: only ASCII digits may stand in an id.
  static const std::array<std::regex, 16> kPaths = {
      std::regex(R"(/api/session)"),
      std::regex(R"(/api/me)"),
      std::regex(R"(/api/me/(likes|follows|install-history|notifications))"),
      std::regex(R"(/api/me/follows/(play|creator)/[0-9]{1,12})"),
      std::regex(R"(/api/me/install-history/[0-9]{1,12})"),
      std::regex(R"(/api/me/profile)"),
      std::regex(R"(/api/me/submissions)"),
      std::regex(R"(/api/me/notifications/([0-9]{1,12}/read|read-all))"),
      std::regex(R"(/api/auth/(login|logout|register|phone-register|code-login))"),
      std::regex(
          R"(/api/auth/(verification-code|phone-registration/verification-code|code-login/verification-code)/request)"),
      std::regex(R"(/api/auth/password-reset/(request|phone/request|phone/confirm))"),
      std::regex(R"(/api/engagement)"),
      std::regex(R"(/api/engagement/(official|community)/[a-z0-9-]{1,80}/(heart|view))"),
      std::regex(R"(/api/comments/access)"),
      std::regex(R"(/api/plays/[a-z0-9-]{1,80}/comments)"),
      std::regex(R"(/api/plays/[a-z0-9-]{1,80}/comments/[0-9]{1,12}(/like)?)"),
  };
  // regex_match anchors at both ends; a NUL or newline can never sneak past.
  return std::any_of(kPaths.begin(), kPaths.end(),
                     [&](const std::regex& re) { return std::regex_match(path.begin(), path.end(), re); });
}

}  // namespace account
