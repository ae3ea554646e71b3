#include <hadrel_lib/agent/loop/loop_setup_ops.hpp>

#include <cmath>

#include <gtest/gtest.h>

#include <hadrel_lib/agent/loop/context_usage_snapshot.hpp>
#include <hadrel_llm/upstream_error.hpp>
#include <hadrel_repos/session_side_records.hpp>

#include "../../agent_run/agent_run_fakes.hpp"

namespace hadrel::app::agent_loop {
namespace loop_setup_ops_test {

using agent_run::agent_run_fakes::run_sync;

TEST(AssemblingPhase, AnnouncedOncePerRun) {
  agent_run::agent_run_fakes::RecordingSink sink;
  bool announced = false;
  for (int i = 0; i < 3; ++i) emit_assembling_context_phase(sink, "r1", announced);
  const auto phases = sink.of<agent_runtime::RunPhaseEvent>();
  ASSERT_EQ(phases.size(), 1u);
  EXPECT_EQ(phases[0].phase, "assembling_context");
  EXPECT_FALSE(phases[0].detail);
  EXPECT_FALSE(phases[0].auto_resolved_model_id);
}

TEST(SetupErrors, ShapeTheFailureLoopSetupAlreadyHas) {
  EXPECT_EQ(db_open_error("disk I/O error").message, "打开数据库失败: disk I/O error");
  EXPECT_EQ(run_id_error("invalid stable id").message, "invalid stable id");
  const auto coded = knowledge_binding_error({"知识库不可用", "network", "dns"});
  EXPECT_EQ(coded.kind, agent_setup::LoopExit::Kind::failed_error);
  EXPECT_EQ(coded.code, llm::llm_error_code_for_kind("network"));
  EXPECT_EQ(coded.error_kind, "network");
  EXPECT_EQ(coded.detail, "dns");
  const auto plain = knowledge_binding_error({"知识库不可用", std::nullopt, std::nullopt});
  EXPECT_EQ(plain.kind, agent_setup::LoopExit::Kind::failed_message);
  EXPECT_EQ(plain.message, "知识库不可用");
}

class RecordingMemory final : public core::MemoryPort {
 public:
  void enqueue_session_extraction(const core::MemoryCallerContext& caller, std::string_view session_id,
                                  std::string_view project) override {
    calls.push_back(caller.tenant_id + "|" + std::string(session_id) + "|" + std::string(project));
  }
  std::vector<std::string> calls;
};

TEST(MemoryExtraction, QueuedOnlyForAResolvedProject) {
  auto memory = std::make_shared<RecordingMemory>();
  run_sync(enqueue_session_memory_extraction("/work/a", "s1", {"tenant", "run"}, memory));
  EXPECT_TRUE(memory->calls.empty());  // no resolver installed
  core::install_memory_project_resolver([](std::string_view path) -> std::optional<std::string> {
    if (path == "/work/a") return "project-a";
    return std::nullopt;
  });
  run_sync(enqueue_session_memory_extraction("/work/a", "s1", {"tenant", "run"}, memory));
  run_sync(enqueue_session_memory_extraction("/elsewhere", "s1", {"tenant", "run"}, memory));
  core::install_memory_project_resolver({});
  EXPECT_EQ(memory->calls, std::vector<std::string>{"tenant|s1|project-a"});
}

class ContextUsageRows : public agent_run::agent_run_fakes::RunStore {};

TEST_F(ContextUsageRows, OneRowPerSessionHoldsTheLatestRunAndNullForNotANumber) {
  repos::ContextUsageSnapshot first;
  first.used_tokens = 10;
  first.categories.push_back({"system", "System", "ctx.system", 4, 5, std::nullopt, {}});
  repos::ContextUsageSnapshot second = first;
  second.usage_percent = std::nan("");
  {
    core::CoreDbLock lock(*store_);
    persist_context_usage(lock.connection(), "s1", "r1", first);
    persist_context_usage(lock.connection(), "s1", "r2", second);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_context_usage WHERE session_id = 's1'"), 1);
  EXPECT_EQ(text("SELECT run_id FROM session_context_usage WHERE session_id = 's1'"), "r2");
  const auto stored = nlohmann::json::parse(text("SELECT snapshot_json FROM session_context_usage WHERE session_id = 's1'"));
  EXPECT_TRUE(stored["usagePercent"].is_null());
  EXPECT_EQ(stored["usedTokens"], 10);
  EXPECT_EQ(stored["categories"][0].size(), 5u);
  const std::string raw = text("SELECT snapshot_json FROM session_context_usage WHERE session_id = 's1'");
  EXPECT_EQ(raw.rfind(R"({"usedTokens":10,"totalTokens":0,"usagePercent":null,)", 0), 0u) << raw;
}

}  // namespace loop_setup_ops_test
}  // namespace hadrel::app::agent_loop
