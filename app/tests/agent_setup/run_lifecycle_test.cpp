#include <hadrel_lib/agent/setup/lifecycle_hook_id.hpp>
#include <hadrel_lib/agent/setup/run_lifecycle.hpp>

#include <gtest/gtest.h>

#include "../observation_recorder.hpp"
#include "run_setup_fixture.hpp"

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_setup {
namespace {


TEST(LifecycleHookIdTest, RefusesEmptyPaddedAndControlTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "lifecycle hook id must not be empty"},
      {"   ", "lifecycle hook id must not be empty"},
      {" a", "lifecycle hook id must not contain surrounding whitespace"},
      {"a ", "lifecycle hook id must not contain surrounding whitespace"},
      {"a\tb", "lifecycle hook id must not contain control characters"},
  };
  for (const auto& c : cases) {
    auto id = LifecycleHookId::create(c.text);
    ASSERT_FALSE(id) << c.text;
    EXPECT_EQ(id.error(), c.error) << c.text;
  }
  EXPECT_TRUE(LifecycleHookId::create("run-audit.turn/starting"));
}

TEST(LifecycleHookIdTest, DebugForms) {
  auto id = *LifecycleHookId::create("a\"b");
  EXPECT_EQ(id.debug(), "LifecycleHookId(\"a\\\"b\")");
  EXPECT_EQ(id.debug(true), "LifecycleHookId(\n    \"a\\\"b\",\n)");
  EXPECT_EQ(lifecycle_registry_error_debug(DuplicateHookId{id}), "DuplicateHookId(LifecycleHookId(\"a\\\"b\"))");
  EXPECT_EQ(lifecycle_registry_error_debug(ZeroTimeout{id}), "ZeroTimeout { hook_id: LifecycleHookId(\"a\\\"b\") }");
  EXPECT_EQ(lifecycle_registry_error_debug(RegistrationOrderExhausted{}), "RegistrationOrderExhausted");
}

class RunLifecycleTest : public run_setup_fixture::RunSetupStore {
 protected:
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& o : recorder_.seen()) out.push_back(o.kind);
    return out;
  }
  void fire(const std::shared_ptr<agent_loop::RunLifecycle>& registry, LifecycleHookPoint point) {
    runtime_->block_on(agent_loop::poll_lifecycle_hook_point(registry, point));
  }
  static std::vector<std::string> hook_ids(const agent_loop::RunLifecycle& registry, LifecycleHookPoint point) {
    std::vector<std::string> ids;
    for (const auto& r : registry.snapshot(point)) ids.push_back(r.id);
    return ids;
  }
  observation_recorder::ObservationRecorder recorder_;
};

TEST_F(RunLifecycleTest, OneRegistryPerRunWithAuditHooksOutsideTheToolPoints) {
  auto p = params("run-1");
  auto registry = ensure_lifecycle_registry(*p);
  EXPECT_EQ(ensure_lifecycle_registry(*p), registry);
  EXPECT_EQ(hook_ids(*registry, LifecycleHookPoint::turn_starting),
            std::vector<std::string>{"run-audit.turn/starting"});
  EXPECT_TRUE(hook_ids(*registry, LifecycleHookPoint::tool_pre_execute).empty());
  EXPECT_TRUE(hook_ids(*registry, LifecycleHookPoint::tool_post_execute).empty());

  fire(registry, LifecycleHookPoint::run_created);
  fire(registry, LifecycleHookPoint::run_created);
  fire(registry, LifecycleHookPoint::tool_pre_execute);
  fire(registry, LifecycleHookPoint::turn_starting);
  fire(registry, LifecycleHookPoint::run_idle);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"run/created", "turn/starting", "run/idle"}));
  const auto first = recorder_.seen().front();
  EXPECT_EQ(first.first_id, "run-1");
  EXPECT_EQ(first.payload["observerOnly"], true);

  fire(registry, LifecycleHookPoint::run_disposed);
  fire(registry, LifecycleHookPoint::run_disposed);
  // The production sequence disposes through the same registry the cells hold.
  EXPECT_EQ(p->cells->lifecycle.get(), registry);
  fire(registry, LifecycleHookPoint::turn_starting);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"run/created", "turn/starting", "run/idle", "run/disposed"}));
  EXPECT_TRUE(hook_ids(*registry, LifecycleHookPoint::turn_starting).empty());
}

TEST_F(RunLifecycleTest, ARunIdThatIsNotAStableIdHasNoRegistry) {
  auto p = params(" padded");
  EXPECT_EQ(ensure_lifecycle_registry(*p), nullptr);
  fire(nullptr, LifecycleHookPoint::turn_starting);
  EXPECT_TRUE(kinds().empty());
}

}  // namespace
}  // namespace hadrel::app::agent_setup
#pragma GCC diagnostic pop
