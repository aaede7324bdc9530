#pragma once

// A temporary folder for one test, removed with everything in it when the
// object goes out of scope.

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace support {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "solvenar-test") {
    // A new folder of a random name, made by this call and no other.
    std::random_device seed;
    std::mt19937_64 rng(seed());
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      auto p = base / (std::string(prefix) + "-" + std::to_string(rng() % 1000000000));
      if (std::filesystem::create_directory(p)) path_ = p.generic_string();
    }
    if (path_.empty()) throw std::runtime_error("cannot make a temporary folder in " + base.string());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // `name` below the folder (which is not created).
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes `bytes` to `name` below the folder (its parents made) and answers the path.
  std::string Write(std::string_view name, std::string_view bytes) const {
    std::filesystem::path p = *this / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

 private:
  std::string path_;
};

}  // namespace support
