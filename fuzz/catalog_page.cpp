// One answer of the catalogue: the scanner that finds each play record's
// bytes must agree with the JSON parser about where the records are.

#include "fuzz.h"
#include "syncer/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  auto spans = syncer::detail::scanPlays(text);
  (void)syncer::detail::decodeListResponse(text);
  if (!spans) return 0;
  fuzz::Require(spans->End <= text.size(), "the first value ends inside the text");
  for (std::string_view play : spans->Plays) {
    fuzz::Require(play.data() >= text.data() && play.data() + play.size() <= text.data() + spans->End,
                  "each record lies inside the first value");
  }
  auto doc = base::ParseJSON(text.substr(0, spans->End));
  if (!doc || !doc->is_object()) return 0;
  auto plays = doc->find("plays");
  if (plays == doc->end() || !plays->is_array()) return 0;
  fuzz::Require(plays->size() == spans->Plays.size(), "the scanner finds every element of \"plays\"");
  for (size_t i = 0; i < spans->Plays.size(); ++i) {
    auto element = base::ParseJSON(spans->Plays[i]);
    fuzz::Require(element && *element == (*plays)[i], "each span holds its element");
  }
  return 0;
}
