#include "file_tools_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <hadrel_lib/tools/fs/search/glob_pattern.hpp>
#include <hadrel_lib/tools/fs/search/grep_search.hpp>

namespace hadrel::app::tools_fs::file_tools_test {
namespace {

// Sets the modification time to `seconds` after the epoch.
void set_mtime(const fs::path& path, long seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class ListDirToolTest : public FileToolsTest {
 protected:
  tools_core::ToolHandle tool_ = make_list_dir_tool();
};

TEST_F(ListDirToolTest, ListsEntriesWithoutLockFiles) {
  write_bytes(work_ / "d/a.txt", "x");
  write_bytes(work_ / "d/~$report.docx", "x");
  write_bytes(work_ / "d/.~lock.a.odt#", "x");
  fs::create_directories(work_ / "d/sub");
  fs::create_directory_symlink(work_ / "d/sub", work_ / "d/link");
  write_bytes(work_ / "d" / std::string("bad\xFF", 4), "x");
  fs::create_directories(work_ / "empty");

  auto out = run(tool_, {{"path", "d"}});
  ASSERT_FALSE(out.is_error) << out.text;
  std::vector<std::string> lines;
  std::stringstream stream(out.text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"a.txt", "bad\xEF\xBF\xBD", "link", "sub/"}));
  EXPECT_EQ(run(tool_, {{"path", "empty"}}).text, "(空目录)");
  EXPECT_EQ(run(tool_, {{"path", "d/a.txt"}}).text, "不是目录：d/a.txt");
  EXPECT_EQ(run(tool_, {{"path", "nope"}}).text, "不存在：nope");
  EXPECT_NE(run(tool_, nlohmann::json::object()).text.find("d/"), std::string::npos);
}

TEST_F(ListDirToolTest, StopsAtTwoHundredEntriesWithAReceipt) {
  for (int i = 0; i < 250; ++i) write_bytes(work_ / "many" / fmt::format("f{:03}", i), "");
  for (int i = 0; i < 200; ++i) write_bytes(work_ / "exact" / fmt::format("f{:03}", i), "");
  write_bytes(work_ / "exact/~$lock.docx", "");
  auto many = run(tool_, {{"path", "many"}});
  EXPECT_TRUE(many.text.ends_with("\n\n还有更多条目。这里只列出前 200 项。请改用更具体的子目录继续列出。"));
  EXPECT_EQ(std::count(many.text.begin(), many.text.end(), '\n'), 199 + 2);
  auto exact = run(tool_, {{"path", "exact"}});
  EXPECT_EQ(exact.text.find("还有更多条目"), std::string::npos);
}

TEST_F(ListDirToolTest, JailRefusesALinkOutOfIt) {
  write_bytes(outside_ / "secret.txt", "keep out");
  fs::create_directory_symlink(outside_, work_ / "escape");
  policy_->workspace_volume_root = work_.string();
  rebuild_context();
  auto listed = run(tool_, {{"path", "escape"}});
  EXPECT_TRUE(listed.is_error);
  EXPECT_EQ(listed.text.find("secret.txt"), std::string::npos) << listed.text;
  auto read = run(make_read_file_tool(), {{"path", "escape/secret.txt"}});
  EXPECT_TRUE(read.is_error);
  EXPECT_EQ(read.text.find("keep out"), std::string::npos);
}

TEST(GlobPatternTest, DialectTable) {
  struct Case {
    std::string pattern;
    std::string text;
    bool matches;
  };
  const Case cases[] = {
      {"*.md", "a/b/c.md", true},  {"**/*.rs", "x.rs", true},       {"**/*.rs", "a/b/x.rs", true},
      {"src/**/x", "src/x", true}, {"src/**/x", "src/a/b/x", true}, {"src/**", "src/a/b", true},
      {"?.txt", "é.txt", true},    {"?.txt", "ab.txt", false},      {"[!a]b", "cb", true},
      {"[a-c]b", "db", false},     {"{a,bc}.txt", "bc.txt", true},  {"\\*.txt", "*.txt", true},
      {"\\*.txt", "a.txt", false}, {"A.md", "a.md", false},
  };
  for (const Case& c : cases) {
    auto glob = compile_glob(c.pattern);
    ASSERT_TRUE(glob) << c.pattern << ": " << glob.error();
    EXPECT_EQ(glob->matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
  for (const char* bad : {"[abc", "{a,b", "a}", "{a,,b}", "x\\"}) {
    auto glob = compile_glob(bad);
    ASSERT_FALSE(glob) << bad;
    EXPECT_TRUE(glob.error().starts_with("glob 无效：")) << glob.error();
  }
  auto name_only = compile_glob("x.md");
  EXPECT_TRUE(glob_path_matches(*name_only, "/w", "/w/deep/x.md"));
  EXPECT_EQ(search_display_path("/w", "/w/a/b.txt"), "a/b.txt");
  EXPECT_EQ(search_display_path("/w/a/b.txt", "/w/a/b.txt"), "b.txt");
}

class GlobFilesToolTest : public FileToolsTest {
 protected:
  tools_core::ToolHandle tool_ = make_glob_files_tool();
};

TEST_F(GlobFilesToolTest, NewestFirstWithIgnoreRulesAndHiddenEntries) {
  write_bytes(work_ / "a.md", "");
  write_bytes(work_ / "docs/b.md", "");
  write_bytes(work_ / "docs/deep/c.md", "");
  write_bytes(work_ / "same1.md", "");
  write_bytes(work_ / ".hidden/d.md", "");
  write_bytes(work_ / ".secret.md", "");
  write_bytes(work_ / "ignored/e.md", "");
  write_bytes(work_ / "build/f.md", "");
  write_bytes(work_ / "~$lock.md", "");
  write_bytes(work_ / ".ignore", "ignored/\n");
  write_bytes(work_ / ".gitignore", "build/\n");
  fs::create_directories(work_ / ".git");
  set_mtime(work_ / "a.md", 3000);
  set_mtime(work_ / "docs/b.md", 1000);
  set_mtime(work_ / "docs/deep/c.md", 2000);
  set_mtime(work_ / "same1.md", 1000);
  set_mtime(work_ / "build/f.md", 500);

  auto out = run(tool_, {{"globPattern", "*.md"}});
  EXPECT_EQ(out.text, "a.md\ndocs/deep/c.md\ndocs/b.md\nsame1.md");

  EXPECT_EQ(run(tool_, {{"globPattern", "docs/*.md"}}).text, "docs/deep/c.md\ndocs/b.md");
  EXPECT_EQ(run(tool_, {{"globPattern", "c.md"}}).text, "docs/deep/c.md");
  EXPECT_EQ(run(tool_, {{"globPattern", "*.md"}, {"path", "docs"}}).text, "deep/c.md\nb.md");
  EXPECT_EQ(run(tool_, {{"path", "docs/b.md"}}).text, "b.md");
  EXPECT_EQ(run(tool_, {{"globPattern", ""}, {"pattern", "*.txt"}}).text, "a.md\ndocs/deep/c.md\ndocs/b.md\nsame1.md");
  EXPECT_EQ(run(tool_, {{"globPattern", "*.none"}}).text, "未找到匹配文件。已扫描 4 个文件。");
  EXPECT_EQ(run(tool_, {{"path", "missing"}}).text, "搜索路径不存在：missing");
  EXPECT_TRUE(run(tool_, {{"globPattern", "[x"}}).text.starts_with("glob 无效："));
}

TEST_F(GlobFilesToolTest, IgnoreRulesNegateAnchorAndNest) {
  fs::create_directories(work_ / ".git/info");
  write_bytes(work_ / ".git/info/exclude", "excluded.txt\n");
  write_bytes(work_ / ".gitignore", "*.log\n!keep.log\n/top.txt\n");
  write_bytes(work_ / "sub/.gitignore", "local.txt\n");
  for (const char* name : {"a.log", "keep.log", "top.txt", "sub/top.txt", "sub/local.txt", "local.txt", "excluded.txt"}) {
    write_bytes(work_ / name, "");
    set_mtime(work_ / name, 1000);
  }
  auto out = run(tool_, {{"globPattern", "*"}});
  std::vector<std::string> lines;
  std::stringstream stream(out.text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"keep.log", "local.txt", "sub/top.txt"})) << out.text;
}

TEST_F(GlobFilesToolTest, TruncatedListingsSpillTheFullText) {
  for (int i = 0; i < 101; ++i) write_bytes(work_ / "many" / fmt::format("f{:03}.txt", i), "");
  auto out = run(tool_, {{"path", "many"}});
  EXPECT_NE(out.text.find("\n…[已截断：省略 1 个文件；已扫描 101 个文件]\n\n[full output spilled to "), std::string::npos) << out.text;
  const fs::path spill = root_ / "data/sessions/session-1/tool-outputs/glob-call-1.txt";
  EXPECT_TRUE(fs::exists(spill));
  EXPECT_EQ(run(tool_, {{"path", "many"}, {"maxResults", 0}}).text.find('\n') < 20, true);
}

class GrepFilesToolTest : public FileToolsTest {
 protected:
  tools_core::ToolHandle tool_ = make_grep_files_tool();
};

TEST_F(GrepFilesToolTest, FourOutputModes) {
  write_bytes(work_ / "a.txt", "alpha KEY=1\nbeta\ngamma KEY=2 KEY=3\r\n");
  write_bytes(work_ / "sub/b.log", "KEY=9\n");
  write_bytes(work_ / "sub/bin.dat", std::string("KEY=before\n\0KEY=after\n", 23));
  struct Case {
    nlohmann::json args;
    std::string expected;
  };
  const Case cases[] = {
      {{{"pattern", "KEY=\\S+"}, {"path", "a.txt"}}, "a.txt:1:alpha KEY=1\na.txt:3:gamma KEY=2 KEY=3"},
      {{{"pattern", "KEY=\\S+"}, {"path", "a.txt"}, {"outputMode", "matches"}}, "a.txt:1:KEY=1\na.txt:3:KEY=2\na.txt:3:KEY=3"},
      {{{"pattern", "KEY"}, {"path", "a.txt"}, {"outputMode", "count"}}, "a.txt:2"},
      {{{"pattern", "key"}, {"path", "a.txt"}, {"caseInsensitive", true}, {"outputMode", "files"}}, "a.txt"},
      {{{"pattern", "^beta$"}, {"path", "a.txt"}, {"contextLines", 9}}, "a.txt-1-alpha KEY=1\na.txt:2:beta\na.txt-3-gamma KEY=2 KEY=3"},
      {{{"pattern", "KEY=\\w+"}, {"path", "sub/bin.dat"}, {"outputMode", "matches"}}, "bin.dat:1:KEY=before"},
      {{{"pattern", "x*"}, {"path", "sub/b.log"}, {"outputMode", "matches"}}, "未找到匹配。已扫描 1 个文件。"},
      {{{"pattern", "KEY"}, {"path", "a.txt"}, {"glob", "*.md"}}, "未找到匹配。已扫描 0 个文件。"},
      {{{"pattern", "KEY=9"}, {"outputMode", "Content"}}, "sub/b.log:1:KEY=9"},
  };
  for (const Case& c : cases) {
    auto out = run(tool_, c.args);
    EXPECT_FALSE(out.is_error) << c.args.dump() << " -> " << out.text;
    EXPECT_EQ(out.text, c.expected) << c.args.dump();
  }
}

TEST_F(GrepFilesToolTest, Refusals) {
  EXPECT_EQ(run(tool_, {{"pattern", ""}}).text, "缺少必填参数 `pattern`");
  EXPECT_TRUE(run(tool_, {{"pattern", "(unclosed"}}).text.starts_with("正则无效："));
  EXPECT_TRUE(run(tool_, {{"pattern", "a"}, {"glob", "{x"}}).text.starts_with("glob 无效："));
  EXPECT_EQ(run(tool_, {{"pattern", "a"}, {"path", "nope"}}).text, "搜索路径不存在：nope");
  // Look-around does not exist in the linear-time dialect.
  EXPECT_TRUE(run(tool_, {{"pattern", "a(?=b)"}}).text.starts_with("正则无效："));
  auto schema = run(tool_, {{"pattern", "a"}, {"outputMode", "matches"}, {"contextLines", 1}});
  EXPECT_EQ(schema.text, "outputMode=matches 不支持非零 contextLines；需要上下文请用 content。");
  EXPECT_EQ(schema.error_class, tools_core::ToolErrorClass::schema);
}

TEST_F(GrepFilesToolTest, ResultLimitNotesAndSpills) {
  std::string many;
  for (int i = 1; i <= 150; ++i) many += fmt::format("hit {}\n", i);
  write_bytes(work_ / "many.txt", many);
  auto content = run(tool_, {{"pattern", "hit"}});
  EXPECT_NE(content.text.find("many.txt:100:hit 100\n…[已截断：省略 50 条匹配；已扫描 1 个文件]\n\n[full output spilled to "),
            std::string::npos)
      << content.text.substr(content.text.size() - 200);
  EXPECT_TRUE(fs::exists(root_ / "data/sessions/session-1/tool-outputs/grep-call-1.txt"));
  // A call id cannot move the spill file out of its directory.
  context_.tool_call_id = "../../escape";
  run(tool_, {{"pattern", "hit"}});
  EXPECT_TRUE(fs::exists(root_ / "data/sessions/session-1/tool-outputs/grep-______escape.txt"));
  EXPECT_FALSE(fs::exists(root_ / "data/sessions/escape.txt"));

  for (int i = 0; i < 120; ++i) write_bytes(work_ / "files" / fmt::format("f{:03}.txt", i), "needle\n");
  auto files = run(tool_, {{"pattern", "needle"}, {"path", "files"}, {"outputMode", "files"}});
  EXPECT_NE(files.text.find("\n…[已截断：省略 20 个文件；已扫描 120 个文件]"), std::string::npos);
}

TEST_F(GrepFilesToolTest, CancellationEndsTheWalk) {
  write_bytes(work_ / "a.txt", "x\n");
  auto pattern = compile_grep_pattern("x", false);
  ASSERT_TRUE(pattern);
  GrepRequest request{work_.string(), std::nullopt, *pattern, GrepOutputMode::content, 100, 0};
  util::CancellationToken token;
  token.cancel();
  auto result = collect_grep_matches(request, token);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "搜索已取消");
  context_.cancellation.cancel();
  EXPECT_EQ(run(tool_, {{"pattern", "x"}}).text, "搜索已取消");
}

TEST_F(GrepFilesToolTest, AnUnreadableFileEndsTheSearch) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write_bytes(work_ / "a.txt", "needle\n");
  write_bytes(work_ / "locked.txt", "needle\n");
  fs::permissions(work_ / "locked.txt", fs::perms::none);
  auto out = run(tool_, {{"pattern", "needle"}});
  EXPECT_TRUE(out.is_error);
  EXPECT_TRUE(out.text.starts_with("搜索失败（locked.txt）：")) << out.text;
}

}  // namespace
}  // namespace hadrel::app::tools_fs::file_tools_test
