#include <hadrel_lib/tools/shell/write_containment.hpp>

#include <cstdlib>
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <hadrel_agent_runtime/delivery/archive_parts.hpp>
#include <hadrel_lib/tools/shell/gui_launch.hpp>
#include <hadrel_lib/tools/shell/run_command_tool.hpp>
#include <hadrel_lib/tools/shell/shell_executors.hpp>
#include <hadrel_tools_core/artifacts/write_root_scan.hpp>
#include <hadrel_util/process_runner.hpp>

#include "shell_test_support.hpp"

namespace hadrel::app::shell_tool {
namespace {

namespace fs = std::filesystem;

// A stored ZIP archive with the parts in order; `flags` go on every part.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& parts, std::uint16_t flags = 0) {
  auto u16 = [](std::string& b, std::uint16_t v) {
    b += static_cast<char>(v & 0xFF);
    b += static_cast<char>(v >> 8);
  };
  auto u32 = [&](std::string& b, std::uint32_t v) {
    u16(b, static_cast<std::uint16_t>(v & 0xFFFF));
    u16(b, static_cast<std::uint16_t>(v >> 16));
  };
  std::string out;
  std::string central;
  for (const auto& [name, data] : parts) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    u32(out, 0x04034b50);
    for (std::uint16_t v : {std::uint16_t(20), flags, std::uint16_t(0), std::uint16_t(0), std::uint16_t(0)}) u16(out, v);
    u32(out, 0);
    u32(out, static_cast<std::uint32_t>(data.size()));
    u32(out, static_cast<std::uint32_t>(data.size()));
    u16(out, static_cast<std::uint16_t>(name.size()));
    u16(out, 0);
    out += name + data;
    u32(central, 0x02014b50);
    for (std::uint16_t v : {std::uint16_t(20), std::uint16_t(20), flags, std::uint16_t(0), std::uint16_t(0), std::uint16_t(0)}) {
      u16(central, v);
    }
    u32(central, 0);
    u32(central, static_cast<std::uint32_t>(data.size()));
    u32(central, static_cast<std::uint32_t>(data.size()));
    u16(central, static_cast<std::uint16_t>(name.size()));
    for (int i = 0; i < 4; ++i) u16(central, 0);
    u32(central, 0);
    u32(central, offset);
    central += name;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<std::uint16_t>(parts.size()));
  u16(out, static_cast<std::uint16_t>(parts.size()));
  u32(out, static_cast<std::uint32_t>(central.size()));
  u32(out, central_offset);
  u16(out, 0);
  return out;
}

TEST(ArchiveParts, DuplicatePartsMergeKeepingTheLastWritten) {
  const std::string twice = zip_of({{"a.xml", "one"}, {"ppt/slide1.xml", "old"}, {"ppt/slide1.xml", "new"}});
  const auto merged = agent_runtime::merge_duplicate_archive_parts(twice);
  ASSERT_EQ(merged.kind, agent_runtime::ArchiveMerge::Kind::merged);
  EXPECT_EQ(merged.bytes, zip_of({{"a.xml", "one"}, {"ppt/slide1.xml", "new"}}));
  EXPECT_EQ(agent_runtime::merge_duplicate_archive_parts(merged.bytes).kind, agent_runtime::ArchiveMerge::Kind::unchanged);
  struct Case {
    std::string bytes;
    std::string_view code;
  };
  std::string zip64 = twice;
  zip64[zip64.size() - 12] = static_cast<char>(0xFF);
  zip64[zip64.size() - 11] = static_cast<char>(0xFF);
  std::string renamed = twice;
  renamed[30] = 'b';  // the first local header now names another part
  const Case failures[] = {
      {zip_of({{"x", "1"}, {"x", "2"}}, 0x1), "encrypted"},
      {zip64, "zip64"},
      {renamed, "malformed"},
      {"not a zip", "malformed"},
  };
  for (const Case& c : failures) {
    const auto result = agent_runtime::merge_duplicate_archive_parts(c.bytes);
    EXPECT_EQ(result.kind, agent_runtime::ArchiveMerge::Kind::failed) << c.code;
    EXPECT_EQ(result.code, c.code);
  }
  EXPECT_TRUE(agent_runtime::is_pptx_path("/x/Deck.PPTX"));
  EXPECT_FALSE(agent_runtime::is_pptx_path("/x/deck.ppt"));
  EXPECT_FALSE(agent_runtime::is_pptx_path("/x.pptx/deck"));
}

class WriteContainment : public test_support::ShellToolTest {
 protected:
  fs::path outputs() const { return dir_ / "work" / "outputs"; }
  void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::vector<std::string> artifact_paths(const tools_core::ToolOutput& output) {
    std::vector<std::string> paths;
    for (const auto& artifact : output.artifacts) {
      if (artifact.contains("path")) paths.push_back(artifact["path"]);
    }
    return paths;
  }
};

