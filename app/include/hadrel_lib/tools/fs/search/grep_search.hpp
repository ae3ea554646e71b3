// The blocking content search of `grep_files`: every eligible file below a
// root (or the root file itself) searched line by line with a linear-time
// regular expression, reading each file up to its first NUL byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_lib/tools/fs/search/glob_pattern.hpp>
#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::app::tools_fs {

enum class GrepOutputMode : std::uint8_t { content, matches, files, count };

// A pattern compiled for line-oriented search. Immutable; safe to share.
class GrepPattern {
 public:
  explicit GrepPattern(std::shared_ptr<const re2::RE2> regex) : regex_(std::move(regex)) {}
  const re2::RE2& regex() const { return *regex_; }

 private:
  std::shared_ptr<const re2::RE2> regex_;
};

// The engine's error text on failure.
std::expected<GrepPattern, std::string> compile_grep_pattern(std::string_view pattern, bool case_insensitive);

struct GrepResult {
  std::vector<std::string> lines;
  std::uint64_t total_matches = 0;
  std::uint64_t listed_matches = 0;
  std::uint64_t files_with_matches = 0;
  std::uint64_t scanned = 0;
};

struct GrepRequest {
  std::string root;
  std::optional<CompiledGlob> glob;
  GrepPattern pattern;
  GrepOutputMode mode = GrepOutputMode::content;
  std::uint64_t max_results = 100;
  std::uint32_t context_lines = 0;
};

// The result, or the failure text ("搜索已取消", "搜索失败（{path}）：{error}").
std::expected<GrepResult, std::string> collect_grep_matches(const GrepRequest& request, const util::CancellationToken& token);

}  // namespace hadrel::app::tools_fs
