/*
 * Checks how the server answers /media/ paths from the library folder, by building requests in
 * memory and handing them straight to ServeHTTP. The fixture puts one picture with a fixed
 * modification time into a temporary library, but leaves the library unchosen. A test must
 * therefore call chooseLibrary before it can expect a picture back. The tests cover the missing
 * library, plain serving, paths that must be refused, and range and date conditions.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/server.h"
#include "support/server_parts.h"
#include "support/temp_dir.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "picture-bytes";
// Must name the same second as kModifiedText: one sets the file's time, the other is compared with
// the Last-Modified header.
constexpr int64_t kModified = 1704067200;  // 2024-01-01 00:00:00 UTC
const char* kModifiedText = "Mon, 01 Jan 2024 00:00:00 GMT";

void writeFile(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // a test sends its request.
  std::ofstream(path, std::ios::binary) << bytes;
}

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(lib_ + "/plays/snake/cover.png", kPNG);
    // Access time, then modification time. Zero nanoseconds keep the file's time equal to an HTTP
    // date, which carries whole seconds only.
    timespec times[2] = {{kModified, 0}, {kModified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (lib_ + "/plays/snake/cover.png").c_str(), times, 0), 0);
  }

  void chooseLibrary() {
    ASSERT_TRUE(parts_.Store().Update([&](settings::Settings& s) { s.LibraryDir = lib_; }));
  }

  Response get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {},
               std::string method = "GET") {
    Request req;
    req.method = std::move(method);
    req.path = path;
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    return server_->ServeHTTP(req);
  }

  support::ServerParts parts_;
  // Initialized from parts_, so it has to stay declared after it; lib_ depends on libDir_ in the
  // same way.
  Server* server_ = &parts_.Server();
  support::TempDir libDir_{"media-test"};
  const std::string lib_ = libDir_.Path();
};

// The whole answer is compared, not just the status, so each refusal looks like the same plain
// 404. The label tells which path failed when this is called in a loop.
void expectNotFound(const Response& res, const std::string& what) {
  EXPECT_EQ(res.status, 404) << what;
  EXPECT_EQ(res.body, "404 page not found\n") << what;
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8") << what;
  EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(res.headers.Get("Content-Security-Policy"), SecurityPolicy()) << what;
}

TEST_F(MediaTest, NoLibraryFolderGivesNotFound) {
  expectNotFound(get("/media/plays/snake/cover.png"), "no library");
  // The folder is read per request: choosing it later serves the picture.
  chooseLibrary();
  EXPECT_EQ(get("/media/plays/snake/cover.png").status, 200);
}

TEST_F(MediaTest, ServesPictureWithoutToken) {
  chooseLibrary();
  // The upper-case extension checks that the content type is found regardless of case.
  writeFile(lib_ + "/avatars/ana.JPG", "\xFF\xD8\xFFjpeg");
  for (const char* method : {"GET", "POST"}) {  // any method, and no token asked for
    Response res = get("/media/plays/snake/cover.png", {}, method);
    EXPECT_EQ(res.status, 200) << method;
    EXPECT_EQ(res.body, kPNG) << method;
    EXPECT_EQ(res.headers.Get("Content-Type"), "image/png") << method;
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-cache") << method;
    EXPECT_EQ(res.headers.Get("Last-Modified"), kModifiedText) << method;
    EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff") << method;
    EXPECT_EQ(res.headers.Get("Content-Security-Policy"), SecurityPolicy()) << method;
  }
  // A stale token must not matter either: the picture is still served, not refused.
  Response wrongToken = get("/media/avatars/ana.JPG", {{"X-Plays-Token", "stale"}});
  EXPECT_EQ(wrongToken.status, 200);
  EXPECT_EQ(wrongToken.headers.Get("Content-Type"), "image/jpeg");
}

TEST_F(MediaTest, RefusesWhatIsNotARegularPictureInsideTheLibrary) {
  chooseLibrary();
  writeFile(lib_ + "/plays/snake/firmware.bin", "image");
  writeFile(lib_ + "/index.json", "{}");
  // The name ends like a picture's, so the extension alone cannot get this folder refused.
  fs::create_directories(lib_ + "/plays/folder.png");
  // The target is a real picture inside the library, so the request can only fail for being a
  // link.
  fs::create_symlink(lib_ + "/plays/snake/cover.png", lib_ + "/plays/snake/link.png");
  support::TempDir outside("media-outside");
  writeFile(outside / "cover.png", kPNG);
  fs::create_directory_symlink(outside.Path(), lib_ + "/plays/linked");
  ASSERT_EQ(::mkfifo((lib_ + "/plays/snake/pipe.png").c_str(), 0600), 0);

  for (const char* path : {
           "/media/plays/folder.png",        // a folder
           "/media/plays/snake/link.png",    // a link to a picture
           "/media/plays/linked/cover.png",  // a picture behind a linked folder
           "/media/plays/snake/pipe.png",    // a pipe must not block the request
           "/media/plays/snake/firmware.bin",
           "/media/index.json",
           "/media/plays/../index.json",
           "/media/plays/snake/missing.png",
           "/media/",
       }) {
    expectNotFound(get(path), path);
  }
}

TEST_F(MediaTest, RangeAndConditionalRequests) {
  chooseLibrary();
  const std::string path = "/media/plays/snake/cover.png";

  // Both ends of a byte range are inclusive, so 0-3 is four bytes. With the 21 bytes of kPNG the
  // expected header is "bytes 0-3/21".
  Response part = get(path, {{"Range", "bytes=0-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, kPNG.substr(0, 4));
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 0-3/" + std::to_string(kPNG.size()));
  EXPECT_EQ(part.headers.Get("Cache-Control"), "no-cache");

  Response same = get(path, {{"If-Modified-Since", kModifiedText}});
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty());

  // One second before the file's time, so the file counts as modified and is sent whole.
  Response older = get(path, {{"If-Modified-Since", "Sun, 31 Dec 2023 23:59:59 GMT"}});
  EXPECT_EQ(older.status, 200);
  EXPECT_EQ(older.body, kPNG);
}

}  // namespace
}  // namespace desktop
