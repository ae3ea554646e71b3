#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <hadrel_lib/host/product_dispatch/dispatch.hpp>
#include <hadrel_repos/artifacts_repo.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_repos/subagent_runs.hpp>
#include <hadrel_util/runtime.hpp>
#include <hadrel_util/staged_publication.hpp>

#include "run_commands_store.hpp"

namespace hadrel::app::product_dispatch {
namespace run_commands_test {

namespace fs = std::filesystem;

class RunCommands : public run_commands_store::RunCommandStore {
 protected:
  void add_message(const std::string& id, std::int64_t created_at) {
    repos::MessageRecord message;
    message.id = id;
    message.session_id = "s1";
    message.role = "user";
    message.content = "text " + id;
    message.created_at = created_at;
    ASSERT_TRUE(repos::insert_message_row(conn(), message));
  }
  std::vector<std::string> message_ids(const nlohmann::json& args) {
    auto answer = runs("get_messages", args);
    EXPECT_TRUE(answer) << answer.error();
    std::vector<std::string> ids;
    for (const auto& m : answer.value_or(nlohmann::json::array())) ids.push_back(m["id"]);
    return ids;
  }
  void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Runs a command on a process runtime, as the host does.
  CommandResult runs_on_runtime(std::string_view name, nlohmann::json args) {
    auto runtime = util::Runtime::create({1, 1}).value();
    return runtime->block_on(handle_runs_command(context_, name, std::move(args)));
  }
};

TEST_F(RunCommands, LifecycleNamesPointToTheirMethods) {
  struct Case {
    std::string_view name, message, hint;
  };
  for (const Case& c : {Case{"start_run", "use agent.run", "运行生命周期走 JSON-RPC 方法 agent.run"},
                        Case{"abort_run", "use agent.stop", "运行生命周期走 JSON-RPC 方法 agent.stop"},
                        Case{"approve_run", "use approval.resolve", "审批走 JSON-RPC 方法 approval.resolve"},
                        Case{"answer_question", "use question.answer", "提问回答走 JSON-RPC 方法 question.answer"}}) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, dispatch_product_command(c.name, {{"goal", "x"}}, context_),
                                      boost::asio::use_future);
    io.run();
    auto answer = done.get();
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(nlohmann::json::parse(answer.error()),
              (nlohmann::json{{"code", "use-agent-run"}, {"message", c.message}, {"hint", c.hint}}));
  }
}

