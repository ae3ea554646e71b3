#include <hadrel_lib/host/host_browser_port.hpp>
#include <hadrel_lib/host/host_capability_flags.hpp>

#include <fake_mcp_session.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace hadrel::app {
namespace {

class HostBrowserPortTest : public ::testing::Test {
 protected:
  void TearDown() override { set_host_capabilities_declared(false); }
  std::shared_ptr<HostBrowserPort> port = make_host_browser_port();
};

TEST_F(HostBrowserPortTest, AvailableOnlyWithTheMasterAndEmbeddedFlags) {
  struct Case {
    bool declared, embedded, available;
  } cases[] = {{false, false, false}, {false, true, false}, {true, false, false}, {true, true, true}};
  for (const auto& c : cases) {
    set_host_capabilities_declared(c.declared);
    set_host_capability_flags(HostCapabilityFlags{c.embedded, false, false, false});
    EXPECT_EQ(port->available(), c.available) << c.declared << c.embedded;
  }
  // Clearing the master flag clears the capability flags with it.
  set_host_capabilities_declared(false);
  EXPECT_FALSE(host_capability_flags().embedded_browser);
}

TEST_F(HostBrowserPortTest, BindingTrimsTheTargetAndSharesTheConnection) {
  EXPECT_EQ(port->bind_target("   "), nullptr);
  EXPECT_EQ(port->bind_target(""), nullptr);
  auto bound = std::dynamic_pointer_cast<HostBrowserPort>(port->bind_target("  tab-7 \n"));
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->target(), "tab-7");
  EXPECT_EQ(bound->replies(), port->replies());
  EXPECT_EQ(bound->events(), port->events());
  EXPECT_TRUE(port->target().empty());
}

TEST_F(HostBrowserPortTest, PageOperationsAnswerNotAvailableWhenAwaited) {
  boost::asio::io_context io;
  auto pending = port->current_url("hadrel-browser");
  // The pending operation holds the port beyond the caller's handle.
  const std::weak_ptr<HostBrowserPort> weak = port;
  port.reset();
  EXPECT_FALSE(weak.expired());
  const auto answer = test_support::run_io_task(io, std::move(pending));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("NOT_AVAILABLE_IN_BUILD")) << answer.error();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace hadrel::app
