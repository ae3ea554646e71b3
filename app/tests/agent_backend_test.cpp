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
  HealthInputs in{std::chrono::nanoseconds(1'999'900'000), "/d", {"r-a", "r-b"}, std::string("b1"),
                  std::string(" embed "), &object_caps};
  auto with_object = build_health_snapshot(in);
  EXPECT_EQ(with_object["uptimeMs"], 1999);
  EXPECT_EQ(with_object["runId"], "r-a");
  EXPECT_EQ(with_object["hostProfile"], "embed");
  EXPECT_EQ(with_object["hostKind"], "desktop");
  EXPECT_EQ(with_object["capabilities"], *object_caps);
  EXPECT_EQ(with_object["buildId"], "b1");

  in.run_ids.clear();
  in.host_profile_env = "   ";
  in.host_capabilities = &array_caps;
  auto with_array = build_health_snapshot(in);
  EXPECT_TRUE(with_array["runId"].is_null());
  EXPECT_FALSE(with_array.contains("hostProfile"));
  EXPECT_FALSE(with_array.contains("hostKind"));
  EXPECT_EQ(with_array["capabilities"], *array_caps);

  in.host_capabilities = &no_caps;
  in.build_id.reset();
  auto bare = build_health_snapshot(in);
  EXPECT_FALSE(bare.contains("capabilities"));
  EXPECT_FALSE(bare.contains("buildId"));
}

}  // namespace agent_backend_test
}  // namespace hadrel::app
