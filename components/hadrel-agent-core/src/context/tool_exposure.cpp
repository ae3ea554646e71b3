#include <hadrel_agent_core/context/tool_exposure.hpp>

#include <algorithm>
#include <map>

#include <hadrel_agent_core/context/session_context.hpp>
#include <hadrel_agent_core/context/token_economy.hpp>
#include <hadrel_core/history_visibility.hpp>
#include <hadrel_types/edition.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {
namespace tool_exposure_detail {

constexpr std::array<std::string_view, 2> kDirectFetchTools = {"web_fetch", "extract_page_images"};
constexpr std::array<std::string_view, 8> kComputerUseTools = {"find_roots", "observe_ui", "search_ui", "expand_ui",
                                                               "inspect_ui", "act_ui",     "read_text", "wait_for"};
constexpr std::array<std::string_view, 3> kOfficeTools = {"doc_read", "file_convert", "office_patch"};
constexpr std::array<std::string_view, 2> kImageTools = {"image_generate", "image_edit"};
constexpr std::array<std::string_view, 4> kJobTools = {"job_list", "job_output", "job_stdin", "job_kill"};
constexpr std::array<std::string_view, 3> kSubagentTools = {"await_subagents", "get_subagent_status", "kill_subagent"};
constexpr std::array<std::string_view, 7> kOfficeExtensions = {".pptx", ".ppt", ".docx", ".doc", ".xlsx", ".xls", ".pdf"};
constexpr std::array<std::string_view, 5> kImageExtensions = {".png", ".jpg", ".jpeg", ".webp", ".bmp"};

struct CapabilityMapping {
  std::string_view capability;
  std::vector<std::string_view> names;
};

const std::vector<CapabilityMapping>& capability_mappings() {
  static const std::vector<CapabilityMapping> mappings = {
      {"tolvane.media",
       {"ocr", "tts", "image_edit", "image_search", "inspect_image", "image_measure", "image_generate", "video_generate"}},
      {"tolvane.office", {"doc_read", "file_change", "file_convert", "office_patch"}},
      {"tolvane.office.spreadsheet", {"workbook_recalculate"}},
      {"tolvane.automation", {"schedule_task", "list_automations", "manage_automation"}},
      {"tolvane.asr", {"speech_to_text", "meeting_transcribe"}},
      {"tolvane.skillAuthoring", {"save_skill"}},
      {"tolvane.settings", {"manage_settings"}},
      {"tolvane.extensions", {"manage_extension", "discover_extensions"}},
      {"hadrel.meetings", {"manage_meeting"}},
      {"hadrel.imManagement", {"manage_im_channel"}},
  };
  return mappings;
}

bool is_token_break(char32_t cp) noexcept {
  switch (cp) {
    case U'"':
    case U'\'':
    case U')':
    case U',':
    case U';':
    case U'<':
    case U'>':
    case U']':
    case U'`':
    case U'\u3002':
    case U'\uFF0C':
      return true;
    default:
      return util::is_unicode_white_space(cp);
  }
}

bool is_word_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

template <std::size_t N>
bool any_extension(std::string_view text, const std::array<std::string_view, N>& extensions) {
  return std::any_of(extensions.begin(), extensions.end(),
                     [&](std::string_view ext) { return text_has_token_ending_with(text, ext); });
}

template <std::size_t N>
bool contains_name(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool user_authored(const repos::MessageRecord& m) { return core::is_user_authored_message(m.role, m.source, m.content); }

constexpr std::size_t kSchemaTextEntries = 256;
constexpr std::size_t kSchemaTextBytes = 4095;

// The entries go straight into the text, each after a "\n" once the text is
// not empty. Past the byte cap more entries cannot change the cut text, so the walk stops.
struct SchemaText {
  std::string text;
  std::size_t entries = 0;
  bool full() const { return entries >= kSchemaTextEntries || text.size() > kSchemaTextBytes; }
};

void collect_schema_entries(const nlohmann::json& schema, int depth, SchemaText& out) {
  if (depth > 8 || !schema.is_object() || out.full()) return;
  if (const auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
    for (const auto& [name, property] : props->items()) {
      if (out.full()) return;
      if (!out.text.empty()) out.text += '\n';
      out.text += name;
      if (property.is_object()) {
        if (const auto d = property.find("description"); d != property.end() && d->is_string()) {
          out.text += ": ";
          out.text += d->get_ref<const std::string&>();
        }
      }
      ++out.entries;
      collect_schema_entries(property, depth + 1, out);
    }
  }
  if (const auto items = schema.find("items"); items != schema.end()) collect_schema_entries(*items, depth + 1, out);
  for (const char* defs_key : {"$defs", "definitions"}) {
    if (const auto defs = schema.find(defs_key); defs != schema.end() && defs->is_object()) {
      for (const auto& [name, def] : defs->items()) collect_schema_entries(def, depth + 1, out);
    }
  }
}

}  // namespace tool_exposure_detail

namespace txd = tool_exposure_detail;

bool tool_defer_enabled(std::optional<std::string_view> value, bool intl_edition) {
  if (value && !util::is_blank(*value)) {
    const std::string word = util::ascii_lower(util::trim_unicode(*value));
    return word == "1" || word == "on" || word == "yes" || word == "true";
  }
  return !intl_edition;
}

bool tool_defer_enabled() {
  const std::optional<std::string> value = util::env_var("HADREL_TOOL_DEFER");
  return tool_defer_enabled(value ? std::optional<std::string_view>(*value) : std::nullopt, types::is_intl_edition());
}

ExposureSwitches ExposureSwitches::from_environment() {
  const std::optional<std::string> fetch = util::env_var("HADREL_TOOL_FETCH_DIRECT");
  const std::optional<std::string> retrieve = util::env_var("HADREL_TOOL_OUTPUT_RETRIEVE");
  ExposureSwitches s;
  s.defer = tool_defer_enabled();
  s.fetch_direct = env_flag_default_on(fetch ? std::optional<std::string_view>(*fetch) : std::nullopt);
  // Retrieval follows the deferral words, but is off when unset or blank.
  s.output_retrieve = retrieve && !util::is_blank(*retrieve) && tool_defer_enabled(*retrieve, false);
  return s;
}

bool text_has_token_ending_with(std::string_view text, std::string_view suffix) {
  const std::string lowered = util::ascii_lower(text);
  std::size_t pos = 0;
  std::size_t token_start = 0;
  auto token_ends_with = [&](std::size_t end) {
    return end - token_start >= suffix.size() && std::string_view(lowered).substr(token_start, end - token_start).ends_with(suffix);
  };
  while (pos < lowered.size()) {
    const std::size_t at = pos;
    const char32_t cp = util::next_code_point(lowered, pos);
    if (txd::is_token_break(cp)) {
      if (!suffix.empty() && token_ends_with(at)) return true;
      token_start = pos;
    }
  }
  return !suffix.empty() && token_ends_with(lowered.size());
}

bool is_mcp_tool_name(std::string_view name) noexcept { return name.size() >= 5 && name.starts_with("mcp__"); }

bool is_core_exposed_tool_name(std::string_view name, bool plan_mode) noexcept {
  if (plan_mode && name == "update_plan") return false;
  return txd::contains_name(kCoreExposedToolNames, name);
}

std::vector<std::size_t> user_message_indices(std::span<const repos::MessageRecord> messages) {
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (txd::user_authored(messages[i])) indices.push_back(i);
  }
  return indices;
}

