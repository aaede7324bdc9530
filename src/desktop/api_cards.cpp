// Card routes: the records the card editor keeps per device, the product
// lookup that names a card's edition, and the picture dialog of the editor.

#include "base/base64.h"
#include "cards/cards.h"
#include "desktop/api.h"

namespace desktop {

namespace {

struct SNBody {
  std::string SN;
  static constexpr auto kMembers = std::tuple{base::Member("sn", &SNBody::SN)};
};

Response load(const Api& api, const SNBody& b) {
  auto kept = api.Core.LoadSolvenar(b.SN);
  if (!kept) return Refuse(kept.error());
  return Reply(200, base::Json{{"record", *kept ? base::Json(**kept) : base::Json(nullptr)}});
}

Response save(const Api& api, const cards::SaveBody& b) {
  auto avatar = base::DecodeBase64(b.Avatar);
  if (!avatar) return Refuse(base::codes::kRequest, base::Error::Wrap(avatar.error(), "avatar"));
  auto fullscreen = base::DecodeBase64(b.Fullscreen);
  if (!fullscreen) return Refuse(base::codes::kRequest, base::Error::Wrap(fullscreen.error(), "fullscreen"));
  return Answer(api.Core.SaveSolvenar(b, b.SN, *avatar, *fullscreen));
}

// Reads its own body: the lookup's time limit derives from the request.
Response product(const Api& api, const Request& req) {
  auto b = DecodeBody<SNBody>(req.body);
  if (!b) return Refuse(base::codes::kRequest, b.error());
  if (!cards::ValidSN(b->SN)) return Refuse(cards::ErrInvalidSN);
  return Reply(200, base::Json{{"product", cards::ToString(api.Core.LookupProduct(req.ctx, b->SN))}});
}

Response chooseImage(const Api& api) {
  if (!api.Native.ChooseImage) return Refuse(base::codes::kNoPicker, base::Error("native file picker unavailable"));
  auto path = api.Native.ChooseImage("选择图片 / Choose a picture");
  if (!path) return Refuse(base::codes::kOther, path.error());
  auto picture = cards::ReadImage(*path);
  if (!picture) return Refuse(picture.error());
  if (!*picture) return Reply(200, base::Json::object());
  return Reply(200, base::Json{{"name", (*picture)->Name}, {"data", base::EncodeBase64((*picture)->Bytes)}});
}

}  // namespace

void AddCardRoutes(Routes& r) {
  r.Post<SNBody>("/api/solvenar/load", load);
  r.Post<cards::SaveBody>("/api/solvenar/save", save);
  r.PostRaw("/api/solvenar/product", product);
  r.Post("/api/image/choose", chooseImage);
}

}  // namespace desktop
