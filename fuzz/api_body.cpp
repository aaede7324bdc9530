// POST bodies of the local API: one decoder for every route's body. Any
// bytes give a body or a refusal, and a decoded body reads back from its
// own JSON form.

#include <map>

#include "desktop/api.h"
#include "fuzz.h"

namespace {

// One member of each kind a body may hold.
struct AllKinds {
  std::string Text;
  bool Flag = false;
  int64_t Number = 0;
  int Small = 0;
  base::Time When;
  std::vector<std::string> List;
  std::map<std::string, int64_t> Counts;
  bool operator==(const AllKinds&) const = default;
  static constexpr auto kMembers =
      std::tuple{base::Member("text", &AllKinds::Text),     base::Member("flag", &AllKinds::Flag),
                 base::Member("number", &AllKinds::Number), base::Member("small", &AllKinds::Small),
                 base::Member("when", &AllKinds::When),     base::Member("list", &AllKinds::List),
                 base::Member("counts", &AllKinds::Counts)};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  (void)desktop::DecodeBody<desktop::NoBody>(text);
  (void)desktop::DecodeBody<desktop::SlugBody>(text);
  auto body = desktop::DecodeBody<AllKinds>(text);
  if (!body) return 0;
  base::Json j;
  base::WriteMembers(j, *body, AllKinds::kMembers);
  auto again = desktop::DecodeBody<AllKinds>(base::EncodeJSON(j));
  fuzz::Require(again && *again == *body, "a body reads back from its JSON form");
  return 0;
}
