#include <hadrel_lib/tools/fs/text_window.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include <hadrel_agent_core/sandbox/text_cut.hpp>
#include <hadrel_doc_extract/document_text.hpp>
#include <hadrel_lib/tools/fs/file_tool_common.hpp>
#include <hadrel_util/digest.hpp>
#include <hadrel_util/file_status.hpp>
#include <hadrel_util/unique_fd.hpp>
#include <hadrel_util/utf8_lossy.hpp>

// g++ 12 inlines the coroutine frame's class-specific operator new into some
// ramps and then reports its matching operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::tools_fs {

namespace text_window_detail {

constexpr std::uint64_t kAutomaticLines = 400;
constexpr std::size_t kReadBuffer = 8'192;
constexpr std::uint64_t kRangeFileLimit = 8'388'608;
constexpr std::size_t kRangeChunk = 16'384;
constexpr std::size_t kRangeReplyBudget = 4'096;
constexpr std::uint64_t kRangeLineLimit = 200;
constexpr std::string_view kWindowCutNotice = "\n…[输出过长，已截断 {n} 字节；用 lineStart/lineEnd 指定行范围可读取更多]";

std::optional<std::uint64_t> arg_u64(const nlohmann::json& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Lines split at "\n" with one trailing "\r" removed; a final "\n" opens no further line.
template <class F>
void for_each_line(std::string_view text, F&& visit) {
  std::size_t pos = 0;
  std::uint64_t n = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!visit(++n, line)) return;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

util::IoError io_message(std::string text) { return util::IoError::make(util::IoErrorKind::Other, std::move(text)); }

// A buffered reader over an open file, bounded by a byte limit.
class BufferedFile {
 public:
  BufferedFile(int fd, std::uint64_t limit) : fd_(fd), remaining_(limit) {}

  // Fills the buffer when it is empty; false at end of file.
  util::IoResult<bool> fill() {
    if (pos_ < len_) return true;
    pos_ = len_ = 0;
    if (remaining_ == 0) return false;
    for (;;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBuffer, remaining_));
      ssize_t n = ::read(fd_, buffer_.data(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(util::IoError::from_errno(errno));
      }
      len_ = static_cast<std::size_t>(n);
      remaining_ -= len_;
      return len_ > 0;
    }
  }

  std::string_view available() const { return std::string_view(buffer_.data() + pos_, len_ - pos_); }
  void consume(std::size_t n) { pos_ += n; }

 private:
  int fd_;
  std::uint64_t remaining_;
  std::array<char, kReadBuffer> buffer_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Strict decoding: the offset and length of the first invalid sequence, or none.
std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    std::size_t good = 1;
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      unsigned char b = byte(i + k);
      const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
      ++good;
    }
    i += need + 1;
  }
  return std::nullopt;
}

struct LineRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

