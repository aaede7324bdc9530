// System routes: the interface language, and showing folders and site pages
// in the user's own programs.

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

Response reveal(const Api& api, const RevealBody& b) {
  if (!api.Native.Reveal) return Refuse(ErrNotAvailable);
  auto path = api.Core.RevealPath(b.Target, b.Slug);
  if (!path) return Refuse(path.error());
  return Answer(api.Native.Reveal(*path));
}

}  // namespace

void AddSystemRoutes(Routes& r) {
  r.Post<LanguageBody>("/api/settings", [](auto& api, auto& b) { return Answer(api.Core.SetLanguage(b.Language)); });
  r.Post<RevealBody>("/api/reveal", reveal);
  // Site pages open on the community account's origin; without an account
  // client there is none to open.
  r.Post("/api/open-site", [](const Api&) { return Refuse(ErrNotAvailable); });
}

}  // namespace desktop
