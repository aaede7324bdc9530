// meta.json writes: staged ones stay out of sight until a flush puts them
// in place, and an update of the same play never loses a staged change.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "support/temp_dir.h"
#include "syncer/internal.h"

namespace syncer::detail {
namespace {

namespace fs = std::filesystem;

class MetaStoreTest : public testing::Test {
 protected:
  base::Result<> update(const std::string& slug, std::function<void(LocalState&)> change, MetaStore::Write how,
                        std::optional<std::string> raw = std::nullopt) {
    return store_.Update(root_, slug, raw, change, how);
  }
  std::optional<MetaFile> meta(const std::string& slug) const { return readMeta(root_, slug); }
  // Files in the play's folder other than meta.json.
  std::vector<std::string> others(const std::string& slug) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(library::Library{root_}.PlayDir(slug))) {
      if (e.path().filename() != "meta.json") names.push_back(e.path().filename().string());
    }
    return names;
  }

  support::TempDir tmp_{"metastore-test"};
  const std::string root_ = tmp_.Path();
  MetaStore store_;
};

TEST_F(MetaStoreTest, StagedWritesAppearOnlyAtTheFlush) {
  ASSERT_TRUE(update(
      "one", [](LocalState& l) { l.SHA256 = "old"; }, MetaStore::Write::Durable));
  ASSERT_TRUE(update(
      "one", [](LocalState& l) { l.Avatar = "avatars/a"; }, MetaStore::Write::Staged, R"({"id":1})"));
  ASSERT_TRUE(update(
      "two", [](LocalState& l) { l.Avatar = "avatars/b"; }, MetaStore::Write::Staged));
  EXPECT_EQ(store_.StagedCount(), 2u);

  // Until the flush, readers see the file as it was (and "two" not at all);
  // the staged bytes wait in a temporary the next run would sweep.
  EXPECT_EQ(meta("one")->Local.Avatar, "");
  EXPECT_FALSE(meta("two"));
  ASSERT_EQ(others("one").size(), 1u);
  EXPECT_TRUE(base::IsAtomicTemporary(others("one")[0])) << others("one")[0];

  ASSERT_TRUE(store_.Flush(root_));
  EXPECT_EQ(store_.StagedCount(), 0u);
  EXPECT_EQ(meta("one")->Local.Avatar, "avatars/a");
  EXPECT_EQ(meta("one")->Local.SHA256, "old");
  EXPECT_EQ(meta("one")->Remote, R"({"id":1})");
  EXPECT_EQ(meta("two")->Local.Avatar, "avatars/b");
  EXPECT_THAT(others("one"), testing::IsEmpty());
  EXPECT_THAT(others("two"), testing::IsEmpty());
}

// A later update starts from the staged bytes; a durable one replaces the
// staged write, which a flush must then not put back over it.
TEST_F(MetaStoreTest, UpdatesBuildOnStagedWritesAndWin) {
  ASSERT_TRUE(update(
      "one", [](LocalState& l) { l.Avatar = "avatars/a"; }, MetaStore::Write::Staged));
  ASSERT_TRUE(update(
      "one", [](LocalState& l) { l.RevisionID = 2; }, MetaStore::Write::Staged));
  EXPECT_EQ(store_.StagedCount(), 1u);
  EXPECT_EQ(others("one").size(), 1u) << "the replaced temporary is gone";
  ASSERT_TRUE(update(
      "one", [](LocalState& l) { l.SHA256 = "new"; }, MetaStore::Write::Durable));
  EXPECT_EQ(store_.StagedCount(), 0u);
  ASSERT_TRUE(store_.Flush(root_));

  auto m = meta("one");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Local.Avatar, "avatars/a");
  EXPECT_EQ(m->Local.RevisionID, 2);
  EXPECT_EQ(m->Local.SHA256, "new");
  EXPECT_THAT(others("one"), testing::IsEmpty());
}

// What a failed run staged goes with it: the file stays as it was, and the
// next update starts from the file.
TEST_F(MetaStoreTest, DiscardDropsStagedWrites) {
  ASSERT_TRUE(update(
      "one", [](LocalState& l) { l.SHA256 = "kept"; }, MetaStore::Write::Durable));
  ASSERT_TRUE(update(
      "one", [](LocalState& l) { l.SHA256 = "dropped"; }, MetaStore::Write::Staged));
  store_.Discard();
  EXPECT_EQ(store_.StagedCount(), 0u);
  EXPECT_THAT(others("one"), testing::IsEmpty());
  ASSERT_TRUE(update(
      "one", [](LocalState& l) { l.RevisionID = 3; }, MetaStore::Write::Staged));
  ASSERT_TRUE(store_.Flush(root_));
  EXPECT_EQ(meta("one")->Local.SHA256, "kept");
  EXPECT_EQ(meta("one")->Local.RevisionID, 3);
}

// The index is built from what the store remembers writing: it must answer
// only for a file that holds exactly that, and leave every other to a read.
TEST_F(MetaStoreTest, RemembersOnlyWhatIsInPlace) {
  auto written = [&](const std::string& slug) { return store_.Written(library::Library{root_}.MetaPath(slug)); };
  ASSERT_TRUE(update(
      "one",
      [](LocalState& l) {
        l.Assets = {{"cover.png", "/c.png"}};
      },
      MetaStore::Write::Durable));
  ASSERT_TRUE(written("one"));
  EXPECT_EQ(written("one")->Assets, meta("one")->Local.Assets);

  ASSERT_TRUE(update(
      "one", [](LocalState& l) { l.Avatar = "avatars/a"; }, MetaStore::Write::Staged));
  ASSERT_TRUE(update(
      "two", [](LocalState& l) { l.Avatar = "avatars/b"; }, MetaStore::Write::Staged));
  EXPECT_FALSE(written("one")) << "staged, not in place";
  EXPECT_FALSE(written("two"));
  ASSERT_TRUE(store_.Flush(root_));
  ASSERT_TRUE(written("one"));
  EXPECT_EQ(written("one")->Avatar, "avatars/a");
  EXPECT_EQ(written("one")->Assets, meta("one")->Local.Assets);
  EXPECT_EQ(written("two")->Avatar, meta("two")->Local.Avatar);

  // A dropped staged write leaves the older file, which memory must not hide.
  ASSERT_TRUE(update(
      "two", [](LocalState& l) { l.Avatar = "avatars/dropped"; }, MetaStore::Write::Staged));
  store_.Discard();
  EXPECT_FALSE(written("two"));
  EXPECT_EQ(meta("two")->Local.Avatar, "avatars/b");

  store_.Forget();
  EXPECT_FALSE(written("one"));
}

}  // namespace
}  // namespace syncer::detail
