#include <hadrel_util/change_tokens.hpp>

#include <hadrel_util/digest.hpp>
#include <hadrel_util/ids.hpp>

#include <gtest/gtest.h>

#include "scratch_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace hadrel::util {
namespace change_tokens_test {

namespace fs = std::filesystem;

constexpr std::string_view kTokenRefused = "FILE_CHANGE_TOKEN: 无效、已消费或过期令牌；请对本会话目标重新 prepare。";
constexpr std::string_view kConflict = "FILE_VERSION_CONFLICT: 文件已变化，本次未写入；请重新 prepare 并根据新原文修改。";
constexpr std::string_view kSource = "FILE_CHANGE_SOURCE: 请将修改写到另一个候选文件。";
constexpr std::string_view kRestoreCopy = "FILE_BASELINE_CORRUPT: 恢复副本校验失败，未改动目标。";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Names in `dir` that are neither the given files nor directories: leftovers of a failed write.
std::vector<std::string> stray_files(const fs::path& dir, std::initializer_list<std::string_view> expected) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = e.path().filename().native();
    if (e.is_directory() || std::find(expected.begin(), expected.end(), name) != expected.end()) continue;
    out.push_back(name);
  }
  return out;
}

TEST(ChangeTokenCheck, ValidWithinTwentyFourHoursBothEndsIncluded) {
  FileBaselineRecord r;
  r.token = "tok";
  r.prepared_at = 1'000;
  struct Case {
    std::string_view presented;
    std::int64_t now;
    bool ok;
  };
  const Case cases[] = {
      {"tok", 1'000, true},
      {"tok", 1'000 + kChangeTokenLifetimeMs, true},
      {"tok", 1'000 + kChangeTokenLifetimeMs + 1, false},
      {"tok", 999, false},
      {"", 1'000, false},
      {"TOK", 1'000, false},
      {"tok ", 1'000, false},
  };
  for (const auto& c : cases) {
    auto result = check_change_token(r, c.presented, c.now);
    EXPECT_EQ(result.has_value(), c.ok) << c.presented << " at " << c.now;
    if (!result) {
      EXPECT_EQ(result.error().message, kTokenRefused);
    }
  }
  FileBaselineRecord settled;
  EXPECT_FALSE(check_change_token(settled, "", 0).has_value());
  r.prepared_at.reset();
  EXPECT_FALSE(check_change_token(r, "tok", 1'000).has_value());
}

class ChangeTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::make_scratch_dir("tokens");
    ws_ = dir_ / "ws";
    fs::create_directories(ws_);
    store_ = open_baseline_store(dir_ / "data", "s1");
    target_ = ws_ / "doc.txt";
    candidate_ = ws_ / "doc.candidate";
    put(target_, "v1");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string prepare() {
    auto r = prepare_baseline_change(store_, target_);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r ? r->token.value_or("") : "";
  }

  fs::path dir_, ws_, target_, candidate_;
  FileBaselineStore store_;
};

TEST_F(ChangeTokenTest, CommitReplacesTargetAndConsumesToken) {
  const auto token = prepare();
  EXPECT_EQ(token.size(), kChangeTokenLength);
  EXPECT_EQ(load_baseline_record(store_, target_)->expected_sha256, sha256_hex("v1"));
  put(candidate_, "v2 content");

  auto applied = apply_baseline_change(store_, target_, candidate_, token);
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  EXPECT_EQ(applied->sha256, sha256_hex("v2 content"));
  EXPECT_EQ(applied->bytes, 10u);
  EXPECT_TRUE(applied->applied);
  EXPECT_EQ(slurp(target_), "v2 content");
  const auto record = load_baseline_record(store_, target_);
  EXPECT_FALSE(record->token || record->expected_sha256 || record->prepared_at);
  EXPECT_EQ(record->baseline_sha256, sha256_hex("v1"));  // the original stays

  auto again = apply_baseline_change(store_, target_, candidate_, token);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, kTokenRefused);
  EXPECT_TRUE(stray_files(ws_, {"doc.txt", "doc.candidate"}).empty());
}

TEST_F(ChangeTokenTest, FileChangedBetweenPrepareAndCommitIsRefused) {
  const auto token = prepare();
  put(target_, "edited by the user");
  put(candidate_, "model edit");

  auto r = apply_baseline_change(store_, target_, candidate_, token);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, kConflict);
  EXPECT_EQ(r.error().code, "FILE_VERSION_CONFLICT");
  EXPECT_EQ(slurp(target_), "edited by the user");
  EXPECT_TRUE(stray_files(ws_, {"doc.txt", "doc.candidate"}).empty());
  // The token stays pending: once the cause is gone the same token works.
  put(target_, "v1");
  EXPECT_TRUE(apply_baseline_change(store_, target_, candidate_, token).has_value());
}

TEST_F(ChangeTokenTest, MissingTargetIsCreatedUnlessItAppearsMeanwhile) {
  prepare();
  fs::remove(target_);
  auto token = prepare();
  EXPECT_EQ(load_baseline_record(store_, target_)->expected_sha256, "missing");
  put(candidate_, "new");
  ASSERT_TRUE(apply_baseline_change(store_, target_, candidate_, token).has_value());
  EXPECT_EQ(slurp(target_), "new");

  fs::remove(target_);
  token = prepare();
  put(target_, "someone else");
  EXPECT_EQ(apply_baseline_change(store_, target_, candidate_, token).error().message, kConflict);
  EXPECT_EQ(slurp(target_), "someone else");
}

TEST_F(ChangeTokenTest, CommitWithoutCandidateRestoresVerifiedOriginal) {
  auto token = prepare();
  put(candidate_, "v2");
  ASSERT_TRUE(apply_baseline_change(store_, target_, candidate_, token).has_value());

  token = prepare();
  ASSERT_TRUE(apply_baseline_change(store_, target_, std::nullopt, token).has_value());
  EXPECT_EQ(slurp(target_), "v1");

  put(target_, "v3");
  token = prepare();
  put(*baseline_entry_dir(store_, target_) / "original.bin", "vX");  // same size, other bytes
  auto r = apply_baseline_change(store_, target_, std::nullopt, token);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, kRestoreCopy);
  EXPECT_EQ(slurp(target_), "v3");
}

TEST_F(ChangeTokenTest, CandidateThatIsTheTargetIsRefused) {
  const auto token = prepare();
  fs::create_directory_symlink(ws_, dir_ / "alias");
  for (const auto& same : {target_, dir_ / "alias" / "doc.txt"}) {
    auto r = apply_baseline_change(store_, target_, same, token);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, kSource);
  }
  EXPECT_EQ(slurp(target_), "v1");
}

TEST_F(ChangeTokenTest, JailCommitChecksDigestAndConsumesToken) {
  auto jail = open_jail_root(ws_.native());
  ASSERT_TRUE(jail.has_value());
  auto prepared = prepare_baseline_change_in_jail(store_, *jail, "doc.txt");
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  put(candidate_, "jail v2");
  const JailCandidate cand{*jail, "doc.candidate"};

  put(target_, "interfering edit");
  EXPECT_EQ(apply_baseline_change_in_jail(store_, *jail, "doc.txt", cand, *prepared->token).error().message,
            kConflict);
  EXPECT_EQ(slurp(target_), "interfering edit");

  put(target_, "v1");
  const JailCandidate self{*jail, "doc.txt"};
  EXPECT_EQ(apply_baseline_change_in_jail(store_, *jail, "doc.txt", self, *prepared->token).error().message, kSource);

  auto applied = apply_baseline_change_in_jail(store_, *jail, "doc.txt", cand, *prepared->token);
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  EXPECT_EQ(applied->sha256, sha256_hex("jail v2"));
  EXPECT_EQ(slurp(target_), "jail v2");
  EXPECT_EQ(apply_baseline_change_in_jail(store_, *jail, "doc.txt", cand, *prepared->token).error().message,
            kTokenRefused);

  auto restore = prepare_baseline_change_in_jail(store_, *jail, "doc.txt");
  ASSERT_TRUE(restore.has_value());
  ASSERT_TRUE(apply_baseline_change_in_jail(store_, *jail, "doc.txt", std::nullopt, *restore->token).has_value());
  EXPECT_EQ(slurp(target_), "v1");
  EXPECT_TRUE(stray_files(ws_, {"doc.txt", "doc.candidate"}).empty());
}

}  // namespace change_tokens_test
}  // namespace hadrel::util
