#include <hadrel_util/file_baselines.hpp>

#include <hadrel_util/digest.hpp>
#include <hadrel_util/ids.hpp>

#include <gtest/gtest.h>

#include "scratch_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace hadrel::util {
namespace file_baselines_test {

namespace fs = std::filesystem;

constexpr std::string_view kIncompletePlain =
    "FILE_BASELINE_INCOMPLETE: 上次原件备份已写盘，但记录未完成；已停止覆盖。请由维护人员核对受管 original.bin "
    "后恢复记录或清理该条目，勿删除当前文件。";
constexpr std::string_view kIncompleteJail = "FILE_BASELINE_INCOMPLETE: 原件副本写盘但记录未完成，已停止覆盖。";
constexpr std::string_view kIdentity = "FILE_BASELINE_IDENTITY: 原件记录与会话/目标不匹配。";
constexpr std::string_view kCorrupt = "FILE_BASELINE_CORRUPT: 原件副本缺失或损坏，未继续修改。";
constexpr std::string_view kTooLarge = "FILE_BASELINE_LIMIT: 文件超过本次保护大小上限；请另存新文件。";
constexpr std::string_view kBudgetBefore =
    "FILE_BASELINE_LIMIT: 本会话原件保护已达 512 MiB；请另存新文件或显式清理不再需要的基线。";
constexpr std::string_view kBudgetJail = "FILE_BASELINE_LIMIT: 本会话原件保护已达 512 MiB；请另存新文件或显式 forget。";
constexpr std::string_view kSymlinkRefused = "拒绝符号链接或重解析点路径";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A sparse file of `size` bytes: large sizes without writing them.
void make_sparse(const fs::path& p, std::uint64_t size) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

class BaselineStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::make_scratch_dir("baselines");
    ws_ = dir_ / "ws";
    fs::create_directories(ws_);
    store_ = open_baseline_store(dir_ / "data", "session-1");
    ASSERT_TRUE(ensure_baseline_dirs(store_).has_value());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path file(std::string_view name, std::string_view content) {
    const fs::path p = ws_ / name;
    write_all(p, content);
    return p;
  }
  fs::path entry_of(const fs::path& target) {
    auto e = baseline_entry_dir(store_, target);
    EXPECT_TRUE(e.has_value());
    return e.value_or(fs::path());
  }

  fs::path dir_;
  fs::path ws_;
  FileBaselineStore store_;
};

TEST(BaselineRecordJson, WritesCompactFixedOrderAndReadsBack) {
  FileBaselineRecord r{1, "s", "/w/a.txt", "ab", 3, 1700000000000, "tok", "missing", 5};
  auto text = baseline_record_to_json(r);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"version":1,"session":"s","target":"/w/a.txt","baselineSha256":"ab","sizeBytes":3,)"
            R"("createdAt":1700000000000,"token":"tok","expectedSha256":"missing","preparedAt":5})");
  EXPECT_EQ(baseline_record_from_json(*text), r);

  r.token.reset();
  r.expected_sha256.reset();
  r.prepared_at.reset();
  EXPECT_NE(baseline_record_to_json(r)->find(R"("token":null,"expectedSha256":null,"preparedAt":null)"),
            std::string::npos);
  r.target = "bad \xff";
  EXPECT_EQ(baseline_record_to_json(r).error().code, "FILE_BASELINE_ERROR");
}

TEST(BaselineRecordJson, ReaderAcceptsOtherOrdersArraysAndAbsentTokenFields) {
  const FileBaselineRecord want{1, "s", "/t", "d", 4, 9, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(baseline_record_from_json(
                R"({"extra":true,"createdAt":9,"sizeBytes":4,"baselineSha256":"d","target":"/t","session":"s","version":1})"),
            want);
  EXPECT_EQ(baseline_record_from_json(R"([1,"s","/t","d",4,9,null,null,null])"), want);
}

TEST(BaselineRecordJson, ReaderRefusesMissingDuplicateAndMistypedFields) {
  struct Case {
    const char* json;
    const char* names;
  };
  const Case cases[] = {
      {R"({"version":1,"session":"s","target":"/t","baselineSha256":"d","createdAt":9})", "sizeBytes"},
      {R"({"version":1,"session":"s","session":"x","target":"/t","baselineSha256":"d","sizeBytes":4,"createdAt":9})",
       "session"},
      {R"({"version":-1,"session":"s","target":"/t","baselineSha256":"d","sizeBytes":4,"createdAt":9})", "version"},
      {R"({"version":1,"session":"s","target":"/t","baselineSha256":"d","sizeBytes":4,"createdAt":9.5})",
       "createdAt"},
      {R"({"version":1,)", ""},
  };
  for (const auto& c : cases) {
    auto r = baseline_record_from_json(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().code, "FILE_BASELINE_ERROR");
    EXPECT_TRUE(r.error().message.starts_with("FILE_BASELINE_ERROR: "));
    EXPECT_NE(r.error().message.find(c.names), std::string::npos) << r.error().message;
  }
}

TEST_F(BaselineStoreTest, FirstOriginalStaysForTheSession) {
  const auto target = file("a.txt", "original");
  auto first = create_baseline(store_, target);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->session, "session-1");
  EXPECT_EQ(first->target, fs::canonical(target).native());
  EXPECT_EQ(first->baseline_sha256, sha256_hex("original"));
  EXPECT_EQ(first->size_bytes, 8u);
  EXPECT_FALSE(first->token.has_value());

  write_all(target, "changed later");
  auto second = create_baseline(store_, target);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  const auto entry = entry_of(target);
  EXPECT_EQ(entry.parent_path(), fs::canonical(baseline_session_dir(store_)));
  EXPECT_EQ(entry.filename(), sha256_hex(fs::canonical(target).native()));
  EXPECT_EQ(read_all(entry / "original.bin"), "original");
  EXPECT_EQ(load_baseline_record(store_, target), *first);
}

