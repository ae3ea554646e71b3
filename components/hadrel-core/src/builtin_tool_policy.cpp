#include <hadrel_core/builtin_tool_policy.hpp>

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include <hadrel_util/text.hpp>

namespace hadrel::core {
namespace builtin_tool_policy_detail {

constexpr std::string_view kPolicyDocument = R"({
  "schemaVersion": 1,
  "implementationScope": "builtin",
  "tools": [
    {"id": "image_generate", "capabilityId": "tolvane.media", "profileDisableable": true, "cnAllowed": true, "intlAllowed": true},
    {"id": "image_edit", "capabilityId": "tolvane.media", "profileDisableable": true, "cnAllowed": true, "intlAllowed": true},
    {"id": "tts", "capabilityId": "tolvane.media", "profileDisableable": true, "cnAllowed": true, "intlAllowed": true},
    {"id": "speech_to_text", "capabilityId": "tolvane.asr", "profileDisableable": true, "cnAllowed": true, "intlAllowed": true},
    {"id": "meeting_transcribe", "capabilityId": "tolvane.asr", "profileDisableable": true, "cnAllowed": true, "intlAllowed": true},
    {"id": "video_generate", "capabilityId": "tolvane.media", "profileDisableable": true, "cnAllowed": true, "intlAllowed": true},
    {"id": "image_search", "capabilityId": "tolvane.media", "profileDisableable": false, "cnAllowed": true, "intlAllowed": false},
    {"id": "enterprise_search", "capabilityId": "tolvane.enterpriseSearch", "profileDisableable": false, "cnAllowed": true, "intlAllowed": false},
    {"id": "ocr", "capabilityId": "tolvane.media", "profileDisableable": false, "cnAllowed": true, "intlAllowed": true},
    {"id": "inspect_image", "capabilityId": "tolvane.media", "profileDisableable": false, "cnAllowed": true, "intlAllowed": true}
  ]
})";

constexpr std::string_view kOptionalToolList = "image_generate,image_edit,tts,speech_to_text,meeting_transcribe,video_generate";

struct PolicyEntry {
  std::string id;
  bool profile_disableable = false;
  bool cn_allowed = false;
  bool intl_allowed = false;
};

// Read once; a document that does not read is a build fault, not a user error.
const std::vector<PolicyEntry>& policy_entries() {
  static const std::vector<PolicyEntry> entries = [] {
    std::vector<PolicyEntry> out;
    try {
      const auto doc = nlohmann::json::parse(kPolicyDocument);
      if (doc.at("schemaVersion").get<int>() != 1) throw std::logic_error("unsupported tool policy schema");
      for (const auto& tool : doc.at("tools")) {
        out.push_back(PolicyEntry{tool.at("id").get<std::string>(), tool.at("profileDisableable").get<bool>(),
                                  tool.at("cnAllowed").get<bool>(), tool.at("intlAllowed").get<bool>()});
      }
    } catch (const std::logic_error&) {
      throw;
    } catch (const std::exception&) {
      throw std::logic_error("builtin tool capability policy must be valid");
    }
    return out;
  }();
  return entries;
}

}  // namespace builtin_tool_policy_detail

namespace btp = builtin_tool_policy_detail;

std::vector<std::string> optional_tool_names(bool) {
  std::vector<std::string> listed;
  std::string_view rest = btp::kOptionalToolList;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = util::trim_ascii(rest.substr(0, comma));
    if (!item.empty() && std::find(listed.begin(), listed.end(), item) == listed.end()) listed.emplace_back(item);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  std::vector<std::string> names;
  for (const btp::PolicyEntry& entry : btp::policy_entries()) {
    if (entry.profile_disableable && std::find(listed.begin(), listed.end(), entry.id) != listed.end())
      names.push_back(entry.id);
  }
  return names;
}

BuiltinToolAvailability builtin_tool_allowed(std::string_view name, bool intl_edition,
                                             const std::vector<std::string>& optional_names) {
  for (const btp::PolicyEntry& entry : btp::policy_entries()) {
    if (entry.id != name) continue;
    if (!(intl_edition ? entry.intl_allowed : entry.cn_allowed)) return BuiltinToolAvailability::not_offered;
    if (std::find(optional_names.begin(), optional_names.end(), name) != optional_names.end())
      return BuiltinToolAvailability::disabled_by_profile;
    return BuiltinToolAvailability::available;
  }
  return BuiltinToolAvailability::available;
}

}  // namespace hadrel::core
