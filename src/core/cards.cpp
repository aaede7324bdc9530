/*
 * Passes card-record loads and saves to cards_ and product lookups to products_, taking none of
 * the core's locks.
 */
#include "core/core.h"

namespace core {

base::Result<std::optional<cards::Kept>> Core::LoadSolvenar(std::string_view sn) const { return cards_.Load(sn); }

base::Result<> Core::SaveSolvenar(const cards::Record& given, std::string_view sn, std::string_view avatar,
                                  std::string_view fullscreen) {
  return cards_.Save(given, sn, avatar, fullscreen);
}

cards::Edition Core::LookupProduct(const base::Ctx& ctx, std::string_view sn) const {
  // The lookup is not counted in tasks_, so Shutdown does not wait for one still running.
  return products_.Lookup(ctx, sn);
}

}  // namespace core
