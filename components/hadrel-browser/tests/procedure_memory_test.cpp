#include <hadrel_browser/procedure_memory.hpp>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include <hadrel_util/ids.hpp>

namespace hadrel::browser {
namespace procedure_memory_test {

std::filesystem::path scratch() {
  const char* base = std::getenv("TOLVANE_TEST_TMP");
  auto dir = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) /
             ("browser-" + util::generate_nanoid(util::kNanoidAlphabet, 10));
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(BrowserProcedureMemory, OnAttachesTheStoreAndOffForgetsTheProcedures) {
  const auto dir = scratch();
  ASSERT_TRUE(set_browser_procedure_memory(true, dir / "browser"));
  ASSERT_TRUE(browser_procedure_store());
  std::ofstream(*browser_procedure_store() / "login.json") << "{}";
  std::ofstream(dir / "browser" / "keep.txt") << "x";
  ASSERT_TRUE(set_browser_procedure_memory(false, dir / "browser"));
  EXPECT_FALSE(browser_procedure_store());
  EXPECT_FALSE(std::filesystem::exists(dir / "browser" / kProcedureFolder));
  EXPECT_TRUE(std::filesystem::exists(dir / "browser" / "keep.txt"));
  std::filesystem::remove_all(dir);
}

TEST(BrowserProcedureMemory, AStoreThatCannotBeCreatedIsAnError) {
  const auto dir = scratch();
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(set_browser_procedure_memory(true, dir / "file"));
  std::filesystem::remove_all(dir);
}

}  // namespace procedure_memory_test
}  // namespace hadrel::browser
