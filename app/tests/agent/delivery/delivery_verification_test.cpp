#include <gtest/gtest.h>

#include <hadrel_lib/agent/delivery/delivery_file_checks.hpp>
#include <hadrel_lib/agent/delivery/delivery_verification.hpp>
#include <hadrel_util/digest.hpp>

#include "delivery_fixture.hpp"

namespace hadrel::app::agent_delivery::delivery_test {
namespace {

const std::string kDocx = std::string("PK\x03\x04", 4) + "....[Content_Types].xml....word/document.xml";

class DeliveryVerification : public DeliveryFixture {
 protected:
  // A file a tool wrote: in the ledger's candidate table.
  std::string written(const std::string& relative, std::string_view bytes) {
    const std::string path = write(relative, bytes);
    ledger_->add({"document", std::filesystem::path(path).filename().string(), path, "primary"});
    return path;
  }
  std::expected<void, DeliveryFailure> commit(std::vector<RequiredDelivery> required = {}) {
    auto state = read_delivery_candidates(ledger_.get());
    return block_on(verify_and_commit_deliveries(run(), std::move(*state), std::move(required)));
  }
  std::expected<void, DeliveryFailure> required(const std::string& ext) {
    RequiredCheckInput input{"s1", "r1", workspace().string(), {}, {}};
    input.snapshots = ledger_->with_ledger([](const auto& l, const auto&) { return l.current_snapshots(); });
    core::CoreDbLock lock(*store_.store());
    return verify_required_deliveries(lock.connection(), input, {RequiredDelivery{ext, std::nullopt, {}}});
  }
  static std::string incomplete_detail(const std::expected<void, DeliveryFailure>& result, const std::string& ext) {
    if (result) return "satisfied";
    const auto* incomplete = std::get_if<DeliveryIncomplete>(&result.error());
    if (!incomplete) return "not incomplete";
    EXPECT_EQ(incomplete->extension, ext);
    return incomplete->detail;
  }
  std::vector<std::string> journal() { return column("SELECT payload_json FROM run_events WHERE event_type = 'artifact.delivered'"); }
};

TEST_F(DeliveryVerification, CommitsEachDeliveryOnceWithItsJournalEntryAndEvent) {
  const std::string report = written("outputs/report.docx", kDocx);
  ASSERT_TRUE(commit());
  ASSERT_EQ(journal().size(), 1U);
  const auto events = sink_->of_type("artifact_delivered");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["path"], report);
  EXPECT_EQ(events[0]["revision"], 1);
  EXPECT_EQ(events[0]["sizeBytes"], kDocx.size());
  EXPECT_EQ(events[0]["contentSha256"], util::sha256_hex(kDocx));
  EXPECT_TRUE(ledger_->with_ledger([](const auto& l, const auto&) { return l.complete(); }));
  // The same file with the same content is not delivered twice.
  ASSERT_TRUE(commit());
  EXPECT_EQ(journal().size(), 1U);
  EXPECT_EQ(sink_->of_type("artifact_delivered").size(), 1U);
}

TEST_F(DeliveryVerification, RequiredKindsNeedAnUnchangedPrimaryDelivery) {
  written("outputs/report.docx", kDocx);
  ASSERT_TRUE(commit());
  EXPECT_EQ(incomplete_detail(required("docx"), "docx"), "satisfied");
  EXPECT_EQ(incomplete_detail(required("pptx"), "pptx"), "No primary .pptx artifact was registered");
  // Rewritten after it was registered.
  write("outputs/report.docx", kDocx + "changed");
  EXPECT_EQ(incomplete_detail(required("docx"), "docx"), std::string(kDigestChanged));
}

TEST_F(DeliveryVerification, JsonDeliveriesMustParseAndNotBeEmpty) {
  written("outputs/empty.json", "");
  ASSERT_TRUE(commit());
  EXPECT_EQ(incomplete_detail(required("json"), "json"), std::string(kEmptyFile));
  written("outputs/data.json", "\xEF\xBB\xBF{\"a\": 1}");
  ASSERT_TRUE(commit());
  EXPECT_EQ(incomplete_detail(required("json"), "json"), "satisfied");
  // A failing required check is returned by the commit as it is.
  auto failed = commit({RequiredDelivery{"xlsx", std::nullopt, {}}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(incomplete_detail(failed, "xlsx"), "No primary .xlsx artifact was registered");
}

TEST_F(DeliveryVerification, FilesThatExistedUnchangedBeforeTheRunDoNotCount) {
  const std::string report = written("outputs/report.docx", kDocx);
  ASSERT_TRUE(commit());
  RequiredDelivery want{"docx", "report.docx", {BaselineFile{report, util::sha256_hex(kDocx), std::nullopt}}};
  RequiredCheckInput input{"s1", "r1", workspace().string(), {}, {}};
  input.snapshots = ledger_->with_ledger([](const auto& l, const auto&) { return l.current_snapshots(); });
  core::CoreDbLock lock(*store_.store());
  EXPECT_EQ(incomplete_detail(verify_required_deliveries(lock.connection(), input, {want}), "docx"),
            std::string(kUnchangedOutput));
  want.baseline = {BaselineFile{report, std::nullopt, kDocx.size() + 1}};
  EXPECT_EQ(incomplete_detail(verify_required_deliveries(lock.connection(), input, {want}), "docx"), "satisfied");
  // A target elsewhere is not satisfied by this file.
  want.target = "other.docx";
  EXPECT_NE(incomplete_detail(verify_required_deliveries(lock.connection(), input, {want}), "docx"), "satisfied");
}

TEST_F(DeliveryVerification, ChangesAndGoneFilesDuringVerification) {
  written("outputs/report.docx", kDocx);
  auto state = read_delivery_candidates(ledger_.get());
  ledger_->add({"document", "late.docx", "/elsewhere/late.docx", "primary"});
  auto changed = block_on(verify_and_commit_deliveries(run(), std::move(*state), {}));
  ASSERT_FALSE(changed);
  EXPECT_EQ(std::get<DeliveryMessage>(changed.error()).text, "交付候选在验证期间发生变化");
  // A candidate whose file is gone, or became a link, is no longer delivered; the rest are.
  const std::string gone = written("outputs/gone.docx", kDocx);
  std::filesystem::remove(gone);
  std::filesystem::create_symlink("/etc/hostname", workspace() / "outputs" / "link.docx");
  ledger_->add({"document", "link.docx", (workspace() / "outputs" / "link.docx").string(), "primary"});
  ASSERT_TRUE(commit());
  EXPECT_EQ(sink_->of_type("artifact_delivered").size(), 1U);
  EXPECT_TRUE(journal().size() == 1U);
}

TEST_F(DeliveryVerification, SnapshotAndIdentityChecks) {
  const std::string report = write("outputs/report.docx", kDocx);
  const std::string digest = util::sha256_hex(kDocx);
  EXPECT_TRUE(verify_delivery_snapshot(report, report, digest, kDocx.size(), digest));
  EXPECT_EQ(verify_delivery_snapshot(report, report, digest, kDocx.size() + 1, digest).error(),
            "交付快照与验证摘要不一致：" + report);
  EXPECT_EQ(verify_delivery_snapshot(report, report, digest, kDocx.size(), "00").error(),
            "交付账本摘要与快照不一致：" + report);
  EXPECT_TRUE(verify_delivery_snapshot(report, report + ".x", digest, 1, digest).error().starts_with("读取交付快照失败："));
  EXPECT_TRUE(delivery_revision_identity("/no/such/file.docx").error().starts_with("无法建立交付修订身份 /no/such/file.docx："));
}

struct ContentCase {
  std::string ext;
  std::string bytes;
  std::optional<std::string> failure;
};

TEST(DeliveredContent, OpensAsItsKind) {
  const std::string png = "\x89PNG\r\n\x1a\nrest";
  const std::vector<ContentCase> cases = {
      {"docx", kDocx, std::nullopt},
      {"xlsx", "PK", "The file is not an openable .xlsx document"},
      {"pptx", kDocx, "The file is not an openable PowerPoint presentation"},
      {"pptx", kDocx + "ppt/presentation.xml", std::nullopt},
      {"png", png, std::nullopt},
      {"jpeg", "\xFF\xD8\xFF\xE0", std::nullopt},
      {"webp", "RIFF....WEBPVP8 ", std::nullopt},
      {"webp", "RIFF....WAVE", "The file is not a readable .webp image"},
      {"svg", "<?xml?><svg/>", std::nullopt},
      {"svg", "<svg>" + std::string(2 * 1024 * 1024, ' '), std::string(kOverParserLimit)},
      {"json", "{\"a\":", "The file is not valid JSON"},
      {"json", "\xEF\xBB\xBF[1]", std::nullopt},
      {"pdf", "%PDF-1.7\n1 0 obj << /Type /Pages /Count 0 >>", std::string(kNoPdfPages)},
      {"pdf", "%PDF-1.7\n1 0 obj << /Type /Page >>", std::nullopt},
      {"pdf", "hello", "not a PDF document"},
      {"md", "", std::string(kEmptyFile)},
      {"md", "# anything", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_delivered_content(c.ext, c.bytes), c.failure) << c.ext << " " << c.bytes.size();
  EXPECT_TRUE(needs_delivery_qa("/w/a.PPTX"));
  EXPECT_FALSE(needs_delivery_qa("/w/a.json"));
  EXPECT_EQ(delivered_extension("/w.d/Report.DOCX"), "docx");
  EXPECT_EQ(delivered_extension("/w.d/README"), "");
}

}  // namespace
}  // namespace hadrel::app::agent_delivery::delivery_test
