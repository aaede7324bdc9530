#include "core/core.h"

namespace core {

base::Result<std::optional<cards::solvenarLoad>> Core::LoadSolvenar(std::string_view sn) const {
  return cards_.loadSolvenar(sn);
}

base::Result<> Core::SaveSolvenar(const cards::solvenarRecord& given, std::string_view sn, std::string_view avatar,
                                  std::string_view fullscreen) {
  return cards_.saveSolvenar(given, sn, avatar, fullscreen);
}

std::string Core::LookupProduct(const base::Ctx& ctx, std::string_view sn) const {
  return products_.lookupProduct(ctx, sn);
}

}  // namespace core
