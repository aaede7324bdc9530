/*
 * Turns the flasher stub embedded in the program into a StubImage. BundledStub passes the one
 * embedded file to decodeStub, which parses it as JSON and reads the five fields through two
 * checking helpers. StubSize repeats that decoding on each call, as nothing is cached.
 */
#include "esp/stub.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/embed.h"
#include "base/json.h"
#include "esp/internal.h"

namespace embed {
const std::vector<File>& FlasherStub();
}  // namespace embed

namespace esp {

namespace {

// The type check refuses negative numbers, fractions and strings. The value is compared as 64 bits
// before it is narrowed: 4294967295 passes, 4294967296 is refused instead of wrapping to 0.
base::Result<uint32_t> u32Field(const base::Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) {
    return base::Fail(fmt::format("flasher stub: \"{}\" is not a 32-bit address", key));
  }
  return uint32_t(it->get<uint64_t>());
}

base::Result<std::string> bytesField(const base::Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return base::Fail(fmt::format("flasher stub: \"{}\" is missing", key));
  auto bytes = base::DecodeBase64(it->get_ref<const std::string&>());
  // Wrapped so that the decoder's message also names the field at fault.
  if (!bytes) return base::Fail(base::Error::Wrap(bytes.error(), fmt::format("flasher stub: \"{}\"", key)));
  if (bytes->empty()) return base::Fail(fmt::format("flasher stub: \"{}\" is empty", key));
  return bytes;
}

}  // namespace

namespace detail {

base::Result<StubImage> decodeStub(std::string_view json) {
  auto doc = base::ParseJSON(json);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail("flasher stub: not a JSON object");
  // Fields are read in a fixed order and the first bad one is reported; other keys in the document
  // are ignored.
  auto entry = u32Field(*doc, "entry");
  if (!entry) return base::Fail(entry.error());
  auto text = bytesField(*doc, "text");
  if (!text) return base::Fail(text.error());
  auto textStart = u32Field(*doc, "text_start");
  if (!textStart) return base::Fail(textStart.error());
  auto data = bytesField(*doc, "data");
  if (!data) return base::Fail(data.error());
  auto dataStart = u32Field(*doc, "data_start");
  if (!dataStart) return base::Fail(dataStart.error());
  return StubImage{*entry, std::move(*text), *textStart, std::move(*data), *dataStart};
}

}  // namespace detail

base::Result<StubImage> BundledStub() {
  const auto& files = embed::FlasherStub();
  if (files.size() != 1) return base::Fail("flasher stub: not built in");
  return detail::decodeStub(files[0].bytes);
}

base::Result<int64_t> StubSize() {
  auto stub = BundledStub();
  if (!stub) return base::Fail(stub.error());
  return int64_t(stub->Text.size() + stub->Data.size());
}

}  // namespace esp
