// A fresh directory under the test scratch area, removed after the test.
#pragma once

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include <hadrel_util/ids.hpp>

namespace hadrel::agent_runtime::runtime_test_dir {

class TestDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TOLVANE_TEST_TMP");
    dir_ = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) /
           ("agent-runtime-" + util::generate_nanoid(util::kNanoidAlphabet, 10));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
};

}  // namespace hadrel::agent_runtime::runtime_test_dir
