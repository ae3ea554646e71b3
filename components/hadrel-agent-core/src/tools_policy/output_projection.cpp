#include <hadrel_agent_core/tools_policy/output_projection.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <expected>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <hadrel_agent_core/context/output_receipt.hpp>
#include <hadrel_agent_core/context/session_context.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/digest.hpp>
#include <hadrel_util/staged_publication.hpp>
#include <hadrel_util/text.hpp>

#include "../text_chars.hpp"

namespace hadrel::agent_core {

namespace output_projection_detail {

namespace fs = std::filesystem;

constexpr std::string_view kBudgetExhausted = "[工具输出已省略：本轮累计输出预算已耗尽]";
constexpr std::string_view kHeadTailGap = "\n[中间内容已省略；此为首尾预览，不能据此断言原文没有某信息。]\n";
constexpr std::string_view kArchiveFailed =
    "[原始输出未能保存，当前只有不完整预览；不要为恢复原文重复执行可能有副作用的工具。]";
constexpr std::string_view kCaptureUnconfirmed =
    "[执行侧未确认完整捕获；fullOutputRef 仅保存已捕获内容，不能恢复完整原文。]";
constexpr std::string_view kArchiveTruncated = "[输出归档亦已截断：超出落盘上限；fullOutputRef 不是完整原文。]";
constexpr std::string_view kArchivePreview =
    "[完整输出已保存；按 fullOutputRef 用 read_file(offset/limit) 或 grep 按需读取。]";
constexpr std::string_view kArchiveIndexed =
    "[完整输出已保存；用 search_tool_output 检索已索引片段，其他字节范围可用 archiveRead 回读。]";
constexpr std::size_t kRetrievalMinChars = 4000;
constexpr std::size_t kExcerptMaxLines = 12;
constexpr std::size_t kExcerptMaxChars = 800;

std::atomic<std::uint64_t> g_archive_sequence{0};

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

using text_chars::char_count;
using text_chars::char_offset;
using text_chars::char_prefix;
using text_chars::char_suffix;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// `offset` moved back to the start of the character it falls in.
std::size_t char_boundary_at_or_before(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return text.size();
  while (offset > 0 && is_continuation_byte(text[offset])) --offset;
  return offset;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t found = text.find(from, pos);
    if (found == std::string_view::npos) break;
    out.append(text.substr(pos, found - pos));
    out.append(to);
    pos = found + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// The model text cut to what the remaining turn budget allows; charges `used`.
std::string charge_budget(TurnOutputBudget& budget, std::string_view tool_name, std::string_view model_text) {
  const std::uint64_t remaining = sat_sub(budget.turn_budget, budget.used);
  if (remaining == 0) return {};
  if (tool_name == kSearchToolOutputTool) {
    budget.used = sat_add(budget.used, std::min(remaining, estimate_text_tokens(model_text)));
    return std::string(model_text);
  }
  const std::uint64_t reserve = std::max<std::uint64_t>(estimate_text_tokens(kBudgetExhausted), 1);
  if (remaining <= reserve) {
    std::string_view notice = kBudgetExhausted;
    while (!notice.empty() && estimate_text_tokens(notice) > remaining) {
      notice = char_prefix(notice, char_count(notice) - 1);
    }
    budget.used = sat_add(budget.used, estimate_text_tokens(notice));
    return std::string(notice);
  }
  const std::uint64_t allowed = std::min(remaining - reserve, budget.per_call_cap);
  const std::uint64_t estimate = estimate_text_tokens(model_text);
  const std::size_t chars = char_count(model_text);
  if (estimate <= allowed || chars == 0) {
    budget.used = sat_add(budget.used, estimate);
    return std::string(model_text);
  }
  const double ratio = static_cast<double>(allowed) / static_cast<double>(estimate);
  const auto split = [](std::size_t target) {
    return std::pair<std::size_t, std::size_t>{static_cast<std::size_t>(static_cast<double>(target) * 0.6),
                                               static_cast<std::size_t>(static_cast<double>(target) * 0.2)};
  };
  std::size_t target = std::max<std::size_t>(static_cast<std::size_t>(ratio * static_cast<double>(chars)), 100);
  auto [head, tail] = split(target);
  if (head + tail >= chars) {
    target = std::min<std::size_t>(
        chars - 1, std::max<std::size_t>(static_cast<std::size_t>(ratio * static_cast<double>(chars) * 0.8), 50));
    std::tie(head, tail) = split(target);
  }
  if (head + tail >= chars) {
    if (6 * chars / 10 + chars / 5 < chars) {
      head = 6 * chars / 10;
      tail = chars / 5;
    } else {
      head = chars / 2;
      tail = std::max<std::size_t>(chars - chars / 2 - 1, 1);
    }
  }
  const std::size_t omitted = chars > head + tail ? chars - (head + tail) : 0;
  std::string result(char_prefix(model_text, std::min(chars, head)));
  result.append(fmt::format("…[中间省略约 {} 字符]…", omitted));
  result.append(char_suffix(model_text, std::min(chars, tail)));
  while (true) {
    const std::uint64_t current = estimate_text_tokens(result);
    if (current <= allowed) {
      budget.used = sat_add(budget.used, current);
      return result;
    }
    const std::size_t current_chars = char_count(result);
    if (current_chars < 2) return {};
    const std::uint64_t keep =
        std::max<std::uint64_t>(sat_sub(sat_mul(current_chars, allowed) / std::max<std::uint64_t>(current, 1), 1), 1);
    result.resize(char_offset(result, static_cast<std::size_t>(keep)));
  }
}

bool path_within(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator of the directory
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

// Writes the bytes under `name` in the directory: fully into a new file beside
// it, flushed, then given the name in one step that never replaces a file.
std::expected<void, std::string> publish_new_file(const fs::path& dir, const std::string& name, std::string_view bytes) {
  auto temp = util::TempFile::create_in(dir);
  if (!temp) return std::unexpected(temp.error().text());
  if (auto r = temp->write_all(bytes); !r) return std::unexpected(r.error().text());
  if (auto r = temp->sync(); !r) return std::unexpected(r.error().text());
  if (auto r = temp->persist_noclobber(dir / name); !r) return std::unexpected(r.error().text());
  return {};
}

std::expected<fs::path, std::string> archive_directory(const ProjectionOptions& options) {
  fs::path dir;
  if (options.archive_dir) {
    dir = *options.archive_dir;
  } else if (options.session_dir) {
    dir = *options.session_dir / kToolOutputsDirName;
  } else {
    return std::unexpected(std::string("no tool-output archive directory"));
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  // The session's own archive folder is managed data: never follow a link planted in its place.
  if (!options.archive_dir && fs::is_symlink(fs::symlink_status(dir, ec))) {
    return std::unexpected(std::string("tool-output directory is a symbolic link"));
  }
  auto canonical = fs::canonical(dir, ec);
  if (ec) return std::unexpected(ec.message());
  return canonical;
}

// The canonical path of the archive holding the full output (cut with a
// footer past the cap).
std::expected<fs::path, std::string> write_archive(const ProjectionOptions& options, std::string_view call_id,
                                                   std::string_view full_output, std::uint64_t cap) {
  auto dir = archive_directory(options);
  if (!dir) return std::unexpected(dir.error());
  const std::string name =
      fmt::format("{}_{}_{}_{}.txt", sanitize_archive_name_part(options.run_id), sanitize_archive_name_part(call_id),
                  util::now_unix_ms(), g_archive_sequence.fetch_add(1));
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos) {
    return std::unexpected(std::string("unsafe tool-output filename"));
  }
  const fs::path joined = *dir / name;
  if (!path_within(joined, *dir)) return std::unexpected(std::string("tool-output path escapes tool-outputs dir"));
  std::string content;
  if (full_output.size() <= cap) {
    content.assign(full_output);
  } else {
    content.assign(full_output.substr(0, char_boundary_at_or_before(full_output, static_cast<std::size_t>(cap))));
    content.append(fmt::format("\n\n…[落盘亦已截断，原文超过 {} 字节]…\n", cap));
  }
  if (auto r = publish_new_file(*dir, name, content); !r) return std::unexpected(r.error());
  std::error_code ec;
  auto canonical = fs::canonical(joined, ec);
  if (ec) return std::unexpected(ec.message());
  if (!path_within(canonical, *dir)) {
    return std::unexpected(std::string("canonical tool-output path escapes tool-outputs dir"));
  }
  return canonical;
}

// Writes the chunk index beside the archive; the ranges when it was written.
std::optional<std::vector<ByteRange>> write_chunk_index(const fs::path& archive, std::string_view tool_name,
                                                        std::string_view call_id, std::string_view full_output,
                                                        const std::string& archive_sha256) {
  const std::size_t prefix =
      char_boundary_at_or_before(full_output, std::min(full_output.size(), kChunkIndexPrefixBytes));
  std::vector<ByteRange> ranges = build_chunk_ranges(full_output, prefix);
  const std::uint64_t indexed = ranges.empty() ? 0 : ranges.back().second;
  nlohmann::ordered_json index = nlohmann::ordered_json::object();
  index["version"] = 3;
  index["tool"] = tool_name;
  index["callId"] = call_id;
  index["originalBytes"] = full_output.size();
  index["archiveSha256"] = archive_sha256;
  nlohmann::ordered_json range_list = nlohmann::ordered_json::array();
  for (const auto& [start, end] : ranges) range_list.push_back(nlohmann::ordered_json::array({start, end}));
  index["ranges"] = std::move(range_list);
  index["indexedPrefix"] = nlohmann::ordered_json{
      {"bytes", indexed},
      {"sha256", util::sha256_hex(full_output.substr(0, static_cast<std::size_t>(indexed)))}};
  const std::string text = index.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  const fs::path path = chunk_index_path(archive);
  if (!publish_new_file(path.parent_path(), path.filename().string(), text)) return std::nullopt;
  return ranges;
}

// Up to 12 leading lines of at most 800 characters in all, then "\n---\n".
std::string pointer_excerpt(std::string_view full_output) {
  std::vector<std::string_view> lines;
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < full_output.size() && lines.size() < kExcerptMaxLines) {
    std::size_t end = full_output.find('\n', pos);
    const std::size_t next = end == std::string_view::npos ? full_output.size() : end + 1;
    if (end == std::string_view::npos) end = full_output.size();
    std::string_view line = full_output.substr(pos, end - pos);
    if (end < full_output.size() && line.ends_with('\r')) line.remove_suffix(1);
    pos = next;
    const std::size_t cost = char_count(line) + (lines.empty() ? 0 : 1);
    if (used + cost > kExcerptMaxChars) {
      if (lines.empty()) lines.push_back(char_prefix(line, kExcerptMaxChars));
      break;
    }
    used += cost;
    lines.push_back(line);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  if (!out.empty()) out.append("\n---\n");
  return out;
}

bool is_retrieval_eligible(std::string_view tool_name) {
  return tool_name == "web_fetch" || tool_name == "fetch_url" || tool_name == "http_get";
}

bool retrieval_mode_on(std::uint8_t mode) {
  if (mode == 1) return false;
  if (mode != 0) return true;
  const auto value = util::env_var(kToolOutputRetrieveEnv);
  return tool_output_retrieve_enabled(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

}  // namespace output_projection_detail

bool tool_output_retrieve_enabled(std::optional<std::string_view> value) {
  if (!value) return false;
  const std::string word = util::ascii_lower(util::trim_unicode(*value));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

std::size_t tool_preview_cap(std::string_view tool_name) noexcept {
  struct Cap {
    std::string_view tool;
    std::size_t cap;
  };
  static constexpr std::array<Cap, 28> kCaps = {{
      {"use_skill", 32000},
      {"http_get", 14000},          {"web_fetch", 14000},         {"fetch_url", 14000},
      {"read_file", 14000},         {"office_text", 14000},       {"office_sheet_data", 14000},
      {"office_get", 12000},        {"office_query", 12000},      {"office_outline", 12000},
      {"search_tool_output", 12000},
      {"bash", 10000},              {"shell", 10000},             {"run_command", 10000},
      {"search", 8000},             {"web_search", 8000},         {"grep_files", 8000},
      {"glob_files", 8000},         {"doc_read", 8000},           {"pdf_read", 8000},
      {"extract_page_images", 8000}, {"workbook_recalculate", 8000}, {"knowledge_workspace_read", 8000},
      {"list_dir", 4000},           {"list_directory", 4000},     {"office_help", 4000},
      {"office_stats", 4000},       {"office_validate", 4000},
  }};
  for (const auto& entry : kCaps) {
    if (entry.tool == tool_name) return entry.cap;
  }
  return 2400;
}

std::string sanitize_archive_name_part(std::string_view text) {
  if (text.empty()) return "unknown";
  std::string out;
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size() && count < 120) {
    const char32_t cp = util::next_code_point(text, pos);
    const bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '-';
    out.push_back(keep ? static_cast<char>(cp) : '_');
    ++count;
  }
  return out;
}

std::filesystem::path chunk_index_path(const std::filesystem::path& archive_path) {
  std::filesystem::path out = archive_path;
  out += ".chunks.json";
  return out;
}

std::vector<ByteRange> build_chunk_ranges(std::string_view text, std::size_t prefix) {
  std::vector<ByteRange> ranges;
  const std::string_view scanned = text.substr(0, std::min(prefix, text.size()));
  bool is_open = false;
  std::size_t open_start = 0;
  std::size_t open_end = 0;
  // Closes the open chunk; false once the range limit is reached and the scan must stop.
  const auto close_open = [&]() {
    if (!is_open) return true;
    is_open = false;
    ranges.emplace_back(open_start, open_end);
    return ranges.size() < kChunkMaxRanges;
  };
  std::size_t pos = 0;
  while (pos < scanned.size()) {
    const std::size_t newline = scanned.find('\n', pos);
    const std::size_t next = newline == std::string_view::npos ? scanned.size() : newline + 1;
    std::size_t end = newline == std::string_view::npos ? scanned.size() : newline;
    if (newline != std::string_view::npos && end > pos && scanned[end - 1] == '\r') --end;
    const std::size_t start = pos;
    pos = next;
    if (util::is_blank(scanned.substr(start, end - start))) {
      if (!close_open()) return ranges;
      continue;
    }
    if (is_open && end - open_start <= kChunkMaxBytes) {
      open_end = end;
      continue;
    }
    if (!close_open()) return ranges;
    std::size_t piece = start;
    while (end - piece > kChunkMaxBytes) {
      std::size_t cut = piece + kChunkMaxBytes;
      for (int back = 0; back < 3 && output_projection_detail::is_continuation_byte(scanned[cut]); ++back) --cut;
      ranges.emplace_back(piece, cut);
      if (ranges.size() >= kChunkMaxRanges) return ranges;
      piece = cut;
    }
    is_open = true;
    open_start = piece;
    open_end = end;
  }
  close_open();
  return ranges;
}

std::string preview_head_tail(std::string_view text, std::size_t cap) {
  namespace d = output_projection_detail;
  if (d::char_count(text) <= cap) return std::string(text);
  std::string_view body = text;
  if (auto found = find_output_receipt(text)) body = text.substr(0, found->marker_offset);
  std::string preview;
  if (d::char_count(body) <= cap) {
    // Only the receipt made the text long: the body needs no gap.
    preview.assign(body);
  } else {
    const std::size_t head = 2 * cap / 3;
    preview.assign(d::char_prefix(body, head));
    preview.append(d::kHeadTailGap);
    preview.append(d::char_suffix(body, cap - head));
  }
  return restore_receipt_tail(text, preview);
}

ProjectionResult project_tool_output(TurnOutputBudget& budget, std::string_view tool_name, std::string_view call_id,
                                     std::string_view full_output, std::string_view model_text, bool capture_complete,
                                     const ProjectionOptions& options) {
  namespace d = output_projection_detail;
  const std::string escaped = d::replace_all(model_text, kReceiptMarker, kEscapedReceiptMarker);

  const std::string budgeted = d::charge_budget(budget, tool_name, escaped);
  const bool budget_changed = budgeted != escaped || escaped != model_text;

  std::string preview = budgeted;
  if (tool_name != "use_skill" && tool_name != kSearchToolOutputTool) {
    preview = preview_head_tail(budgeted, tool_preview_cap(tool_name));
    budget.used = d::sat_add(d::sat_sub(budget.used, estimate_text_tokens(budgeted)), estimate_text_tokens(preview));
  }

  const bool lossy = budget_changed || preview != full_output || !capture_complete;
  const bool retrieval = d::retrieval_mode_on(options.retrieval_mode);
  const bool eligible = d::is_retrieval_eligible(tool_name);
  const bool archive_wanted = lossy || (retrieval && eligible && d::char_count(full_output) > d::kRetrievalMinChars);
  if (!archive_wanted) return ProjectionResult{std::move(preview), std::nullopt, false};

  const std::uint64_t cap = options.archive_byte_cap.value_or(kDefaultArchiveByteCap);
  auto archive = d::write_archive(options, call_id, full_output, cap);
  const bool archive_complete = archive && full_output.size() <= cap && capture_complete;
  std::optional<std::string> sha256;
  if (archive_complete) sha256 = util::sha256_hex(full_output);

  std::optional<std::vector<ByteRange>> ranges;
  if (retrieval && archive_complete && tool_name != kSearchToolOutputTool) {
    ranges = d::write_chunk_index(*archive, tool_name, call_id, full_output, *sha256);
  }
  const bool pointer = ranges && !ranges->empty() && eligible;
  if (!lossy && !pointer) {
    // Archived only as a long fetch that cannot be shown as a pointer view.
    return ProjectionResult{std::move(preview), std::nullopt, false};
  }

  OutputProjectionReceipt receipt;
  if (archive) receipt.full_output_ref = archive->string();
  receipt.archive_complete = archive_complete;
  receipt.original_bytes = full_output.size();
  receipt.coverage = std::string(pointer ? kCoverageIndexedPointer : kCoverageHeadTailPreview);
  receipt.archive_sha256 = sha256;
  receipt.capture_complete = capture_complete;

  std::string_view notice;
  if (!archive) {
    notice = d::kArchiveFailed;
  } else if (archive_complete) {
    notice = pointer ? d::kArchiveIndexed : d::kArchivePreview;
  } else if (capture_complete) {
    notice = d::kArchiveTruncated;
  } else {
    notice = d::kCaptureUnconfirmed;
  }

  std::string text;
  if (pointer) {
    text = fmt::format(
        "{}已索引 {} 段（{} 字节）来自 {} / {}。\n用 search_tool_output(query) "
        "按关键词取片段；不要用 read_file 整档回读。需要按行时对 fullOutputRef 带 lineStart 或 "
        "offset。命中按范围返回；同一段在本次运行内去重。需要逐字核对时用 archiveRead 检查完整归档版本。",
        d::pointer_excerpt(full_output), ranges->size(), full_output.size(), tool_name, call_id);
  } else {
    text = preview;
  }
  text.push_back('\n');
  text.append(notice);
  text.append(kReceiptMarker);
  text.append(serialize_output_receipt(receipt));
  budget.used = d::sat_add(d::sat_sub(budget.used, estimate_text_tokens(preview)), estimate_text_tokens(text));

  std::optional<std::filesystem::path> archive_path;
  if (archive) archive_path = std::move(*archive);
  return ProjectionResult{std::move(text), std::move(archive_path), true};
}

}  // namespace hadrel::agent_core
