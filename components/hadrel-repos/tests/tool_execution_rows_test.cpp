#include <hadrel_repos/tool_execution_rows.hpp>
#include <hadrel_repos/tool_executions.hpp>

#include <gtest/gtest.h>

#include "row_spec.hpp"

#include <string>
#include <utility>
#include <vector>

namespace hadrel::repos {
namespace tool_execution_rows_test {

using db::DbValue;

TEST(ScopedRuleTool, SplitsOnlyWellFormedScopedTexts) {
  struct Case {
    std::string text;
    RuleTool expected;
  };
  const std::vector<Case> cases = {
      {"@s/proj/shell", ScopedRuleTool{"proj", "shell"}},
      {"@s/proj/mcp/files/*", ScopedRuleTool{"proj", "mcp/files/*"}},
      {"@s/p/x", ScopedRuleTool{"p", "x"}},
      {"@s/", std::string("@s/")},
      {"@s//shell", std::string("@s//shell")},
      {"@s/proj/", std::string("@s/proj/")},
      {"@s/proj", std::string("@s/proj")},
      {"shell", std::string("shell")},
      {"@S/proj/shell", std::string("@S/proj/shell")},
      {" @s/proj/shell", std::string(" @s/proj/shell")},
      {"", std::string()},
      {"@s", std::string("@s")},
  };
  for (const auto& c : cases) EXPECT_EQ(split_scoped_rule_tool(c.text), c.expected) << c.text;
}

TEST(JsonStringColumns, MapReader) {
  auto ordered = parse_json_string_map(R"({"B":"2","A":"1"})");
  ASSERT_TRUE(ordered);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *ordered) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(parse_json_string_map(R"({"K":"first","K":"second"})"),
            (std::map<std::string, std::string>{{"K", "second"}}));
  EXPECT_EQ(parse_json_string_map("{}"), (std::map<std::string, std::string>{}));
  for (std::string bad : {"", R"({"A":1})", R"({"A":null})", R"(["A"])", R"({"A":"x"} {})"}) {
    EXPECT_FALSE(parse_json_string_map(bad)) << bad;
  }
}

TEST(JsonStringColumns, OptionalListColumn) {
  using List = std::optional<std::vector<std::string>>;
  const std::vector<std::pair<std::optional<std::string>, List>> cases = {
      {std::nullopt, std::nullopt},
      {std::string(), std::nullopt},
      {std::string("[1]"), std::nullopt},
      {std::string("not json"), std::nullopt},
      {std::string("[]"), List(std::vector<std::string>{})},
      {std::string(R"(["x","y"])"), List(std::vector<std::string>{"x", "y"})},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(read_optional_string_list_column(value), expected) << value.value_or("<NULL>");
  }
}

// A complete `tool_executions` row whose columns can be replaced or removed.
row_spec::RowSpec execution_row() {
  row_spec::RowSpec r;
  r.columns = {
      {"id", DbValue::text("e1")},
      {"run_id", DbValue::text("r1")},
      {"session_id", DbValue::text("s1")},
      {"generation", DbValue::integer(0)},
      {"assistant_message_id", DbValue::null()},
      {"tool_call_id", DbValue::text("c1")},
      {"tool_name", DbValue::text("shell")},
      {"action_sha256", DbValue::text("abc")},
      {"payload_json", DbValue::text("{\"a\":1}")},
      {"effect_class", DbValue::text("unknown")},
      {"retry_class", DbValue::text("safe")},
      {"idempotency_scope", DbValue::text("run:r1")},
      {"idempotency_key", DbValue::text("k1")},
      {"initial_status", DbValue::text("planned")},
      {"status", DbValue::text("failed_retryable")},
      {"revision", DbValue::integer(2)},
      {"attempts", DbValue::integer(1)},
      {"lease_owner", DbValue::null()},
      {"lease_expires_at", DbValue::null()},
      {"result_json", DbValue::null()},
      {"receipt_json", DbValue::null()},
      {"error_code", DbValue::null()},
      {"error_message", DbValue::null()},
      {"started_at", DbValue::null()},
      {"completed_at", DbValue::null()},
      {"created_at", DbValue::integer(1)},
      {"updated_at", DbValue::integer(2)},
  };
  return r;
}

TEST(ToolExecutionRowDecoding, AcceptsEveryVocabularyWordAndKeepsPayloadText) {
  auto decoded = decode_tool_execution_row(execution_row().set("payload_json", DbValue::text("not json")).row());
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->effect_class, EffectClass::unknown);
  EXPECT_EQ(decoded->retry_class, RetryClass::safe);
  EXPECT_EQ(decoded->initial_status, ToolExecutionState::planned);
  EXPECT_EQ(decoded->status, ToolExecutionState::failed_retryable);
  EXPECT_EQ(decoded->payload_json, "not json");

  for (std::string word : {"pure_read", "local_idempotent", "external_idempotent", "irreversible", "unknown"}) {
    EXPECT_TRUE(decode_tool_execution_row(execution_row().set("effect_class", DbValue::text(word)).row())) << word;
  }
  for (std::string word : {"safe", "reconcile_then_retry", "never"}) {
    EXPECT_TRUE(decode_tool_execution_row(execution_row().set("retry_class", DbValue::text(word)).row())) << word;
  }
  for (std::string word : {"planned", "waiting_approval", "ready", "dispatching", "succeeded", "failed_retryable",
                           "failed", "unknown", "cancelled"}) {
    EXPECT_TRUE(decode_tool_execution_row(execution_row().set("status", DbValue::text(word)).row())) << word;
  }
}

TEST(ToolExecutionRowDecoding, FailuresInReadingOrder) {
  struct Case {
    std::string name;
    row_spec::RowSpec row;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown effect", execution_row().set("effect_class", DbValue::text("direct")),
       "invalid parameter: unknown EffectClass: direct"},
      {"retry in wrong case", execution_row().set("retry_class", DbValue::text("Never")),
       "invalid parameter: unknown RetryClass: Never"},
      {"unknown status", execution_row().set("status", DbValue::text("running")),
       "invalid parameter: unknown ToolExecutionState: running"},
      {"unknown initial status", execution_row().set("initial_status", DbValue::text("new")),
       "invalid parameter: unknown ToolExecutionState: new"},
      // Columns up to payload_json are read before any word is parsed.
      {"unknown effect, missing payload",
       execution_row().set("effect_class", DbValue::text("direct")).drop("payload_json"),
       "no such column: payload_json"},
      // The idempotency columns are read before the states are parsed.
      {"unknown status, missing key", execution_row().set("status", DbValue::text("x")).drop("idempotency_key"),
       "no such column: idempotency_key"},
      {"unknown retry before missing key", execution_row().set("retry_class", DbValue::text("x")).drop("idempotency_key"),
       "invalid parameter: unknown RetryClass: x"},
      {"null tool name", execution_row().set("tool_name", DbValue::null()), "unexpected NULL for String"},
      {"null attempts", execution_row().set("attempts", DbValue::null()), "unexpected NULL for i64"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_tool_execution_row(c.row.row());
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().text(), c.error) << c.name;
  }
}

}  // namespace tool_execution_rows_test
}  // namespace hadrel::repos
