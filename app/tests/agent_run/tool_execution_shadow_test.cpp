#include <hadrel_lib/agent/run/tool_execution_shadow.hpp>

#include <gtest/gtest.h>

#include <hadrel_agent_core/context/runtime_observation.hpp>
#include <hadrel_util/clock.hpp>

#include "agent_run_fakes.hpp"

namespace hadrel::app::agent_run {
namespace tool_execution_shadow_test {

using agent_run_fakes::run_sync;
using nlohmann::json;

class ObservationLog final : public agent_core::RuntimeObservationSink {
 public:
  void record(agent_core::RuntimeObservation observation) override {
    std::lock_guard guard(mutex);
    seen.push_back(std::move(observation));
  }
  std::mutex mutex;
  std::vector<agent_core::RuntimeObservation> seen;
};

class ToolExecutionLedger : public agent_run_fakes::RunStore {
 protected:
  void SetUp() override {
    RunStore::SetUp();
    agent_core::install_runtime_observation_sink(log_);
  }
  void TearDown() override {
    agent_core::install_runtime_observation_sink(nullptr);
    RunStore::TearDown();
  }
  LedgerContext context(bool on = true) { return LedgerContext{"r1", "s1", on}; }
  tools_core::ToolEffectProfile effect(types::EffectClass effect_class = types::EffectClass::local_idempotent,
                                       bool receipt = false) {
    tools_core::ToolEffectProfile profile;
    profile.effect_class = effect_class;
    profile.retry_class = types::RetryClass::safe;
    profile.receipt_capable = receipt;
    return profile;
  }
  std::optional<LedgerClaim> begin(const std::string& call, json args,
                                   tools_core::ToolEffectProfile profile, bool on = true) {
    return run_sync(ledger_begin(store_, context(on), std::nullopt, call, "write_file", std::move(args), profile));
  }
  std::vector<std::string> reasons() {
    std::lock_guard guard(log_->mutex);
    std::vector<std::string> out;
    for (const auto& o : log_->seen) out.push_back(o.code.value_or(""));
    return out;
  }

