#include <hadrel_util/digest.hpp>
#include <hadrel_util/ids.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace hadrel::util {
namespace {

constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::filesystem::path ids_test_dir() {
  const char* base = std::getenv("TOLVANE_TEST_TMP");
  auto dir = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) / "hadrel-util-ids";
  std::filesystem::create_directories(dir);
  return dir;
}

int open_file_with(const std::filesystem::path& path, const std::string& content) {
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Nanoid, HasRequestedLengthOverTheAlphabet) {
  for (std::size_t n : {0, 4, 6, 8, 10, 12, 16, 20, 21, 24, 32, 1000}) {
    const auto id = generate_nanoid(n);
    ASSERT_EQ(id.size(), n);
    EXPECT_EQ(id.find_first_not_of(kNanoidAlphabet), std::string::npos) << id;
  }
  EXPECT_NE(generate_nanoid(21), generate_nanoid(21));
  EXPECT_EQ(generate_nanoid(kNanoidAlphabet, 8).size(), 8u);
}

TEST(Nanoid, MapsTheLowSixBitsOfEachByte) {
  struct Case { std::vector<std::uint8_t> bytes; std::string text; };
  const Case cases[] = {
      {{0, 64, 128, 192}, "____"},
      {{63, 255}, "ZZ"},
      {{1, 2, 11, 12, 37, 38}, "-09azA"},
  };
  for (const auto& c : cases) EXPECT_EQ(nanoid_from_random_bytes(kNanoidAlphabet, c.bytes), c.text);
}

TEST(Hex, EncodesLowerCaseHighNibbleFirstAndAppends) {
  std::string out = "x=";
  const std::uint8_t bytes[] = {0x00, 0xAB, 0xFF};
  hex_encode_to_string(out, bytes);
  EXPECT_EQ(out, "x=00abff");
  out.clear();
  hex_encode_to_string(out, std::string_view("\x01\x7f", 2));
  EXPECT_EQ(out, "017f");

  std::array<std::uint8_t, 32> digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 8);
  const auto hex = hex_encode_digest32(digest);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 8), "00081018");
  EXPECT_EQ(hex.substr(56), "e0e8f0f8");
}

TEST(Sha256Fd, EmptyFileGivesTheDigestOfNothingAndClosesTheDescriptor) {
  const int fd = open_file_with(ids_test_dir() / "empty", "");
  ASSERT_GE(fd, 0);
  const auto digest = sha256_fd_hex(fd);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(digest->hex, kEmptySha256);
  EXPECT_EQ(digest->bytes, 0u);
  EXPECT_FALSE(fd_is_open(fd));
}

TEST(Sha256Fd, StreamsFromTheCurrentPositionAcrossChunks) {
  std::string content(200 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  const int fd = open_file_with(ids_test_dir() / "large", content);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);
  const auto digest = sha256_fd_hex(fd);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(digest->bytes, content.size() - 5);
  EXPECT_EQ(digest->hex, sha256_hex(std::string_view(content).substr(5)));
}

TEST(Sha256Fd, ReadErrorIsReturnedAndTheDescriptorClosed) {
  const int fd = ::open(ids_test_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto digest = sha256_fd_hex(fd);
  ASSERT_FALSE(digest.has_value());
  EXPECT_EQ(digest.error(), std::error_code(EISDIR, std::system_category()));
  EXPECT_FALSE(fd_is_open(fd));
}

}  // namespace
}  // namespace hadrel::util