TEST_F(BaselineStoreTest, SymlinkedDirectoryAndRealPathShareOneEntry) {
  const auto target = file("a.txt", "x");
  fs::create_directory_symlink(ws_, dir_ / "link");
  EXPECT_EQ(entry_of(dir_ / "link" / "a.txt"), entry_of(target));
  ASSERT_TRUE(create_baseline(store_, dir_ / "link" / "a.txt").has_value());
  EXPECT_EQ(load_baseline_record(store_, target)->target, fs::canonical(target).native());
}

TEST_F(BaselineStoreTest, CopyPublishedWithoutRecordIsReportedIncomplete) {
  // A crash after original.bin was published and before record.json was written.
  const auto target = file("a.txt", "original");
  ASSERT_TRUE(create_baseline(store_, target).has_value());
  const auto entry = entry_of(target);
  fs::remove(entry / "record.json");
  write_all(target, "user kept editing");

  auto r = create_baseline(store_, target);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, kIncompletePlain);
  EXPECT_EQ(r.error().code, "FILE_BASELINE_INCOMPLETE");
  EXPECT_EQ(read_all(target), "user kept editing");
  EXPECT_EQ(read_all(entry / "original.bin"), "original");
}

TEST_F(BaselineStoreTest, InterruptedWritesLeaveOnlyStrayTempFiles) {
  // A crash while the copy was being staged leaves a temporary file but no
  // original.bin: the next creation starts afresh.
  const auto target = file("a.txt", "original");
  const auto entry = entry_of(target);
  fs::create_directories(entry);
  write_all(entry / ".tmpAbC123", "orig");
  auto created = create_baseline(store_, target);
  ASSERT_TRUE(created.has_value()) << created.error().message;
  EXPECT_EQ(read_all(entry / "original.bin"), "original");

  // A crash while a new record was being staged leaves the old record whole.
  write_all(entry / ".tmpXyZ789", R"({"version":1,"sess)");
  EXPECT_EQ(load_baseline_record(store_, target), *created);
}

TEST_F(BaselineStoreTest, DamagedOrForeignRecordsAreRefused) {
  const auto target = file("a.txt", "original");
  ASSERT_TRUE(create_baseline(store_, target).has_value());
  const auto entry = entry_of(target);
  const std::string good = read_all(entry / "record.json");
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::pair<std::string, std::string_view> cases[] = {
      {replaced(R"("version":1)", R"("version":2)"), kIdentity},
      {replaced(R"("session":"session-1")", R"("session":"session-2")"), kIdentity},
      {replaced(R"(a.txt")", R"(b.txt")"), kIdentity},
  };
  for (const auto& [record, message] : cases) {
    write_all(entry / "record.json", record);
    EXPECT_EQ(create_baseline(store_, target).error().message, message) << record;
    EXPECT_EQ(load_baseline_record(store_, target).error().message, message) << record;
  }
  write_all(entry / "record.json", "{not json");
  EXPECT_EQ(create_baseline(store_, target).error().code, "FILE_BASELINE_ERROR");

  write_all(entry / "record.json", good);
  write_all(entry / "original.bin", "orig");  // truncated copy
  EXPECT_EQ(create_baseline(store_, target).error().message, kCorrupt);
  EXPECT_EQ(read_all(target), "original");
}