std::optional<std::uint64_t> u64_value(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<LineRange> decode_range(const nlohmann::json& v) {
  if (v.is_object()) {
    if (v.size() != 2 || !v.contains("lineStart") || !v.contains("lineEnd")) return std::nullopt;
    auto s = u64_value(v["lineStart"]);
    auto e = u64_value(v["lineEnd"]);
    if (!s || !e) return std::nullopt;
    return LineRange{*s, *e};
  }
  if (v.is_array() && v.size() == 2) {
    auto s = u64_value(v[0]);
    auto e = u64_value(v[1]);
    if (!s || !e) return std::nullopt;
    return LineRange{*s, *e};
  }
  return std::nullopt;
}

struct RangeResult {
  std::vector<std::string> contents;
  std::string sha256;
};

using RangeWorkerResult = std::expected<RangeResult, std::string>;

bool stamps_same(const util::FileStatus& a, const util::FileStatus& b) { return a.modified_ns == b.modified_ns; }

RangeWorkerResult range_worker(const std::vector<LineRange>& ranges, const std::string& path,
                               const std::string& extension, const std::optional<util::JailParent>& jail_entry,
                               const util::CancellationToken& token) {
  const std::string stopped = "读取已停止";
  const std::string too_big = "lineRanges requires a regular text file up to 8 MiB";
  if (token.is_cancelled()) return std::unexpected(stopped);
  util::UniqueFd fd;
  if (!jail_entry) {
    auto st = util::file_status_of_path(path, true);
    if (!st || !st->is_regular() || st->size > kRangeFileLimit) return std::unexpected(too_big);
    fd = util::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::unexpected(util::IoError::from_errno(errno).text());
  } else {
    auto opened = util::jail_open_regular_file(*jail_entry, O_RDONLY);
    if (!opened) return std::unexpected(opened.error().text());
    fd = std::move(*opened);
  }
  auto before = util::file_status_of_fd(fd.get());
  if (!before) return std::unexpected(before.error().text());
  if (!before->is_regular() || before->size > kRangeFileLimit) return std::unexpected(too_big);
  if (!before->modified_ns) return std::unexpected(std::string("invalid timestamp"));

  std::string raw;
  char chunk[kRangeChunk];
  while (raw.size() <= kRangeFileLimit) {
    if (token.is_cancelled()) return std::unexpected(stopped);
    const std::size_t want = std::min<std::size_t>(sizeof chunk, kRangeFileLimit + 1 - raw.size());
    ssize_t n = ::read(fd.get(), chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::IoError::from_errno(errno).text());
    }
    if (n == 0) break;
    raw.append(chunk, static_cast<std::size_t>(n));
  }
  auto after = util::file_status_of_fd(fd.get());
  if (!after) return std::unexpected(after.error().text());
  if (!after->modified_ns) return std::unexpected(std::string("invalid timestamp"));
  if (raw.size() != before->size || after->size != before->size || !stamps_same(*before, *after)) {
    return std::unexpected(std::string("text source changed during read; retry with the current version"));
  }
  if (token.is_cancelled()) return std::unexpected(stopped);

  const std::string_view head = std::string_view(raw).substr(0, 16);
  if (is_raster_image(extension, head) || doc_extract::is_container_magic(head)) {
    return std::unexpected(std::string("lineRanges rejects images and document containers"));
  }
  if (auto bad = utf8_error(raw)) return std::unexpected(*bad);
  if (raw.find('\0') != std::string::npos) return std::unexpected(std::string("lineRanges rejects binary data"));
  std::string_view text = raw;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::uint64_t, std::string_view line) {
    lines.push_back(line);
    return true;
  });
  RangeResult result;
  std::size_t total = 0;
  for (const LineRange& range : ranges) {
    if (range.end > lines.size()) {
      return std::unexpected(fmt::format("requested range {}–{} extends beyond the file", range.start, range.end));
    }
    std::string content;
    for (std::uint64_t n = range.start; n <= range.end; ++n) {
      if (n > range.start) content += '\n';
      content.append(lines[n - 1]);
      total += lines[n - 1].size();
    }
    if (total > kRangeReplyBudget) return std::unexpected(std::string("ranges exceed the reply budget; use smaller reads"));
    result.contents.push_back(std::move(content));
  }
  result.sha256 = util::sha256_hex(std::string_view(raw));
  return result;
}

tools_core::ToolOutput schema_error(std::string text) {
  tools_core::ToolOutput out = tools_core::tool_output_error(std::move(text));
  out.error_class = tools_core::ToolErrorClass::schema;
  return out;
}

}  // namespace text_window_detail

TextWindow text_window_from_arguments(const nlohmann::json& arguments) {
  namespace d = text_window_detail;
  TextWindow window;
  auto start = d::arg_u64(arguments, "lineStart");
  if (!start) start = d::arg_u64(arguments, "offset");
  if (start) {
    window.has_start = true;
    window.start = *start;
  }
  if (auto end = d::arg_u64(arguments, "lineEnd")) {
    window.has_end = true;
    window.end = *end;
  } else if (auto limit = d::arg_u64(arguments, "limit")) {
    window.has_end = true;
    if (start) {
      std::uint64_t sum = *start > std::numeric_limits<std::uint64_t>::max() - *limit
                              ? std::numeric_limits<std::uint64_t>::max()
                              : *start + *limit;
      window.end = sum == 0 ? 0 : (sum == std::numeric_limits<std::uint64_t>::max() ? sum : sum - 1);
    } else {
      window.end = *limit;
    }
  }
  return window;
}

std::string window_text(std::string_view text, const TextWindow& window) {
  namespace d = text_window_detail;
  if (!window.range_given()) return agent_core::cut_text_with_notice(text, kReplyBudget, d::kWindowCutNotice);
  std::uint64_t count = 0;
  d::for_each_line(text, [&](std::uint64_t, std::string_view) {
    ++count;
    return true;
  });
  const std::uint64_t first = window.has_start && window.start > 1 ? window.start : 1;
  const std::uint64_t last = window.has_end && window.end < count ? window.end : count;
  if (first > last) return {};
  std::string out;
  d::for_each_line(text, [&](std::uint64_t n, std::string_view line) {
    if (n < first) return true;
    if (n > last || out.size() > kReplyBudget) return false;
    if (!out.empty()) out += '\n';
    fmt::format_to(std::back_inserter(out), "{}: {}", n, line);
    return true;
  });
  return agent_core::cut_text_with_notice(out, kReplyBudget, d::kWindowCutNotice);
}

void append_continue_hint(std::string& text, std::uint64_t n) {
  fmt::format_to(std::back_inserter(text), "\n\n…[还有未返回的行。用 lineStart={} 续读]", n);
}

