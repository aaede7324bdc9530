// Cookie values at rest, sealed for the user by the system.

#include "platform/seal.h"
#include "account/internal.h"
#include "base/base64.h"

namespace account {

// The order matters: the first function fills Seal, the second Open.
Sealer UserSealer() { return {platform::SealForUser, platform::OpenForUser}; }

namespace detail {

bool IsSealed(std::string_view value) { return value.starts_with(kSealedMarker); }

// The name goes in with the value, so Unseal must be given the same name again.
base::Result<std::string> Seal(const Sealer& sealer, std::string_view name, std::string_view value) {
  auto raw = sealer.Seal(name, value);
  if (!raw) return base::Fail(raw.error());
  return std::string(kSealedMarker) + base::EncodeBase64(*raw);
}

base::Result<std::string> Unseal(const Sealer& sealer, std::string_view name, std::string_view sealed) {
  // Checked before the marker is cut off, because substr throws when the text is shorter than the
  // marker.
  if (!IsSealed(sealed)) return base::Fail("cookie value is not sealed");
  auto raw = base::DecodeBase64(sealed.substr(kSealedMarker.size()));
  if (!raw) return base::Fail("sealed cookie value is damaged");
  return sealer.Open(name, *raw);
}

}  // namespace detail
}  // namespace account