TEST_F(BaselineStoreTest, SymlinksPlantedInTheStoreAreRefused) {
  const auto target = file("a.txt", "original");
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);

  // The entry directory itself.
  const auto entry = entry_of(target);
  fs::create_directory_symlink(elsewhere, entry);
  auto r = create_baseline(store_, target);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("必须是普通目录"), std::string::npos) << r.error().message;
  fs::remove(entry);

  // record.json pointing at a record elsewhere.
  ASSERT_TRUE(create_baseline(store_, target).has_value());
  fs::rename(entry / "record.json", elsewhere / "record.json");
  fs::create_symlink(elsewhere / "record.json", entry / "record.json");
  EXPECT_EQ(load_baseline_record(store_, target).error().code, "FILE_BASELINE_ERROR");

  // The whole session directory.
  const auto session_dir = baseline_session_dir(store_);
  fs::remove_all(session_dir);
  fs::create_directory_symlink(elsewhere, session_dir);
  EXPECT_EQ(create_baseline(store_, target).error().message, kSymlinkRefused);
  EXPECT_EQ(create_baseline_locked(store_, target).error().code, "");
  EXPECT_EQ(fs::directory_iterator(elsewhere)->path().filename(), "record.json");  // nothing new written there
}

TEST_F(BaselineStoreTest, SessionBudgetIsExactAndCheckedBeforeCopying) {
  // Another entry of the session already holds 512 MiB - 10 bytes (sparse).
  const fs::path other = baseline_session_dir(store_) / "other";
  fs::create_directories(other);
  make_sparse(other / "original.bin", kBaselineSessionLimit - 10);

  const auto fits = file("fits.txt", "0123456789");
  EXPECT_TRUE(create_baseline(store_, fits).has_value());

  const auto over = file("over.txt", "x");
  auto r = create_baseline(store_, over);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, kBudgetBefore);
  EXPECT_FALSE(fs::exists(entry_of(over) / "original.bin"));

  auto jail = open_jail_root(ws_.native());
  ASSERT_TRUE(jail.has_value());
  EXPECT_EQ(create_baseline_in_jail(store_, *jail, "over.txt").error().message, kBudgetJail);
}

TEST_F(BaselineStoreTest, TooLargeOrIrregularTargetsAreRefused) {
  const fs::path big = ws_ / "big.bin";
  make_sparse(big, kBaselineFileLimit + 1);
  EXPECT_EQ(create_baseline(store_, big).error().message, kTooLarge);
  EXPECT_EQ(create_baseline(store_, ws_).error().message, kTooLarge);
  EXPECT_FALSE(fs::exists(entry_of(big) / "original.bin"));

  auto jail = open_jail_root(ws_.native());
  ASSERT_TRUE(jail.has_value());
  auto r = create_baseline_in_jail(store_, *jail, "big.bin");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "FILE_BASELINE_ERROR");
  EXPECT_NE(r.error().message.find("jailed file exceeds read limit"), std::string::npos);
}

TEST_F(BaselineStoreTest, SnapshotLimitIsInclusive) {
  const auto target = file("ten.txt", "0123456789");
  auto ok = snapshot_file(target, -1, 10);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->bytes, 10u);
  EXPECT_EQ(ok->sha256, sha256_hex("0123456789"));
  EXPECT_EQ(ok->stamp.size, 10u);
  EXPECT_EQ(snapshot_file(target, -1, 9).error().message, kTooLarge);
  EXPECT_EQ(snapshot_file(ws_ / "none", -1, 9).error().code, "FILE_BASELINE_ERROR");
}

TEST_F(BaselineStoreTest, JailFamilyKeysByDisplayPath) {
  fs::create_directories(ws_ / "sub");
  file("sub/a.txt", "jailed original");
  auto jail = open_jail_root(ws_.native());
  ASSERT_TRUE(jail.has_value());
  ASSERT_TRUE(create_baseline_in_jail_locked(store_, *jail, "sub/a.txt").has_value());
  auto record = load_baseline_record_in_jail(store_, *jail, "sub/./a.txt");
  ASSERT_TRUE(record.has_value()) << record.error().message;
  EXPECT_EQ(record->target, (ws_ / "sub" / "a.txt").native());
  EXPECT_EQ(record->baseline_sha256, sha256_hex("jailed original"));

  auto entry = baseline_entry_dir_in_jail(store_, *jail, "sub/a.txt");
  ASSERT_TRUE(entry.has_value());
  fs::remove(entry->entry_dir / "record.json");
  EXPECT_EQ(create_baseline_in_jail(store_, *jail, "sub/a.txt").error().message, kIncompleteJail);
  EXPECT_EQ(create_baseline_in_jail(store_, *jail, "../x").error().code, "FILE_BASELINE_ERROR");
}

}  // namespace file_baselines_test
}  // namespace hadrel::util
