#include <hadrel_lib/tools/fs/search/grep_search.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <re2/re2.h>

#include <hadrel_lib/tools/fs/search/ignore_walk.hpp>
#include <hadrel_util/io_error.hpp>
#include <hadrel_util/unique_fd.hpp>
#include <hadrel_util/utf8_lossy.hpp>

namespace hadrel::app::tools_fs {

namespace grep_search_detail {

// Reads a whole file into `buffer`, stopping at the first NUL byte.
std::expected<void, std::string> read_text(int fd, std::string& buffer) {
  buffer.clear();
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) buffer.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char chunk[65'536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::IoError::from_errno(errno).text());
    }
    if (n == 0) break;
    const void* nul = std::memchr(chunk, '\0', static_cast<std::size_t>(n));
    if (nul != nullptr) {
      buffer.append(chunk, static_cast<std::size_t>(static_cast<const char*>(nul) - chunk));
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return {};
}

// Line text as reported: lossy UTF-8 without trailing "\r" and "\n".
std::string line_text(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return util::utf8_lossy(line);
}

struct LineSpan {
  std::size_t start = 0;
  std::size_t end = 0;  // position of its "\n", or the text's end
  std::uint64_t number = 0;
};

// Every line holding a match, in file order.
std::vector<LineSpan> matching_lines(std::string_view text, const RE2& regex) {
  std::vector<LineSpan> out;
  std::size_t pos = 0;
  std::uint64_t number = 1;  // line number at `pos`
  re2::StringPiece match;
  while (pos <= text.size()) {
    if (!regex.Match(text, pos, text.size(), RE2::UNANCHORED, &match, 1)) break;
    const std::size_t at = static_cast<std::size_t>(match.data() - text.data());
    if (at == text.size() && (text.empty() || text.back() == '\n')) break;  // no line starts there
    const std::size_t line_start = [&] {
      const void* hit = at > pos ? ::memrchr(text.data() + pos, '\n', at - pos) : nullptr;
      return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) + 1 : pos;
    }();
    number += static_cast<std::uint64_t>(std::count(text.data() + pos, text.data() + line_start, '\n'));
    const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
    const std::size_t line_end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
    out.push_back(LineSpan{line_start, line_end, number});
    pos = line_end + 1;
    ++number;
  }
  return out;
}

class FileSearch {
 public:
  FileSearch(const GrepRequest& request, GrepResult& result) : request_(request), result_(result) {}

  // Searches one text; the file's match count.
  std::uint64_t search(std::string_view display, std::string_view text) {
    const RE2& regex = request_.pattern.regex();
    std::vector<LineSpan> lines = matching_lines(text, regex);
    if (lines.empty()) return 0;
    std::uint64_t count = 0;
    switch (request_.mode) {
      case GrepOutputMode::files:
      case GrepOutputMode::count:
        return lines.size();
      case GrepOutputMode::matches:
        for (const LineSpan& line : lines) count += list_fragments(display, text, line);
        return count;
      case GrepOutputMode::content:
        break;
    }
    if (request_.context_lines == 0) {
      for (const LineSpan& line : lines) {
        if (result_.listed_matches < request_.max_results) {
          result_.lines.push_back(fmt::format("{}:{}:{}", display, line.number,
                                              line_text(text.substr(line.start, line.end - line.start))));
          ++result_.listed_matches;
        }
      }
      return lines.size();
    }
    with_context(display, text, lines);
    return lines.size();
  }

 private:
  std::uint64_t list_fragments(std::string_view display, std::string_view text, const LineSpan& line) {
    const RE2& regex = request_.pattern.regex();
    std::uint64_t count = 0;
    std::size_t pos = line.start;
    re2::StringPiece match;
    while (pos <= line.end) {
      if (!regex.Match(text, pos, line.end, RE2::UNANCHORED, &match, 1)) break;
      const std::size_t at = static_cast<std::size_t>(match.data() - text.data());
      if (match.empty()) {
        pos = at + 1;
        continue;
      }
      ++count;
      if (result_.listed_matches < request_.max_results) {
        result_.lines.push_back(fmt::format("{}:{}:{}", display, line.number, line_text(match)));
        ++result_.listed_matches;
      }
      pos = at + match.size();
    }
    return count;
  }

  void context_line(std::string_view display, std::string_view text, std::size_t start, std::size_t end,
                    std::uint64_t number) {
    result_.lines.push_back(fmt::format("{}-{}-{}", display, number, line_text(text.substr(start, end - start))));
  }

