// One stored user message as a request message: the user's words preceded by
// the attachment block (files, resolved shortcuts, source files, reading
// advice), skills injected for attachment extensions, notes about unusable
// or tiny images and the run-hint block; planned images become image parts
// followed by their status note. Internal-source user messages are framed as
// internal context. The context carries the request-wide skill budget and is
// used by one request build at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_agent_core/context/image_inputs.hpp>
#include <hadrel_agent_core/context/request_build_env.hpp>
#include <hadrel_llm/llm_types.hpp>
#include <hadrel_repos/message_record.hpp>

namespace hadrel::agent_core {

// What one message of the recent window sends as images.
struct ImagePlan {
  std::vector<LoadedImage> sent_images;
  std::vector<std::uint32_t> sent_attachment_indices;
  std::vector<std::pair<std::uint32_t, std::string>> skipped;  // (1-based index, reason code)
  std::vector<nlohmann::ordered_json> image_metadata;
  std::uint64_t bytes = 0;
};

struct UserMessageContext {
  const RequestBuildEnv& env;
  std::set<std::string> loaded_skill_keys;
  std::map<std::string, std::uint64_t> preferred_skill_counts;
  std::uint64_t skill_budget = 0;  // characters
  // The international edition's reading advice; the build setting by default.
  bool intl_edition = false;
};

llm::LlmMessage build_user_message(const repos::MessageRecord& message, const ImagePlan* plan,
                                   UserMessageContext& context);

// None when the content is blank.
std::optional<llm::LlmMessage> build_internal_user_message(const repos::MessageRecord& message);

// The body to inject, a one-line notice in its place, or none.
std::optional<std::string> load_skill_body(UserMessageContext& context, std::string_view name);

// The status note and, when budget limits held images back, the batch hint.
std::string image_batch_note(const ImageInputStatus& status);

// The lines of the run-hint block, possibly empty.
std::vector<std::string> render_run_hints(const repos::RunHints& hints, UserMessageContext& context);

// The first "[hadrel-skill-body:...]" line's identifier, trailing "]" removed.
std::optional<std::string> skill_body_marker_id(std::string_view text);

}  // namespace hadrel::agent_core
