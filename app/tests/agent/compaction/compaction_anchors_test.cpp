#include <gtest/gtest.h>

#include <hadrel_lib/agent/compaction/compaction_anchors.hpp>
#include <hadrel_util/char_count.hpp>

#include "compaction_fixtures.hpp"

namespace hadrel::app::agent_compaction {
namespace {

using namespace compaction_test;

TEST(CompactionAnchors, TheFilterKeepsConcreteFacts) {
  struct Case {
    std::string candidate;
    bool kept;
  };
  const std::vector<Case> cases{
      {"abcd", false},           {"  timeout  ", false},   {"Timeout", false},       {"deployment", false},
      {"build_deploy", true},    {"/tmp/report.docx", true}, {"v1.2.3", true},       {"a plain long phrase", true},
      {"失败", false},           {"port=8080", true},
  };
  for (const auto& c : cases) {
    std::set<std::string> seen;
    std::vector<std::string> anchors;
    collect_anchor(seen, anchors, c.candidate);
    EXPECT_EQ(anchors.size(), c.kept ? 1U : 0U) << c.candidate;
  }
  std::set<std::string> seen;
  std::vector<std::string> anchors;
  collect_anchor(seen, anchors, "build_deploy");
  collect_anchor(seen, anchors, " build_deploy ");
  EXPECT_EQ(anchors.size(), 1U);
}

TEST(CompactionAnchors, ThePatternsFindPathsCodesAndQuotes) {
  const auto anchors = extract_anchors(
      "wrote /tmp/report.docx then \"timeout\" and \"deployment\" but `build_deploy`; "
      "see src/app/main.cpp, port = 8080, code E_ACCESS_DENIED and \"abcd\"");
  for (const std::string expected : {"/tmp/report.docx", "build_deploy", "src/app/main.cpp", "port=8080", "E_ACCESS_DENIED"}) {
    EXPECT_NE(std::find(anchors.begin(), anchors.end(), expected), anchors.end()) << expected;
  }
  for (const std::string absent : {"timeout", "deployment", "abcd"}) {
    EXPECT_EQ(std::find(anchors.begin(), anchors.end(), absent), anchors.end()) << absent;
  }
  EXPECT_TRUE(std::is_sorted(anchors.begin(), anchors.end()));
}

TEST(CompactionAnchors, LostAnchorsAreReportedOncePerRun) {
  CompactionState state;
  std::vector<repos::MessageRecord> compacted{text_message("k1", "user", "keep /srv/kept.txt")};
  check_compaction_anchors(state, "wrote /tmp/report.docx and /srv/kept.txt", compacted, std::nullopt);
  ASSERT_EQ(state.notices.size(), 1U);
  EXPECT_TRUE(state.notices[0].starts_with(std::string(kPremiseAlertHead) + "\n- /tmp/report.docx\n")) << state.notices[0];
  EXPECT_TRUE(state.notices[0].ends_with("\n" + std::string(kPremiseAlertTail)));
  EXPECT_EQ(state.notices[0].find("kept.txt"), std::string::npos);
  EXPECT_TRUE(state.premise.given);

  check_compaction_anchors(state, "lost /var/other.log", compacted, std::nullopt);
  EXPECT_EQ(state.notices.size(), 1U);
}

TEST(CompactionAnchors, TheExtraTextCountsAsVisibleAndFiveAreListed) {
  CompactionState state;
  state.switches.checkpoints = false;
  check_compaction_anchors(state, "/a/one.txt /a/two.txt", {}, std::string_view("/a/one.txt /a/two.txt"));
  EXPECT_TRUE(state.notices.empty());

  check_compaction_anchors(state, "/d/g.txt /d/f.txt /d/e.txt /d/d.txt /d/c.txt /d/b.txt /d/a.txt", {}, std::nullopt);
  ASSERT_EQ(state.notices.size(), 1U);
  EXPECT_NE(state.notices[0].find("- /d/a.txt\n- /d/b.txt\n- /d/c.txt\n- /d/d.txt\n- /d/e.txt\n"), std::string::npos);
  EXPECT_EQ(state.notices[0].find("/d/f.txt"), std::string::npos);
}

TEST(CompactionAnchors, ALongAlertIsCutWithAnEllipsis) {
  const std::string long_anchor = "/" + std::string(120, 'p') + ".txt";
  const std::string alert = premise_alert_text({long_anchor + "1", long_anchor + "2", long_anchor + "3", long_anchor + "4"});
  EXPECT_EQ(util::char_count(alert), 400U);
  EXPECT_TRUE(alert.ends_with("…"));
}

}  // namespace
}  // namespace hadrel::app::agent_compaction
