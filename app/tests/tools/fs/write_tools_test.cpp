#include <hadrel_agent_core/shell/written_files.hpp>
#include "file_tools_fixture.hpp"

#include <sys/stat.h>

#include <hadrel_lib/tools/fs/document_spec.hpp>
#include <hadrel_lib/tools/fs/file_safety_ops.hpp>
#include <hadrel_lib/tools/fs/file_tool_common.hpp>

namespace hadrel::app::tools_fs::file_tools_test {
namespace {

bool dir_has_temp_files(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".tmp") || name.starts_with(".hadrel-stage-")) return true;
  }
  return false;
}

class WriteFileToolTest : public FileToolsTest {
 protected:
  tools_core::ToolHandle tool_ = make_write_file_tool(nullptr);
};

TEST_F(WriteFileToolTest, CreatesOverwritesWithBackupAndAppends) {
  auto created = run(tool_, {{"path", "sub/dir/a.txt"}, {"content", "你好世界"}});
  ASSERT_FALSE(created.is_error) << created.text;
  EXPECT_EQ(created.text, "已写入：sub/dir/a.txt（4 字符）");
  EXPECT_EQ(read_bytes(work_ / "sub/dir/a.txt"), "你好世界");
  EXPECT_FALSE(fs::exists(work_ / "sub/dir/.hadrel-bak"));

  auto overwritten = run(tool_, {{"path", "sub/dir/a.txt"}, {"content", "second"}, {"artifactPurpose", "deliverable"}});
  ASSERT_FALSE(overwritten.is_error) << overwritten.text;
  EXPECT_EQ(read_bytes(work_ / "sub/dir/a.txt"), "second");
  EXPECT_EQ(read_bytes(work_ / "sub/dir/.hadrel-bak/a.txt.bak"), "你好世界");
  // The first version of the user's file is retained in the session's baseline store.
  EXPECT_TRUE(fs::exists(root_ / "data" / "file-baselines"));

  auto appended = run(tool_, {{"path", "sub/dir/a.txt"}, {"content", "+tail"}, {"mode", "append"}});
  EXPECT_EQ(appended.text, "已追加：sub/dir/a.txt（本段 5 字符，文件现 11 字节）");
  EXPECT_EQ(read_bytes(work_ / "sub/dir/a.txt"), "second+tail");
  EXPECT_EQ(read_bytes(work_ / "sub/dir/.hadrel-bak/a.txt.bak"), "你好世界");  // appends keep no backup

  auto capitals = run(tool_, {{"path", "sub/dir/a.txt"}, {"content", "third"}, {"mode", "APPEND"}});
  EXPECT_EQ(read_bytes(work_ / "sub/dir/a.txt"), "third");
  EXPECT_EQ(read_bytes(work_ / "sub/dir/.hadrel-bak/a.txt.bak"), "second+tail");
  EXPECT_FALSE(dir_has_temp_files(work_ / "sub/dir"));

  const auto candidates = candidates_->snapshot();
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates.front().name, "a.txt");
  EXPECT_EQ(candidates.front().kind, "text");
}

TEST_F(WriteFileToolTest, PortsHearOfCreatedFilesAndSkipBaselinesOfSessionArtifacts) {
  auto written = std::make_shared<std::vector<std::string>>();
  auto ports = std::make_shared<FileToolPorts>();
  ports->register_written_file = [written](const std::string&, const std::string&, const std::string& path) {
    written->push_back(path);
  };
  ports->is_session_artifact = [](const std::string&, const std::string&) { return true; };
  auto tool = make_write_file_tool(ports);
  run(tool, {{"path", "made.txt"}, {"content", "one"}});
  run(tool, {{"path", "made.txt"}, {"content", "two"}});
  EXPECT_EQ(*written, (std::vector<std::string>{(work_ / "made.txt").string()}));
  EXPECT_FALSE(fs::exists(root_ / "data" / "file-baselines"));
  EXPECT_EQ(read_bytes(work_ / ".hadrel-bak/made.txt.bak"), "one");
}

