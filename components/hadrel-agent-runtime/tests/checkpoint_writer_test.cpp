#include <hadrel_agent_runtime/checkpoint/checkpoint_file.hpp>
#include <hadrel_agent_runtime/checkpoint/checkpoint_writer.hpp>

#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <hadrel_core/session_tool_output_state.hpp>
#include <hadrel_db/main_store_migration.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/runtime.hpp>
#include <hadrel_util/siphash.hpp>

namespace hadrel::agent_runtime {
namespace checkpoint_writer_test {

namespace fs = std::filesystem;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The skeleton with each placeholder replaced by `body` (the ones of `skip` left as they are).
std::string filled_checkpoint(const std::string& body, std::set<int> skip = {}) {
  std::string text(checkpoint_skeleton());
  int section = 0;
  std::string out;
  std::istringstream lines(text);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (line.starts_with("## §")) ++section;
    if ((line == "（暂无）" || line == "（无）") && !skip.contains(section)) line = fmt::format("{} {}", body, section);
    if (!first) out += '\n';
    first = false;
    out += line;
  }
  return out + "\n";
}

repos::MessageRecord message(std::string id, std::string role, std::string content,
                             std::optional<std::string> source = std::nullopt) {
  repos::MessageRecord m;
  m.id = std::move(id);
  m.session_id = "s1";
  m.role = std::move(role);
  m.content = std::move(content);
  m.source = std::move(source);
  return m;
}

TEST(CheckpointFile, SkeletonAndUsability) {
  EXPECT_EQ(checkpoint_skeleton().size(), 1206u);
  EXPECT_TRUE(checkpoint_skeleton().starts_with(
      "# 会话检查点\n_由 checkpoint writer 自动维护；结构跨次保留，只更新各节内容。_\n\n## §1 当前意图\n"));
  EXPECT_TRUE(
      checkpoint_skeleton().ends_with("## §11 杂项备注\n_不属于 §1-§10 的待澄清问题、引用、旁观察。_\n（暂无）\n"));
  EXPECT_FALSE(checkpoint_text_is_usable(checkpoint_skeleton()));
  EXPECT_FALSE(checkpoint_text_is_usable("  \n"));
  EXPECT_TRUE(checkpoint_text_is_usable(filled_checkpoint("用户要求写一份季度报告")));
  // Eight sections suffice; seven do not.
  std::string eight = filled_checkpoint(repeat("内容", 20));
  for (int n : {9, 10, 11}) {
    const auto at = eight.find(fmt::format("## §{} ", n));
    eight.replace(at, 4, "### ");
  }
  EXPECT_TRUE(checkpoint_text_is_usable(eight));
  const auto at8 = eight.find("## §8 ");
  eight.replace(at8, 4, "### ");
  EXPECT_FALSE(checkpoint_text_is_usable(eight));
  // Body text under 80 characters is not enough.
  EXPECT_FALSE(checkpoint_text_is_usable(filled_checkpoint("短", {1, 2, 3, 4, 5, 6, 7, 8, 9})));
}

TEST(CheckpointFile, CoverageMarkerGuardsTheBody) {
  const std::string body = "# 会话检查点\nbody";
  CheckpointCoverage coverage{std::string("m3"), std::nullopt, 0, util::default_hash_str(body)};
  const std::string marker = checkpoint_coverage_marker(coverage);
  EXPECT_EQ(marker, fmt::format("\n<!-- hadrel-checkpoint-coverage-v1 "
                                "{{\"coveredThroughMessageId\":\"m3\",\"nextMessageId\":null,\"nextCharOffset\":0,"
                                "\"bodyHash\":\"{}\"}} -->",
                                coverage.body_hash));
  const auto parsed = parse_checkpoint_coverage(body + marker);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, body);
  EXPECT_EQ(parsed->second, coverage);

  EXPECT_FALSE(parse_checkpoint_coverage("edited " + body + marker));  // the hash no longer matches
  EXPECT_FALSE(parse_checkpoint_coverage(body + marker.substr(0, marker.size() - 4)));
  const std::string array_form = fmt::format("{}\n<!-- hadrel-checkpoint-coverage-v1 [null,\"m2\",7,\"{}\"] -->  ",
                                             body, util::default_hash_str(body));
  const auto from_array = parse_checkpoint_coverage(array_form);
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array->second.next_message_id, "m2");
  EXPECT_EQ(from_array->second.next_char_offset, 7u);
  const std::string no_hash = body + "\n<!-- hadrel-checkpoint-coverage-v1 {\"nextCharOffset\":0} -->";
  EXPECT_FALSE(parse_checkpoint_coverage(no_hash));
}

