// settings.json of the state folder: any bytes open the store, and the
// settings in effect always name a language the interface has.

#include "fuzz.h"
#include "settings/settings.h"
#include "support/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const support::TempDir dir("fuzz-settings");
  dir.Write("settings.json", fuzz::Text(data, size));
  auto store = settings::Store::Open(dir.Path());
  fuzz::Require(store.has_value(), "a readable settings file opens the store");
  fuzz::Require(settings::ValidLanguage((*store)->Get().Language), "the language in effect is a valid one");
  return 0;
}
