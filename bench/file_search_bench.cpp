// grep_files' content search over a generated tree of 50,000 text files,
// beside `grep -r` of the same pattern over the same tree in the same run.
// The tree is written once (500 directories of 100 files, about 1.5 KiB each,
// one matching line in every 50th file) and both searches read it from the
// page cache after a warm-up pass. Goal: within 1.5x of grep.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <hadrel_lib/tools/fs/search/grep_search.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace tf = hadrel::app::tools_fs;

constexpr int kDirs = 500;
constexpr int kFilesPerDir = 100;
constexpr const char* kPattern = "needle_[0-9]+";

const fs::path& tree_root() {
  static const fs::path root = [] {
    const char* base = std::getenv("TOLVANE_TEST_TMP");
    fs::path dir = fs::path(base != nullptr && *base != '\0' ? base : fs::temp_directory_path().string()) /
                   fmt::format("file-search-bench-{}", ::getpid());
    fs::create_directories(dir);
    std::string body;
    for (int line = 0; line < 30; ++line) body += fmt::format("line {} of some ordinary source text, nothing here\n", line);
    for (int d = 0; d < kDirs; ++d) {
      const fs::path sub = dir / fmt::format("d{:03}", d);
      fs::create_directories(sub);
      for (int f = 0; f < kFilesPerDir; ++f) {
        std::ofstream out(sub / fmt::format("f{:03}.txt", f), std::ios::binary);
        out << body;
        if ((d * kFilesPerDir + f) % 50 == 0) out << "here is needle_" << d << f << " in the text\n";
      }
    }
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(tree_root(), ec);
    });
    return dir;
  }();
  return root;
}

void run_grep_r(const fs::path& root) {
  const std::string dir = root.string();
  const char* argv[] = {"grep", "-r", "-n", "-E", kPattern, dir.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "grep", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    throw std::runtime_error("grep could not be started");
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void BM_GrepFilesContentSearch(benchmark::State& state) {
  const fs::path& root = tree_root();
  auto pattern = tf::compile_grep_pattern(kPattern, false);
  if (!pattern) {
    state.SkipWithError(pattern.error().c_str());
    return;
  }
  tf::GrepRequest request{root.string(), std::nullopt, *pattern, tf::GrepOutputMode::content, 100, 0};
  hadrel::util::CancellationToken token;
  (void)tf::collect_grep_matches(request, token);  // warm the page cache
  std::uint64_t matches = 0;
  std::uint64_t scanned = 0;
  for (auto _ : state) {
    auto result = tf::collect_grep_matches(request, token);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    matches = result->total_matches;
    scanned = result->scanned;
    benchmark::DoNotOptimize(result->lines.data());
  }
  state.counters["files"] = static_cast<double>(scanned);
  state.counters["matches"] = static_cast<double>(matches);
}

void BM_GrepRecursiveSameTree(benchmark::State& state) {
  const fs::path& root = tree_root();
  run_grep_r(root);  // warm the page cache
  for (auto _ : state) run_grep_r(root);
  state.counters["files"] = kDirs * kFilesPerDir;
}

BENCHMARK(BM_GrepFilesContentSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GrepRecursiveSameTree)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
