// A scratch directory for database files, removed when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <hadrel_util/ids.hpp>

namespace hadrel::db::testing {

class DbScratchDir {
 public:
  DbScratchDir() {
    const char* base = std::getenv("TOLVANE_TEST_TMP");
    std::filesystem::path root = base && *base ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
    path_ = root / fmt::format("hadrel-db-{}", hadrel::util::generate_nanoid(10));
    std::filesystem::create_directories(path_);
  }
  ~DbScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  DbScratchDir(const DbScratchDir&) = delete;
  DbScratchDir& operator=(const DbScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace hadrel::db::testing
