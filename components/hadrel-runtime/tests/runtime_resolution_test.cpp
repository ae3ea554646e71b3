#include <hadrel_runtime/runtime_resolution.hpp>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <hadrel_runtime/fixed_runtime_resolver.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/process_runner.hpp>
#include <hadrel_util/text.hpp>
#include <scoped_env.hpp>

namespace hadrel::runtime {
namespace {

namespace fs = std::filesystem;

using ScopedEnv = tolvane::testing::ScopedEnv;

class RuntimeResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto base = util::env_var("TOLVANE_TEST_TMP");
    const fs::path root = base && !base->empty() ? fs::path(*base) : fs::temp_directory_path();
    dir_ = root / ("runtime-resolution-" + util::generate_nanoid(util::kNanoidAlphabet, 10));
    fs::create_directories(dir_ / "bin");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path program(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  fs::path dir_;
};

TEST_F(RuntimeResolution, OverridesComeBeforeThePathAndNodeHasNoSystemFallback) {
  const fs::path uv_on_path = program(dir_ / "bin" / "uv");
  program(dir_ / "bin" / "node");
  program(dir_ / "bin" / "python3");
  ::chmod((dir_ / "bin" / "python3").c_str(), 0644);  // not executable: skipped
  program(dir_ / "bin" / "python");
  const fs::path ffmpeg = program(dir_ / "ff" / "ffmpeg");
  const fs::path ffprobe = program(dir_ / "ff" / "ffprobe");
  const ScopedEnv path("PATH", (dir_ / "bin").string());
  const ScopedEnv python("HADREL_PYTHON", "   ");
  const ScopedEnv node("HADREL_NODE", (dir_ / "missing").string());
  const ScopedEnv ff("HADREL_FFMPEG", ffmpeg.string());
  const DefaultRuntimeResolver resolver;
  EXPECT_EQ(resolver.resolve(RuntimeProgram::uv, std::nullopt), uv_on_path);
  EXPECT_EQ(resolver.resolve(RuntimeProgram::python, std::nullopt), dir_ / "bin" / "python");
  EXPECT_EQ(resolver.resolve(RuntimeProgram::node, std::nullopt), std::nullopt);
  EXPECT_EQ(resolver.resolve(RuntimeProgram::ffmpeg, std::nullopt), ffmpeg);
  EXPECT_EQ(resolver.resolve(RuntimeProgram::ffprobe, std::nullopt), ffprobe);
  EXPECT_EQ(resolver.resolve(RuntimeProgram::pandoc, std::nullopt), std::nullopt);
  for (RuntimeProgram provisioned : {RuntimeProgram::managed_python, RuntimeProgram::chromium, RuntimeProgram::headless_shell}) {
    EXPECT_EQ(resolver.resolve(provisioned, dir_), std::nullopt);
  }
  const ScopedEnv python_override("HADREL_PYTHON", uv_on_path.string());
  EXPECT_EQ(resolver.resolve(RuntimeProgram::python, std::nullopt), uv_on_path);
}

TEST_F(RuntimeResolution, RootsComeAfterTheOverrideAndBeforeTheSystem) {
  const fs::path bundled = dir_ / "bundled";
  const fs::path provisioned = dir_ / "runtimes";
  register_bundled_runtime_root(bundled);
  ASSERT_EQ(bundled_runtime_root(), bundled) << "another test registered the bundled root first";
  const fs::path system_python = program(dir_ / "bin" / "python3");
  program(dir_ / "bin" / "node");
  program(dir_ / "bin" / "google-chrome");
  const ScopedEnv path("PATH", (dir_ / "bin").string());
  const DefaultRuntimeResolver resolver;
  struct Case {
    RuntimeProgram program;
    std::vector<fs::path> present;  // created in this order
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      // The system only where the program has a system fallback.
      {RuntimeProgram::python, {}, system_python},
      {RuntimeProgram::managed_python, {}, std::nullopt},
      {RuntimeProgram::node, {}, std::nullopt},
      // The provisioned root, then the bundled one before it.
      {RuntimeProgram::managed_python, {provisioned / "python" / "python" / "bin" / "python3"},
       provisioned / "python" / "python" / "bin" / "python3"},
      {RuntimeProgram::python, {bundled / "python" / "bin" / "python3"}, bundled / "python" / "bin" / "python3"},
      {RuntimeProgram::node, {provisioned / "node" / "bin" / "node"}, provisioned / "node" / "bin" / "node"},
      {RuntimeProgram::pandoc, {provisioned / "pandoc" / "bin" / "pandoc"}, provisioned / "pandoc" / "bin" / "pandoc"},
      // ffprobe beside the managed ffmpeg.
      {RuntimeProgram::ffprobe, {provisioned / "ffmpeg" / "bin" / "ffmpeg", provisioned / "ffmpeg" / "bin" / "ffprobe"},
       provisioned / "ffmpeg" / "bin" / "ffprobe"},
      // A browser build somewhere below the browser runtime directory.
      {RuntimeProgram::headless_shell, {provisioned / "playwright-chromium" / "shell-1" / "linux" / "chrome-headless-shell"},
       provisioned / "playwright-chromium" / "shell-1" / "linux" / "chrome-headless-shell"},
      {RuntimeProgram::chromium, {provisioned / "playwright-chromium" / "chromium-1" / "chrome-linux" / "chrome"},
       provisioned / "playwright-chromium" / "chromium-1" / "chrome-linux" / "chrome"},
  };
  for (const Case& c : cases) {
    for (const fs::path& file : c.present) program(file);
    EXPECT_EQ(resolver.resolve(c.program, provisioned), c.expected) << static_cast<int>(c.program);
  }
  // The override still wins over both roots.
  const ScopedEnv node("HADREL_NODE", system_python.string());
  EXPECT_EQ(resolver.resolve(RuntimeProgram::node, provisioned), system_python);

  // Browser discovery: the managed Chromium first, then the system's Chrome.
  const ScopedRuntimeResolver fixed({{RuntimeProgram::chromium, "/rt/chrome"}});
  const auto browsers = discover_browsers(provisioned);
  ASSERT_EQ(browsers.size(), 2u);
  EXPECT_EQ(browsers[0].kind, "chromium");
  EXPECT_EQ(browsers[1].kind, "chrome");
  EXPECT_EQ(browsers[1].path, dir_ / "bin" / "google-chrome");
  EXPECT_TRUE(system_browser_present());
  const ScopedEnv no_path("PATH", (dir_ / "nothing").string());
  EXPECT_FALSE(system_browser_present());
}

TEST_F(RuntimeResolution, RelativePathEntriesAreNotSearched) {
  program(dir_ / "bin" / "uv");
  const std::string relative = fs::relative(dir_ / "bin", fs::current_path()).string();
  ASSERT_FALSE(relative.starts_with('/'));
  const ScopedEnv path("PATH", relative);
  EXPECT_TRUE(util::find_program_on_path("uv"));
  EXPECT_EQ(DefaultRuntimeResolver().resolve(RuntimeProgram::uv, std::nullopt), std::nullopt);
}

TEST_F(RuntimeResolution, ManagedEnvironment) {
  const fs::path managed = program(dir_ / "python" / "bin" / "python3");
  fs::create_directories(dir_ / "python" / "lib");
  const ScopedEnv path("PATH", "/usr/bin:" + (dir_ / "node").string());
  const ScopedRuntimeResolver resolver({{RuntimeProgram::managed_python, managed},
                                        {RuntimeProgram::node, dir_ / "node" / "node"},
                                        {RuntimeProgram::ffmpeg, "/opt/ff/ffmpeg"},
                                        {RuntimeProgram::ffprobe, "/opt/ff/ffprobe"}});
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"PATH", (dir_ / "python" / "bin").string() + ":/opt/ff:/usr/bin:" + (dir_ / "node").string()},
      {"PYTHONNOUSERSITE", "1"},
      {"PYTHONHOME", (dir_ / "python").string()},
      {"PYTHONIOENCODING", "utf-8"},
      {"PYTHONUTF8", "1"},
      {"PYTHONUNBUFFERED", "1"},
      {"HADREL_PYTHON_BIN", managed.string()},
      {"PYTHON_BIN", managed.string()},
      {"HADREL_NODE_BIN", (dir_ / "node" / "node").string()},
      {"NODE_BIN", (dir_ / "node" / "node").string()},
      {"HADREL_FFMPEG_BIN", "/opt/ff/ffmpeg"},
      {"FFMPEG_BIN", "/opt/ff/ffmpeg"},
      {"HADREL_FFPROBE_BIN", "/opt/ff/ffprobe"},
      {"FFPROBE_BIN", "/opt/ff/ffprobe"},
  };
  EXPECT_EQ(managed_runtime_env(), expected);
}

TEST_F(RuntimeResolution, NothingResolvedStillIsolatesPython) {
  const ScopedRuntimeResolver resolver({{RuntimeProgram::python, "/usr/bin/python3"}});
  const ScopedEnv path("PATH", "/usr/bin");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"PYTHONNOUSERSITE", "1"}, {"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"},
      {"PYTHONUNBUFFERED", "1"}, {"HADREL_PYTHON_BIN", "/usr/bin/python3"}, {"PYTHON_BIN", "/usr/bin/python3"},
  };
  EXPECT_EQ(managed_runtime_env(), expected);
}

TEST(RuntimeRoot, FirstRegistrationStays) {
  set_provisioned_runtime_root("/data/one/runtimes");
  set_provisioned_runtime_root("/data/two/runtimes");
  EXPECT_EQ(registered_runtime_root(), fs::path("/data/one/runtimes"));
}

}  // namespace
}  // namespace hadrel::runtime