TEST(CheckpointFile, ExcerptContinuesWhereTheCoverageEnds) {
  const std::vector<repos::MessageRecord> messages = {
      message("m1", "user", "第一条"),
      message("m2", "assistant", "回答\n## §1 伪标题"),
      message("m3", "user", "继续", std::string("goal_continuation")),
      message("m4", "user", "最后"),
  };
  const auto all = build_checkpoint_excerpt(messages, {});
  EXPECT_EQ(all.text, "[user id=m1 chars=0..3]\n第一条\n[assistant id=m2 chars=0..17]\n【助手】回答\n\\## §1 伪标题\n"
                      "[user id=m4 chars=0..2]\n最后\n");
  EXPECT_EQ(all.coverage.covered_through_message_id, "m4");
  EXPECT_FALSE(all.coverage.next_message_id);

  const auto after = build_checkpoint_excerpt(messages, CheckpointCoverage{std::string("m2"), {}, 0, "h"});
  EXPECT_EQ(after.text, "[user id=m4 chars=0..2]\n最后\n");
  EXPECT_EQ(after.coverage.body_hash, "h");
  EXPECT_TRUE(build_checkpoint_excerpt(messages, CheckpointCoverage{std::string("m4"), {}, 0, ""}).text.empty());
}

TEST(CheckpointFile, LongMessagesAreCutOrPostponed) {
  const std::vector<repos::MessageRecord> user_long = {message("u1", "user", std::string(30000, 'a'))};
  const auto first = build_checkpoint_excerpt(user_long, {});
  EXPECT_EQ(first.coverage.next_message_id, "u1");
  EXPECT_EQ(first.coverage.next_char_offset, 23800u);
  EXPECT_FALSE(first.coverage.covered_through_message_id);
  const auto second = build_checkpoint_excerpt(user_long, first.coverage);
  EXPECT_TRUE(second.text.starts_with("[user id=u1 chars=23800..30000]\n"));
  EXPECT_EQ(second.coverage.covered_through_message_id, "u1");
  EXPECT_FALSE(second.coverage.next_message_id);

  const std::vector<repos::MessageRecord> mixed = {message("u1", "user", std::string(23000, 'a')),
                                                   message("a1", "assistant", std::string(1500, 'b'))};
  const auto stopped = build_checkpoint_excerpt(mixed, {});
  EXPECT_EQ(stopped.coverage.covered_through_message_id, "u1");  // the assistant message waits
  EXPECT_EQ(stopped.text.find("id=a1"), std::string::npos);
}

TEST(CheckpointFile, TranscriptAndFences) {
  repos::MessageRecord call = message("a", "assistant", "");
  call.tool_calls = std::vector<repos::ToolCall>{{"c1", "read_file", std::string(250, 'x'), std::nullopt}};
  const std::string transcript = render_message_transcript(
      {message("u", "user", " 你好 "), call, message("t", "tool", std::string(500, 'y')), message("s", "system", "x")});
  EXPECT_EQ(transcript, "【用户】你好\n【助手→工具】read_file(" + std::string(200, 'x') + "\u2026)\n【工具结果】" +
                            std::string(400, 'y') + "\u2026");

  EXPECT_EQ(strip_code_fence("```markdown\n# T\n```"), "# T");
  EXPECT_EQ(strip_code_fence("  plain  "), "plain");
  EXPECT_EQ(strip_code_fence("```\nno end"), "```\nno end");
  EXPECT_TRUE(has_all_section_headings(checkpoint_skeleton()));
  std::string missing(checkpoint_skeleton());
  missing.replace(missing.find("## §11"), 6, "## S11");
  EXPECT_FALSE(has_all_section_headings(missing));
}

class CheckpointWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TOLVANE_TEST_TMP");
    root_ = fs::path(base ? base : fs::temp_directory_path().string()) /
            ("checkpoint-" + util::generate_nanoid(util::kNanoidAlphabet, 10));
    fs::create_directories(root_);
    db_path_ = (root_ / "hadrel.sqlite").string();
    auto conn = db::migrate_main_store(db_path_);
    ASSERT_TRUE(conn) << conn.error().text();
    conn_.emplace(std::move(*conn));
    session_ = "s-" + util::generate_nanoid(util::kNanoidAlphabet, 8);
    ASSERT_TRUE(conn_->execute(
        fmt::format("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('{}', 't', 1, 1)", session_)));
    runtime_ = std::move(*util::Runtime::create({1, 1, "checkpoint-test"}));
  }
  void TearDown() override {
    runtime_.reset();
    conn_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void add_message(const std::string& id, const std::string& role, const std::string& content) {
    repos::MessageRecord m = message(id, role, content);
    m.session_id = session_;
    ASSERT_TRUE(repos::insert_message_row(*conn_, m));
  }

  // The writer answers `replies` in turn (the last one repeats) and counts its calls.
  SessionCheckpointRequest request(std::vector<std::expected<std::string, std::string>> replies) {
    SessionCheckpointRequest r;
    r.session_id = session_;
    r.session_dir = root_ / "sessions" / session_;
    r.db_path = db_path_;
    r.health = health_;
    r.diagnostics = [this](std::string_view line) { lines_.emplace_back(line); };
    r.writer_call = [this, replies](std::string system, std::string user)
        -> boost::asio::awaitable<std::expected<std::string, std::string>> {
      prompts_.push_back(user);
      EXPECT_TRUE(system.starts_with("你是 Tolvane 的 checkpoint writer——一个专职维护「会话检查点」的子智能体。"));
      if (on_call_) on_call_();
      co_return replies[std::min(prompts_.size() - 1, replies.size() - 1)];
    };
    return r;
  }
  CheckpointOutcome ensure(SessionCheckpointRequest r) {
    return runtime_->block_on(ensure_session_checkpoint(std::move(r)));
  }
  fs::path dir() const { return root_ / "sessions" / session_; }
  std::optional<std::string> file(std::string_view name) const {
    std::ifstream in(dir() / name);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  bool said(std::string_view text) const {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  fs::path root_;
  std::string db_path_;
  std::string session_;
  std::optional<db::DbConnection> conn_;
  std::unique_ptr<util::Runtime> runtime_;
  std::shared_ptr<CheckpointWriterHealth> health_ = std::make_shared<CheckpointWriterHealth>();
  std::vector<std::string> lines_;
  std::vector<std::string> prompts_;
  std::function<void()> on_call_;
};

TEST_F(CheckpointWriter, WritesOnceAndThenHasNothingNew) {
  add_message("m1", "user", "帮我整理季度报告");
  add_message("m2", "assistant", "好的");
  const std::string answer = filled_checkpoint("> 帮我整理季度报告，并按用户要求输出到 outputs/ 目录");
  EXPECT_EQ(ensure(request({"```markdown\n" + answer + "```"})), CheckpointOutcome::written);
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_TRUE(prompts_[0].starts_with("【现有 checkpoint.md】\n" + std::string(checkpoint_skeleton())));
  EXPECT_NE(prompts_[0].find("【当前任务树】\n（无任务）\n\n【自上次 checkpoint 以来的新增对话摘录】\n[user id=m1"),
            std::string::npos);
  EXPECT_TRUE(prompts_[0].ends_with("\n\n请输出调和后的完整 checkpoint.md。"));

  const auto written = file("checkpoint.md");
  ASSERT_TRUE(written);
  const auto parsed = parse_checkpoint_coverage(*written);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first + "\n", answer);
  EXPECT_EQ(parsed->second.covered_through_message_id, "m2");
  auto cursor = conn_->query_row(fmt::format("SELECT checkpoint_cursor FROM sessions WHERE id = '{}'", session_));
  ASSERT_TRUE(cursor && *cursor);
  EXPECT_EQ((*cursor)->get_string(0), "m2");

  EXPECT_EQ(ensure(request({"unused"})), CheckpointOutcome::nop_usable);
  EXPECT_EQ(prompts_.size(), 1u);  // nothing new: no model call
  EXPECT_EQ(health_->failures(), 0u);
}

TEST_F(CheckpointWriter, BrokenAnswersAreDiscardedAndCountedUntilTheDegradedSave) {
  add_message("m1", "user", "请记住我的偏好");
  std::string lacking = filled_checkpoint(repeat("正文", 30));
  lacking.replace(lacking.find("## §7"), 5, "## x7");
  EXPECT_EQ(ensure(request({lacking})), CheckpointOutcome::failed);
  EXPECT_TRUE(said("[checkpoint] 输出缺少分区标题，丢弃本次结果"));
  EXPECT_TRUE(said("[checkpoint] on-spot/writer 失败（累计 1 次）"));
  EXPECT_EQ(ensure(request({std::string(checkpoint_skeleton())})), CheckpointOutcome::failed);
  EXPECT_TRUE(said("[checkpoint] 输出仅脚手架或正文过少，丢弃本次结果"));
  EXPECT_FALSE(file("checkpoint-fallback.md"));
  EXPECT_EQ(ensure(request({std::unexpected(std::string("network down"))})), CheckpointOutcome::failed);
  EXPECT_TRUE(said("[checkpoint] LLM 调用失败: network down"));
  EXPECT_TRUE(said("[checkpoint] on-spot 达到失败上限，触发降级保存"));
  const auto degraded = file("checkpoint-fallback.md");
  ASSERT_TRUE(degraded);
  EXPECT_EQ(*degraded, "# 会话检查点（降级保存）\n\n> ⚠️ 本文件由降级机制生成（LLM writer 连续失败 3 次）。\n"
                       "> 内容为原始消息摘录，未经 LLM 结构化重写。\n\n## 消息摘录\n\n【用户】请记住我的偏好");
  EXPECT_FALSE(file("checkpoint.md"));
  EXPECT_TRUE(checkpoint_failure_limit_reached(*health_));

  // A success resets the count and removes the degraded file.
  EXPECT_EQ(ensure(request({filled_checkpoint("> 请记住我的偏好：所有报告用中文撰写并保留原始数据")})),
            CheckpointOutcome::written);
  EXPECT_EQ(health_->failures(), 0u);
  EXPECT_FALSE(file("checkpoint-fallback.md"));
}

TEST_F(CheckpointWriter, ARevertDuringTheCallDiscardsTheResult) {
  add_message("m1", "user", "开始");
  on_call_ = [this] { core::bump_session_invalidation_counter(session_); };
  EXPECT_EQ(ensure(request({filled_checkpoint("> 开始一个新的分析任务，用户要求逐步推进并记录过程")})),
            CheckpointOutcome::stale_generation);
  EXPECT_TRUE(said("[checkpoint] 会话 generation 已变（revert/delete），放弃落盘"));
  EXPECT_FALSE(file("checkpoint.md"));
  EXPECT_EQ(health_->failures(), 0u);
}

TEST_F(CheckpointWriter, OneWriterPerSession) {
  add_message("m1", "user", "开始");
  ASSERT_TRUE(claim_checkpoint_writer(session_));  // another writer is running
  auto waiting = request({"unused"});
  waiting.wait_limit = std::chrono::milliseconds(30);
  waiting.poll_interval = std::chrono::milliseconds(5);
  EXPECT_EQ(ensure(waiting), CheckpointOutcome::wait_timed_out);
  EXPECT_EQ(health_->failures(), 0u);
  EXPECT_TRUE(prompts_.empty());

  // The other writer leaves a usable file: the waiter is satisfied.
  fs::create_directories(dir());
  std::ofstream(dir() / "checkpoint.md") << filled_checkpoint("> 开始一项长期任务，记录用户的每一个明确要求");
  EXPECT_EQ(ensure(waiting), CheckpointOutcome::nop_usable);
  release_checkpoint_writer(session_);

  // The other writer ends during the wait without a usable file: a failure of this caller.
  fs::remove(dir() / "checkpoint.md");
  ASSERT_TRUE(claim_checkpoint_writer(session_));
  waiting.wait_limit = std::chrono::seconds(30);
  const auto outcome = runtime_->block_on([&]() -> boost::asio::awaitable<CheckpointOutcome> {
    // The other writer ends once the waiter has started waiting.
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [&]() -> boost::asio::awaitable<void> {
          co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
          release_checkpoint_writer(session_);
        },
        boost::asio::detached);
    co_return co_await ensure_session_checkpoint(waiting);
  }());
  EXPECT_EQ(outcome, CheckpointOutcome::nop_missing);
  EXPECT_EQ(health_->failures(), 1u);
  EXPECT_FALSE(checkpoint_writer_in_flight(session_));
}

