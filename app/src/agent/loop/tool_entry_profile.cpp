#include <hadrel_lib/agent/loop/tool_entry_profile.hpp>

#include <algorithm>
#include <cctype>

#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_agent_core/context/runtime_observation.hpp>
#include <hadrel_agent_core/context/tool_exposure.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_loop {
namespace tool_entry_profile_detail {

constexpr std::array<std::string_view, 5> kSkillWords = {"office-docx", "office-pptx", "office-xlsx", "office-pdf",
                                                         "deep-research"};

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool skill_char(char c) { return ascii_alnum(c) || c == '-'; }
bool word_char(char c) { return ascii_alnum(c) || c == '-' || c == '_'; }

// Words of ASCII letters, digits, "-" and "_"; every other byte ends a word.
std::vector<std::string_view> tool_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool inside = i < text.size() && word_char(text[i]);
    if (inside && start == std::string_view::npos) start = i;
    if (!inside && start != std::string_view::npos) {
      words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    }
  }
  return words;
}

bool names_registered_tool(std::string_view text, const std::vector<std::string>& tools) {
  const std::string lower = util::ascii_lower(text);
  for (const std::string_view word : tool_words(lower)) {
    for (const auto& tool : tools) {
      if (util::ascii_lower(tool) == word) return true;
    }
  }
  return false;
}

bool has_resume_word(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    std::size_t end = pos;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    if (end > pos && util::ascii_lower(text.substr(pos, end - pos)) == "/resume") return true;
    pos = end;
  }
  return false;
}

bool is_light_tool(const std::string& name, const std::vector<std::string>& non_deferrable) {
  if (std::find(kLightEntryTools.begin(), kLightEntryTools.end(), name) != kLightEntryTools.end()) return true;
  if (name == "computer_advance" || name == "browser_advance") return true;
  return std::find(non_deferrable.begin(), non_deferrable.end(), name) != non_deferrable.end();
}

void observe(const ToolEntryInput& input, std::string_view profile, std::size_t offered, std::uint32_t samples) {
  agent_core::RuntimeObservation observation;
  observation.first_id = input.run_id;
  observation.second_id = input.session_id;
  observation.kind = "tool_entry_profile";
  observation.code = std::string(profile);
  observation.payload = {{"toolCount", offered}, {"completedSamples", samples}, {"extraClassifierCalls", 0}};
  agent_core::dispatch_runtime_observation(std::move(observation));
}

}  // namespace tool_entry_profile_detail

std::vector<std::string> requested_skill_names(std::string_view text) {
  namespace d = tool_entry_profile_detail;
  std::vector<std::string> names;
  const auto add = [&names](std::string name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  };
  constexpr std::string_view kPrefix = "/skill:";
  for (std::size_t at = text.find(kPrefix); at != std::string_view::npos; at = text.find(kPrefix, at + 1)) {
    std::size_t end = at + kPrefix.size();
    while (end < text.size() && d::skill_char(text[end])) ++end;
    add(std::string(text.substr(at + kPrefix.size(), end - at - kPrefix.size())));
  }
  for (const std::string_view word : d::kSkillWords) {
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
      const bool starts = at == 0 || !d::skill_char(text[at - 1]);
      const bool ends = at + word.size() == text.size() || !d::skill_char(text[at + word.size()]);
      if (starts && ends) {
        add(std::string(word));
        break;
      }
    }
  }
  return names;
}

std::vector<llm::LlmToolDef> apply_tool_entry_profile(SampleState& sample, const ToolEntryInput& input,
                                                      std::vector<llm::LlmToolDef> definitions) {
  namespace d = tool_entry_profile_detail;
  // Once ordinary a run stays so: nothing below would change the list.
  if (sample.entry_state == ToolEntryState::ordinary) return definitions;
  std::size_t user_messages = 0;
  const repos::MessageRecord* newest_user = nullptr;
  for (const auto& message : input.messages) {
    if (!agent_core::is_user_authored_message(message.role, message.source, message.content)) continue;
    ++user_messages;
    newest_user = &message;
  }
  bool hinted = false;
  if (input.run_hints && *input.run_hints != repos::RunHints{}) {
    hinted = true;
  } else if (newest_user && newest_user->run_hints) {
    hinted = *newest_user->run_hints != repos::RunHints{};
  }
  std::uint32_t samples = sample.completed_samples;
  if (samples == 0) {
    const bool answered = std::any_of(input.messages.begin(), input.messages.end(), [&input](const auto& message) {
      return message.role == "assistant" && message.run_id == input.run_id;
    });
    if (answered) samples = 1;
  }
  bool intent = true;
  if (!hinted && input.source == types::RunSource::local) {
    const std::string request = agent_core::latest_user_request_text(input.messages);
    intent = d::names_registered_tool(request, input.registered_tools) || !requested_skill_names(request).empty() ||
             d::has_resume_word(request);
  }

  const bool light = input.run_mode == "execute" && input.deferral && input.light_switch && samples == 0 &&
                     user_messages <= 1 && !intent && !input.pending_work;
  const ToolEntryState previous = sample.entry_state;
  if (!light) {
    sample.entry_state = ToolEntryState::ordinary;
    // Leaving the light entry: the next request rebuilds its table from the full list.
    if (previous == ToolEntryState::light) sample.sticky_tools.reset();
    if (input.light_switch) d::observe(input, "ordinary", definitions.size(), sample.completed_samples);
    return definitions;
  }
  sample.entry_state = ToolEntryState::light;
  std::erase_if(definitions, [&input](const llm::LlmToolDef& def) { return !d::is_light_tool(def.name, input.non_deferrable); });
  if (previous != ToolEntryState::light) d::observe(input, "light_entry", definitions.size(), sample.completed_samples);
  return definitions;
}

}  // namespace hadrel::app::agent_loop