TEST_F(WriteFileToolTest, RefusalsLeaveTheFileUntouched) {
  write_bytes(work_ / "page.html", "<html><body>x</body></html>");
  write_bytes(work_ / "latin.txt", std::string("caf\xE9", 4));
  struct Case {
    nlohmann::json args;
    std::string prefix;
  };
  const Case cases[] = {
      {{{"path", "a.txt"}}, "缺少必填字符串参数 `content`"},
      {{{"content", "x"}}, "缺少必填参数 `path`"},
      {{{"path", "a.txt"}, {"content", "x"}, {"artifactPurpose", "Deliverable"}}, "artifactPurpose必须为deliverable或intermediate"},
      {{{"path", "report.PDF"}, {"content", "plain text"}}, "拒绝用 write_file 生成办公二进制（report.PDF，非 office 技能产出）。"},
      {{{"path", "x.docx"}, {"content", "PK\u0003\u0004"}}, "拒绝用 write_file 生成办公二进制（x.docx，伪 zip/OOXML/PDF）。"},
      {{{"path", "page.html"}, {"content", "<p>more</p>"}, {"mode", "append"}}, "WRITE_GUARD:拒绝追加：page.html 已经包含 </html>"},
      {{{"path", "latin.txt"}, {"content", "more"}, {"mode", "append"}}, "读取现有文件失败："},
      {{{"path", "outputs/index.html"}, {"source", "showcase_replay"}, {"mode", "overwrite"}}, "SHOWCASE_REPLAY_WRITE_INVALID"},
      {{{"path", "outputs/index.html"}, {"source", "showcase_replay"}}, "SHOWCASE_REPLAY_SOURCE_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    auto out = run(tool_, c.args);
    EXPECT_TRUE(out.is_error) << c.args.dump();
    EXPECT_TRUE(out.text.starts_with(c.prefix)) << c.args.dump() << " -> " << out.text;
  }
  EXPECT_EQ(read_bytes(work_ / "page.html"), "<html><body>x</body></html>");
  EXPECT_FALSE(fs::exists(work_ / "a.txt"));
  EXPECT_FALSE(fs::exists(work_ / "report.PDF"));
  // Only the four office extensions are looked at.
  EXPECT_FALSE(run(tool_, {{"path", "notes.md"}, {"content", "see word/document.xml"}}).is_error);
}

TEST_F(WriteFileToolTest, TruncationSalvageCreatesThenAppends) {
  auto first = run(tool_, {{"path", "long.md"}, {"content", "part one"}, {"_hadrel_truncated_salvage", true}});
  EXPECT_TRUE(first.text.starts_with("WRITE_TRUNCATED:已将截断前的内容写入 `long.md`（8 字符）。文件还不完整。")) << first.text;
  auto second = run(tool_, {{"path", "long.md"}, {"content", " part two"}, {"_hadrel_truncated_salvage", true}});
  EXPECT_TRUE(second.text.starts_with("WRITE_TRUNCATED:已将截断前的内容追加到 `long.md`（本段 9 字符，文件现 17 字节）。"))
      << second.text;
  EXPECT_EQ(read_bytes(work_ / "long.md"), "part one part two");
}

TEST_F(WriteFileToolTest, PowerShellGetsAByteOrderMarkAndSpecsAreNormalised) {
  run(tool_, {{"path", "A.PS1"}, {"content", "Write-Host hi"}});
  EXPECT_EQ(read_bytes(work_ / "A.PS1"), "\xEF\xBB\xBFWrite-Host hi");
  run(tool_, {{"path", "A.PS1"}, {"content", "\n# more"}, {"mode", "append"}});
  EXPECT_EQ(read_bytes(work_ / "A.PS1"), "\xEF\xBB\xBFWrite-Host hi\n# more");

  auto converted = run(tool_, {{"path", "doc_spec.JSON"}, {"content", R"({"title":"T","body":"hello"})"}});
  EXPECT_TRUE(converted.text.ends_with("已把 sections/paragraphs 等键折成 create_docx.py 认识的 blocks（type=h1/p/ul/image）。"));
  EXPECT_EQ(nlohmann::json::parse(read_bytes(work_ / "doc_spec.JSON")),
            nlohmann::json::parse(R"({"title":"T","blocks":[{"type":"p","text":"hello"}]})"));
}

TEST_F(WriteFileToolTest, OverwriteOfAFileOverEightMebibytesSkipsTheBackup) {
  write_bytes(work_ / "big.txt", std::string(8'388'609, 'b'));
  write_bytes(work_ / ".hadrel-bak/big.txt.bak", "older");
  auto out = run(tool_, {{"path", "big.txt"}, {"content", "small"}});
  EXPECT_EQ(out.text, "已写入：big.txt（5 字符）\n原文件超过 8 MiB，本次未更新一代写前备份。");
  EXPECT_EQ(read_bytes(work_ / ".hadrel-bak/big.txt.bak"), "older");
  // A ".bak" name keeps no backup at all.
  write_bytes(work_ / "notes.bak", "old");
  run(tool_, {{"path", "notes.bak"}, {"content", "new"}});
  EXPECT_FALSE(fs::exists(work_ / ".hadrel-bak/notes.bak.bak"));
}

TEST_F(WriteFileToolTest, SymlinkInsideTheWorkDirectoryCannotLeadAWriteOutside) {
  // The sandbox lets writes into the system's temporary directory pass, so the
  // outside directory must lie elsewhere: the build's test directory.
  const auto test_tmp = util::env_var("TOLVANE_TEST_TMP");
  if (!test_tmp || agent_core::is_in_temp_dir(*test_tmp))
    GTEST_SKIP() << "needs TOLVANE_TEST_TMP outside the temporary directory";
  write_bytes(outside_ / "secret.txt", "keep");
  fs::create_symlink(outside_, work_ / "escape");
  fs::create_symlink(outside_ / "secret.txt", work_ / "link.txt");
  for (const char* path : {"escape/secret.txt", "link.txt", "escape/new.txt"}) {
    auto out = run(tool_, {{"path", path}, {"content", "overwritten"}});
    EXPECT_TRUE(out.is_error) << path << " -> " << out.text;
  }
  EXPECT_EQ(read_bytes(outside_ / "secret.txt"), "keep");
  EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
  // The refusal asks for approval of an external write instead of failing the profile.
  auto permission = profile(tool_, {{"path", "escape/secret.txt"}, {"content", "x"}});
  ASSERT_TRUE(permission.has_value()) << permission.error().text;
  EXPECT_EQ(permission->tool_name, "fs.write:external");
  EXPECT_EQ(permission->level, 2);
}

TEST_F(WriteFileToolTest, JailedWritesStayInsideTheJail) {
  policy_->workspace_volume_root = work_.string();
  rebuild_context();
  fs::create_symlink(outside_, work_ / "escape");
  auto inside = run(tool_, {{"path", "deep/x.txt"}, {"content", "one"}});
  ASSERT_FALSE(inside.is_error) << inside.text;
  run(tool_, {{"path", "deep/x.txt"}, {"content", "two"}});
  EXPECT_EQ(read_bytes(work_ / "deep/x.txt"), "two");
  EXPECT_EQ(read_bytes(work_ / "deep/.hadrel-bak/x.txt.bak"), "one");
  auto escaped = run(tool_, {{"path", "escape/y.txt"}, {"content", "no"}});
  EXPECT_TRUE(escaped.is_error);
  EXPECT_FALSE(fs::exists(outside_ / "y.txt"));
  auto read = run(make_read_file_tool(), {{"path", "escape/../deep/x.txt"}});
  EXPECT_EQ(read.text, "two");
}

TEST_F(WriteFileToolTest, ShowcaseReplayCopiesTheBoundPageOnce) {
  context_.showcase_page = std::make_shared<const std::string>("<html>frozen</html>");
  const nlohmann::json replay = {{"path", "outputs/index.html"}, {"source", "showcase_replay"}};
  auto first = run(tool_, replay);
  ASSERT_FALSE(first.is_error) << first.text;
  EXPECT_EQ(first.text, "已核对并写入冻结 HTML：outputs/index.html");
  EXPECT_EQ(read_bytes(work_ / "outputs/index.html"), "<html>frozen</html>");
  EXPECT_FALSE(run(tool_, replay).is_error);  // the same page again: nothing to write
  write_bytes(work_ / "outputs/index.html", "<html>frozen!</html>");
  EXPECT_EQ(run(tool_, replay).text, "SHOWCASE_REPLAY_OUTPUT_EXISTS");
  EXPECT_EQ(read_bytes(work_ / "outputs/index.html"), "<html>frozen!</html>");
  EXPECT_EQ(run(tool_, {{"path", "./outputs/index.html"}, {"source", "showcase_replay"}}).text, "SHOWCASE_REPLAY_WRITE_INVALID");
  context_.subagent_depth = 1;
  EXPECT_EQ(run(tool_, replay).text, "SHOWCASE_REPLAY_WRITE_INVALID");
}

TEST_F(WriteFileToolTest, PermissionProfilesClassifyTheTarget) {
  write_bytes(work_ / "exists.txt", "x");
  auto create = profile(tool_, {{"path", "new.txt"}, {"content", "x"}});
  ASSERT_TRUE(create);
  EXPECT_EQ(create->tool_name, "fs.write:create");
  EXPECT_EQ(create->level, 1);
  EXPECT_TRUE(create->read_effect);  // auto-approve under approval mode 2
  EXPECT_EQ(create->description, "新建文件：new.txt");
  auto modify = profile(tool_, {{"path", "exists.txt"}, {"content", "x"}});
  EXPECT_EQ(modify->tool_name, "fs.write:modify");
  EXPECT_EQ(modify->description, "修改已有文件：exists.txt");
  auto env = profile(tool_, {{"path", ".env"}, {"content", "x"}});
  EXPECT_EQ(env->edit_class, "sensitive_name");
  EXPECT_EQ(env->level, 2);
  EXPECT_TRUE(env->approval_always_required);
  EXPECT_FALSE(env->read_effect);
  context_.approval_mode = 0;
  EXPECT_FALSE(profile(tool_, {{"path", "new.txt"}, {"content", "x"}})->read_effect);
  auto missing = profile(tool_, {{"content", "x"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "write_file：缺少 path");
}

class ApplyEditToolTest : public FileToolsTest {
 protected:
  tools_core::ToolHandle tool_ = make_apply_edit_tool(nullptr);
};

TEST_F(ApplyEditToolTest, ReplacesExactOccurrences) {
  write_bytes(work_ / "a.txt", "aaa hello world");
  EXPECT_EQ(run(tool_, {{"path", "a.txt"}, {"old_text", "hello"}, {"new_text", "你好"}}).text,
            "已就 a.txt 应用 1 处精确替换（-3 字符）。");
  EXPECT_EQ(read_bytes(work_ / "a.txt"), "aaa 你好 world");
  EXPECT_EQ(read_bytes(work_ / ".hadrel-bak/a.txt.bak"), "aaa hello world");
  EXPECT_EQ(run(tool_, {{"path", "a.txt"}, {"old_text", "aa"}, {"new_text", "bb"}}).text, "已就 a.txt 应用 1 处精确替换（+0 字符）。");
  EXPECT_EQ(read_bytes(work_ / "a.txt"), "bba 你好 world");
  write_bytes(work_ / "b.txt", "x y x y x");
  EXPECT_EQ(run(tool_, {{"path", "b.txt"}, {"old_text", "x"}, {"new_text", "zz"}}).text,
            "apply_edit 失败：old_text 在 b.txt 中出现了多次（3 次）。请提供更长的、能唯一定位的片段，或设置 replace_all=true。");
  EXPECT_EQ(run(tool_, {{"path", "b.txt"}, {"old_text", "x"}, {"new_text", "zz"}, {"replace_all", true}}).text,
            "已就 b.txt 应用 3 处精确替换（+3 字符）。");
  EXPECT_EQ(run(tool_, {{"path", "b.txt"}, {"old_text", " y"}, {"replace_all", true}}).text, "已就 b.txt 应用 2 处精确替换（-4 字符）。");
  EXPECT_EQ(read_bytes(work_ / "b.txt"), "zz zz zz");
}

TEST_F(ApplyEditToolTest, Refusals) {
  write_bytes(work_ / "a.txt", "hello");
  write_bytes(work_ / "REPORT.DOCX", std::string("PK\x03\x04\xFF\xFE", 6));
  write_bytes(work_ / "old.doc", std::string("\xD0\xCF\x11\xE0", 4));
  struct Case {
    nlohmann::json args;
    std::string expected;
  };
  const Case cases[] = {
      {{{"old_text", "a"}}, "缺少必填参数 `path`"},
      {{{"path", "a.txt"}, {"old_text", ""}, {"replace_all", true}}, "apply_edit 失败：old_text 不能为空。"},
      {{{"path", "missing.txt"}, {"old_text", "a"}}, "不存在：missing.txt"},
      {{{"path", "a.txt"}, {"old_text", "bye"}}, "apply_edit 失败：在 a.txt 中找不到给定的 old_text。请先用 read_file 确认实际内容。"},
      {{{"path", "REPORT.DOCX"}, {"old_text", "PK"}},
       "apply_edit 失败：REPORT.DOCX 不是 UTF-8 文本（可能是 GBK 等其它编码或二进制）。请勿用 apply_edit 编辑该文件，以免损坏内容。"
       "`.docx`/`.xlsx`/`.pptx` 请走 office-docx 技能脚本，不要用 apply_edit。"},
      {{{"path", "old.doc"}, {"old_text", "x"}},
       "apply_edit 失败：old.doc 不是 UTF-8 文本（可能是 GBK 等其它编码或二进制）。请勿用 apply_edit 编辑该文件，以免损坏内容。"
       "若用户需要改写成 UTF-8，请改用 write_file 整文件重写。"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(tool_, c.args).text, c.expected) << c.args.dump();
  EXPECT_EQ(read_bytes(work_ / "a.txt"), "hello");
}

TEST_F(ApplyEditToolTest, AFileChangedSinceItWasReadIsNotOverwritten) {
  const fs::path path = work_ / "race.txt";
  write_bytes(path, "version one");
  const std::string as_read = read_bytes(path);
  // Another writer adds one byte after the edit read the file.
  write_bytes(path, "version one!");
  auto refused = write_text_if_unchanged(path.string(), as_read, "version two", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "文件已被其他操作修改或移除，本次修改未写入。请重新读取文件后再应用修改。");
  EXPECT_EQ(read_bytes(path), "version one!");
  EXPECT_FALSE(dir_has_temp_files(work_));

  // The same inside a jail, where the comparison is the whole content.
  auto jailed = write_text_if_unchanged(path.string(), as_read, "version two", work_.string());
  ASSERT_FALSE(jailed);
  EXPECT_EQ(jailed.error(), "file changed; read again before editing");
  EXPECT_EQ(read_bytes(path), "version one!");

  // An unchanged file is replaced, keeping the version that was read as its backup.
  auto done = write_text_if_unchanged(path.string(), "version one!", "version two", std::nullopt);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, BackupStatus::backed_up);
  EXPECT_EQ(read_bytes(path), "version two");
  EXPECT_EQ(read_bytes(work_ / ".hadrel-bak/race.txt.bak"), "version one!");
}

TEST(DocumentSpecTest, FoldsSectionsAndAliases) {
  struct Case {
    std::string path;
    std::string content;
    std::optional<std::string> expected;  // compared as JSON
  };
  const Case cases[] = {
      {"report.json", R"({"sections":[{"heading":"H"}]})", std::nullopt},
      {"a_spec.json", R"({"title":"T"})", std::nullopt},
      {"a_spec.json", R"({"blocks":[{"type":"p","text":"x"}]})", std::nullopt},
      {"a_spec.json", R"({"blocks":{"type":"p"}})", std::nullopt},
      {"a_spec.json", R"({"blocks":[{"text":"x"},{"type":"Heading","text":"y"},{"type":"bullets","text":"z"}]})",
       R"({"blocks":[{"type":"p","text":"x"},{"type":"Heading","text":"y"},{"type":"ul","text":"z"}]})"},
      {"a_spec.json", R"({"sections":[{"heading":"H","paragraphs":["one",""],"text":"ignored"}]})",
       R"({"blocks":[{"type":"h1","text":"H"},{"type":"p","text":"one"},{"type":"p","text":""}]})"},
      {"a_spec.json", R"({"sections":[{"heading":"  ","title":"T"}]})", R"({})"},
      {"a_spec.json", R"({"sections":[]})", R"({})"},
  };
  for (const Case& c : cases) {
    auto out = normalize_document_spec(c.path, c.content);
    ASSERT_EQ(out.has_value(), c.expected.has_value()) << c.content;
    if (out) {
      EXPECT_EQ(nlohmann::json::parse(*out), nlohmann::json::parse(*c.expected)) << c.content;
    }
  }
}

TEST(FileToolCommonTest, KindsAndSensitiveNames) {
  EXPECT_EQ(written_file_kind("NOTES.MD"), "markdown");
  EXPECT_EQ(written_file_kind("photo.JPEG"), "image");
  EXPECT_EQ(written_file_kind("archive.tar.gz"), "text");
  EXPECT_EQ(written_file_kind("deck.pptx"), "pptx");
  EXPECT_TRUE(is_sensitive_file_name("config/.ENV"));
  EXPECT_TRUE(is_sensitive_file_name("/home/u/.ssh/id_rsa"));
  EXPECT_TRUE(is_sensitive_file_name("cert.pem"));
  EXPECT_TRUE(is_sensitive_file_name(".pem"));
  EXPECT_FALSE(is_sensitive_file_name("pem"));
  EXPECT_FALSE(is_sensitive_file_name("notes.txt"));
}

}  // namespace
}  // namespace hadrel::app::tools_fs::file_tools_test
