#include <hadrel_lib/host/agent_backend.hpp>

#include <gtest/gtest.h>

#include <hadrel_lib/run/live_run_controls.hpp>

namespace hadrel::app {
namespace agent_backend_test {

TEST(AgentBackendRegistry, ListsLiveRunsSortedAndForgetsEndedOnes) {
  AgentBackend backend(AgentBackendConfig{"/data", std::nullopt, std::nullopt, nullptr, nullptr});
  std::shared_ptr<LiveRunControl> live_a;  // an empty handle is still an entry of the table
  register_live_run_control("r-b", live_a);
  register_live_run_control("r-a", live_a);
  backend.record_rpc_run("r-b");
  backend.record_rpc_run("r-a");
  backend.record_rpc_run("r-gone");  // ended without a stop: no live control
  EXPECT_EQ(backend.list_active_rpc_runs(), (std::vector<std::string>{"r-a", "r-b"}));

  remove_live_run_control("r-a", live_a);
  EXPECT_EQ(backend.list_active_rpc_runs(), (std::vector<std::string>{"r-b"}));
  register_live_run_control("r-gone", live_a);  // pruned ids do not come back
  EXPECT_EQ(backend.list_active_rpc_runs(), (std::vector<std::string>{"r-b"}));
  remove_live_run_control("r-b", live_a);
  remove_live_run_control("r-gone", live_a);
}

TEST(HealthSnapshot, OptionalMembersFollowTheirSources) {
  const std::optional<nlohmann::json> object_caps = nlohmann::json{{"hostKind", "desktop"}, {"x", 1}};
  const std::optional<nlohmann::json> array_caps = nlohmann::json::array({1});
  const std::optional<nlohmann::json> no_caps;
  const auto uptime = std::chrono::nanoseconds(1'999'900'000);

  const HealthSnapshotEncoder full("/d", std::string("b1"), object_caps, std::string(" embed "));
  auto with_object = nlohmann::json::parse(full.encode(uptime, {"r-a", "r-b"}));
  EXPECT_EQ(with_object["uptimeMs"], 1999);
  EXPECT_EQ(with_object["runId"], "r-a");
  EXPECT_EQ(with_object["runIds"], nlohmann::json::array({"r-a", "r-b"}));
  EXPECT_EQ(with_object["hostProfile"], "embed");
  EXPECT_EQ(with_object["hostKind"], "desktop");
  EXPECT_EQ(with_object["capabilities"], *object_caps);
  EXPECT_EQ(with_object["buildId"], "b1");

  const HealthSnapshotEncoder arrays("/d", std::string("b1"), array_caps, std::string("   "));
  auto with_array = nlohmann::json::parse(arrays.encode(uptime, {}));
  EXPECT_TRUE(with_array["runId"].is_null());
  EXPECT_EQ(with_array["runIds"], nlohmann::json::array());
  EXPECT_FALSE(with_array.contains("hostProfile"));
  EXPECT_FALSE(with_array.contains("hostKind"));
  EXPECT_EQ(with_array["capabilities"], *array_caps);

  const HealthSnapshotEncoder bare("/d", std::nullopt, no_caps, std::nullopt);
  auto bare_snapshot = nlohmann::json::parse(bare.encode(uptime, {}));
  EXPECT_FALSE(bare_snapshot.contains("capabilities"));
  EXPECT_FALSE(bare_snapshot.contains("buildId"));
}

// The text is the one a JSON tree of the same members encodes to: members in
// ascending name order, compact, strings escaped alike.
TEST(HealthSnapshot, TextIsTheCompactSortedEncoding) {
  const std::optional<nlohmann::json> caps = nlohmann::json{{"hostKind", "desk\"top"}, {"z", {1, 2}}};
  const HealthSnapshotEncoder encoder("/data/\u00e9t\u00e9", std::string("b-7"), caps, std::string("\tpro\u0001"));
  const auto text = encoder.encode(std::chrono::milliseconds(42), {"r\"1", "r2"});
  nlohmann::json expected = nlohmann::json::object();
  expected["backend"] = "tolvane-production";
  expected["buildId"] = "b-7";
  expected["capabilities"] = *caps;
  expected["dataDir"] = "/data/\u00e9t\u00e9";
  expected["hostKind"] = "desk\"top";
  expected["hostProfile"] = "pro\u0001";
  expected["maxConcurrentRuns"] = kMaxConcurrentRpcRuns;
  expected["ok"] = true;
  expected["protocolVersion"] = 1;
  expected["runId"] = "r\"1";
  expected["runIds"] = {"r\"1", "r2"};
  expected["status"] = "ok";
  expected["uptimeMs"] = 42;
  expected["version"] = kCoreVersion;
  EXPECT_EQ(text, expected.dump());
}

}  // namespace agent_backend_test
}  // namespace hadrel::app