namespace tool_exposure_detail {

// The indices of the newest `count` user-authored messages, oldest first: the
// turn only looks at the last two, so the scan runs from the end.
std::vector<std::size_t> newest_user_message_indices(std::span<const repos::MessageRecord> messages, std::size_t count) {
  std::vector<std::size_t> indices;
  for (std::size_t i = messages.size(); i-- > 0 && indices.size() < count;) {
    if (txd::user_authored(messages[i])) indices.push_back(i);
  }
  std::reverse(indices.begin(), indices.end());
  return indices;
}

}  // namespace tool_exposure_detail

std::string latest_user_request_text(std::span<const repos::MessageRecord> messages) {
  const std::vector<std::size_t> users = txd::newest_user_message_indices(messages, 1);
  if (users.empty()) return {};
  const repos::MessageRecord& message = messages[users.back()];
  std::string text = message.content;
  if (message.attachments) {
    for (const repos::Attachment& attachment : *message.attachments) {
      for (const std::string* part : {&attachment.path, &attachment.name}) {
        if (part->empty()) continue;
        if (util::ascii_lower(text).find(util::ascii_lower(*part)) != std::string::npos) continue;
        text += "\n" + *part;
      }
    }
  }
  return text;
}

std::vector<std::string> tools_answered_in_range(std::span<const repos::MessageRecord> messages, std::size_t begin,
                                                 std::size_t end, std::span<const std::string_view> names) {
  end = std::min(end, messages.size());
  std::set<std::string> answered_ok;
  for (std::size_t i = begin; i < end; ++i) {
    const repos::MessageRecord& m = messages[i];
    if (m.role == "tool" && m.tool_call_id && !m.tool_is_error.value_or(false)) answered_ok.insert(*m.tool_call_id);
  }
  std::set<std::string> found;
  for (std::size_t i = begin; i < end; ++i) {
    const repos::MessageRecord& m = messages[i];
    if (m.role != "assistant" || !m.tool_calls) continue;
    for (const repos::ToolCall& call : *m.tool_calls) {
      if (std::find(names.begin(), names.end(), call.name) == names.end()) continue;
      if (answered_ok.contains(call.id)) found.insert(call.name);
    }
  }
  return std::vector<std::string>(found.begin(), found.end());
}

std::vector<std::string> builtin_capability_ids(std::string_view tool_name) {
  std::vector<std::string> ids;
  for (const txd::CapabilityMapping& mapping : txd::capability_mappings()) {
    if (std::find(mapping.names.begin(), mapping.names.end(), tool_name) != mapping.names.end())
      ids.emplace_back(mapping.capability);
  }
  return ids;
}

