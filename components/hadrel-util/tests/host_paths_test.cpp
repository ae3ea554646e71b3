#include <hadrel_util/host_paths.hpp>

#include <cstdlib>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

namespace hadrel::util {
namespace host_paths_test {
namespace fs = std::filesystem;

fs::path test_tmp_root() {
  const char* configured = std::getenv("TOLVANE_TEST_TMP");
  return configured != nullptr && *configured != '\0' ? fs::path(configured) : fs::temp_directory_path();
}

// Restores an environment variable when the test ends.
class EnvRestore {
 public:
  explicit EnvRestore(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~EnvRestore() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvRestore(const EnvRestore&) = delete;
  EnvRestore& operator=(const EnvRestore&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

class HostPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = test_tmp_root() / ("host-paths-" + std::to_string(rd()));
    fs::create_directories(root_);
    root_ = fs::canonical(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static void write_file(const fs::path& path) { std::ofstream(path) << "x"; }

  fs::path root_;
  EnvRestore data_env_{"HADREL_DATA_DIR"};
  EnvRestore user_env_{"HADREL_USER_DIR"};
};

TEST(HostPathsLayout, DerivesTheThirteenPathsUnderTheDataDirectory) {
  const HostPaths p = derive_host_paths("/d");
  EXPECT_EQ(p.data_dir, "/d");
  EXPECT_EQ(p.db_path, "/d/db/hadrel.sqlite");
  EXPECT_EQ(p.artifacts_dir, "/d/artifacts");
  EXPECT_EQ(p.uploads_dir, "/d/artifacts/uploads");
  EXPECT_EQ(p.skills_dir, "/d/skills");
  EXPECT_EQ(p.memory_dir, "/d/memory");
  EXPECT_EQ(p.logs_dir, "/d/logs");
  EXPECT_EQ(p.knowledge_dir, "/d/knowledge");
  EXPECT_EQ(p.knowledge_store_dir, "/d/knowledge/store");
  EXPECT_EQ(p.llm_wiki_dir, "/d/llm_wiki");
  EXPECT_EQ(p.workspace_dir, "/d/workspace");
  EXPECT_EQ(p.workspace_volume_dir, "/d/workspace-volume");
  EXPECT_EQ(p.meetings_dir, "/d/meetings");
}

TEST_F(HostPathsTest, TrimsTheDataDirectoryAndKeepsAMissingTail) {
  ::setenv("HADREL_DATA_DIR", (" \t" + (root_ / "not" / "yet").string() + " \n").c_str(), 1);
  ::unsetenv("HADREL_USER_DIR");
  const HostPaths p = resolve_startup_paths();
  EXPECT_EQ(p.data_dir, root_ / "not" / "yet");
  EXPECT_EQ(p.artifacts_dir, root_ / "not" / "yet" / "artifacts");
  EXPECT_FALSE(fs::exists(p.data_dir)) << "resolution must not create anything";
}

TEST_F(HostPathsTest, BlankUserDirectoryIsTheSameAsUnset) {
  ::setenv("HADREL_DATA_DIR", root_.c_str(), 1);
  ::setenv("HADREL_USER_DIR", " \t ", 1);
  const HostPaths blank = resolve_startup_paths();
  ::unsetenv("HADREL_USER_DIR");
  const HostPaths unset = resolve_startup_paths();
  EXPECT_EQ(blank.artifacts_dir, root_ / "artifacts");
  EXPECT_EQ(blank.artifacts_dir, unset.artifacts_dir);
  EXPECT_EQ(blank.uploads_dir, unset.uploads_dir);
  EXPECT_EQ(blank.workspace_dir, unset.workspace_dir);
}

TEST_F(HostPathsTest, UserDirectoryTakesArtifactsUploadsAndWorkspace) {
  ::setenv("HADREL_DATA_DIR", (root_ / "data").c_str(), 1);
  ::setenv("HADREL_USER_DIR", (root_ / "user").c_str(), 1);
  const HostPaths p = resolve_startup_paths();
  EXPECT_EQ(p.artifacts_dir, root_ / "user" / "artifacts");
  EXPECT_EQ(p.uploads_dir, root_ / "user" / "artifacts" / "uploads");
  EXPECT_EQ(p.workspace_dir, root_ / "user" / "workspace");
  EXPECT_EQ(p.logs_dir, root_ / "data" / "logs");
  EXPECT_EQ(p.workspace_volume_dir, root_ / "data" / "workspace-volume");

  ASSERT_TRUE(ensure_data_dirs(p).has_value());
  for (const auto& dir : {p.artifacts_dir, p.uploads_dir, p.workspace_dir, p.data_dir / "db", p.data_dir / "experts",
                          p.skills_dir, p.memory_dir, p.logs_dir, p.knowledge_store_dir, p.llm_wiki_dir,
                          p.workspace_volume_dir, p.meetings_dir}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
  EXPECT_FALSE(fs::exists(p.data_dir / "artifacts"));
  // A second run finds everything in place.
  EXPECT_TRUE(ensure_data_dirs(p).has_value());
}

TEST_F(HostPathsTest, FailureUnderTheUserDirectoryIsReportedAsUserFiles) {
  ::setenv("HADREL_DATA_DIR", (root_ / "data").c_str(), 1);
  ::setenv("HADREL_USER_DIR", (root_ / "user").c_str(), 1);
  fs::create_directories(root_ / "user");
  write_file(root_ / "user" / "artifacts");
  const auto result = ensure_data_dirs(resolve_startup_paths());
  ASSERT_FALSE(result.has_value());
  const DirectoryAccessError& error = result.error();
  EXPECT_EQ(error.root_kind, "userFiles");
  EXPECT_EQ(error.operation, "createDirectory");
  EXPECT_EQ(error.path, root_ / "user" / "artifacts");
  EXPECT_EQ(error.display(), "create directory " + (root_ / "user" / "artifacts").string() +
                                 ": File exists (os error 17) [stage=prepareDirectories rootKind=userFiles "
                                 "operation=createDirectory osCode=Some(17)]");
  // Directories before the failing one exist; later ones were not attempted.
  EXPECT_TRUE(fs::is_directory(root_ / "data"));
  EXPECT_FALSE(fs::exists(root_ / "data" / "skills"));
}

TEST_F(HostPathsTest, PlainFileInPlaceOfTheLogDirectoryFailsAsProgramData) {
  const HostPaths p = derive_host_paths(root_);
  write_file(p.logs_dir);
  const auto result = ensure_data_dirs(p);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().root_kind, "programData");
  EXPECT_EQ(result.error().path, p.logs_dir);
}

// The store's start needs only the data directory, its database folder and the
// user's three folders; a broken log directory is none of its business.
TEST_F(HostPathsTest, StartupPreparationCreatesOnlyDataAndUserFolders) {
  ::setenv("HADREL_DATA_DIR", (root_ / "data").c_str(), 1);
  ::setenv("HADREL_USER_DIR", (root_ / "user").c_str(), 1);
  const HostPaths p = resolve_startup_paths();
  fs::create_directories(p.data_dir);
  write_file(p.logs_dir);
  ASSERT_TRUE(prepare_startup_directories(p).has_value());
  for (const auto& dir : {p.data_dir, p.data_dir / "db", p.artifacts_dir, p.uploads_dir, p.workspace_dir}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
  for (const auto& dir : {p.skills_dir, p.memory_dir, p.meetings_dir, p.data_dir / "experts"}) {
    EXPECT_FALSE(fs::exists(dir)) << dir;
  }
  EXPECT_TRUE(prepare_startup_directories(p).has_value());  // a second run finds everything in place

  struct Case {
    fs::path blocked;
    std::string root_kind;
  };
  for (const Case& c : {Case{p.data_dir / "db", "programData"}, Case{p.workspace_dir, "userFiles"}}) {
    fs::remove_all(c.blocked);
    write_file(c.blocked);
    const auto result = prepare_startup_directories(p);
    ASSERT_FALSE(result.has_value()) << c.blocked;
    EXPECT_EQ(result.error().root_kind, c.root_kind);
    EXPECT_EQ(result.error().operation, "createDirectory");
    EXPECT_EQ(result.error().path, c.blocked);
    fs::remove(c.blocked);
  }
}

TEST(DirectoryAccessErrorText, FollowsTheDiagnosticForm) {
  struct Case {
    DirectoryAccessError error;
    std::string text;
  };
  const Case cases[] = {
      {{"programData", "createDirectory", "/x/logs", std::error_code(EACCES, std::generic_category())},
       "create directory /x/logs: Permission denied (os error 13) [stage=prepareDirectories rootKind=programData "
       "operation=createDirectory osCode=Some(13)]"},
      {{"userFiles", "openDirectory", "/u", std::error_code(ENOENT, std::system_category())},
       "directory access /u: No such file or directory (os error 2) [stage=prepareDirectories rootKind=userFiles "
       "operation=openDirectory osCode=Some(2)]"},
      {{"programData", "createDirectory", "/y", std::make_error_code(std::io_errc::stream)},
       "create directory /y: iostream error [stage=prepareDirectories rootKind=programData "
       "operation=createDirectory osCode=None]"},
      {{"programData", "createDirectory", fs::path(std::string("/bad\xff")), std::error_code(EACCES, std::generic_category())},
       "create directory /bad\xEF\xBF\xBD: Permission denied (os error 13) [stage=prepareDirectories "
       "rootKind=programData operation=createDirectory osCode=Some(13)]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST_F(HostPathsTest, SymlinkedDataDirectoryIsStoredResolved) {
  fs::create_directories(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  ::setenv("HADREL_DATA_DIR", (root_ / "link").c_str(), 1);
  EXPECT_EQ(resolve_startup_paths().data_dir, root_ / "real");
  // Not-yet-existing components below a linked parent are kept in order.
  EXPECT_EQ(normalize_existing_prefix(root_ / "link" / "a" / "b"), root_ / "real" / "a" / "b");
  EXPECT_EQ(normalize_existing_prefix(root_ / "link" / "." / "a" / ""), root_ / "real" / "a");
}

TEST_F(HostPathsTest, NormalizeExistingPrefixFallsBackToTheInput) {
  write_file(root_ / "file");
  const fs::path through_file = root_ / "file" / "child";
  EXPECT_EQ(normalize_existing_prefix(through_file), through_file) << "not-a-directory is not 'not found'";
  const fs::path climbing = root_ / "missing" / ".." / "x";
  EXPECT_EQ(normalize_existing_prefix(climbing), climbing);
  EXPECT_EQ(normalize_existing_prefix(fs::path()), fs::path());
}

TEST_F(HostPathsTest, CreateDirAllOwnedAcceptsExistingAndRefusesFiles) {
  EXPECT_TRUE(create_dir_all_owned(root_ / "a" / "b" / "c").has_value());
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b" / "c"));
  EXPECT_TRUE(create_dir_all_owned(root_ / "a" / "b").has_value());
  write_file(root_ / "f");
  const auto failed = create_dir_all_owned(root_ / "f");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), std::errc::file_exists);
  const auto below_file = create_dir_all_owned(root_ / "f" / "below");
  ASSERT_FALSE(below_file.has_value());
  EXPECT_EQ(below_file.error(), std::errc::not_a_directory);
}

TEST(PathHelpers, SessionDirAcceptsOnlyShortSafeIds) {
  const fs::path root = "/r";
  EXPECT_EQ(validated_session_dir(root, "abc-DEF_09"), fs::path("/r/sessions/abc-DEF_09"));
  EXPECT_TRUE(validated_session_dir(root, std::string(128, 'a')).has_value());
  for (const std::string& id : {std::string(), std::string(129, 'a'), std::string("a/b"), std::string("a.b"),
                               std::string("a b"), std::string(".."), std::string("\xc3\xa9")}) {
    EXPECT_FALSE(validated_session_dir(root, id).has_value()) << id;
  }
}

TEST(PathHelpers, ProjectDirNeedsThePrefixAndLowerCaseTail) {
  const fs::path root = "/r";
  EXPECT_EQ(project_dir(root, "p_a"), fs::path("/r/projects/p_a"));
  EXPECT_TRUE(project_dir(root, "p_" + std::string(32, '7')).has_value());
  for (const std::string& id : {std::string("p_"), std::string("p_Abc"), "p_" + std::string(33, 'a'),
                               std::string("q_abc"), std::string("p_a-b"), std::string("P_abc")}) {
    EXPECT_FALSE(project_dir(root, id).has_value()) << id;
  }
}

TEST(PathHelpers, DigestDirNeedsSixtyFourLowerHexDigits) {
  const std::string digest(64, 'a');
  EXPECT_EQ(digest_dir("/b", digest), fs::path("/b") / digest);
  EXPECT_FALSE(digest_dir("/b", std::string(63, 'a')).has_value());
  EXPECT_FALSE(digest_dir("/b", std::string(65, 'a')).has_value());
  EXPECT_FALSE(digest_dir("/b", std::string(63, 'a') + "A").has_value());
  EXPECT_FALSE(digest_dir("/b", std::string(63, 'a') + "g").has_value());
}

TEST(PathHelpers, SafePathSegment) {
  struct Case {
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {"plugin_1-a", true}, {"CONX", true},  {"COM10", true}, {"LPTa", true}, {"NULL", true},
      {"", false},          {".", false},    {"..", false},   {"con", false}, {"Com7", false},
      {"lpt0", false},      {"aux", false},  {"a.", false},   {"a ", false},  {"a.b", false},
      {"a/b", false},       {"a b", false},
  };
  for (const auto& c : cases) {
    const auto result = safe_path_segment(c.name);
    EXPECT_EQ(result.has_value(), c.accepted) << c.name;
    if (result) {
      EXPECT_EQ(*result, c.name);
    }
  }
}

TEST(PathHelpers, StateDbAndPluginStoreLayout) {
  EXPECT_EQ(state_db_path("/r"), fs::path("/r/.state/state.db"));
  const PluginStoreLayout layout = plugin_store_layout("/r");
  EXPECT_EQ(layout.root, fs::path("/r/plugins"));
  EXPECT_EQ(layout.packages, fs::path("/r/plugins/packages"));
  EXPECT_EQ(layout.staging, fs::path("/r/plugins/staging"));
  EXPECT_EQ(layout.data, fs::path("/r/plugins/data"));
  EXPECT_EQ(layout.environments, fs::path("/r/plugins/environments"));
  EXPECT_EQ(layout.diagnostics, fs::path("/r/plugins/diagnostics"));
}

TEST(PathHelpers, NormalizePathText) {
  const std::pair<std::string, std::string> cases[] = {
      {"  /a/b/  ", "/a/b"},
      {"C:\\Users\\me\\", "C:/Users/me"},
      {"\\\\?\\UNC\\server\\share", "//server/share"},
      {"\\\\?\\C:\\x", "C:/x"},
      {"/", "/"},
      {"///", "/"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_path_text(text), expected) << text;
}

TEST(PathHelpers, PathWithin) {
  struct Case {
    std::string candidate;
    std::string base;
    bool within;
  };
  const Case cases[] = {
      {"/data/ws", "/data/ws", true},
      {"/data/ws/a/b", "/data/ws", true},
      {"/data/ws/", "/data/ws", true},
      {"/data/ws-other", "/data/ws", false},
      {"/data/wsx/a", "/data/ws", false},
      {"C:\\Users\\me\\file", "C:/Users/me", true},
      {"C:\\Users\\me", "C:/Users/me", true},
      {"", "/data", false},
      {"/data/x", "  ", false},
      // Dot segments are resolved before the comparison.
      {"/data/ws/../x", "/data/ws", false},
      {"/data/ws/../ws/a", "/data/ws", true},
      {"/data/ws/./a", "/data/ws", true},
      {"/data/./ws/a", "/data/ws/", true},
      {"/data/ws/a/../..", "/data/ws", false},
      {"ws/../../x", "ws", false},
      {"../ws/a", "../ws", false},
      {"C:/../x", "C:/", false},
      {"/../data/ws/a", "/data/ws", true},
      {"/anything", "/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_within(c.candidate, c.base), c.within) << c.candidate << " within " << c.base;
  }
}

}  // namespace host_paths_test
}  // namespace hadrel::util
