#include <hadrel_repos/session_record.hpp>

#include <hadrel_util/text.hpp>

namespace hadrel::repos {

std::string normalize_interaction_mode(std::optional<std::string_view> mode) {
  if (mode && hadrel::util::trim_unicode(*mode) == kInteractionModeConversation) {
    return std::string{kInteractionModeConversation};
  }
  return std::string{kInteractionModeWork};
}

namespace session_record_detail {

void put_optional(nlohmann::ordered_json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

}  // namespace session_record_detail

nlohmann::ordered_json session_record_to_json(const SessionRecord& r) {
  using session_record_detail::put_optional;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = r.id;
  put_optional(out, "originId", r.origin_id);
  out["title"] = r.title;
  out["createdAt"] = r.created_at;
  out["updatedAt"] = r.updated_at;
  out["pinned"] = r.pinned;
  out["archived"] = r.archived;
  put_optional(out, "groupColor", r.group_color);
  put_optional(out, "groupName", r.group_name);
  put_optional(out, "channelKind", r.channel_kind);
  put_optional(out, "channelName", r.channel_name);
  put_optional(out, "channelConnectorId", r.channel_connector_id);
  put_optional(out, "channelAccountId", r.channel_account_id);
  put_optional(out, "channelExternalId", r.channel_external_id);
  put_optional(out, "channelAdmissionPolicy", r.channel_admission_policy);
  put_optional(out, "channelReplyPolicy", r.channel_reply_policy);
  put_optional(out, "workDir", r.work_dir);
  put_optional(out, "matchSnippet", r.match_snippet);
  put_optional(out, "matchKind", r.match_kind);
  put_optional(out, "matchMessageId", r.match_message_id);
  out["titleLocked"] = r.title_locked;
  out["interactionMode"] = r.interaction_mode;
  return out;
}

}  // namespace hadrel::repos
