#include <hadrel_lib/commands/runs/task_key_guard.hpp>

#include <hadrel_util/digest.hpp>
#include <hadrel_util/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <vector>

namespace hadrel::app::runs {
namespace task_key_detail {

constexpr std::string_view kGenericAttachment = "<generic-attachment>";

constexpr std::array<std::string_view, 18> kAttachmentOnlyRequests = {
    "请处理这些附件",
    "请查看我附加的文件",
    "请查看我附加的檔案",
    "請處理這些附件",
    "請查看我附加的檔案",
    "用户仅上传了",
    "請基於附件內容回應",
    "请基于附件内容回应",
    "please process these attachments",
    "please review the attached files",
    "please review the attached file",
    "please respond based on the attachment content",
    "procesa estos archivos adjuntos",
    "revisa los archivos adjuntos",
    "これらの添付ファイルを処理してください",
    "添付ファイルを確認してください",
    "이 첨부 파일을 처리해 주세요",
    "첨부 파일을 확인해 주세요",
};

constexpr std::array<std::string_view, 8> kEdgeBrackets = {"（", "）", "(", ")", "【", "】", "[", "]"};

// The pieces between runs of Unicode white space, joined by one space.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  bool pending_space = false;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = util::next_code_point(text, pos);
    if (util::is_unicode_white_space(cp)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

std::string_view strip_edge_brackets(std::string_view text) {
  for (bool changed = true; changed;) {
    changed = false;
    for (std::string_view b : kEdgeBrackets) {
      if (text.starts_with(b)) {
        text.remove_prefix(b.size());
        changed = true;
      }
      if (text.ends_with(b)) {
        text.remove_suffix(b.size());
        changed = true;
      }
    }
  }
  return text;
}

// Lower-cased text without asides, trimmed and without edge brackets.
std::string cleaned(std::string_view lowered) {
  const std::string without_asides = strip_request_asides(lowered);
  return std::string(strip_edge_brackets(util::trim_unicode(without_asides)));
}

std::string goal_part(std::string_view goal) {
  const std::string collapsed = collapse_white_space(goal);
  if (util::is_blank(collapsed)) return std::string(kGenericAttachment);
  const std::string lowered = util::ascii_lower(collapsed);
  if (strip_request_asides(lowered).empty()) return std::string(kGenericAttachment);
  const std::string clean = cleaned(lowered);
  auto contains = [&](std::string_view needle) { return clean.find(needle) != std::string::npos; };
  bool attachment_only = (contains("用户仅上传了") && contains("请基于附件内容回应")) ||
                         (contains("please respond based on the attachment content") && contains("uploaded"));
  for (std::string_view canonical : kAttachmentOnlyRequests) {
    if (attachment_only) break;
    const std::string lowered_canonical = util::ascii_lower(canonical);
    const std::string clean_canonical = cleaned(lowered_canonical);
    attachment_only = lowered == lowered_canonical || clean == lowered_canonical || lowered == clean_canonical ||
                      clean == clean_canonical;
  }
  return attachment_only ? std::string(kGenericAttachment) : lowered;
}

std::string attachment_part(std::span<const repos::Attachment> attachments) {
  if (attachments.empty()) return "-";
  std::vector<std::string> lines;
  for (const auto& a : attachments) {
    std::string line(util::trim_unicode(a.path));
    line.push_back('\0');
    line.append(util::trim_unicode(a.name));
    line.push_back('\0');
    line.append(fmt::format("{}", a.size));
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined.append(lines[i]);
  }
  return util::sha256_hex(joined);
}

struct TaskKeyRegistry {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> holders;  // key -> run id, guarded by mutex
};

TaskKeyRegistry& registry() {
  static TaskKeyRegistry r;
  return r;
}

}  // namespace task_key_detail

std::string strip_request_asides(std::string_view text) {
  struct Pair {
    std::string_view open;
    std::string_view close;
  };
  constexpr Pair kPairs[] = {{"(", ")"}, {"（", "）"}};
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    bool skipped = false;
    for (const auto& p : kPairs) {
      if (text.substr(pos).starts_with(p.open)) {
        const std::size_t close = text.find(p.close, pos + p.open.size());
        if (close != std::string_view::npos) {
          pos = close + p.close.size();
          skipped = true;
          break;
        }
      }
    }
    if (!skipped) out.push_back(text[pos++]);
  }
  return std::string(util::trim_unicode(out));
}

std::string task_key(std::string_view session_id, std::string_view goal,
                     std::span<const repos::Attachment> attachments) {
  return fmt::format("{}|{}|{}", util::trim_unicode(session_id), task_key_detail::goal_part(goal),
                     task_key_detail::attachment_part(attachments));
}

TaskKeyRegistration::~TaskKeyRegistration() {
  if (registered_now_) release_task_keys(run_id_);
}

std::expected<TaskKeyRegistration, std::string> register_task_key(std::string_view session_id, std::string_view goal,
                                                                  std::span<const repos::Attachment> attachments,
                                                                  std::string_view run_id) {
  std::string key = task_key(session_id, goal, attachments);
  auto& r = task_key_detail::registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.holders.find(key); it != r.holders.end()) {
    if (it->second == run_id) return TaskKeyRegistration(std::string(run_id), false);
    return std::unexpected(fmt::format("已有相同任务进行中（runId={}）", it->second));
  }
  r.holders.emplace(std::move(key), std::string(run_id));
  return TaskKeyRegistration(std::string(run_id), true);
}

void release_task_keys(std::string_view run_id) {
  auto& r = task_key_detail::registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.holders, [&](const auto& entry) { return entry.second == run_id; });
}

}  // namespace hadrel::app::runs
