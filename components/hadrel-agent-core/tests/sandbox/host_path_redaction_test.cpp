#include <hadrel_agent_core/sandbox/host_path_redaction.hpp>

#include <gtest/gtest.h>

namespace hadrel::agent_core {
namespace {

TEST(HostPathRedaction, LongestRootFirstInBothSlashForms) {
  SandboxPolicy policy;
  policy.workspace_root = "/Users/a/proj";
  policy.app_data_root = "/Users/a/.tolvane";
  policy.extra_roots = {"/srv/one", "/", "/mnt/three"};
  policy.mask_host_paths = true;
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"/Users/a/proj/x and /Users/a/y", "<workspace>/x and <home>/y"},
      {R"(C:\Users\a\proj\x)", R"(C:<workspace>\x)"},
      {"db at /Users/a/.tolvane/main.db", "db at <app_data>/main.db"},
      // The second root is too short to mask and keeps its number.
      {"/srv/one/a /mnt/three/b / end", "<authorized:1>/a <authorized:3>/b / end"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_host_paths(c.in, policy, "/Users/a"), c.out) << c.in;
}

TEST(HostPathRedaction, OffLeavesTheTextAlone) {
  SandboxPolicy policy;
  policy.workspace_root = "/Users/a/proj";
  EXPECT_EQ(redact_host_paths("/Users/a/proj/x", policy, "/Users/a"), "/Users/a/proj/x");
  policy.mask_host_paths = true;
  EXPECT_EQ(redact_host_paths("/Users/a/proj/x", policy, ""), "<workspace>/x");
}

}  // namespace
}  // namespace hadrel::agent_core