TEST_F(WriteContainment, NewAndChangedFilesBecomeCandidates) {
  write(outputs() / "same.txt", "same");
  write(outputs() / "edited.txt", "before");
  const auto output = execute_run_command(
      {{"command", "printf a > outputs/new.txt && mkdir -p outputs/sub && printf b > outputs/sub/b.txt && printf x > "
                   "outputs/edited.txt"}},
      context_);
  ASSERT_FALSE(output.is_error) << output.text;
  EXPECT_EQ(artifact_paths(output), (std::vector<std::string>{(outputs() / "edited.txt").string(),
                                                              (outputs() / "new.txt").string(),
                                                              (outputs() / "sub" / "b.txt").string()}));
  EXPECT_EQ(output.artifacts[1]["sha256"], "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
  EXPECT_EQ(output.text.find("[产物扫描]"), std::string::npos);
  // Without an outputs folder nothing is reported either.
  fs::remove_all(outputs());
  const auto plain = execute_run_command({{"command", "echo hi"}}, context_);
  EXPECT_TRUE(plain.artifacts.empty());
  EXPECT_EQ(plain.text.find("[产物扫描]"), std::string::npos);
}

TEST_F(WriteContainment, UnresolvableRootIsANoteAndTheCommandStillRuns) {
  auto policy = std::make_shared<agent_core::SandboxPathPolicy>();
  policy->mode = agent_core::SandboxMode::read_only;
  policy->workspace_root = work();
  context_.sandbox = policy;
  ContainmentBaseline baseline = prepare_containment(command_write_roots(context_), context_);
  ASSERT_EQ(baseline.kind, ContainmentBaseline::Kind::failed);
  EXPECT_EQ(baseline.code, "SANDBOX_CONTAINMENT");
  const auto output = finish_command_output(tools_core::tool_output_text("(exit 0)"), baseline, true);
  const std::string note = "[产物扫描] 已跳过部分文件或子树（SANDBOX_CONTAINMENT）：" + (outputs()).string() +
                           "。其它候选仍会登记，不会因此判定交付失败。";
  EXPECT_EQ(output.text, "(exit 0)\n" + note);
  EXPECT_FALSE(output.is_error);
  // A note the text already holds is not added again.
  EXPECT_EQ(finish_command_output(output, baseline, true).text, output.text);
}

TEST_F(WriteContainment, PresentationsWithDuplicatePartsAreRepairedOnceEnded) {
  const auto baseline = prepare_containment(command_write_roots(context_), context_);
  const std::string deck = (outputs() / "deck.pptx").string();
  const std::string locked = (outputs() / "locked.pptx").string();
  write(deck, zip_of({{"ppt/slides/slide1.xml", "a"}, {"ppt/slides/slide1.xml", "b"}}));
  write(locked, zip_of({{"x", "1"}, {"x", "2"}}, 0x1));
  // Handed over to a job: the files may still change, so they are left alone.
  const auto running = finish_command_output(tools_core::tool_output_text("ok"), baseline, false);
  EXPECT_EQ(running.text, "ok");
  EXPECT_EQ(running.artifacts.size(), 2U);
  const auto ended = finish_command_output(tools_core::tool_output_text("ok"), baseline, true);
  EXPECT_EQ(ended.text, "ok\n演示文稿存在同名压缩部件，已收成一份并保留后写入的内容：" + deck +
                            "\n演示文稿存在同名压缩部件，未能安全收成一份（文件已加密）：" + locked);
  std::ifstream in(deck, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), zip_of({{"ppt/slides/slide1.xml", "b"}}));
  EXPECT_FALSE(fs::exists(deck + ".tolvane-zip-tmp"));
  EXPECT_EQ(repair_presentation(deck), std::nullopt);
  EXPECT_EQ(repair_presentation(locked), "演示文稿存在同名压缩部件，未能安全收成一份（文件已加密）：" + locked);
}

TEST_F(WriteContainment, ScanThatStopsEarlyYieldsNoCandidates) {
  fs::create_directories(outputs());
  const auto baseline = prepare_containment(command_write_roots(context_), context_);
  for (int i = 0; i < 4100; ++i) std::ofstream(outputs() / ("f" + std::to_string(i)));
  const auto output = finish_command_output(tools_core::tool_output_text("ok"), baseline, true);
  EXPECT_NE(output.text.find("[产物扫描] 已跳过部分文件或子树（ENTRY_CAP）："), std::string::npos) << output.text;
  EXPECT_TRUE(artifact_paths(output).empty());
  // The skipped parts travel with the output as data too.
  std::vector<std::string> scopes;
  for (const auto& part : output.artifacts) {
    EXPECT_EQ(part["skipped"], true);
    scopes.push_back(part["scope"]);
  }
  EXPECT_NE(std::find(scopes.begin(), scopes.end(), "ENTRY_CAP"), scopes.end());
}

