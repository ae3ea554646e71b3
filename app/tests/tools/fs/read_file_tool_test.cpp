#include <fcntl.h>
#include <unistd.h>

#include "file_tools_fixture.hpp"

#include <hadrel_lib/tools/fs/text_window.hpp>

namespace hadrel::app::tools_fs::file_tools_test {
namespace {

// A valid 1x1 PNG.
constexpr unsigned char kTinyPng[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49,
    0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF, 0x89, 0x99, 0x3D,
    0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

std::string numbered_lines(int from, int to, std::string_view line_suffix = "") {
  std::string text;
  for (int n = from; n <= to; ++n) text += fmt::format("line {}{}\n", n, line_suffix);
  return text;
}

class ReadFileToolTest : public FileToolsTest {
 protected:
  tools_core::ToolHandle tool_ = make_read_file_tool();
};

TEST_F(ReadFileToolTest, SmallFilesAreReadWholeOrByWindow) {
  write_bytes(work_ / "a.txt", "alpha\r\nbeta\r\ngamma\n");
  auto whole = run(tool_, {{"path", "a.txt"}});
  EXPECT_FALSE(whole.is_error);
  EXPECT_EQ(whole.text, "alpha\r\nbeta\r\ngamma\n");

  struct Case {
    nlohmann::json args;
    std::string expected;
  };
  const Case cases[] = {
      {{{"lineStart", 1}}, "1: alpha\n2: beta\n3: gamma"},
      {{{"offset", 2}, {"limit", 1}}, "2: beta"},
      {{{"limit", 2}}, "1: alpha\n2: beta"},
      {{{"lineEnd", 2}, {"limit", 1}}, "1: alpha\n2: beta"},
      {{{"lineEnd", 0}}, ""},
      {{{"lineStart", 9}}, ""},
      {{{"lineStart", "2"}}, "alpha\r\nbeta\r\ngamma\n"},  // a string counts as absent
      {{{"lineStart", -3}}, "alpha\r\nbeta\r\ngamma\n"},
  };
  for (const Case& c : cases) {
    nlohmann::json args = c.args;
    args["path"] = "a.txt";
    auto out = run(tool_, args);
    EXPECT_FALSE(out.is_error) << args.dump();
    EXPECT_EQ(out.text, c.expected) << args.dump();
  }
}

TEST_F(ReadFileToolTest, RefusalsAndRouting) {
  write_bytes(work_ / "report.txt", std::string("PK\x03\x04", 4) + "zipdata");
  write_bytes(work_ / "report.docx", std::string("PK\x03\x04", 4) + "zipdata");
  write_bytes(work_ / "Link.URL", "[InternetShortcut]\n");
  fs::create_directories(work_ / "dir");

  EXPECT_EQ(run(tool_, {{"path", 5}}).text, "缺少必填参数 `path`");
  EXPECT_TRUE(run(tool_, {{"path", "wiki/index.md"}}).text.starts_with("文件不存在：wiki/index.md\n这是本机知识库 wiki 路径"));
  EXPECT_EQ(run(tool_, {{"path", "missing.txt"}}).text, "不存在：missing.txt");
  auto container = run(tool_, {{"path", "report.txt"}});
  EXPECT_TRUE(container.is_error);
  EXPECT_TRUE(container.text.starts_with("这是办公文档容器（ZIP/OLE），不能当 UTF-8 文本打开。")) << container.text;
  auto document = run(tool_, {{"path", "report.docx"}});
  EXPECT_TRUE(document.is_error);
  EXPECT_EQ(document.text, "文档抽取失败：NOT_AVAILABLE_IN_BUILD: 文档文本抽取在此构建中不可用");
  auto shortcut = run(tool_, {{"path", "Link.URL"}});
  EXPECT_TRUE(shortcut.text.starts_with("无法识别为可抽取文档：url。")) << shortcut.text;
  auto directory = run(tool_, {{"path", "dir"}});
  EXPECT_TRUE(directory.is_error);
  EXPECT_TRUE(directory.text.starts_with("读取失败：")) << directory.text;
}

TEST_F(ReadFileToolTest, SpreadsheetExtractionFailureGivesTheWorkbookAdvice) {
  write_bytes(work_ / "table.csv", "a,b\n1,2\n");
  auto out = run(tool_, {{"path", "table.csv"}});
  EXPECT_TRUE(out.is_error);
  EXPECT_TRUE(out.text.starts_with("doc_read mode=text 未能抽取该表格：NOT_AVAILABLE_IN_BUILD")) << out.text;
}

TEST_F(ReadFileToolTest, BinaryAndInvalidUtf8AreDecodedWithReplacementCharacters) {
  write_bytes(work_ / "bad.txt", std::string("ok \xC3\x28 end\n", 10));
  auto out = run(tool_, {{"path", "bad.txt"}});
  EXPECT_FALSE(out.is_error);
  EXPECT_EQ(out.text, "ok \xEF\xBF\xBD( end\n");

  write_bytes(work_ / "blob.bin", std::string("\x01\x02\xFE\xFF\x00\x7F", 6));
  auto blob = run(tool_, {{"path", "blob.bin"}});
  EXPECT_FALSE(blob.is_error);
  EXPECT_EQ(blob.text, std::string("\x01\x02\xEF\xBF\xBD\xEF\xBF\xBD\x00\x7F", 10));
}

TEST_F(ReadFileToolTest, ImagesAreAttachedNotRead) {
  write_bytes(work_ / "data.bin", std::string_view(reinterpret_cast<const char*>(kTinyPng), sizeof kTinyPng));
  auto out = run(tool_, {{"path", "data.bin"}});
  ASSERT_FALSE(out.is_error) << out.text;
  ASSERT_EQ(out.attachments.size(), 1u);
  EXPECT_EQ(out.attachments[0].width, 1u);
  EXPECT_TRUE(out.text.starts_with("已把工作区图片附到下一轮视觉通道：data.bin（1×1，image/png）。")) << out.text;
}

TEST_F(ReadFileToolTest, LargeFilesAreStreamedByWindow) {
  // 204,801 bytes: over the whole-read limit.
  std::string text = numbered_lines(1, 30000);
  text.resize(204'801, 'y');
  write_bytes(work_ / "big.log", text);
  auto automatic = run(tool_, {{"path", "big.log"}});
  ASSERT_FALSE(automatic.is_error) << automatic.text.substr(0, 200);
  EXPECT_TRUE(automatic.text.starts_with("1: line 1\n2: line 2\n")) << automatic.text.substr(0, 40);
  EXPECT_TRUE(automatic.text.find("\n400: line 400\n\n") != std::string::npos);
  // Long lines stop at the reply budget with the hint naming the first line left out.
  write_bytes(work_ / "wide.log", numbered_lines(1, 600, std::string(400, 'x')));
  auto wide = run(tool_, {{"path", "wide.log"}});
  const std::size_t hint = wide.text.rfind("\n\n…[还有未返回的行。用 lineStart=");
  ASSERT_NE(hint, std::string::npos);
  EXPECT_LE(hint, 65'536u);
  const std::string next = wide.text.substr(hint + std::string_view("\n\n…[还有未返回的行。用 lineStart=").size());
  EXPECT_EQ(wide.text.substr(0, hint).rfind(fmt::format("\n{}: ", std::stoi(next) - 1)) != std::string::npos, true);
  EXPECT_TRUE(automatic.text.ends_with("\n\n…[还有未返回的行。用 lineStart=401 续读]"));

  // Exactly 204,800 bytes, no range: the whole text, cut at the reply budget with its notice.
  std::string edge(204'800, 'a');
  write_bytes(work_ / "edge.txt", edge);
  auto cut = run(tool_, {{"path", "edge.txt"}});
  EXPECT_EQ(cut.text, std::string(65'536, 'a') + "\n…[输出过长，已截断 65536 字节；用 lineStart/lineEnd 指定行范围可读取更多]");
}

TEST_F(ReadFileToolTest, JailedReadsStreamAndRefuseLinks) {
  std::string text = numbered_lines(1, 30000);
  text.resize(204'801, 'y');
  write_bytes(work_ / "big.log", text);
  write_bytes(outside_ / "secret.txt", "keep out");
  fs::create_symlink(outside_ / "secret.txt", work_ / "link.txt");
  fs::create_hard_link(work_ / "big.log", work_ / "hard.log");
  policy_->workspace_volume_root = work_.string();
  rebuild_context();
  auto window = run(tool_, {{"path", "big.log"}, {"lineStart", 2}, {"lineEnd", 3}});
  // A file with a second hard link is refused inside the jail.
  EXPECT_TRUE(window.is_error) << window.text;
  fs::remove(work_ / "hard.log");
  window = run(tool_, {{"path", "big.log"}, {"lineStart", 2}, {"lineEnd", 3}});
  EXPECT_EQ(window.text, "2: line 2\n3: line 3");
  auto link = run(tool_, {{"path", "link.txt"}});
  EXPECT_TRUE(link.is_error);
  EXPECT_EQ(link.text.find("keep out"), std::string::npos);
}

TEST_F(ReadFileToolTest, HundredMegabyteFileIsReadByWindow) {
  const fs::path path = work_ / "huge.txt";
  const std::string head = numbered_lines(1, 1000);
  write_bytes(path, head);
  // The rest is a sparse hole: no data written, so creating it costs nothing.
  ASSERT_EQ(::truncate(path.c_str(), 100LL * 1024 * 1024), 0);
  auto window = run(tool_, {{"path", "huge.txt"}, {"offset", 998}, {"limit", 3}});
  ASSERT_FALSE(window.is_error) << window.text;
  EXPECT_EQ(window.text, "998: line 998\n999: line 999\n1000: line 1000");
  auto first = run(tool_, {{"path", "huge.txt"}, {"lineStart", 1}, {"lineEnd", 2}});
  EXPECT_EQ(first.text, "1: line 1\n2: line 2");
  auto automatic = run(tool_, {{"path", "huge.txt"}});
  EXPECT_TRUE(automatic.text.ends_with("400: line 400\n\n…[还有未返回的行。用 lineStart=401 续读]"));
}

TEST_F(ReadFileToolTest, StreamingWindowEdges) {
  const fs::path path = work_ / "stream.txt";
  write_bytes(path, numbered_lines(1, 10) + std::string(1'000'000, 'z') + "\nafter\n");
  util::CancellationToken token;
  const auto window = [](std::uint64_t start) {
    TextWindow w;
    w.has_start = true;
    w.start = start;
    return w;
  };
  auto beyond = read_text_window(path.string(), nullptr, window(99), token);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(*beyond, "第 99 行超出文件范围。");
  auto long_line = read_text_window(path.string(), nullptr, window(11), token);
  ASSERT_TRUE(long_line);
  EXPECT_EQ(long_line->size(), 65'536 + std::string_view("\n…[第 11 行过长，只返回该行开头。]").size());
  EXPECT_TRUE(long_line->starts_with("11: zzz"));
  auto ten = read_text_window(path.string(), nullptr, window(10), token);
  ASSERT_TRUE(ten);
  EXPECT_EQ(*ten, "10: line 10\n\n…[还有未返回的行。用 lineStart=11 续读]");
  token.cancel();
  auto stopped = read_text_window(path.string(), nullptr, window(1), token);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "读取已停止");
}

TEST_F(ReadFileToolTest, LineRangesFollowTheSwitch) {
  write_bytes(work_ / "notes.md", "\xEF\xBB\xBFone\ntwo\nthree\nfour\nfive\n");
  write_bytes(work_ / "code.py", "x\ny\nz\n");
  ::unsetenv("HADREL_READ_FILE_LINE_RANGES");
  auto off = run(tool_, {{"path", "notes.md"}, {"lineRanges", nullptr}});
  EXPECT_EQ(off.text, "lineRanges is unavailable; use lineStart/lineEnd");
  EXPECT_EQ(off.error_class, tools_core::ToolErrorClass::schema);
  EXPECT_FALSE(tool_->definition().input_schema["properties"].contains("lineRanges"));
  // A run keeps the definition while its version stays: the switch must move it.
  const auto version_off = tool_->definition_version();

  ::setenv("HADREL_READ_FILE_LINE_RANGES", "on", 1);
  EXPECT_TRUE(tool_->definition().input_schema["properties"].contains("lineRanges"));
  ASSERT_TRUE(version_off && tool_->definition_version());
  EXPECT_NE(tool_->definition_version(), version_off);
  struct Case {
    nlohmann::json args;
    std::string expected;
  };
  const Case cases[] = {
      {{{"path", "notes.md"}, {"lineRanges", {{1, 2}, {4, 5}}}, {"offset", 1}},
       "lineRanges cannot be combined with single-range arguments"},
      {{{"path", "notes.md"}, {"lineRanges", {{1, 3}, {3, 5}}}},
       "lineRanges must be ascending, inclusive, one-based and non-overlapping"},
      {{{"path", "notes.md"}, {"lineRanges", {{1, 150}, {160, 220}}}}, "lineRanges exceeds 200 lines"},
      {{{"path", "notes.md"}, {"lineRanges", {{{"lineStart", 1}, {"lineEnd", 2}, {"note", "x"}}, {4, 5}}}},
       "lineRanges requires integer lineStart and lineEnd for each range"},
      {{{"path", "notes.md"}, {"lineRanges", {{1, 2}}}}, "lineRanges requires two or three ranges"},
      {{{"path", "code.py"}, {"lineRanges", {{1, 1}, {2, 2}}}},
       "lineRanges supports plain UTF-8 text, Markdown, CSV, TSV, JSON and logs"},
      {{{"path", "notes.md"}, {"lineRanges", {{1, 2}, {5, 9}}}}, "requested range 5–9 extends beyond the file"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(tool_, c.args).text, c.expected) << c.args.dump();

  auto ok = run(tool_, {{"path", "notes.md"}, {"lineRanges", {{{"lineStart", 1}, {"lineEnd", 2}}, {4, 4}}}});
  ::unsetenv("HADREL_READ_FILE_LINE_RANGES");
  ASSERT_FALSE(ok.is_error) << ok.text;
  auto reply = nlohmann::json::parse(ok.text);
  EXPECT_EQ(reply["ranges"][0]["content"], "one\ntwo");
  EXPECT_EQ(reply["ranges"][1]["content"], "four");
  EXPECT_EQ(reply["sourceSha256"].get<std::string>().size(), 64u);
  EXPECT_TRUE(ok.text.starts_with("{\"ranges\":[{\"content\":\"one\\ntwo\",\"lineEnd\":2,\"lineStart\":1}"));
}

TEST(TextWindowTest, RasterImagesAreRecognisedByExtensionOrHead) {
  EXPECT_TRUE(is_raster_image("jpg", ""));
  EXPECT_TRUE(is_raster_image("bin", "\x89PNG\r\n"));
  EXPECT_TRUE(is_raster_image("", "BMxx"));
  EXPECT_TRUE(is_raster_image("", std::string_view("RIFF\0\0\0\0WEBP", 12)));
  EXPECT_FALSE(is_raster_image("txt", "B"));
  EXPECT_FALSE(is_raster_image("txt", "hello"));
}

}  // namespace
}  // namespace hadrel::app::tools_fs::file_tools_test