TEST_F(CheckpointWriter, LongSectionsSpillToTheirOwnFile) {
  add_message("m1", "user", "记录所有细节");
  std::string long_body = "> " + repeat("细节", 900);  // 1802 characters in §7
  std::string answer = filled_checkpoint("> 记录所有细节并逐条整理成清单，保留用户原话");
  answer.replace(answer.find("> 记录所有细节并逐条整理成清单，保留用户原话 7"),
                 std::string("> 记录所有细节并逐条整理成清单，保留用户原话 7").size(), long_body);
  EXPECT_EQ(ensure(request({answer})), CheckpointOutcome::written);
  const auto spill = file("checkpoint-s7.md");
  ASSERT_TRUE(spill);
  EXPECT_TRUE(spill->starts_with("## §7 沉淀知识\n_本会话学到的、对后续任务可复用的事实。_\n" + long_body));
  EXPECT_NE(spill->find("<!-- spill-fp:"), std::string::npos);
  const auto main = file("checkpoint.md");
  ASSERT_TRUE(main);
  const std::string spill_path = (dir() / "checkpoint-s7.md").string();
  EXPECT_NE(main->find(fmt::format("字已外溢至 {}，需要细节时用 read_file 查看）", spill_path)), std::string::npos);
  EXPECT_NE(main->find("\n…（本节全文 18"), std::string::npos);
  EXPECT_EQ(main->find(long_body), std::string::npos);
}

}  // namespace checkpoint_writer_test
}  // namespace hadrel::agent_runtime
