#include <hadrel_agent_runtime/checkpoint/checkpoint_file.hpp>

#include "checkpoint_text.hpp"

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include <hadrel_core/session_tool_output_state.hpp>
#include <hadrel_db/connection.hpp>
#include <hadrel_repos/sessions_repo.hpp>
#include <hadrel_util/char_count.hpp>
#include <hadrel_util/siphash.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_runtime {

namespace checkpoint_persist_detail {

namespace fs = std::filesystem;
using checkpoint_text::read_text;
using checkpoint_text::split_lines;
using util::char_count;
using util::char_offset;

constexpr std::size_t kSpillKeptChars = 500;

// One lock per session, for every write of its checkpoint files.
std::shared_ptr<std::mutex> session_file_lock(const std::string& session_id) {
  static std::mutex map_mutex;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;  // GUARDED_BY(map_mutex)
  std::lock_guard guard(map_mutex);
  auto& slot = locks[session_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::expected<void, std::string> write_text(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return std::unexpected(fmt::format("{}: write failed", path.string()));
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// "<!-- spill-fp:H -->" with the FNV-1a hash of the trimmed text.
std::string spill_fingerprint(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : util::trim_unicode(text)) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("<!-- spill-fp:{:016x} -->", hash);
}

// Keeps only the tail of content over the size bound.
std::string cap_spill_tail(std::string content) {
  if (content.size() <= kSpillFileMaxBytes) return content;
  std::size_t from = content.size() - kSpillFileMaxBytes;
  while (from < content.size() && (static_cast<unsigned char>(content[from]) & 0xC0) == 0x80) ++from;
  return fmt::format("…（外溢文件超 {} 字节，已保尾）\n{}", kSpillFileMaxBytes, std::string_view(content).substr(from));
}

// Writes through "<name>.md.tmp" and a rename; the temporary file never stays behind.
std::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view bytes) {
  fs::path temp = path;
  temp.replace_extension("md.tmp");
  if (auto written = write_text(temp, bytes); !written) {
    remove_quietly(temp);
    return written;
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    remove_quietly(temp);
    return std::unexpected(ec.message());
  }
  return {};
}

bool generation_changed(const CheckpointWriteTarget& target) {
  return target.cancel.is_cancelled() || core::session_invalidation_count(target.session_id) != target.captured_slot;
}

struct Group {
  std::optional<int> section;
  std::vector<std::string_view> lines;
};

std::optional<int> heading_number(std::string_view line) {
  const std::string_view trimmed = util::trim_unicode(line);
  const auto& headings = checkpoint_heading_lines();
  for (std::size_t i = 0; i < headings.size(); ++i)
    if (trimmed == headings[i]) return static_cast<int>(i + 1);
  return std::nullopt;
}

std::vector<Group> group_sections(std::string_view text) {
  std::vector<Group> groups;
  for (std::string_view line : split_lines(text)) {
    if (auto n = heading_number(line)) {
      groups.push_back(Group{n, {line}});
    } else {
      if (groups.empty()) groups.push_back(Group{});
      groups.back().lines.push_back(line);
    }
  }
  return groups;
}

fs::path spill_path(const fs::path& dir, int section) { return dir / fmt::format("checkpoint-s{}.md", section); }

// Writes the section's overflow file when its content changed; false on a write error.
std::expected<void, std::string> spill_section(const fs::path& file, std::string_view heading, std::string_view body) {
  const std::string fp = spill_fingerprint(body);
  const auto old = read_text(file);
  if (!old) return write_file_atomically(file, cap_spill_tail(fmt::format("{}\n{}\n{}\n", heading, body, fp)));
  if (old->find(fp) != std::string::npos) return {};
  const std::string_view head = body.substr(0, char_offset(body, kSpillKeptChars));
  const std::string_view trimmed_head = util::trim_unicode(head);
  const std::string_view added =
      !trimmed_head.empty() && old->find(trimmed_head) != std::string::npos ? body.substr(head.size()) : body;
  const std::string fp2 = spill_fingerprint(added);
  if (old->find(fp2) != std::string::npos) return {};
  std::string_view lead_trimmed = added;
  while (!lead_trimmed.empty()) {
    std::size_t next = 0;
    if (!util::is_unicode_white_space(util::next_code_point(lead_trimmed, next))) break;
    lead_trimmed.remove_prefix(next);
  }
  return write_file_atomically(
      file, cap_spill_tail(fmt::format("{}\n———（后续外溢追加）———\n{}\n{}\n", *old, lead_trimmed, fp2)));
}

}  // namespace checkpoint_persist_detail

CheckpointOutcome persist_checkpoint(const CheckpointWriteTarget& target, std::string_view text,
                                     CheckpointCoverage coverage) {
  namespace d = checkpoint_persist_detail;
  namespace fs = std::filesystem;
  const auto say = target.diagnostics ? target.diagnostics : stderr_checkpoint_diagnostics();
  const auto lock = d::session_file_lock(target.session_id);
  std::lock_guard guard(*lock);

  if (d::generation_changed(target)) {
    say("[checkpoint] 会话 generation 已变（revert/delete），放弃落盘");
    return CheckpointOutcome::stale_generation;
  }
  std::error_code ec;
  fs::create_directories(target.session_dir, ec);
  if (ec) {
    say(fmt::format("[checkpoint] 创建目录失败: {}", ec.message()));
    return CheckpointOutcome::failed;
  }

  std::vector<std::string> out;
  std::set<int> spilled;
  std::vector<fs::path> written_spills;
  for (const auto& group : d::group_sections(text)) {
    const auto copy_group = [&] {
      for (auto line : group.lines) out.emplace_back(line);
    };
    if (!group.section) {
      copy_group();
      continue;
    }
    std::string body;
    bool first = true;
    for (std::size_t i = 1; i < group.lines.size(); ++i) {
      const std::string_view line = group.lines[i];
      if (line.find("已外溢至") != std::string_view::npos && line.find("checkpoint-s") != std::string_view::npos) {
        continue;
      }
      if (!first) body += '\n';
      first = false;
      body += line;
    }
    if (d::char_count(body) <= kSectionSpillChars) {
      copy_group();
      continue;
    }
    const fs::path file = d::spill_path(target.session_dir, *group.section);
    if (auto spill = d::spill_section(file, group.lines[0], body); !spill) {
      say(fmt::format("[checkpoint] 写外溢文件失败（保留原文于主文件）: {}", spill.error()));
      copy_group();
      continue;
    }
    spilled.insert(*group.section);
    written_spills.push_back(file);
    out.emplace_back(group.lines[0]);
    out.emplace_back(body.substr(0, d::char_offset(body, d::kSpillKeptChars)));
    out.push_back(fmt::format("…（本节全文 {} 字已外溢至 {}，需要细节时用 read_file 查看）", d::char_count(body),
                              file.string()));
  }
  std::string new_body;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) new_body += '\n';
    new_body += out[i];
  }

  std::vector<fs::path> stale;
  for (int n = 1; n <= 11; ++n) {
    if (spilled.contains(n)) continue;
    const fs::path file = d::spill_path(target.session_dir, n);
    if (new_body.find(file.filename().string()) != std::string::npos) continue;
    if (fs::exists(file, ec)) stale.push_back(file);
  }

  coverage.body_hash = util::default_hash_str(new_body);
  const std::string content = new_body + checkpoint_coverage_marker(coverage);
  const fs::path main = target.session_dir / kCheckpointFileName;
  const fs::path temp = target.session_dir / "checkpoint.md.tmp";
  if (auto written = d::write_text(temp, content); !written) {
    say(fmt::format("[checkpoint] 写临时文件失败: {}", written.error()));
    d::remove_quietly(temp);
    return CheckpointOutcome::failed;
  }
  fs::rename(temp, main, ec);
  if (ec) {
    say(fmt::format("[checkpoint] 替换 checkpoint.md 失败: {}", ec.message()));
    d::remove_quietly(temp);
    return CheckpointOutcome::failed;
  }
  if (core::session_invalidation_count(target.session_id) != target.captured_slot) {
    say("[checkpoint] 落盘后发现 generation 已变，撤回本次写入");
    d::remove_quietly(main);
    for (const auto& file : written_spills) d::remove_quietly(file);
    return CheckpointOutcome::stale_generation;
  }
  for (const auto& file : stale) d::remove_quietly(file);
  d::remove_quietly(target.session_dir / kCheckpointFallbackFileName);

  if (coverage.covered_through_message_id) {
    if (auto conn = db::open_db_connection(target.db_path)) {
      if (auto set = repos::set_session_checkpoint_cursor(*conn, target.session_id,
                                                          *coverage.covered_through_message_id);
          !set) {
        say(fmt::format("[checkpoint] 写游标失败: {}", set.error().text()));
      }
    }
  }
  return CheckpointOutcome::written;
}

std::expected<void, std::string> write_checkpoint_fallback(const CheckpointWriteTarget& target,
                                                           std::string_view content) {
  namespace d = checkpoint_persist_detail;
  const auto say = target.diagnostics ? target.diagnostics : stderr_checkpoint_diagnostics();
  const auto lock = d::session_file_lock(target.session_id);
  std::lock_guard guard(*lock);
  if (d::generation_changed(target)) {
    say("[checkpoint] 降级保存前 generation 已变，放弃写入");
    return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(target.session_dir, ec);
  if (ec) return std::unexpected(fmt::format("创建目录失败: {}", ec.message()));
  const auto path = target.session_dir / kCheckpointFallbackFileName;
  if (auto written = d::write_text(path, content); !written) {
    return std::unexpected(fmt::format("写入文件失败: {}", written.error()));
  }
  say(fmt::format("[checkpoint] 降级保存成功: {}", path.string()));
  return {};
}

}  // namespace hadrel::agent_runtime
