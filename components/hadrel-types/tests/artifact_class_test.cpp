#include <hadrel_types/artifact_class.hpp>

#include <gtest/gtest.h>

namespace hadrel::types {
namespace artifact_class_test_detail {

struct PathCase {
  std::string input;
  std::string expected;
};

struct ClassCase {
  std::string path;
  std::string hint;
  std::string kind;
  std::string role;
};

}  // namespace artifact_class_test_detail

using artifact_class_test_detail::ClassCase;
using artifact_class_test_detail::PathCase;

TEST(NormalizePathLexically, NormalisesSpellings) {
  const std::vector<PathCase> cases = {
      {"  \"C:\\Users\\Me\\..\\x.txt\"  ", "C:/Users/x.txt"},
      {"a/../../b", "../b"},
      {"/a/../../b", "/b"},
      {"./a/./b/", "a/b"},
      {"a//b///c", "a/b/c"},
      {"a\\b", "a\\b"},
      {"C:", "C:/"},
      {"//", "//"},
      {"\\\\server\\share\\a\\..\\b", "//server/share/b"},
      {"\\\\?\\C:\\dir\\f.txt", "C:/dir/f.txt"},
      {"//?/UNC/server/share/x", "//?/UNC/server/share/x"},
      {"`'x/y'`", "x/y"},
      {"  ", ""},
      {"\"\"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path_lexically(c.input), c.expected) << c.input;
}

TEST(NormalizeArtifactPath, BuildsComparableKeys) {
  const std::vector<PathCase> cases = {
      {"//?/UNC/server/share/x", "//server/share/x"},
      {"//?/UNC/srv/", "//?/UNC/srv"},
      {"C:\\Ä\\B", "c:/ä/b"},
      {"\\\\?\\C:\\Dir.\\F.txt", "//?/c:/dir./f.txt"},
      {"\\\\?\\C:\\Dir \\F.txt", "//?/c:/dir /f.txt"},
      {"/Users/Me/Outputs/../A.PNG", "/Users/Me/A.PNG"},
      {"D:/ΣΑΣ/İ", "d:/σας/i\xCC\x87"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_artifact_path(c.input), c.expected) << c.input;
}

TEST(ArtifactPathHelpers, ComponentsAndFileNames) {
  EXPECT_TRUE(path_has_component("ws/OUTPUTS/a.png", "outputs"));
  EXPECT_FALSE(path_has_component("ws/myoutputs/a.png", "outputs"));
  EXPECT_FALSE(path_has_component("ws\\outputs\\a.png", "outputs"));  // a backslash is a name character here
  EXPECT_TRUE(path_has_component("C:\\ws\\outputs\\a.png", "outputs"));

  EXPECT_EQ(file_name_of_path("a/b/c.txt"), "c.txt");
  EXPECT_EQ(file_name_of_path("a\\b\\c.txt"), "c.txt");
  EXPECT_EQ(file_name_of_path("a/b/"), "b");
  EXPECT_EQ(file_name_of_path("name"), "name");
  EXPECT_EQ(file_name_of_path("/"), "");
}

TEST(ClassifyArtifactPath, KindsAndRoles) {
  const std::vector<ClassCase> cases = {
      // Extensions.
      {"png", "", "image", "intermediate"},
      {"file.", "", "other", "intermediate"},
      {"a.tar.gz", "", "other", "primary"},
      // Folder convention.
      {"ws/outputs/a.png", "", "image", "primary"},
      {"ws/work/a.png", "", "image", "intermediate"},
      {"a.png", "", "image", "intermediate"},
      {"ws/work/outputs/a.png", "", "image", "primary"},
      {"ws/outputs/qa/a.png", "", "image", "intermediate"},
      {"ws/outputs/cache/a.png", "", "image", "intermediate"},
      {"ws/outputs/x/preview/a.png", "", "image", "intermediate"},
      {"ws/outputs/.render-1/a.png", "", "image", "intermediate"},
      {"ws/outputs/QA/a.png", "", "image", "intermediate"},
      {"ws/Outputs/a.png", "", "image", "primary"},
      // Code and hints.
      {"ws/outputs/x.py", "", "code", "intermediate"},
      {"ws/outputs/x.py", "document", "code", "primary"},
      {"ws/outputs/a.png", "code", "code", "intermediate"},
      {"ws/outputs/file.png", "video", "image", "primary"},
      {"ws/outputs/data.csv", "image", "image", "primary"},
      {"ws/outputs/notes", "MARKDOWN", "markdown", "primary"},
      // Working-file names.
      {"ws/outputs/spec.json", "", "data", "intermediate"},
      {"ws/outputs/search_x.md", "", "markdown", "primary"},
      {"ws/search-results.json", "", "data", "intermediate"},
      // Outside the folder convention.
      {"report.docx", "", "document", "primary"},
      {"notes.md", "", "markdown", "primary"},
      {"page.html", "", "html", "primary"},
      {"generated-image-1.png", "", "image", "primary"},
      {"data.csv", "", "data", "intermediate"},
      {"clip.mp4", "", "video", "intermediate"},
      {"bundle.zip", "", "other", "primary"},
      {"tool.rs", "", "code", "intermediate"},
      // Hidden files.
      {"ws/outputs/a.pyc", "", "hidden-code", "hidden"},
      {"ws/outputs/.gitkeep", "", "hidden-code", "hidden"},
      {"ws/__pycache__/x.txt", "", "hidden-code", "hidden"},
      {"ws/outputs/~$doc.docx", "", "hidden-code", "hidden"},
      {".~lock.x.odt#", "", "hidden-code", "hidden"},
      {"~wrl0001.tmp", "", "hidden-code", "hidden"},
      {".~x.docx", "", "hidden-code", "hidden"},
      {"x.hadrel-bak", "", "hidden-code", "hidden"},
      {"~x", "", "other", "intermediate"},
  };
  for (const auto& c : cases) {
    const auto r = classify_artifact_path(c.path, c.hint);
    EXPECT_EQ(r.kind_word(), c.kind) << c.path << " hint=" << c.hint;
    EXPECT_EQ(r.role_word(), c.role) << c.path << " hint=" << c.hint;
  }
}

TEST(ClassifyArtifactPath, NameTests) {
  EXPECT_TRUE(is_office_lock_file_name("dir/~$"));
  EXPECT_FALSE(is_office_lock_file_name("~"));
  EXPECT_FALSE(is_office_lock_file_name(".~x.txt"));
  EXPECT_TRUE(is_office_extension_suffix("a.pptm"));
  EXPECT_FALSE(is_office_extension_suffix("a.odt"));
  EXPECT_TRUE(is_intermediate_file_name("theme-brief.json"));
  EXPECT_TRUE(is_intermediate_file_name("x-audit.json"));
  EXPECT_TRUE(is_intermediate_file_name("a_spec.json"));
  EXPECT_FALSE(is_intermediate_file_name("myspec.json"));
  EXPECT_FALSE(is_intermediate_file_name("search"));
  EXPECT_TRUE(is_generated_image_name("edited-image-2.png"));
  EXPECT_TRUE(is_archive_extension("tgz"));
  EXPECT_FALSE(is_archive_extension("TGZ"));
}

TEST(OutputsFolders, DirsAndFirstFolder) {
  EXPECT_EQ(dirs_below_outputs("ws/outputs/a/b/c.png"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(dirs_below_outputs("ws/outputs/c.png"), std::vector<std::string>{});
  EXPECT_EQ(dirs_below_outputs("ws/outputs"), std::nullopt);
  EXPECT_EQ(dirs_below_outputs("ws/c.png"), std::nullopt);
  // The last outputs component counts.
  EXPECT_EQ(dirs_below_outputs("ws/outputs/x/outputs/y/c.png"), std::vector<std::string>{"y"});

  EXPECT_EQ(first_folder_under_outputs("ws/outputs/clip/v.mp4"), "ws/outputs/clip");
  EXPECT_EQ(first_folder_under_outputs("ws/outputs/clip/a/b.mp3"), "ws/outputs/clip");
  EXPECT_EQ(first_folder_under_outputs("ws/outputs/v.mp4"), std::nullopt);
  EXPECT_EQ(first_folder_under_outputs("C:\\WS\\Outputs\\Clip\\v.mp4"), "c:/ws/outputs/clip");

  EXPECT_FALSE(is_outputs_scratch_path("ws/work/a.png"));
  EXPECT_TRUE(is_outputs_scratch_path("ws/outputs/Work/a.png"));
  EXPECT_FALSE(is_outputs_scratch_path("ws/outputs/qa"));  // the file itself is not a folder
}

}  // namespace hadrel::types
