// make-factory-set FOLDER: writes stand-ins for the device maker's factory
// image set into FOLDER, for builds that do not have the real files: a
// bootloader, the factory partition table, the factory application, the
// avatar store, and their SHA256SUMS. The output is the same on every run, so
// the digests the program is built with stay put while this tool is unchanged.

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fs.h"
#include "espimage/esp_image.h"

namespace {

struct File {
  std::string name;
  size_t size;  // the size the maker's file has, which the program checks
  std::string bytes;
};

std::string bootloader() {
  constexpr size_t kSize = 22496;
  espimage::Filler rng(0xB0071E5);
  const size_t data = espimage::DataLengthFor(kSize, 3);
  const size_t dram = 0x1A44, iram = 0x2E90;
  return espimage::Image(
      {{0x3FCD5820, rng.Bytes(dram)}, {0x403CC710, rng.Bytes(iram)}, {0x403CE710, rng.Bytes(data - dram - iram)}},
      espimage::kChipESP32C3, {.entry = 0x403CC71A});
}

std::string partitionTable() {
  std::string t = espimage::PartitionTable({
      {"nvs", 1, 0x02, 0x9000, 0x6000},
      {"phy_init", 1, 0x01, 0xF000, 0x1000},
      {"factory", 0, 0x00, 0x10000, 0x300000},
      {"imgstore", 1, 0x82, 0x310000, 0x20000},
      {"imgframe", 1, 0x82, 0x330000, 0x26000},
      {"cardid", 1, 0x02, 0x356000, 0x4000},
      {"imguser", 1, 0x82, 0x35A000, 0x20000},
      {"audio", 1, 0x82, 0x37A000, 0x80000},
      {"imgava", 1, 0x82, 0x3FA000, 0x100000},
      {"recovery", 0, 0x20, 0x700000, 0x100000},
  });
  espimage::PadTo(t, espimage::kPartitionTableSize);
  return t;
}

std::string application() {
  constexpr size_t kSize = 2665312;
  espimage::AppDescription desc;
  desc.projectName = "plim_card";
  desc.version = "factory-default-v1.1.2";
  desc.elfSHA256 = espimage::SHA256("plim_card factory-default-v1.1.2");
  const std::string head = espimage::EncodeAppDescription(desc);

  // Flash-mapped rodata (starting with the description), RAM data and code,
  // and flash-mapped code, in the proportions of a typical application.
  const size_t data = espimage::DataLengthFor(kSize, 4);
  const size_t drom = data * 30 / 100 / 4 * 4, dram = data * 2 / 100 / 4 * 4, iram = data * 8 / 100 / 4 * 4;
  espimage::Filler rng(0xF1AC7);
  return espimage::Image({{0x3C0A0020, head + rng.Bytes(drom - head.size())},
                          {0x3FC8E000, rng.Bytes(dram)},
                          {0x40380000, rng.Bytes(iram)},
                          {0x42000020, rng.Bytes(data - drom - dram - iram)}},
                         espimage::kChipESP32C3, {.entry = 0x4038055E});
}

// The avatar store: its magic, a used part, and erased space after it.
std::string avatarStore() {
  constexpr size_t kSize = 1048576;
  std::string s = "AVA1";
  s += espimage::Filler(0xA7A1).Bytes(0x80000 - s.size());
  espimage::PadTo(s, kSize);
  return s;
}

void writeFile(const std::string& path, const std::string& bytes) {
  if (auto r = base::WriteFile(path, bytes); !r) throw std::runtime_error(r.error().message());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-factory-set FOLDER\n");
    return 2;
  }
  try {
    const std::string dir(argv[1]);
    if (auto r = base::MakeDirs(dir); !r) throw std::runtime_error(r.error().message());
    const std::vector<File> files = {
        {"bootloader.bin", 22496, bootloader()},
        {"partition-table.bin", 3072, partitionTable()},
        {"plim_card.bin", 2665312, application()},
        {"imgava.bin", 1048576, avatarStore()},
    };
    std::string sums;
    for (const auto& f : files) {
      if (f.bytes.size() != f.size) {
        throw std::logic_error(f.name + " came out " + std::to_string(f.bytes.size()) + " bytes, want " +
                               std::to_string(f.size));
      }
      writeFile(base::JoinPath(dir, f.name), f.bytes);
      sums += espimage::Hex(espimage::SHA256(f.bytes)) + "  " + f.name + "\n";
    }
    writeFile(base::JoinPath(dir, "SHA256SUMS"), sums);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make-factory-set: %s\n", e.what());
    return 1;
  }
  return 0;
}
