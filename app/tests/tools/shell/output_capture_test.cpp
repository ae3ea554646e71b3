#include <hadrel_lib/tools/shell/output_capture.hpp>

#include <string>

#include <gtest/gtest.h>

namespace hadrel::app::shell_tool {
namespace {

std::string marker() { return std::string(kMiddleOmittedMarker); }

TEST(OutputCapture, HeadAndTail) {
  OutputCapture small(10);
  small.append("abcdefghijklmnopqrstuvwxy");
  EXPECT_EQ(small.finish(), "abcde" + marker() + "uvwxy");
  EXPECT_EQ(small.total(), 25u);

  OutputCapture exact(10);
  exact.append("0123");
  exact.append("456789");
  EXPECT_EQ(exact.finish(), "0123456789");

  OutputCapture one(1);
  one.append("xyz");
  EXPECT_EQ(one.finish(), "x" + marker());

  OutputCapture chunks(10);
  for (char c = 'a'; c <= 'y'; ++c) chunks.append(std::string(1, c));
  EXPECT_EQ(chunks.finish(), "abcde" + marker() + "uvwxy");
}

TEST(OutputCapture, KeepsWholeCharactersAroundTheMarker) {
  // Head holds "aé" and half of "中"; the tail starts inside "文".
  OutputCapture capture(10);
  capture.append("a\xC3\xA9\xE4\xB8\xAD");
  capture.append("-------");
  capture.append("\xE6\x96\x87z\xC3\xA9");
  EXPECT_TRUE(capture.valid_utf8());
  EXPECT_EQ(capture.finish(), "a\xC3\xA9" + marker() + "z\xC3\xA9");
}

TEST(OutputCapture, InvalidBytesKeepTheRawCut) {
  OutputCapture capture(6);
  capture.append("\xFF" "abcdef\xE4\xB8\xAD");
  EXPECT_FALSE(capture.valid_utf8());
  EXPECT_EQ(capture.finish(), "\xFF" "ab" + marker() + "\xE4\xB8\xAD");
}

TEST(OutputCapture, SplitCharacterStaysValid) {
  OutputCapture capture(100);
  capture.append("\xE4");
  capture.append("\xB8");
  capture.append("\xAD!");
  EXPECT_TRUE(capture.valid_utf8());
  EXPECT_EQ(capture.finish(), "\xE4\xB8\xAD!");
}

TEST(OutputCapture, ReaderCaptureOf600KB) {
  OutputCapture capture(524288);
  std::string data;
  for (int i = 0; i < 600000; ++i) data += static_cast<char>('a' + i % 26);
  for (std::size_t at = 0; at < data.size(); at += 2048) capture.append(std::string_view(data).substr(at, 2048));
  EXPECT_EQ(capture.total(), 600000u);
  EXPECT_EQ(capture.finish(), data.substr(0, 262144) + marker() + data.substr(600000 - 262144));
}

TEST(SharedOutput, CompletenessAndReadErrors) {
  SharedOutput shared(8);
  shared.append("12345678");
  EXPECT_TRUE(shared.complete(8));
  shared.append("9");
  EXPECT_FALSE(shared.complete(8));
  EXPECT_EQ(shared.finish(), "1234" + marker() + "6789");
  SharedOutput errored(8);
  errored.set_read_error();
  EXPECT_FALSE(errored.complete(8));
}

}  // namespace
}  // namespace hadrel::app::shell_tool
