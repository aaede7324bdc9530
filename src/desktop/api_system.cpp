// System routes: the interface language, and showing folders and site pages
// in the user's own programs.

#include <map>

#include "desktop/api.h"

namespace desktop {

namespace {

struct LanguageBody {
  std::string Language;
  static constexpr auto kMembers = std::tuple{base::Member("language", &LanguageBody::Language)};
};

struct RevealBody {
  std::string Target, Slug;
  static constexpr auto kMembers =
      std::tuple{base::Member("target", &RevealBody::Target), base::Member("slug", &RevealBody::Slug)};
};

// "backup", "restore-session" and "play" name their folders; anything else
// is the library.
core::Core::RevealTarget revealTarget(std::string_view name) {
  using enum core::Core::RevealTarget;
  if (name == "backup") return Backups;
  if (name == "restore-session") return RestoreSession;
  if (name == "play") return Play;
  return Library;
}

Response reveal(const Api& api, const RevealBody& b) {
  if (!api.Native.Reveal) return Refuse(ErrNotAvailable);
  auto path = api.Core.RevealPath(revealTarget(b.Target), b.Slug);
  if (!path) return Refuse(path.error());
  return Answer(api.Native.Reveal(*path));
}

struct SiteBody {
  std::string Target;
  static constexpr auto kMembers = std::tuple{base::Member("target", &SiteBody::Target)};
};

// The site pages the interface links to, opened on the community account's
// origin; without an account client there is none to open.
Response openSite(const Api& api, const SiteBody& b) {
  static const std::map<std::string, std::string, std::less<>> kPages = {
      {"terms", "/legal/terms/"},           {"privacy", "/legal/privacy/"}, {"terms-en", "/en/legal/terms/"},
      {"privacy-en", "/en/legal/privacy/"}, {"account", "/account/"},       {"creator", "/creators/"},
  };
  auto page = kPages.find(b.Target);
  if (page == kPages.end() || !api.Account || !api.Native.OpenURL) return Refuse(ErrNotAvailable);
  return Answer(api.Native.OpenURL(api.Account->Origin + page->second));
}

}  // namespace

void AddSystemRoutes(Routes& r) {
  r.Post<LanguageBody>("/api/settings", [](auto& api, auto& b) { return Answer(api.Core.SetLanguage(b.Language)); });
  r.Post<RevealBody>("/api/reveal", reveal);
  r.Post<SiteBody>("/api/open-site", openSite);
}

}  // namespace desktop
