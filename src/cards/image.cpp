/*
 * Reads a picked picture file whole, up to a size cap, and folds the failures that mean it is no
 * usable picture into one error.
 */
#include <system_error>

#include "base/fs.h"
#include "cards/cards.h"

namespace cards {

const base::Error ErrPictureTooLarge("the picture is too large");

base::Result<std::optional<Picture>> ReadImage(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto bytes = base::ReadFileLimited(path, kMaxPictureBytes);
  if (!bytes) {
    const base::Error& err = bytes.error();
    // Null when the error carries no `std::errc`, hence the test before the comparison below.
    const auto* errc = err.As<std::errc>();
    // A folder, pipe or device is no picture file either.
    if (err.Is(base::ErrFileTooLarge) || err.Is(base::ErrNotRegular) || (errc && *errc == std::errc::is_a_directory)) {
      return base::Fail(ErrPictureTooLarge);
    }
    return base::Fail(err);
  }
  return Picture{base::BaseName(path), std::move(*bytes)};
}

}  // namespace cards