  void with_context(std::string_view display, std::string_view text, const std::vector<LineSpan>& lines) {
    const std::uint32_t c = request_.context_lines;
    std::uint64_t printed_through = 0;  // last line number already shown
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const LineSpan& line = lines[i];
      const bool listed = result_.listed_matches < request_.max_results;
      if (listed) {
        // Before-context: walk back at most c lines, not past what was shown.
        std::vector<LineSpan> before;
        std::size_t start = line.start;
        for (std::uint64_t n = line.number - 1; n >= 1 && n + c >= line.number && n > printed_through; --n) {
          const std::size_t end = start - 1;  // the "\n" ending line n
          const void* hit = end > 0 ? ::memrchr(text.data(), '\n', end) : nullptr;
          const std::size_t s = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) + 1 : 0;
          before.push_back(LineSpan{s, end, n});
          start = s;
          if (n == 1) break;
        }
        for (auto it = before.rbegin(); it != before.rend(); ++it) context_line(display, text, it->start, it->end, it->number);
        result_.lines.push_back(fmt::format("{}:{}:{}", display, line.number,
                                            line_text(text.substr(line.start, line.end - line.start))));
        ++result_.listed_matches;
        printed_through = line.number;
        // After-context up to the next matching line.
        const std::uint64_t next = i + 1 < lines.size() ? lines[i + 1].number : UINT64_MAX;
        std::size_t s = line.end + 1;
        for (std::uint64_t n = line.number + 1; n <= line.number + c && n < next && s < text.size(); ++n) {
          const void* nl = std::memchr(text.data() + s, '\n', text.size() - s);
          const std::size_t e = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
          context_line(display, text, s, e, n);
          printed_through = n;
          s = e + 1;
        }
      }
    }
  }

  const GrepRequest& request_;
  GrepResult& result_;
};

// Adds one searched file to the result.
void account(const GrepRequest& request, GrepResult& result, std::string_view display, std::uint64_t count) {
  ++result.scanned;
  if (count == 0) return;
  ++result.files_with_matches;
  result.total_matches += count;
  if (result.lines.size() >= request.max_results) return;
  if (request.mode == GrepOutputMode::files) result.lines.emplace_back(display);
  if (request.mode == GrepOutputMode::count) result.lines.push_back(fmt::format("{}:{}", display, count));
}

}  // namespace grep_search_detail

std::expected<GrepPattern, std::string> compile_grep_pattern(std::string_view pattern, bool case_insensitive) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_never_nl(true);
  options.set_case_sensitive(!case_insensitive);
  // Multi-line anchors: "^" and "$" hold at every line boundary of the searched buffer.
  auto regex = std::make_shared<const RE2>("(?m)" + std::string(pattern), options);
  if (!regex->ok()) return std::unexpected(regex->error());
  return GrepPattern(std::shared_ptr<const RE2>(regex));
}

std::expected<GrepResult, std::string> collect_grep_matches(const GrepRequest& request, const util::CancellationToken& token) {
  namespace d = grep_search_detail;
  namespace fs = std::filesystem;
  GrepResult result;
  d::FileSearch search(request, result);
  std::string buffer;

  struct stat st {};
  if (::stat(request.root.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    const fs::path root(request.root);
    if (request.glob && !glob_path_matches(*request.glob, root, root)) return result;
    const std::string display = search_display_path(root.parent_path(), root);
    util::UniqueFd fd(::open(request.root.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::unexpected(fmt::format("搜索失败（{}）：{}", display, util::IoError::from_errno(errno).text()));
    if (auto r = d::read_text(fd.get(), buffer); !r) return std::unexpected(fmt::format("搜索失败（{}）：{}", display, r.error()));
    d::account(request, result, display, search.search(display, buffer));
    return result;
  }

  const fs::path root(request.root);
  std::optional<std::string> failure;
  std::string display;
  WalkVisitor visit = [&](const WalkedFile& file) {
    if (request.glob && !glob_path_matches(*request.glob, root, fs::path(std::string(file.full_path)))) return true;
    display = util::utf8_lossy(file.relative_path);
    std::replace(display.begin(), display.end(), '\\', '/');
    util::UniqueFd fd(::openat(file.dir_fd, std::string(file.name).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    if (!fd) {
      failure = fmt::format("搜索失败（{}）：{}", display, util::IoError::from_errno(errno).text());
      return false;
    }
    if (auto r = d::read_text(fd.get(), buffer); !r) {
      failure = fmt::format("搜索失败（{}）：{}", display, r.error());
      return false;
    }
    d::account(request, result, display, search.search(display, buffer));
    return true;
  };
  const WalkEnd end = walk_search_tree(request.root, token, visit);
  if (end == WalkEnd::cancelled) return std::unexpected(std::string("搜索已取消"));
  if (failure) return std::unexpected(*failure);
  return result;
}

}  // namespace hadrel::app::tools_fs
