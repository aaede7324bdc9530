// Sealing with the per-user data protection service: the key belongs to the
// user's logon and never passes through the program. The secret's name goes
// in as the extra entropy the service mixes in, so it must match to open.

#include <windows.h>
//
#include <dpapi.h>

#include <climits>

#include "base/windows/error.h"
#include "platform/seal.h"

namespace platform {

namespace {

DATA_BLOB blobOf(std::string_view bytes) {
  return {static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// The service's output, freed with LocalFree.
std::string takeBlob(DATA_BLOB& blob) {
  std::string out(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  ::LocalFree(blob.pbData);
  return out;
}

bool fits(std::string_view bytes) { return bytes.size() <= static_cast<size_t>(INT_MAX); }

}  // namespace

base::Result<std::string> SealForUser(std::string_view name, std::string_view value) {
  if (!fits(name) || !fits(value)) return base::Fail("a secret too large to seal");
  DATA_BLOB in = blobOf(value), entropy = blobOf(name), out{};
  if (!::CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return base::Fail(base::LastWindowsError("seal " + std::string(name)));
  }
  return takeBlob(out);
}

base::Result<std::string> OpenForUser(std::string_view name, std::string_view sealed) {
  if (!fits(name) || !fits(sealed)) return base::Fail("a sealed secret too large to open");
  DATA_BLOB in = blobOf(sealed), entropy = blobOf(name), out{};
  if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return base::Fail(base::LastWindowsError("open the sealed " + std::string(name)));
  }
  return takeBlob(out);
}

}  // namespace platform