std::string collect_schema_text(const nlohmann::json& schema) {
  txd::SchemaText collected;
  txd::collect_schema_entries(schema, 1, collected);
  std::string text = std::move(collected.text);
  if (text.size() > txd::kSchemaTextBytes) {
    std::size_t cut = txd::kSchemaTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

std::vector<llm::LlmToolDef> apply_tool_exposure(std::vector<llm::LlmToolDef> definitions,
                                                 std::span<const std::string> registered_names,
                                                 std::string_view latest_user_request, bool computer_use_active,
                                                 std::string_view run_id, std::string_view run_mode,
                                                 const ExposureSwitches& switches) {
  const bool plan_mode = run_mode == "plan";
  std::erase_if(definitions, [&](const llm::LlmToolDef& def) {
    if (def.name == "task" || def.name == "update_todos") return true;
    return plan_mode ? def.name == "update_plan" : def.name == "present_plan";
  });
  if (!switches.defer) return definitions;

  auto registered = [&](std::string_view name) {
    return std::find(registered_names.begin(), registered_names.end(), name) != registered_names.end();
  };
  std::set<std::string, std::less<>> exposed;
  // Tools the user names as a word of the request.
  std::set<std::string> words;
  {
    const std::string lowered = util::ascii_lower(latest_user_request);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= lowered.size(); ++i) {
      if (i < lowered.size() && txd::is_word_byte(lowered[i])) continue;
      if (i > start) words.insert(lowered.substr(start, i - start));
      start = i + 1;
    }
  }
  for (const std::string& name : registered_names) {
    if (is_core_exposed_tool_name(name, plan_mode) || is_mcp_tool_name(name)) continue;
    if (words.contains(util::ascii_lower(name))) exposed.insert(name);
  }
  auto add_registered = [&](auto const& names) {
    for (std::string_view name : names) {
      if (registered(name)) exposed.insert(std::string(name));
    }
  };
  if (switches.fetch_direct && run_mode == "execute") add_registered(txd::kDirectFetchTools);
  if (switches.output_retrieve) add_registered(std::array<std::string_view, 1>{"search_tool_output"});
  if (computer_use_active) add_registered(txd::kComputerUseTools);
  if (plan_mode) add_registered(std::array<std::string_view, 1>{"present_plan"});
  for (std::string& name : non_deferrable_tool_names(run_id)) exposed.insert(std::move(name));
  for (const std::string& name : activated_tool_names(run_id)) exposed.insert(name);

  std::erase_if(definitions, [&](const llm::LlmToolDef& def) {
    if (is_core_exposed_tool_name(def.name, plan_mode)) return false;
    if (is_mcp_tool_name(def.name)) return true;
    return !exposed.contains(def.name);
  });
  return definitions;
}

std::vector<llm::LlmToolDef> strip_mode_excluded_tools(std::vector<llm::LlmToolDef> definitions,
                                                       std::string_view run_mode) {
  std::erase_if(definitions, [&](const llm::LlmToolDef& def) {
    return def.name == "task" || def.name == "update_todos" || def.name == "set_run_plan" ||
           (run_mode == "plan" && def.name == "update_plan");
  });
  return definitions;
}

void expose_turn_situation_tools(std::string_view run_id, std::span<const repos::MessageRecord> messages,
                                 const TurnSituationCounts& counts, bool defer) {
  if (!defer) return;
  const std::string latest = latest_user_request_text(messages);
  const std::vector<std::size_t> users = txd::newest_user_message_indices(messages, 2);
  std::set<std::string> wanted;

  if (users.size() >= 2 && txd::any_extension(latest, txd::kOfficeExtensions)) {
    for (std::string& name : tools_answered_in_range(messages, users[users.size() - 2], users.back(), txd::kOfficeTools))
      wanted.insert(std::move(name));
  }
  if (counts.running_jobs > 0) wanted.insert(txd::kJobTools.begin(), txd::kJobTools.end());
  if (counts.running_subagents > 0) wanted.insert(txd::kSubagentTools.begin(), txd::kSubagentTools.end());
  activate_wanted_deferrable_tools(run_id, wanted);

  if (users.empty()) return;
  const std::size_t from = users.size() >= 2 ? users[users.size() - 2] : users.back();
  bool image = !tools_answered_in_range(messages, from, messages.size(), txd::kImageTools).empty();
  if (!image) {
    const repos::MessageRecord& newest = messages[users.back()];
    image = txd::any_extension(newest.content, txd::kImageExtensions);
    if (!image && newest.attachments) {
      for (const repos::Attachment& a : *newest.attachments) {
        if (util::ascii_lower(a.kind) == "image" || txd::any_extension(a.path, txd::kImageExtensions) ||
            txd::any_extension(a.name, txd::kImageExtensions)) {
          image = true;
          break;
        }
      }
    }
  }
  if (image) activate_wanted_deferrable_tools(run_id, {"image_edit"});
}

}  // namespace hadrel::agent_core