TEST_F(RunCommands, GetMessagesPagesOnlyWithANonNegativeIntegerLimit) {
  for (int i = 1; i <= 3; ++i) add_message("m" + std::to_string(i), i * 10);
  const std::vector<std::string> all{"m1", "m2", "m3"};
  EXPECT_EQ(message_ids({{"sessionId", "s1"}}), all);
  EXPECT_EQ(message_ids({{"sessionId", "s1"}, {"limit", 0}}), std::vector<std::string>{"m3"});
  EXPECT_EQ(message_ids({{"sessionId", "s1"}, {"limit", 5000}}), all);
  EXPECT_EQ(message_ids({{"sessionId", "s1"}, {"limit", -3}}), all);
  EXPECT_EQ(message_ids({{"sessionId", "s1"}, {"limit", 2.5}}), all);
  EXPECT_EQ(message_ids({{"sessionId", "s1"}, {"limit", 5}, {"beforeCreatedAt", 30}}),
            (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(message_ids({{"sessionId", "s1"}, {"limit", 1}, {"beforeCreatedAt", 30}, {"beforeId", "m3"}}),
            std::vector<std::string>{"m2"});
  EXPECT_EQ(runs("get_messages", nlohmann::json::object()).error(), "sessionId required");
}

TEST_F(RunCommands, DeleteMessagesCountsTheStringIds) {
  add_message("m1", 1);
  add_message("m2", 2);
  add_message("m3", 3);
  auto deleted = runs("delete_messages", {{"ids", {"m1", 7, "m3"}}});
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, (nlohmann::json{{"ok", true}, {"count", 2}}));
  EXPECT_EQ(message_ids({{"sessionId", "s1"}}), std::vector<std::string>{"m2"});
  EXPECT_EQ(runs("delete_messages").value_or(nullptr), (nlohmann::json{{"ok", true}, {"count", 0}}));
}

TEST_F(RunCommands, ListArtifactsKeepsPrimaryUnlessIntermediatesAsked) {
  for (const char* path : {"/w/outputs/report.docx", "/w/work/scratch.tmp"}) {
    repos::ArtifactRecord record;
    record.session_id = "s1";
    record.kind = "file";
    record.title = path;
    record.path = path;
    ASSERT_TRUE(repos::upsert_artifact_unversioned(conn(), record));
  }
  auto primary = runs("list_artifacts", {{"sessionId", "s1"}});
  ASSERT_TRUE(primary) << primary.error();
  ASSERT_EQ(primary->size(), 1u);
  EXPECT_EQ((*primary)[0]["path"], "/w/outputs/report.docx");
  EXPECT_EQ(runs("list_artifacts", {{"sessionId", "s1"}, {"includeIntermediate", "yes"}})->size(), 1u);
  EXPECT_EQ(runs("list_artifacts", {{"sessionId", "s1"}, {"includeIntermediate", true}})->size(), 2u);
}

TEST_F(RunCommands, ReadArtifactAsTextOrBase64) {
  const fs::path binary = dir_ / "blob.bin";
  write_file(binary, std::string("\xff\xfe\x00" "A", 4));
  const fs::path text = dir_ / "note.txt";
  write_file(text, "héllo");

  EXPECT_EQ(runs("read_artifact_text", {{"path", text.string()}}).value_or(nullptr), "héllo");
  auto refused = runs("read_artifact_text", {{"path", binary.string()}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("读取文件失败: ")) << refused.error();
  EXPECT_EQ(runs("read_artifact_binary", {{"path", binary.string()}}).value_or(nullptr),
            (nlohmann::json{{"base64", "//4AQQ=="}}));
  auto missing = runs("read_artifact_binary", {{"path", (dir_ / "none").string()}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("读取文件失败: ")) << missing.error();
  EXPECT_EQ(runs("read_artifact_text").error(), "path required");
}

TEST_F(RunCommands, UploadSanitisesTheNameAndRefusesBadBase64) {
  auto stored = runs("upload_file", {{"name", "a/b:c.txt"}, {"base64", "aGk="}});
  ASSERT_TRUE(stored) << stored.error();
  const std::string id = (*stored)["id"];
  EXPECT_EQ(id.size(), 21u);
  EXPECT_EQ((*stored)["name"], "a_b_c.txt");
  EXPECT_EQ((*stored)["size"], 2);
  const fs::path path = std::string((*stored)["path"]);
  EXPECT_EQ(path, core_->paths.uploads_dir / (id + "_a_b_c.txt"));
  EXPECT_EQ(read_file(path), "hi");

  auto unnamed = runs("upload_file", {{"base64", ""}});
  EXPECT_EQ(unnamed.error(), "base64 required");
  auto plain = runs("upload_file", {{"base64", "AA=="}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(std::string((*plain)["path"]).ends_with("_upload.bin"));

  const auto before = std::distance(fs::directory_iterator(core_->paths.uploads_dir), fs::directory_iterator());
  for (const char* bad : {"aGk", "a=Gk", "aG!k", "aGl="}) {
    auto refused = runs("upload_file", {{"base64", bad}});
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().starts_with("base64 decode: ")) << refused.error();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(core_->paths.uploads_dir), fs::directory_iterator()), before);
}

TEST_F(RunCommands, SubagentRunsListDetailAndKill) {
  for (const char* id : {"sub-a", "sub-b", "sub-done"})
    ASSERT_TRUE(repos::insert_subagent_run(conn(), id, "r1", "", "s1", "worker", "task", std::nullopt, "/w",
                                           std::nullopt, 1));
  ASSERT_TRUE(repos::insert_subagent_run(conn(), "sub-child", "sub-a", "r1", "s1", "worker", "t", std::nullopt, "/w",
                                         std::nullopt, 2));
  ASSERT_TRUE(repos::finish_subagent_run(conn(), "sub-done", "succeeded", "done", std::nullopt, std::nullopt));
  ASSERT_TRUE(repos::insert_subagent_run(conn(), "sub-x", "r2", "", "s2", "worker", "t", std::nullopt, "/w",
                                         std::nullopt, 1));

  EXPECT_EQ(runs("list_subagent_runs", {{"sessionId", "s1"}})->size(), 3u);
  EXPECT_EQ(runs("list_subagent_runs", {{"sessionId", "s1"}, {"activeOnly", 0}})->size(), 3u);
  EXPECT_EQ(runs("list_subagent_runs", {{"sessionId", "s1"}, {"activeOnly", false}})->size(), 4u);

  auto detail = runs("get_subagent_run_detail", {{"sessionId", "s1"}, {"subRunId", "sub-done"}});
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ((*detail)["reportSource"], "preview");
  EXPECT_EQ((*detail)["report"], "done");
  EXPECT_FALSE(runs("get_subagent_run_detail", {{"sessionId", "s1"}, {"subRunId", "sub-x"}}));
  EXPECT_EQ(runs("get_subagent_run_detail", {{"sessionId", "s1"}, {"id", "sub-a"}}).error(), "subRunId required");

  struct Kill {
    nlohmann::json args;
    std::string message;
  };
  for (const Kill& k : {
           Kill{{{"sessionId", "s1"}, {"id", "sub-a"}}, "已请求取消子代理 sub-a。"},
           Kill{{{"sessionId", "s1"}, {"subRunId", "sub-done"}}, "子代理 sub-done 已结束。"},
           Kill{{{"sessionId", "s1"}, {"subRunId", "sub-x"}}, "子代理 sub-x 不属于当前会话。"},
           Kill{{{"sessionId", "s1"}, {"subRunId", "nobody"}}, "未找到子代理 nobody。"},
       }) {
    EXPECT_EQ(runs("kill_subagent_run", k.args).value_or(nullptr), (nlohmann::json{{"message", k.message}}))
        << k.args.dump();
  }
  // The child went with its parent.
  auto child = repos::get_subagent_run(conn(), "sub-child");
  ASSERT_TRUE(child && *child);
  EXPECT_EQ((*child)->status, "cancelled");
  EXPECT_EQ(runs("kill_subagent_run", {{"sessionId", "s1"}}).error(), "id required");
}

TEST_F(RunCommands, FileBackupsListAndRestoreOnTheRuntime) {
  const fs::path source = core_->paths.workspace_dir / "proj" / "a.txt";
  write_file(source, "changed");
  write_file(source.parent_path() / util::kBackupDirName / "a.txt.bak", "original");

  EXPECT_EQ(runs("list_file_backups").error(), "task runtime is unavailable");

  auto listed = runs_on_runtime("list_file_backups", nlohmann::json::object());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  const auto backup = (*listed)[0];
  EXPECT_EQ(backup["kind"], "writeBackup");
  EXPECT_EQ(fs::path(std::string(backup["sourcePath"])), source);

  EXPECT_EQ(runs_on_runtime("restore_file_backup", nlohmann::json::object()).error(), "需要 backupPath 或 id");
  EXPECT_EQ(runs_on_runtime("restore_file_backup", {{"id", backup["id"]}, {"backupPath", "/elsewhere.bak"}}).error(),
            "找不到该备份副本");
  auto restored = runs_on_runtime("restore_file_backup", {{"id", backup["id"]}});
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, backup);
  EXPECT_EQ(read_file(source), "original");
}

}  // namespace run_commands_test
}  // namespace hadrel::app::product_dispatch