util::IoResult<std::string> read_text_window(const std::string& path, const util::JailParent* jail_entry,
                                             const TextWindow& window, const util::CancellationToken& token) {
  namespace d = text_window_detail;
  util::UniqueFd fd;
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  if (jail_entry == nullptr) {
    fd = util::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::unexpected(util::IoError::from_errno(errno));
    auto st = util::file_status_of_fd(fd.get());
    if (!st) return std::unexpected(st.error());
    if (!st->is_regular()) return std::unexpected(d::io_message("not a regular file"));
  } else {
    auto opened = util::jail_open_regular_file(*jail_entry, O_RDONLY);
    if (!opened) return std::unexpected(opened.error());
    fd = std::move(*opened);
    auto st = util::file_status_of_fd(fd.get());
    if (!st) return std::unexpected(st.error());
    if (st->size > util::kJailReadLimit) return std::unexpected(d::io_message("file exceeds read limit"));
    limit = util::kJailReadLimit;
  }

  std::uint64_t first = 1;
  std::uint64_t last = 0;
  bool automatic = false;
  if (window.has_start) {
    first = std::max<std::uint64_t>(window.start, 1);
    last = window.has_end ? window.end : std::numeric_limits<std::uint64_t>::max();
  } else if (window.has_end) {
    last = window.end;
  } else {
    last = d::kAutomaticLines;
    automatic = true;
  }
  if (first > last) return std::string();
  const std::string out_of_range = fmt::format("第 {} 行超出文件范围。", first);

  d::BufferedFile file(fd.get(), limit);
  // Skip the lines before the window.
  std::uint64_t to_skip = first - 1;
  while (to_skip > 0) {
    if (token.is_cancelled()) return std::unexpected(d::io_message("读取已停止"));
    auto more = file.fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out_of_range;
    std::string_view chunk = file.available();
    std::size_t pos = 0;
    while (to_skip > 0) {
      const void* hit = std::memchr(chunk.data() + pos, '\n', chunk.size() - pos);
      if (hit == nullptr) {
        pos = chunk.size();
        break;
      }
      pos = static_cast<std::size_t>(static_cast<const char*>(hit) - chunk.data()) + 1;
      --to_skip;
    }
    file.consume(pos);
  }

  std::string out;
  for (std::uint64_t n = first;; ++n) {
    if (token.is_cancelled()) return std::unexpected(d::io_message("读取已停止"));
    std::string prefix = out.empty() ? fmt::format("{}: ", n) : fmt::format("\n{}: ", n);
    const std::size_t used = out.size() + prefix.size();
    const std::size_t cap = (used >= kReplyBudget ? 0 : kReplyBudget - used) + 6;
    std::string raw;
    bool newline = false;
    while (raw.size() < cap) {
      auto more = file.fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      std::string_view chunk = file.available();
      chunk = chunk.substr(0, std::min(chunk.size(), cap - raw.size()));
      const void* hit = std::memchr(chunk.data(), '\n', chunk.size());
      if (hit != nullptr) {
        const std::size_t take = static_cast<std::size_t>(static_cast<const char*>(hit) - chunk.data()) + 1;
        raw.append(chunk.data(), take);
        file.consume(take);
        newline = true;
        break;
      }
      raw.append(chunk);
      file.consume(chunk.size());
    }
    if (raw.empty()) {
      if (!out.empty()) break;
      return out_of_range;
    }
    if (newline) raw.pop_back();
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string line = util::utf8_lossy(raw);
    if (out.size() + prefix.size() + line.size() > kReplyBudget) {
      if (out.empty()) {
        std::string whole = prefix + line;
        whole.resize(agent_core::utf8_floor_boundary(whole, kReplyBudget));
        out = std::move(whole);
        fmt::format_to(std::back_inserter(out), "\n…[第 {} 行过长，只返回该行开头。]", n);
      } else {
        append_continue_hint(out, n);
      }
      break;
    }
    out += prefix;
    out += line;
    if (!newline) break;
    if (automatic && n == last) {
      auto more = file.fill();
      if (!more) return std::unexpected(more.error());
      if (*more) append_continue_hint(out, last + 1);
    }
    if (n >= last) break;
  }
  return out;
}

bool is_raster_image(std::string_view extension, std::string_view head) noexcept {
  static constexpr std::array<std::string_view, 7> kImageExtensions = {"jpeg", "webp", "png", "jpg", "gif", "bmp", "ico"};
  for (std::string_view ext : kImageExtensions) {
    if (ext == extension) return true;
  }
  if (head.size() < 2) return false;
  if (head.starts_with("\x89PNG")) return true;
  if (head.starts_with("\xFF\xD8\xFF")) return true;
  if (head.starts_with("GIF8")) return true;
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return true;
  return head.starts_with("BM");
}

