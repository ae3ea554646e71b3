#include <hadrel_util/clock.hpp>
#include <hadrel_util/digest.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>

namespace hadrel::util {
namespace {

std::filesystem::path clock_test_dir() {
  const char* base = std::getenv("TOLVANE_TEST_TMP");
  auto dir = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) / "hadrel-util-clock";
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(Sha256Hex, KnownDigestsInLowerCase) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::vector<std::uint8_t> bytes = {'a', 'b', 'c'};
  EXPECT_EQ(sha256_hex(bytes), sha256_hex("abc"));
}

TEST(Sha256File, EqualsTheInMemoryDigestAndReportsOpenErrors) {
  const auto path = clock_test_dir() / "content.bin";
  const std::string content = std::string("binary\0data\n", 12) + std::string(70000, 'x');
  std::ofstream(path, std::ios::binary) << content;
  const auto digest = sha256_file_hex(path);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, sha256_hex(content));

  const auto missing = sha256_file_hex(clock_test_dir() / "missing.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::error_code(ENOENT, std::system_category()));
}

TEST(UnixMs, TruncatesAndClampsBeforeTheEpoch) {
  struct Case { std::timespec ts; std::int64_t ms; };
  const Case cases[] = {
      {{0, 0}, 0},
      {{1, 999'999'999}, 1999},
      {{1'700'000'000, 123'456'789}, 1'700'000'000'123},
      {{-1, 999'000'000}, 0},  // a clock set before 1970
      {{-1'000'000, 0}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(unix_ms_from_timespec(c.ts), c.ms) << c.ts.tv_sec;
  EXPECT_GT(now_unix_ms(), 1'600'000'000'000);
}

TEST(Rfc3339, FormatsLeapDayWithAndWithoutMillis) {
  using namespace std::chrono;
  const auto t = sys_days{year{2024} / February / 29} + 23h + 59min + 59s + 999ms;
  EXPECT_EQ(format_rfc3339_utc(t, true), "2024-02-29T23:59:59.999Z");
  EXPECT_EQ(format_rfc3339_utc(t, false), "2024-02-29T23:59:59Z");
  // Sub-millisecond parts are truncated; instants before the epoch stay on their day.
  EXPECT_EQ(format_rfc3339_utc(sys_days{year{2024} / May / 1} + 8h + 30min + 250999us, true),
            "2024-05-01T08:30:00.250Z");
  EXPECT_EQ(format_rfc3339_utc(system_clock::time_point{} - 1ms, true), "1969-12-31T23:59:59.999Z");
  const std::string now = now_rfc3339_millis();
  ASSERT_EQ(now.size(), 24u) << now;
  for (std::size_t i : {4, 7}) EXPECT_EQ(now[i], '-') << now;
  EXPECT_EQ(now.substr(10, 1) + now.substr(13, 1) + now.substr(16, 1) + now.substr(19, 1) + now.substr(23), "T::.Z");
}

TEST(FileModified, ReadsMillisecondsAndGivesZeroOnFailure) {
  const auto path = clock_test_dir() / "stamped";
  std::ofstream(path) << "x";
  const struct timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 987'654'321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(file_modified_unix_ms(path), 1'700'000'000'987);
  EXPECT_EQ(file_modified_unix_ms(clock_test_dir() / "no-such-file"), 0);
}

}  // namespace
}  // namespace hadrel::util
