#include <hadrel_lib/agent/setup/korrin_setup.hpp>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace hadrel::app::agent_setup {
namespace {

class KorrinTestRuntime final : public KorrinRuntime {
 public:
  std::string model() const override { return "korrin-decision-v1"; }
  std::string endpoint() const override { return "https://korrin.example/v1"; }
};

// Answers the probe with `answer`, or never (until cancelled) when none.
class FakeKorrinPort final : public KorrinPort {
 public:
  std::shared_ptr<KorrinRuntime> build_runtime(const KorrinConnectRequest& request) override {
    ++built;
    last = request;
    return std::make_shared<KorrinTestRuntime>();
  }
  boost::asio::awaitable<KorrinReadiness> readiness(std::shared_ptr<KorrinRuntime>) override {
    if (answer) co_return *answer;
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(boost::asio::use_awaitable);
    co_return KorrinReadiness::not_configured();
  }
  std::optional<KorrinReadiness> answer = KorrinReadiness::ready();
  int built = 0;
  std::optional<KorrinConnectRequest> last;
};

KorrinSetup run_korrin_setup(types::KorrinSettings section, std::shared_ptr<KorrinPort> port, KorrinEnvironment env,
                      util::CancellationToken cancel = {}) {
  boost::asio::io_context io;
  KorrinSetupOptions options{std::move(env), true, std::chrono::milliseconds(30)};
  auto done = boost::asio::co_spawn(io, setup_korrin(section, "run-1", std::move(port), cancel, options),
                                    boost::asio::use_future);
  io.run();
  return done.get();
}

types::KorrinSettings korrin_section_of(bool enabled, bool selection, std::string base_url = "") {
  types::KorrinSettings s = types::default_korrin_settings();
  s.enabled = enabled;
  s.selection_enabled = selection;
  s.base_url = std::move(base_url);
  return s;
}

TEST(KorrinSwitches, EnvironmentOverridesTheSettings) {
  struct Case {
    std::string name;
    types::KorrinSettings settings;
    KorrinEnvironment env;
    KorrinSwitches expected;
  };
  const std::vector<Case> cases = {
      {"settings", korrin_section_of(true, true), {}, {true, true, false}},
      {"shadow", korrin_section_of(false, false), {std::nullopt, std::string(" Shadow "), std::nullopt}, {false, true, true}},
      {"selection off-word", korrin_section_of(false, true), {std::nullopt, std::string("no"), std::nullopt}, {false, false, false}},
      {"blank selection keeps settings", korrin_section_of(false, true), {std::nullopt, std::string("  "), std::nullopt}, {false, true, false}},
      {"empty enabled is off", korrin_section_of(true, false), {std::nullopt, std::nullopt, std::string("")}, {false, false, false}},
      {"enabled on-word", korrin_section_of(false, false), {std::nullopt, std::nullopt, std::string(" YES ")}, {true, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(korrin_switches(c.settings, c.env), c.expected) << c.name;
}

TEST(KorrinSection, LegacyOfficeHostClearsTheUrlAndTheInnerLoop) {
  auto stored = korrin_section_of(true, true, "http://10.86.103.21:8080/v1");
  stored.user_configured = true;
  const auto cleared = korrin_section(stored);
  EXPECT_EQ(cleared.base_url, "");
  EXPECT_FALSE(cleared.enabled);
  EXPECT_FALSE(cleared.user_configured);
  EXPECT_TRUE(cleared.selection_enabled);
}

TEST(KorrinSetup, ReadyRuntimeWithTheInnerLoopIsReady) {
  auto port = std::make_shared<FakeKorrinPort>();
  const auto setup = run_korrin_setup(korrin_section_of(true, false), port, {});
  EXPECT_TRUE(setup.ready);
  ASSERT_TRUE(setup.runtime);
  EXPECT_EQ(port->last->run_id, "run-1");

  const auto selection_only = run_korrin_setup(korrin_section_of(false, true), port, {});
  EXPECT_TRUE(selection_only.runtime);
  EXPECT_FALSE(selection_only.ready);
}

TEST(KorrinSetup, BothSwitchesOffMakesNoProbe) {
  auto port = std::make_shared<FakeKorrinPort>();
  const auto setup = run_korrin_setup(korrin_section_of(false, false), port, {});
  EXPECT_EQ(port->built, 0);
  EXPECT_FALSE(setup.ready);
  EXPECT_FALSE(setup.runtime);
}

TEST(KorrinSetup, ProbeFailuresLeaveTheRunWithoutKorrin) {
  auto port = std::make_shared<FakeKorrinPort>();
  port->answer = KorrinReadiness::failed("http 503");
  EXPECT_FALSE(run_korrin_setup(korrin_section_of(true, true), port, {}).runtime);
  port->answer = KorrinReadiness::not_configured();
  EXPECT_FALSE(run_korrin_setup(korrin_section_of(true, true), port, {}).runtime);
  port->answer.reset();  // never answers: the time bound ends the probe
  const auto timed_out = run_korrin_setup(korrin_section_of(true, true), port, {});
  EXPECT_FALSE(timed_out.runtime);
  EXPECT_FALSE(timed_out.ready);
  util::CancellationToken cancel;
  cancel.cancel();
  EXPECT_FALSE(run_korrin_setup(korrin_section_of(true, true), port, {}, cancel).runtime);
}

TEST(KorrinSetup, LegacyHostOverrideIsRefusedAndNoPortMeansNoRuntime) {
  auto port = std::make_shared<FakeKorrinPort>();
  const auto refused = run_korrin_setup(korrin_section_of(true, true), port, {std::string("https://10.86.103.21/v1"), std::nullopt, std::nullopt});
  EXPECT_EQ(port->built, 0);
  EXPECT_FALSE(refused.runtime);
  const auto unbuilt = run_korrin_setup(korrin_section_of(true, true), nullptr, {});
  EXPECT_TRUE(unbuilt.switches.inner_loop);
  EXPECT_FALSE(unbuilt.ready);
}

}  // namespace
}  // namespace hadrel::app::agent_setup