bool line_ranges_enabled() {
  const char* value = std::getenv("HADREL_READ_FILE_LINE_RANGES");
  return value != nullptr && std::string_view(value) == "on";
}

nlohmann::json line_ranges_schema() {
  return {{"type", "array"},
          {"minItems", 2},
          {"maxItems", 3},
          {"description",
           "Read 2–3 known non-overlapping UTF-8 text ranges from one file. Supply ascending 1-based inclusive ranges, "
           "at most 200 lines total. Do not combine with lineStart, lineEnd, offset or limit."},
          {"items",
           {{"type", "object"},
            {"additionalProperties", false},
            {"properties",
             {{"lineStart", {{"type", "integer"}, {"minimum", 1}}}, {"lineEnd", {{"type", "integer"}, {"minimum", 1}}}}},
            {"required", {"lineStart", "lineEnd"}}}}};
}

boost::asio::awaitable<tools_core::ToolOutput> read_line_ranges(const tools_core::ToolContext& context,
                                                                const nlohmann::json& arguments,
                                                                std::string resolved_path, std::string extension) {
  namespace d = text_window_detail;
  if (!line_ranges_enabled()) co_return d::schema_error("lineRanges is unavailable; use lineStart/lineEnd");
  for (const char* key : {"lineStart", "lineEnd", "offset", "limit"}) {
    if (arguments.contains(key)) co_return d::schema_error("lineRanges cannot be combined with single-range arguments");
  }
  const nlohmann::json& value = arguments["lineRanges"];
  if (!value.is_array()) co_return d::schema_error("lineRanges must be an array");
  if (value.size() < 2 || value.size() > 3) co_return d::schema_error("lineRanges requires two or three ranges");
  std::vector<d::LineRange> ranges;
  for (const auto& element : value) {
    auto range = d::decode_range(element);
    if (!range) co_return d::schema_error("lineRanges requires integer lineStart and lineEnd for each range");
    ranges.push_back(*range);
  }
  std::uint64_t previous_end = 0;
  std::uint64_t total = 0;
  for (const auto& range : ranges) {
    if (range.start <= previous_end || range.end < range.start) {
      co_return d::schema_error("lineRanges must be ascending, inclusive, one-based and non-overlapping");
    }
    const std::uint64_t span = range.end - range.start;
    total = span >= std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                      : total + span + 1;
    if (total > d::kRangeLineLimit) co_return d::schema_error("lineRanges exceeds 200 lines");
    previous_end = range.end;
  }
  static constexpr std::array<std::string_view, 7> kTextExtensions = {"md", "txt", "csv", "tsv", "log", "json", "jsonl"};
  if (std::find(kTextExtensions.begin(), kTextExtensions.end(), extension) == kTextExtensions.end()) {
    co_return d::schema_error("lineRanges supports plain UTF-8 text, Markdown, CSV, TSV, JSON and logs");
  }

  std::optional<util::JailParent> jail_entry;
  if (auto jail_root = file_jail_root(context)) {
    auto jail = util::open_jail_root(*jail_root);
    if (!jail) co_return tools_core::tool_output_error(jail.error().text());
    auto parent = util::jail_open_parent_dir(*jail, resolved_path, false);
    if (!parent) co_return tools_core::tool_output_error(parent.error().text());
    jail_entry = std::move(*parent);
  }
  util::CancellationToken token = context.cancellation;
  std::move_only_function<d::RangeWorkerResult()> job = [ranges, path = resolved_path, extension,
                                                          entry = std::move(jail_entry), token]() {
    return d::range_worker(ranges, path, extension, entry, token);
  };
  auto done = co_await run_blocking<d::RangeWorkerResult>(std::move(job));
  if (!done) co_return tools_core::tool_output_error(fmt::format("lineRanges worker: {}", done.error()));
  if (!*done) co_return tools_core::tool_output_error(done->error());
  if (context.cancellation.is_cancelled()) co_return tools_core::tool_output_error("lineRanges cancelled");

  nlohmann::json reply_ranges = nlohmann::json::array();
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    reply_ranges.push_back({{"content", redact_for_model(context, (*done)->contents[i])},
                            {"lineEnd", ranges[i].end},
                            {"lineStart", ranges[i].start}});
  }
  nlohmann::json reply = {{"ranges", std::move(reply_ranges)}, {"sourceSha256", (*done)->sha256}};
  std::string text = reply.dump();
  if (text.size() > d::kRangeReplyBudget) co_return tools_core::tool_output_error("ranges exceed the reply budget; use smaller reads");
  co_return tools_core::tool_output_text(std::move(text));
}

}  // namespace hadrel::app::tools_fs
