#include <hadrel_types/artifact_listing.hpp>

#include <gtest/gtest.h>

namespace hadrel::types {
namespace artifact_listing_test_detail {

ArtifactListEntry make_entry(std::string path, std::optional<std::string> run_id = "r1",
                             std::optional<ArtifactPurpose> purpose = std::nullopt,
                             std::optional<std::string> digest = std::nullopt) {
  ArtifactListEntry e;
  e.id = path;
  e.session_id = "s1";
  e.path = std::move(path);
  e.run_id = std::move(run_id);
  e.purpose = purpose;
  e.content_sha256 = std::move(digest);
  refresh_artifact_derived_fields(e);
  return e;
}

std::vector<std::string> roles_of(const std::vector<ArtifactListEntry>& entries) {
  std::vector<std::string> roles;
  for (const auto& e : entries) roles.push_back(e.role);
  return roles;
}

}  // namespace artifact_listing_test_detail

using artifact_listing_test_detail::make_entry;
using artifact_listing_test_detail::roles_of;

TEST(ArtifactPurpose, ParsesExactly) {
  EXPECT_EQ(parse_artifact_purpose("deliverable"), ArtifactPurpose::deliverable);
  EXPECT_EQ(parse_artifact_purpose("intermediate"), ArtifactPurpose::intermediate);
  EXPECT_EQ(parse_artifact_purpose("Deliverable"), std::nullopt);
  EXPECT_EQ(parse_artifact_purpose(""), std::nullopt);
}

TEST(ClassifyArtifactWithPurpose, PurposeAdjustsRole) {
  struct Case {
    std::string path;
    std::optional<ArtifactPurpose> purpose;
    std::string role;
  };
  const auto deliverable = ArtifactPurpose::deliverable;
  const auto intermediate = ArtifactPurpose::intermediate;
  const std::vector<Case> cases = {
      {"a.py", deliverable, "primary"},
      {"ws/x.bin", deliverable, "primary"},
      {"ws/work/a.png", deliverable, "intermediate"},
      {"ws/outputs/qa/a.png", deliverable, "intermediate"},
      {"ws/outputs/spec.json", deliverable, "intermediate"},
      {"ws/work/outputs/a.py", deliverable, "primary"},
      {"ws/outputs/a.png", intermediate, "intermediate"},
      {"report.docx", intermediate, "intermediate"},
      {"a.py", std::nullopt, "intermediate"},
      {"ws/outputs/a.pyc", deliverable, "hidden"},
      {"ws/outputs/a.pyc", intermediate, "hidden"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_artifact_with_purpose(c.path, "", c.purpose).role_word(), c.role) << c.path;
  }
}

TEST(RefreshArtifactDerivedFields, DisplayNameSources) {
  ArtifactListEntry e;
  e.title = "Chart title.png";
  e.path = "ws/outputs/other.csv";
  refresh_artifact_derived_fields(e);
  EXPECT_EQ(e.file_name, "Chart title.png");
  EXPECT_EQ(e.display_kind, "data");  // classified by path, not by title
  EXPECT_TRUE(e.visible);

  e.title = "  ";
  e.logical_path = "ws/outputs/logical.md";
  refresh_artifact_derived_fields(e);
  EXPECT_EQ(e.file_name, "logical.md");
  EXPECT_EQ(e.display_kind, "markdown");

  e.logical_path.clear();
  refresh_artifact_derived_fields(e);
  EXPECT_EQ(e.file_name, "other.csv");

  e.path = "ws/outputs/.gitkeep";
  refresh_artifact_derived_fields(e);
  EXPECT_EQ(e.role, "hidden");
  EXPECT_FALSE(e.visible);
}

TEST(ReconcileRunArtifactRoles, PrimaryDocumentDemotesFigures) {
  std::vector<ArtifactListEntry> list = {make_entry("ws/outputs/report.docx"), make_entry("ws/outputs/fig.png")};
  reconcile_run_artifact_roles(list);
  EXPECT_EQ(roles_of(list), (std::vector<std::string>{"primary", "intermediate"}));
}

TEST(ReconcileRunArtifactRoles, PromotesDraftDocument) {
  std::vector<ArtifactListEntry> list = {make_entry("ws/work/draft.docx"), make_entry("ws/outputs/fig.png"),
                                         make_entry("ws/work/qa/review.docx"), make_entry("ws/outputs/work/x.docx")};
  ASSERT_EQ(list[0].role, "intermediate");
  reconcile_run_artifact_roles(list);
  EXPECT_EQ(roles_of(list), (std::vector<std::string>{"primary", "intermediate", "intermediate", "intermediate"}));

  std::vector<ArtifactListEntry> declared = {
      make_entry("ws/work/draft.docx", "r1", ArtifactPurpose::intermediate)};
  reconcile_run_artifact_roles(declared);
  EXPECT_EQ(declared[0].role, "intermediate");
}

TEST(ReconcileRunArtifactRoles, PromotesFoundImages) {
  std::vector<ArtifactListEntry> list = {
      make_entry("ws/x/search-1.png"),          make_entry("ws/image-search/a.png"),
      make_entry("ws/Desktop/a.png"),           make_entry("ws/桌面/a.png"),
      make_entry("ws/plain/a.png"),             make_entry("ws/work/image-search/a.png"),
      make_entry("ws/qa/Desktop/b.png"),
  };
  reconcile_run_artifact_roles(list);
  EXPECT_EQ(roles_of(list), (std::vector<std::string>{"primary", "primary", "primary", "primary", "intermediate",
                                                      "intermediate", "intermediate"}));
}

TEST(ReconcileRunArtifactRoles, DuplicateImagesKeepBestLocation) {
  std::vector<ArtifactListEntry> same = {make_entry("ws/outputs/a.png", "r1", std::nullopt, "d1"),
                                         make_entry("ws/outputs/b.png", "r1", std::nullopt, "d1"),
                                         make_entry("ws/outputs/c.png", "r1", std::nullopt, "d1")};
  reconcile_run_artifact_roles(same);
  EXPECT_EQ(roles_of(same), (std::vector<std::string>{"primary", "intermediate", "intermediate"}));

  for (bool desktop_first : {true, false}) {
    auto desktop = make_entry("ws/Desktop/a.png", "r1", std::nullopt, "d2");
    auto generated = make_entry("ws/generated-image-1.png", "r1", std::nullopt, "d2");
    std::vector<ArtifactListEntry> list;
    if (desktop_first) list = {desktop, generated};
    else list = {generated, desktop};
    reconcile_run_artifact_roles(list);
    for (const auto& e : list) {
      EXPECT_EQ(e.role, e.path == "ws/generated-image-1.png" ? "primary" : "intermediate") << desktop_first;
    }
  }

  std::vector<ArtifactListEntry> not_duplicates = {make_entry("ws/outputs/a.png", "r1", std::nullopt, ""),
                                                   make_entry("ws/outputs/b.png", "r1", std::nullopt, ""),
                                                   make_entry("ws/outputs/c.png", "r2", std::nullopt, "d3"),
                                                   make_entry("ws/outputs/d.png", "r3", std::nullopt, "d3")};
  reconcile_run_artifact_roles(not_duplicates);
  EXPECT_EQ(roles_of(not_duplicates), (std::vector<std::string>{"primary", "primary", "primary", "primary"}));
}

TEST(ReconcileRunArtifactRoles, MediaFolderParts) {
  const std::vector<std::string> paths = {"ws/outputs/clip/v.mp4",        "ws/outputs/clip/audio/a.mp3",
                                          "ws/outputs/clip/a.mp3",        "ws/outputs/clip/frame.png",
                                          "ws/outputs/clip/sub/notes.md", "ws/outputs/clipx/z.png"};
  std::vector<ArtifactListEntry> list;
  for (const auto& p : paths) list.push_back(make_entry(p));
  reconcile_run_artifact_roles(list);
  EXPECT_EQ(roles_of(list), (std::vector<std::string>{"primary", "intermediate", "primary", "primary",
                                                      "intermediate", "primary"}));

  std::vector<ArtifactListEntry> no_run;
  for (const auto& p : paths) no_run.push_back(make_entry(p, std::nullopt));
  reconcile_run_artifact_roles(no_run);
  for (const auto& e : no_run) EXPECT_EQ(e.role, "primary") << e.path;

  std::vector<ArtifactListEntry> top = {make_entry("ws/outputs/v.mp4"), make_entry("ws/outputs/sub/x.md")};
  EXPECT_TRUE(primary_media_dirs(top, "r1").empty());
  reconcile_run_artifact_roles(top);
  EXPECT_EQ(roles_of(top), (std::vector<std::string>{"primary", "primary"}));
}

TEST(ArtifactListing, RankAndListedRoles) {
  EXPECT_EQ(artifact_location_rank(make_entry("ws/outputs/Desktop/a.png")), 3);
  EXPECT_EQ(artifact_location_rank(make_entry("ws/image-search/a.png")), 2);
  EXPECT_EQ(artifact_location_rank(make_entry("ws/桌面/a.png")), 0);
  EXPECT_EQ(artifact_location_rank(make_entry("ws/a.png")), 1);

  EXPECT_TRUE(is_artifact_role_listed(std::nullopt, false));
  EXPECT_TRUE(is_artifact_role_listed("primary", false));
  EXPECT_FALSE(is_artifact_role_listed("hidden", false));
  EXPECT_FALSE(is_artifact_role_listed("intermediate", false));
  EXPECT_TRUE(is_artifact_role_listed("hidden", true));
}

}  // namespace hadrel::types
