// The stand-in factory set must pass every check the program makes of the
// real one, and come out byte for byte the same on every run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "base/bytes.h"
#include "base/fs.h"
#include "espimage/esp_image.h"
#include "firmware/firmware.h"
#include "firmware/internal.h"
#include "support/build_path.h"
#include "support/temp_dir.h"

namespace {

const char* const kNames[] = {"bootloader.bin", "partition-table.bin", "plim_card.bin", "imgava.bin"};

// A file that cannot be read comes back empty, so a missing one shows up as a wrong size in
// SizesAndSumsFile.
std::string readAll(const std::string& path) { return base::ReadFile(path).value_or(""); }

// The tool runs once for the whole suite, into folder "a", and the tests share that output. They
// only read it; a test that needs another run writes to a folder of its own, as
// SameBytesOnEveryRun does with "b".
class FactorySet : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::make_unique<support::TempDir>();
    ASSERT_EQ(run(*root_ / "a"), 0);
  }
  static void TearDownTestSuite() { root_.reset(); }

  // Runs the built tool through the shell, with both paths quoted so that spaces survive. The
  // result is the raw status from system(), of which the tests use only whether it is 0.
  static int run(const std::string& dir) {
    std::string cmd = std::string("'") + BuildPath(MAKE_FACTORY_SET) + "' '" + dir + "'";
    return std::system(cmd.c_str());
  }
  static std::string file(const std::string& name) { return readAll(*root_ / ("a/" + name)); }

  static std::unique_ptr<support::TempDir> root_;
};
std::unique_ptr<support::TempDir> FactorySet::root_;

TEST_F(FactorySet, SizesAndSumsFile) {
  const std::vector<std::pair<std::string, size_t>> sizes = {
      {"bootloader.bin", 22496}, {"partition-table.bin", 3072}, {"plim_card.bin", 2665312}, {"imgava.bin", 1048576}};
  // The expected sums are rebuilt from the files as read back, in the order the tool writes them,
  // so order and the two spaces between digest and name are checked as well.
  std::string want;
  for (const auto& [name, size] : sizes) {
    std::string b = file(name);
    EXPECT_EQ(b.size(), size) << name;
    want += espimage::Hex(espimage::SHA256(b)) + "  " + name + "\n";
  }
  EXPECT_EQ(file("SHA256SUMS"), want);
  EXPECT_TRUE(file("imgava.bin").starts_with("AVA1"));
}

TEST_F(FactorySet, SameBytesOnEveryRun) {
  ASSERT_EQ(run(*root_ / "b"), 0);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both contents on a mismatch, and
  // these files run to megabytes.
  for (const char* name : kNames) EXPECT_TRUE(readAll(*root_ / ("b/" + std::string(name))) == file(name)) << name;
  EXPECT_EQ(readAll(*root_ / "b/SHA256SUMS"), file("SHA256SUMS"));
}

TEST_F(FactorySet, ImagesPassTheFlashChecks) {
  const std::string boot = file("bootloader.bin"), app = file("plim_card.bin");
  for (const auto* img : {&boot, &app}) {
    EXPECT_TRUE(firmware::CheckHeader(*img).has_value());
    auto length = firmware::detail::imageLength(*img, 0);
    ASSERT_TRUE(length.has_value()) << length.error().message();
    EXPECT_EQ(*length, static_cast<int64_t>(img->size())) << "the image fills its file exactly";
  }

  auto verified = firmware::Verify(*root_ / "a/plim_card.bin", 2665312, espimage::Hex(espimage::SHA256(app)));
  EXPECT_TRUE(verified.has_value()) << verified.error().message();
  auto alone = firmware::InspectRecovery(app, "");
  ASSERT_TRUE(alone.has_value()) << alone.error().message();
  EXPECT_FALSE(alone->Merged);
  EXPECT_EQ(alone->AppLength, 2665312);

  // The application description names the factory application.
  ASSERT_EQ(base::ReadLE32(app, 24 + 8), 0xABCD5432u);
  // Version and project name lie 16 and 48 bytes into the description. Building the string from a
  // pointer stops at the first zero byte, which drops the field's padding.
  EXPECT_EQ(std::string(app.c_str() + 24 + 8 + 16), "factory-default-v1.1.2");
  EXPECT_EQ(std::string(app.c_str() + 24 + 8 + 48), "plim_card");
}

TEST_F(FactorySet, MergedAsFlashedTheTableIsTheFactoryLayout) {
  const std::string table = file("partition-table.bin");
  // Lays the files out at their flash addresses: bootloader at 0, table at 0x8000, application at
  // 0x10000, where the table's factory entry begins. Each resize must grow the string: the
  // bootloader ends at 0x57E0 and the table at 0x8C00, both short of the next address.
  std::string merged = file("bootloader.bin");
  merged.resize(0x8000, '\xFF');
  merged += table;
  merged.resize(0x10000, '\xFF');
  merged += file("plim_card.bin");

  auto got = firmware::InspectRecovery(merged, "");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->Merged);
  EXPECT_EQ(got->AppOffset, 0x10000);

  struct Row {
    std::string label;
    int typ, subtype;
    int64_t offset, size;
  };
  // Written out again here instead of being shared with the tool, so a change to the layout has to
  // be made in both places.
  const std::vector<Row> want = {
      {"nvs", 1, 0x02, 0x9000, 0x6000},         {"phy_init", 1, 0x01, 0xF000, 0x1000},
      {"factory", 0, 0x00, 0x10000, 0x300000},  {"imgstore", 1, 0x82, 0x310000, 0x20000},
      {"imgframe", 1, 0x82, 0x330000, 0x26000}, {"cardid", 1, 0x02, 0x356000, 0x4000},
      {"imguser", 1, 0x82, 0x35A000, 0x20000},  {"audio", 1, 0x82, 0x37A000, 0x80000},
      {"imgava", 1, 0x82, 0x3FA000, 0x100000},  {"recovery", 0, 0x20, 0x700000, 0x100000},
  };
  auto parts = firmware::detail::parseTable(merged);
  // Must stop the test on a mismatch, since the loop below indexes parts by the expected count.
  ASSERT_EQ(parts.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(parts[i].label, want[i].label);
    EXPECT_EQ(parts[i].typ, want[i].typ) << want[i].label;
    EXPECT_EQ(parts[i].subtype, want[i].subtype) << want[i].label;
    EXPECT_EQ(parts[i].offset, want[i].offset) << want[i].label;
    EXPECT_EQ(parts[i].size, want[i].size) << want[i].label;
    EXPECT_EQ(parts[i].flags, 0u) << want[i].label;
    // The longest labels here have 8 characters, so padding to 16 leaves zero bytes in each entry.
    EXPECT_TRUE(parts[i].labelHasNul) << want[i].label;
  }
  auto room = firmware::detail::planLayout(merged, parts);
  ASSERT_TRUE(room.has_value()) << room.error().message();
  // The room is the size of the factory partition, 3 MiB, not the 1 MiB of the recovery partition.
  EXPECT_EQ(*room, 0x300000);

  // After the digest entry the table's space reads as erased flash.
  const size_t used = (want.size() + 1) * 32;
  EXPECT_EQ(table.substr(used), std::string(3072 - used, '\xFF'));
}

}  // namespace