  std::shared_ptr<ObservationLog> log_ = std::make_shared<ObservationLog>();
};

TEST(LedgerArguments, CanonicalFormIgnoresMemberOrder) {
  auto a = canonical_tool_arguments(json::parse(R"({"b":1,"a":{"y":[2,1],"x":null}})"));
  auto b = canonical_tool_arguments(json::parse(R"({"a":{"x":null,"y":[2,1]},"b":1})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, R"({"a":{"x":null,"y":[2,1]},"b":1})");
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(tool_action_sha256("write_file", *a), tool_action_sha256("write_file", *b));
  EXPECT_EQ(tool_action_sha256("t", "{}").size(), 64u);
}

TEST_F(ToolExecutionLedger, OffOrPureReadWritesNothing) {
  EXPECT_FALSE(begin("call_1", json::object(), effect(), false));
  EXPECT_FALSE(begin("call_2", json::object(), effect(types::EffectClass::pure_read)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tool_executions"), 0);
  EXPECT_TRUE(reasons().empty());
}

TEST_F(ToolExecutionLedger, ClaimThenSucceed) {
  const auto before = util::now_unix_ms();
  auto claim = begin("call_1", json{{"path", "a.txt"}}, effect());
  ASSERT_TRUE(claim);
  EXPECT_TRUE(claim->claimed);
  EXPECT_EQ(claim->status, types::ToolExecutionState::dispatching);
  EXPECT_EQ(claim->revision, 2);
  EXPECT_EQ(text("SELECT lease_owner FROM tool_executions"), "shadow:r1");
  EXPECT_GE(count("SELECT lease_expires_at FROM tool_executions"), before + kLedgerLeaseMs);
  EXPECT_EQ(count("SELECT attempts FROM tool_executions"), 1);
  EXPECT_EQ(count("SELECT generation FROM tool_executions"), 3);
  EXPECT_EQ(text("SELECT idempotency_scope FROM tool_executions"), "write_file:r1");
  EXPECT_EQ(text("SELECT idempotency_key FROM tool_executions"), "call_1");

  run_sync(ledger_complete_success(store_, context(), *claim, std::nullopt, std::nullopt));
  EXPECT_EQ(text("SELECT status FROM tool_executions"), "succeeded");
  EXPECT_EQ(text("SELECT result_json FROM tool_executions"), R"({"isError":false})");
  EXPECT_EQ(text("SELECT lease_owner FROM tool_executions"), "<null>");
  EXPECT_EQ(count("SELECT revision FROM tool_executions"), 3);
  // A replay with the same outcome is accepted without a write.
  auto again = begin("call_1", json{{"path", "a.txt"}}, effect());
  ASSERT_TRUE(again);
  run_sync(ledger_complete_success(store_, context(), *again, std::nullopt, std::nullopt));
  EXPECT_EQ(count("SELECT revision FROM tool_executions"), 3);
  EXPECT_TRUE(reasons().empty());
}

TEST_F(ToolExecutionLedger, ReceiptCapableWithoutReceiptStaysDispatching) {
  auto claim = begin("call_1", json::object(), effect(types::EffectClass::external_idempotent, true));
  ASSERT_TRUE(claim);
  run_sync(ledger_complete_success(store_, context(), *claim, std::nullopt, std::nullopt));
  EXPECT_EQ(text("SELECT status FROM tool_executions"), "dispatching");
  EXPECT_EQ(reasons(), std::vector<std::string>{"DOMAIN_RECEIPT_MISSING"});

  auto second = begin("call_2", json::object(), effect(types::EffectClass::external_idempotent, true));
  run_sync(ledger_complete_success(store_, context(), *second, json{{"deliveryId", "d1"}}, std::nullopt));
  EXPECT_EQ(text("SELECT receipt_json FROM tool_executions WHERE tool_call_id = 'call_2'"), R"({"deliveryId":"d1"})");
}

TEST_F(ToolExecutionLedger, FailureKeepsBoundedTexts) {
  auto claim = begin("call_1", json::object(), effect());
  ASSERT_TRUE(claim);
  std::string output(10000, 'e');
  run_sync(ledger_complete_failure(store_, context(), *claim, output, std::string("execution")));
  EXPECT_EQ(text("SELECT status FROM tool_executions"), "failed");
  EXPECT_EQ(text("SELECT error_code FROM tool_executions"), "DOMAIN_OUTCOME_ERROR");
  EXPECT_EQ(text("SELECT error_message FROM tool_executions"), std::string(500, 'e') + "…");
  auto result = json::parse(text("SELECT result_json FROM tool_executions"));
  EXPECT_EQ(result["output"].get<std::string>().size(), 8192u);
  EXPECT_EQ(result["errorOrigin"], "execution");
  EXPECT_EQ(text("SELECT result_json FROM tool_executions").substr(0, 30), R"({"isError":true,"errorOrigin":)");

  auto capable = begin("call_2", json::object(), effect(types::EffectClass::external_idempotent, true));
  run_sync(ledger_complete_failure(store_, context(), *capable, "line one\nline two", std::nullopt));
  EXPECT_EQ(text("SELECT status FROM tool_executions WHERE tool_call_id = 'call_2'"), "unknown");
  EXPECT_EQ(text("SELECT error_message FROM tool_executions WHERE tool_call_id = 'call_2'"), "line one line two");
}

TEST_F(ToolExecutionLedger, SameIdempotencyKeyWithOtherArgumentsIsReported) {
  ASSERT_TRUE(begin("call_1", json{{"idempotencyKey", " k1 "}, {"text", "a"}}, effect()));
  EXPECT_FALSE(begin("call_2", json{{"idempotencyKey", "k1"}, {"text", "b"}}, effect()));
  EXPECT_EQ(reasons(), std::vector<std::string>{"LEDGER_WRITE_FAILED"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM tool_executions"), 1);
}

TEST_F(ToolExecutionLedger, ExpiredLeaseIsRetriedOnlyWhenSafe) {
  auto insert = [&](const std::string& call, const std::string& effect_class, const std::string& retry) {
    exec("INSERT INTO tool_executions (id, run_id, session_id, generation, tool_call_id, tool_name, action_sha256, "
         "payload_json, effect_class, retry_class, idempotency_scope, idempotency_key, initial_status, status, "
         "revision, attempts, lease_owner, lease_expires_at, created_at, updated_at) VALUES ('row_" + call +
         "', 'r1', 's1', 3, '" + call + "', 'write_file', 'h', '{}', '" + effect_class + "', '" + retry +
         "', 'write_file:r1', '" + call + "', 'ready', 'dispatching', 4, 1, 'shadow:old', 1000, 1, 1)");
  };
  insert("safe", "local_idempotent", "safe");
  insert("risky", "irreversible", "never");
  core::CoreDbLock lock(*store_);
  auto safe = claim_ledger_row(lock.connection(), "r1", "safe", "write_file", false, 5000);
  ASSERT_TRUE(safe.claim);
  EXPECT_EQ(safe.claim->revision, 6);
  auto risky = claim_ledger_row(lock.connection(), "r1", "risky", "write_file", false, 5000);
  EXPECT_FALSE(risky.claim);
  EXPECT_TRUE(risky.not_claimable);
  auto live = claim_ledger_row(lock.connection(), "r1", "safe", "write_file", false, 5000);
  EXPECT_FALSE(live.claim);
  auto status = lock->query_row("SELECT status, completed_at FROM tool_executions WHERE id = 'row_risky'");
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->get_string(0).value_or(""), "unknown");
  EXPECT_EQ((*status)->get_opt_i64(1).value_or(std::nullopt), 5000);
}

}  // namespace tool_execution_shadow_test
}  // namespace hadrel::app::agent_run
