#include "esp/stub.h"

#include <array>

#include <fmt/format.h>

#include "base/embed.h"
#include "base/json.h"
#include "esp/internal.h"

namespace embed {
const std::vector<File>& FlasherStub();
}  // namespace embed

namespace esp {

namespace {

// Strict Base64 (standard alphabet, padded to a multiple of four).
base::Result<std::string> decodeBase64(std::string_view in) {
  static constexpr std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); i++) t[static_cast<unsigned char>(alphabet[i])] = int8_t(i);
    return t;
  }();
  if (in.size() % 4 != 0) return base::Fail("invalid Base64: length is not a multiple of 4");
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int pad = 0;
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; k++) {
      int8_t d = k >= 4 - pad ? 0 : table[static_cast<unsigned char>(in[i + k])];
      if (d < 0) return base::Fail(fmt::format("invalid Base64 at offset {}", i + k));
      v = v << 6 | uint32_t(d);
    }
    out += char(v >> 16);
    if (pad < 2) out += char(v >> 8 & 0xFF);
    if (pad < 1) out += char(v & 0xFF);
  }
  return out;
}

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
  auto bytes = decodeBase64(it->get_ref<const std::string&>());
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
