// The glob dialect of the search tools: "*" crosses "/", "?" is one character,
// "**" as a whole component spans any number of components, bracket sets with
// "!" negation, brace alternatives and backslash escapes; case-sensitive and
// matched against the whole text. Compiled globs are immutable and safe to share.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}  // namespace re2

namespace hadrel::app::tools_fs {

class CompiledGlob {
 public:
  explicit CompiledGlob(std::shared_ptr<const re2::RE2> regex) : regex_(std::move(regex)) {}
  bool matches(std::string_view text) const;

 private:
  std::shared_ptr<const re2::RE2> regex_;
};

// The compiled glob, or "glob 无效：{error}".
std::expected<CompiledGlob, std::string> compile_glob(std::string_view pattern);

// The path relative to the root (the whole path when not under it), else the file name alone.
bool glob_path_matches(const CompiledGlob& glob, const std::filesystem::path& root, const std::filesystem::path& path);

// The path relative to `base` as lossy UTF-8 with "/" separators; the file
// name when that is empty or the path is not under `base`; else the whole path.
std::string search_display_path(const std::filesystem::path& base, const std::filesystem::path& path);

// A gitignore pattern ("*" stops at "/") as a regular expression matching a
// path relative to the ignore file's directory; none for blank and comment lines.
struct IgnoreRule {
  std::shared_ptr<const re2::RE2> regex;
  bool negate = false;
  bool dir_only = false;
};
std::expected<IgnoreRule, std::string> compile_ignore_line(std::string_view line);

}  // namespace hadrel::app::tools_fs