TEST(WriteRootScan, LimitsAndSkippedParts) {
  const char* base = std::getenv("TOLVANE_TEST_TMP");
  const fs::path root = fs::path(base ? base : fs::temp_directory_path().string()) /
                        ("scan-" + util::generate_nanoid(util::kNanoidAlphabet, 8));
  fs::create_directories(root / "a" / "b" / "c");
  std::ofstream(root / "top.txt") << "t";
  std::ofstream(root / "a" / "b" / "c" / "deep.txt") << "d";
  std::ofstream(root / "big.bin") << std::string(64, 'x');
  fs::create_symlink(root / "top.txt", root / "link");
  tools_core::WriteScanLimits limits;
  limits.max_depth = 2;
  limits.max_file_hash_bytes = 10;
  auto scan = tools_core::scan_write_roots({root.string()}, limits);
  ASSERT_TRUE(scan);
  std::vector<std::string> codes;
  for (const auto& note : scan->notes) codes.push_back(note.code + " " + fs::path(note.detail).filename().string());
  EXPECT_EQ(codes, (std::vector<std::string>{"DEPTH_CAP c", "HASH_BYTES_CAP big.bin", "LINK_UNCERTAIN link"}));
  ASSERT_EQ(scan->entries.size(), 2U);  // big.bin (without digest) and top.txt
  EXPECT_FALSE(scan->entries[0].sha256);
  EXPECT_TRUE(scan->entries[1].sha256);
  EXPECT_EQ(tools_core::scan_write_roots({"/a", "/b", "/c"}, limits).error().code, "ROOT_CAP");
  // A budget already spent stops the scan with a note.
  auto late = tools_core::scan_write_roots({root.string()}, limits, [] {
    static int calls = 0;
    return std::chrono::steady_clock::time_point() + std::chrono::hours(++calls == 1 ? 0 : 1);
  });
  ASSERT_TRUE(late);
  EXPECT_EQ(late->notes.front().code, "DEADLINE");
  std::ofstream(root / "file") << "x";
  EXPECT_EQ(tools_core::scan_write_roots({(root / "file").string()}, limits)->notes.front().code, "ROOT_NOT_DIRECTORY");
  fs::remove_all(root);
}

// A stand-in opener on the PATH: it reports where its output goes and exits as told.
class GuiLaunch : public test_support::ShellToolTest {
 protected:
  void SetUp() override {
    ShellToolTest::SetUp();
    fs::create_directories(dir_ / "bin");
    const fs::path opener = dir_ / "bin" / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nreadlink /proc/$$/fd/2 > '" << (dir_ / "opened").string()
                          << "'\ncase \"$1\" in fail) exit 3;; hang) exec sleep 30;; esac\nexit 0\n";
    ::chmod(opener.c_str(), 0755);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ShellToolTest::TearDown();
  }
  std::string old_path_;
};

TEST_F(GuiLaunch, OpenerAnswersAtOnceWithItsPid) {
  const auto opened = launch_gui_command(*prepare_gui_child("xdg-open doc.pdf", work(), context_), "xdg-open doc.pdf", "off");
  EXPECT_FALSE(opened.is_error);
  EXPECT_TRUE(opened.text.starts_with("(exit 0)\n[exit code: 0]\nnote: launched GUI (pid=")) << opened.text;
  EXPECT_TRUE(opened.text.ends_with("); not a background job — do not job_output.\ncommand: xdg-open doc.pdf"));
  std::ifstream where(dir_ / "opened");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(where), {}), "/dev/null\n");

  const auto failed = launch_gui_command(*prepare_gui_child("xdg-open fail", work(), context_), "xdg-open fail", "off");
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.text, "(exit 3)\n[exit code: 3]\nnote: GUI launcher exited non-zero.\ncommand: xdg-open fail");

  const auto running = launch_gui_command(*prepare_gui_child("xdg-open hang", work(), context_), "xdg-open hang", "off",
                                          std::chrono::milliseconds(0));
  EXPECT_FALSE(running.is_error);
  EXPECT_NE(running.text.find(", still running); not a background job"), std::string::npos) << running.text;
}

TEST_F(GuiLaunch, OnlyAPlainOpenerLineLeavesTheSandbox) {
  auto plain = prepare_gui_child("xdg-open 'my doc.pdf'", work(), context_);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->command->args, (std::vector<std::string>{"-c", "exec \"$0\" \"$@\" </dev/null >/dev/null 2>&1",
                                                             "xdg-open", "my doc.pdf"}));
  EXPECT_FALSE(plain->sandbox_note);
  // Anything a shell would interpret runs as the ordinary shell command under the run's sandbox.
  for (const std::string_view text : {"xdg-open a; rm -rf x", "xdg-open $HOME/a", "xdg-open a > b", "xdg-open *.pdf"}) {
    auto shell = prepare_gui_child(text, work(), context_);
    ASSERT_TRUE(shell) << text;
    EXPECT_EQ(shell->command->args, (std::vector<std::string>{"-c", std::string(text)})) << text;
  }
}

TEST_F(GuiLaunch, ChainLinkOpensThroughTheGuiExecutor) {
  const auto output = execute_run_command({{"command", "true && xdg-open doc.pdf"}}, context_);
  EXPECT_FALSE(output.is_error) << output.text;
  EXPECT_NE(output.text.find("seg1=executor=gui-open"), std::string::npos) << output.text;
  EXPECT_NE(output.text.find("note: launched GUI (pid="), std::string::npos);
}

}  // namespace
}  // namespace hadrel::app::shell_tool
