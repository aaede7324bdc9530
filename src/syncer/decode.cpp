// Decoding the catalogue's answers and play records. Every record keeps its
// own bytes, so that meta.json stores it exactly as the site sent it.

#include <fmt/format.h>

#include "base/json_members.h"
#include "syncer/internal.h"

namespace syncer::detail {

using base::Json;
using base::Member;

// Read through base::JsonReader, found by argument lookup from the member lists.
void from_json(const Json& j, RemoteAuthor& v);
void from_json(const Json& j, RemoteFirmware& v);
void from_json(const Json& j, RemotePlay& v);
void from_json(const Json& j, Pagination& v);
void from_json(const Json& j, DiscoveryTag& v);
void from_json(const Json& j, DiscoveryTab& v);
void from_json(const Json& j, Recommendation& v);
void from_json(const Json& j, Bootstrap& v);
void from_json(const Json& j, ListResponse& v);

namespace {

constexpr auto kAuthorMembers =
    std::tuple{Member("name", &RemoteAuthor::Name), Member("isOfficial", &RemoteAuthor::IsOfficial),
               Member("avatarUrl", &RemoteAuthor::AvatarURL)};

constexpr auto kFirmwareMembers =
    std::tuple{Member("available", &RemoteFirmware::Available), Member("size", &RemoteFirmware::Size),
               Member("sha256", &RemoteFirmware::SHA256), Member("url", &RemoteFirmware::URL),
               Member("format", &RemoteFirmware::Format)};

constexpr auto kPlayMembers = std::tuple{
    Member("id", &RemotePlay::ID),
    Member("slug", &RemotePlay::Slug),
    Member("source", &RemotePlay::Source),
    Member("revisionId", &RemotePlay::RevisionID),
    Member("title", &RemotePlay::Title),
    Member("description", &RemotePlay::Description),
    Member("instructions", &RemotePlay::Instructions),
    Member("changelog", &RemotePlay::Changelog),
    Member("categoryKey", &RemotePlay::CategoryKey),
    Member("category", &RemotePlay::Category),
    Member("tags", &RemotePlay::Tags),
    Member("mustPlay", &RemotePlay::MustPlay),
    Member("multiDevice", &RemotePlay::MultiDevice),
    Member("childFriendly", &RemotePlay::ChildFriendly),
    Member("isOfficial", &RemotePlay::IsOfficial),
    Member("author", &RemotePlay::Author),
    Member("authorProfile", &RemotePlay::AuthorProfile),
    Member("image", &RemotePlay::Image),
    Member("thumbnail", &RemotePlay::Thumbnail),
    Member("images", &RemotePlay::Images),
    Member("publishedAt", &RemotePlay::PublishedAt),
    Member("updatedAt", &RemotePlay::UpdatedAt),
    Member("downloads", &RemotePlay::Downloads),
    Member("hearts", &RemotePlay::Hearts),
    Member("favorites", &RemotePlay::Favorites),
    Member("commentCount", &RemotePlay::CommentCount),
    Member("views", &RemotePlay::Views),
    Member("downloadUrl", &RemotePlay::DownloadURL),
    Member("firmware", &RemotePlay::Firmware),
};

constexpr auto kPaginationMembers =
    std::tuple{Member("total", &Pagination::Total), Member("hasMore", &Pagination::HasMore)};

constexpr auto kTagMembers = std::tuple{Member("key", &DiscoveryTag::Key), Member("name", &DiscoveryTag::Name),
                                        Member("enabled", &DiscoveryTag::Enabled)};

constexpr auto kTabMembers =
    std::tuple{Member("key", &DiscoveryTab::Key), Member("name", &DiscoveryTab::Name),
               Member("enabled", &DiscoveryTab::Enabled), Member("visible", &DiscoveryTab::Visible)};

constexpr auto kRecommendationMembers = std::tuple{Member("id", &Recommendation::ID)};

constexpr auto kBootstrapMembers = std::tuple{Member("recommendations", &Bootstrap::Recommendations)};

// "plays" is left out: each record is decoded from its own bytes.
constexpr auto kListMembers = std::tuple{
    Member("ok", &ListResponse::OK),
    Member("pagination", &ListResponse::Pagination),
    Member("categoryCounts", &ListResponse::CategoryCounts),
    Member("discoveryTags", &ListResponse::DiscoveryTags),
    Member("discoveryTabs", &ListResponse::DiscoveryTabs),
    Member("taxonomyVersion", &ListResponse::TaxonomyVersion),
    Member("bootstrap", &ListResponse::Bootstrap),
};

// A catalogue answer parsed (and checked) whole, but with the elements of its
// top-level "plays" array left out of the document: each record is parsed
// from its own bytes afterwards, so building it here too would only double
// the work. "plays" keeps its type, empty when it is an array.
base::Result<Json> parseAnswerHead(std::string_view text) {
  std::string member;  // the top-level member being read
  auto keep = [&member](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key) {
      member = parsed.get<std::string>();
      return true;
    }
    // A value, or the start of an object or array, directly inside "plays".
    const bool starts = event == Json::parse_event_t::value || event == Json::parse_event_t::object_start ||
                        event == Json::parse_event_t::array_start;
    return !(depth == 2 && starts && member == "plays");
  };
  try {
    return Json::parse(text.begin(), text.end(), keep);
  } catch (const Json::exception& e) {
    return base::Fail(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace

void from_json(const Json& j, RemoteAuthor& v) { base::ReadMembers(j, v, kAuthorMembers); }
void from_json(const Json& j, RemoteFirmware& v) { base::ReadMembers(j, v, kFirmwareMembers); }
void from_json(const Json& j, RemotePlay& v) { base::ReadMembers(j, v, kPlayMembers); }
void from_json(const Json& j, Pagination& v) { base::ReadMembers(j, v, kPaginationMembers); }
void from_json(const Json& j, DiscoveryTag& v) { base::ReadMembers(j, v, kTagMembers); }
void from_json(const Json& j, DiscoveryTab& v) { base::ReadMembers(j, v, kTabMembers); }
void from_json(const Json& j, Recommendation& v) { base::ReadMembers(j, v, kRecommendationMembers); }
void from_json(const Json& j, Bootstrap& v) { base::ReadMembers(j, v, kBootstrapMembers); }
void from_json(const Json& j, ListResponse& v) { base::ReadMembers(j, v, kListMembers); }

bool RemotePlay::offered() const {
  return Firmware && Firmware->Available && !Firmware->URL.empty() &&
         (Firmware->Format.empty() || Firmware->Format == kInstallFormat);
}

base::Result<RemotePlay> decodeRemotePlay(std::string_view raw) {
  auto doc = base::ParseJSON(raw);
  if (!doc) return base::Fail(doc.error());
  auto out = base::DecodeJSON<RemotePlay>(*doc);
  if (!out) return out;
  out->raw = std::string(raw);
  return out;
}

base::Result<ListResponse> decodeListResponse(std::string_view body) {
  auto spans = scanPlays(body);
  if (!spans) {
    auto parsed = base::ParseJSON(body);  // for its account of what is wrong
    return base::Fail(parsed ? base::Error("invalid JSON") : parsed.error());
  }
  auto doc = parseAnswerHead(body.substr(0, spans->End));
  if (!doc) return base::Fail(doc.error());
  auto out = base::DecodeJSON<ListResponse>(*doc);
  if (!out) return out;
  if (!doc->is_object()) return out;
  // Exactly the key the scanner looked for.
  auto plays = doc->find("plays");
  if (plays == doc->end() || plays->is_null()) return out;
  if (!plays->is_array()) return base::Fail(fmt::format("\"plays\": expected array, got {}", plays->type_name()));
  for (std::string_view span : spans->Plays) {
    auto record = decodeRemotePlay(span);
    if (!record) return base::Fail(record.error());
    out->Plays.push_back(std::move(*record));
  }
  return out;
}

}  // namespace syncer::detail
