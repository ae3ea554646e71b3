#include <gtest/gtest.h>

#include <hadrel_lib/agent/delivery/artifact_persistence.hpp>

#include "delivery_fixture.hpp"

namespace hadrel::app::agent_delivery::delivery_test {
namespace {

class ArtifactPersistence : public DeliveryFixture {
 protected:
  std::vector<PendingArtifact> persist(const ArtifactStoreTarget& target, const std::vector<PendingArtifact>& list) {
    core::CoreDbLock lock(*store_.store());
    return persist_artifacts(lock.connection(), target, sink_.get(), list, false);
  }
  ArtifactStoreTarget target() const { return run().target; }
};

TEST_F(ArtifactPersistence, StoresEachPathOnceWithItsSnapshotAndAnnouncesPublishedRows) {
  const std::string report = write("outputs/report.md", "# r");
  const std::string notes = write("outputs/notes.md", "n");
  const auto failed = persist(target(), {{"markdown", "Report", report, true},
                                         {"markdown", "Again", workspace().string() + "/outputs/./report.md", true},
                                         {"markdown", "Notes", notes, false}});
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(column("SELECT title FROM artifacts WHERE run_id = 'r1' ORDER BY title"),
            (std::vector<std::string>{"Notes", "Report"}));
  // Each stored row has a revision with its snapshot under the snapshot root.
  for (const auto& path : column("SELECT path FROM artifacts")) {
    EXPECT_TRUE(path.starts_with(snapshots().string())) << path;
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
  }
  const auto events = sink_->of_type("artifact");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["title"], "Report");
  EXPECT_EQ(events[0]["runId"], "r1");
  EXPECT_EQ(events[0]["artifactId"], column("SELECT id FROM artifacts WHERE title = 'Report'").at(0));
}

TEST_F(ArtifactPersistence, AFailedInsertIsRetriedBehindCandidatesAddedMeanwhile) {
  const std::string report = write("outputs/report.md", "# r");
  // A snapshot root that is a file: no snapshot can be written.
  ArtifactStoreTarget broken = target();
  broken.snapshot_root = write("not-a-dir", "x");
  PendingArtifacts pending;
  pending.append({{"markdown", "Report", report, true}});
  {
    core::CoreDbLock lock(*store_.store());
    // A tool adds a candidate while the flush runs: here, between take and give back.
    auto taken = pending.take();
    pending.append({{"markdown", "Later", write("outputs/later.md", "l"), true}});
    auto failed = persist_artifacts(lock.connection(), broken, sink_.get(), taken, false);
    pending.append(std::move(failed));
  }
  const auto left = pending.snapshot();
  ASSERT_EQ(left.size(), 2U);
  EXPECT_EQ(left[0].title, "Later");
  EXPECT_EQ(left[1].title, "Report");
  EXPECT_TRUE(sink_->of_type("artifact").empty());
  // The next flush with a working root stores both.
  {
    core::CoreDbLock lock(*store_.store());
    flush_pending_artifacts(lock.connection(), target(), sink_.get(), pending, ledger_.get());
  }
  EXPECT_TRUE(pending.snapshot().empty());
  EXPECT_EQ(sink_->of_type("artifact").size(), 2U);
}

TEST_F(ArtifactPersistence, AStorageRootConfinesWhatIsRead) {
  const std::string inside = write("outputs/in.md", "in");
  const std::string outside = write("../elsewhere/out.md", "out");
  ArtifactStoreTarget confined = target();
  confined.storage_root = (workspace() / "outputs").string();
  const auto failed = persist(confined, {{"markdown", "In", "in.md", true}, {"markdown", "Out", outside, true}});
  EXPECT_TRUE(failed.empty());
  // The file inside the root gets a revision; the one outside is recorded without content.
  EXPECT_EQ(column("SELECT CAST(revision AS TEXT) FROM artifacts WHERE title = 'In'"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(column("SELECT CAST(revision AS TEXT) FROM artifacts WHERE title = 'Out'"), (std::vector<std::string>{"0"}));
  (void)inside;
}

}  // namespace
}  // namespace hadrel::app::agent_delivery::delivery_test
