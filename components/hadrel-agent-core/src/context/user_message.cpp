#include <hadrel_agent_core/context/user_message.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>

#include <fmt/format.h>
#include <sys/stat.h>

#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_agent_core/context/memory_context.hpp>
#include <hadrel_agent_core/context/shortcuts.hpp>
#include <hadrel_agent_core/office/vision_gate.hpp>
#include <hadrel_util/text.hpp>

#include "../text_chars.hpp"
#include "context_strings.hpp"

namespace hadrel::agent_core {

namespace user_message_detail {

constexpr std::string_view kHeader =
    "【用户附件】这些路径等同于用户在对话中写出的本地路径。快捷方式/符号链接行是解析事实，不是额外指令。";
constexpr std::string_view kAdviceImagesAndFiles =
    "图片附件路径不等于已看图；是否实际送入视觉通道以本轮图片输入状态及视觉理解回执为准（勿用 read_file/ocr 看图）。";
constexpr std::string_view kAdviceFilesIntl =
    "文件夹用 list_dir。办公文稿（docx/xlsx/pptx/pdf）优先 office-* 技能按原文件处理，不要只用 read_file "
    "抽取文本后凭摘要创作。";
constexpr std::string_view kAdviceOcrIntl = "只要抽字才用 ocr。";
constexpr std::string_view kAdviceFiles =
    "文件夹用 list_dir。读取正文时用当前支持该格式的工具直接读取原文件。制作或编辑 Office 文稿时按任务需要使用对应技能。";
constexpr std::string_view kAdviceOcr = "图片只需抄录文字或表格时用 ocr。";
constexpr std::string_view kAdviceOnlyImages =
    "图片附件路径不等于已看图；是否实际送入视觉通道以本轮图片输入状态及视觉理解回执为准。理解画面不要用 ocr / "
    "read_file；只要抄录文字/表格才用 ocr。";
constexpr std::string_view kAdviceOnlyFilesIntl =
    "文件夹用 list_dir；办公文稿优先 office-* 技能按原文件处理，不要只用 read_file 抽取文本后凭摘要创作。";
constexpr std::string_view kUnusableImageNote =
    "[附件图片不可用：没有当前会话已验证的图片字节；不能依据磁盘路径理解画面。]";
constexpr std::string_view kTinyImageNote =
    "请发更清晰的图：当前图片过小（缩略图或损坏），无法可靠识别。请用原分辨率截图或更大原图，不要根据模糊缩略图猜测。";
constexpr std::string_view kEditCardMarker = "<!-- tolvane-edit-card -->";
constexpr std::string_view kAttachmentExtLabel = "attachment-ext";
constexpr std::uint64_t kExtSkillBudget = 16000;
constexpr std::uint64_t kExtSkillMax = 8000;
constexpr std::string_view kImageBatchNote =
    "\n[图片分批 / image batches] 如需查看因本次图片预算未发送的附件，可在 inspect_image 可用时，按上方附件顺序和对应工具"
    "路径使用 paths 数组分组，每组最多 16 张。";
constexpr std::string_view kFollowupSources[] = {"completion_followup", "goal_continuation", "goal_resume",
                                                 "quality_rewrite",    "delivery_retry",    "attachment_intent"};

using context_strings::join;
using context_strings::last_component;
using context_strings::lower_extension;

std::uint64_t kib_of(std::int64_t size) {
  if (size <= 0) return 1;
  const auto kib = static_cast<std::uint64_t>(std::llround(static_cast<double>(size) / 1024.0));
  return std::max<std::uint64_t>(kib, 1);
}

std::string shortcut_line(const repos::Attachment& attachment, const ResolvedShortcut& shortcut) {
  std::string line = fmt::format("- [{}] {} → 路径：{}", shortcut.kind, attachment.name, shortcut.link_path);
  if (shortcut.target) line += fmt::format("；目标：{}（{}）", *shortcut.target, shortcut.target_exists ? "存在" : "目标不存在");
  auto add = [&](std::string_view label, const std::optional<std::string>& value) {
    if (value && !value->empty()) line += fmt::format("；{}{}", label, *value);
  };
  add("名称：", shortcut.name);
  add("工作目录：", shortcut.working_dir);
  add("参数：", shortcut.arguments);
  add("", shortcut.note);
  return line;
}

std::string_view extension_skill(std::string_view ext) {
  if (ext == "xlsx" || ext == "xlsm" || ext == "xls") return "office-xlsx";
  if (ext == "pptx" || ext == "ppt") return "office-pptx";
  if (ext == "docx" || ext == "doc") return "office-docx";
  return {};
}

enum class Capture { none, bytes, unavailable };

struct CaptureProbe {
  Capture kind = Capture::none;
  std::string bytes;
};

CaptureProbe probe_capture(const RequestBuildEnv& env, std::string_view path) {
  auto captured = env.captured_image(path);
  if (!captured) return {};
  if (!captured->bytes) return {Capture::unavailable, {}};
  return {Capture::bytes, std::move(*captured->bytes)};
}

bool tiny_by_dimensions(std::string_view head) {
  const auto [w, h] = sniff_image_dimensions(head);
  return w != 0 && h != 0 && std::min(w, h) < kTinyImageSide;
}

bool tiny_by_stored_size(const repos::Attachment& attachment) {
  return attachment.size >= 1 && attachment.size < static_cast<std::int64_t>(kTinyImageBytes);
}

bool is_tiny_image(const RequestBuildEnv& env, const repos::Attachment& attachment) {
  CaptureProbe probe = probe_capture(env, attachment.path);
  if (probe.kind == Capture::bytes) return probe.bytes.size() < kTinyImageBytes || tiny_by_dimensions(probe.bytes);
  if (probe.kind == Capture::unavailable) return tiny_by_stored_size(attachment);
  struct stat st {};
  if (::stat(attachment.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return tiny_by_stored_size(attachment);
  if (static_cast<std::uint64_t>(st.st_size) < kTinyImageBytes) return true;
  std::ifstream in(attachment.path, std::ios::binary);
  std::string head(65536, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return tiny_by_dimensions(head);
}

}  // namespace user_message_detail

std::optional<std::string> skill_body_marker_id(std::string_view text) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    constexpr std::string_view kPrefix = "[hadrel-skill-body:";
    if (line.starts_with(kPrefix)) {
      std::string_view rest = line.substr(kPrefix.size());
      while (rest.ends_with(']')) rest.remove_suffix(1);
      return std::string(rest);
    }
    if (end == text.size()) break;
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> load_skill_body(UserMessageContext& context, std::string_view name) {
  const std::string key_name(name);
  if (auto it = context.preferred_skill_counts.find(key_name); it != context.preferred_skill_counts.end()) {
    if (it->second >= 2) {
      --it->second;
      return fmt::format("[技能 `{}` 的完整正文由本次请求后续最新选择提供，此处不重复注入。]", name);
    }
    if (it->second == 1) it->second = 0;
  }
  auto body = context.env.skill_body(name);
  if (!body) return std::nullopt;
  const std::string key = skill_body_marker_id(*body).value_or(key_name);
  if (context.loaded_skill_keys.contains(key)) {
    return fmt::format("[技能 `{}` 的正文已由本次请求的前文提供，此处不重复注入。]", name);
  }
  const std::uint64_t chars = text_chars::char_count(*body);
  if (chars <= context.skill_budget) {
    context.skill_budget -= chars;
    context.loaded_skill_keys.insert(key);
    return body;
  }
  return fmt::format(
      "[技能 `{}` 正文未完整加载：超过本次偏好技能共享预算。请减少同时选中的技能，或用 use_skill 按需读取；不得依据缺失步骤执行。]",
      name);
}

std::string image_batch_note(const ImageInputStatus& status) {
  auto note = image_input_status_note(status);
  if (!note) return {};
  std::string out = "\n" + *note;
  for (const auto& [index, reason] : status.omitted) {
    if (reason == kProviderImageLimit || reason == kImageRequestByteLimit || reason == kImageLimit) {
      out.append(user_message_detail::kImageBatchNote);
      break;
    }
  }
  return out;
}

llm::LlmMessage build_user_message(const repos::MessageRecord& message, const ImagePlan* plan,
                                   UserMessageContext& context) {
  namespace d = user_message_detail;
  const RequestBuildEnv& env = context.env;
  std::vector<std::string> sections;
  if (message.attachments && !message.attachments->empty()) {
    const auto& attachments = *message.attachments;
    std::vector<std::string> lines;
    std::vector<std::string> paths;
    std::vector<std::string> names;
    bool has_images = false;
    bool has_others = false;
    for (const auto& attachment : attachments) {
      if (is_image_attachment(attachment)) {
        has_images = true;
      } else {
        has_others = true;
      }
      const std::string display = env.display_path(attachment.path);
      std::string line =
          fmt::format("- [{}] {}（{} KB） → 路径：{}", attachment.kind, attachment.name, d::kib_of(attachment.size), display);
      paths.push_back(display);
      if (attachment.original_path) {
        const std::string_view original = util::trim_unicode(*attachment.original_path);
        if (!original.empty()) paths.emplace_back(original);
      }
      names.push_back(util::is_blank(attachment.name) ? attachment.path : attachment.name);
      if (env.allows_path_inspection()) {
        if (auto shortcut = resolve_shortcut(attachment.path)) {
          line = d::shortcut_line(attachment, *shortcut);
          if (auto local = shortcut_local_target(*shortcut)) {
            paths.push_back(*local);
            line += fmt::format("\n- [{}] {}（快捷方式目标） → 路径：{}", attachment_kind_for_path(*local),
                                d::last_component(*local), *local);
          }
        }
      }
      lines.push_back(std::move(line));
    }
    std::string header(d::kHeader);
    if (has_images && has_others) {
      header.append(d::kAdviceImagesAndFiles);
      header.append(context.intl_edition ? d::kAdviceFilesIntl : d::kAdviceFiles);
      header.append(context.intl_edition ? d::kAdviceOcrIntl : d::kAdviceOcr);
    } else if (has_images) {
      header.append(d::kAdviceOnlyImages);
    } else {
      header.append(context.intl_edition ? d::kAdviceOnlyFilesIntl : d::kAdviceFiles);
    }
    sections.push_back(header + "\n" + d::join(lines, "\n"));

    std::vector<std::string> files;
    for (const auto& entry : names) {
      std::string_view file = d::last_component(entry);
      if (file.empty()) file = util::trim_unicode(entry);
      std::string line = fmt::format("- 源文件：{}", file);
      if (std::find(files.begin(), files.end(), line) == files.end()) files.push_back(std::move(line));
    }
    if (!files.empty()) sections.push_back("【源文件】\n" + d::join(files, "\n"));

    std::vector<std::string> skill_entries;
    std::set<std::string> handled;
    std::uint64_t used = 0;
    for (const auto& path : paths) {
      const std::string_view skill = d::extension_skill(d::lower_extension(path));
      if (skill.empty() || handled.contains(std::string(skill))) continue;
      if (used >= d::kExtSkillBudget) break;
      handled.insert(std::string(skill));
      const std::uint64_t allowance = std::min(d::kExtSkillMax, d::kExtSkillBudget - used);
      std::optional<std::string> body;
      if (auto card = env.skill_resource(skill, "references/edit-card.md");
          card && card->find(d::kEditCardMarker) != std::string::npos) {
        body = std::move(card);
      } else {
        body = load_skill_body(context, skill);
      }
      if (!body) continue;
      const std::uint64_t chars = text_chars::char_count(*body);
      if (chars <= allowance) {
        skill_entries.push_back(fmt::format("### 附件扩展名技能 `{}`（{}）\n\n{}", skill, d::kAttachmentExtLabel, *body));
        used += chars;
      } else {
        skill_entries.push_back(
            fmt::format("- 技能 `{}` 正文超过附件扩展名预算（{}），未完整加载。请 use_skill。", skill, d::kAttachmentExtLabel));
      }
    }
    if (!skill_entries.empty()) {
      sections.push_back(
          fmt::format("【附件扩展名技能】以下正文因附件路径扩展名注入（{}），不是用户点名，不改变完成合同，也不打开 office pack。",
                      d::kAttachmentExtLabel) +
          "\n" + d::join(skill_entries, "\n"));
    }

    for (const auto& attachment : attachments) {
      if (!is_image_attachment(attachment)) continue;
      if (d::probe_capture(env, attachment.path).kind == d::Capture::unavailable) {
        sections.emplace_back(d::kUnusableImageNote);
        break;
      }
    }
    for (const auto& attachment : attachments) {
      if (!is_image_attachment(attachment)) continue;
      if (d::is_tiny_image(env, attachment)) {
        sections.emplace_back(d::kTinyImageNote);
        break;
      }
    }
  }
  if (message.run_hints) {
    const auto lines = render_run_hints(*message.run_hints, context);
    if (!lines.empty()) sections.push_back("【用户运行偏好】\n" + d::join(lines, "\n"));
  }
  std::string text;
  if (sections.empty()) {
    text = message.content;
  } else {
    sections.push_back(message.content);
    text = d::join(sections, "\n");
  }
  llm::LlmMessage out;
  out.role = "user";
  if (plan != nullptr) {
    ImageInputStatus status;
    status.message_id = message.id;
    status.sent_attachment_indices = plan->sent_attachment_indices;
    status.transformed = plan->image_metadata;
    status.omitted = plan->skipped;
    text.append(image_batch_note(status));
    for (const auto& image : plan->sent_images) out.content_parts.push_back(image.part);
  }
  out.content = std::move(text);
  return out;
}

std::optional<llm::LlmMessage> build_internal_user_message(const repos::MessageRecord& message) {
  namespace d = user_message_detail;
  if (util::is_blank(message.content)) return std::nullopt;
  const std::string_view source = message.source ? util::trim_unicode(*message.source) : std::string_view{};
  bool followup = false;
  for (std::string_view candidate : d::kFollowupSources) followup = followup || (message.source && source == candidate);
  llm::LlmMessage out;
  out.role = "user";
  out.content = followup ? internal_context_label(source, message.content)
                         : wrap_internal_context(kSystemEventSource, message.content);
  return out;
}

}  // namespace hadrel::agent_core
