// Knowledge binding of a run: whether the run's scene context binds it to one
// local knowledge workspace (a "library"), which part of it the run may see,
// and whether the retrieval policy is still the one the shell prepared the
// context for. The knowledge workspace itself is reached through the port
// below, which the knowledge workspace implements; a build without it binds
// no run from the scene's own keys and refuses an explicit project with
// NOT_AVAILABLE_IN_BUILD. Runs on the run's task; the port calls block briefly.
#pragma once

#include <hadrel_lib/agent/setup/loop_exit.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hadrel::app::agent_setup {

inline constexpr std::string_view kKnowledgeSceneId = "hadrel_knowledge";
inline constexpr std::size_t kMaxScopeSources = 1000;

// One "key: value" line of a scene context.
struct ScenePair {
  std::string key;
  std::string value;
  bool operator==(const ScenePair&) const = default;
};

// The pairs of a scene context in line order: key and value split at the
// first ":" and trimmed; lines without ":" and the key "mode" are skipped.
std::vector<ScenePair> parse_scene_context(std::string_view text);

// The part of a workspace a scoped run may see; at least one member is present.
struct RunScope {
  std::optional<std::vector<std::string>> source_ids;
  std::optional<std::string> collection_id;
  bool operator==(const RunScope&) const = default;
};

// The object ({"sourceIds":[...],"collectionId":"..."}) or two-element array
// form; none for unknown or repeated members or values of the wrong type.
std::optional<RunScope> parse_run_scope(std::string_view text);
// Compact JSON with both members in order (an absent one as null).
std::string run_scope_json(const RunScope& scope);

// An error of the knowledge workspace.
struct KnowledgeError {
  std::string code;
  std::string message;
  std::optional<std::string> storage_kind;
};
// {"code", "message", optional "storageKind"} as compact JSON text.
std::string knowledge_error_json_text(const KnowledgeError& error);

struct KnowledgeSource {
  std::string id;
  std::vector<std::string> collection_ids;
};

// An opened workspace; shared with the run's knowledge tools.
class KnowledgeWorkspace {
 public:
  virtual ~KnowledgeWorkspace() = default;
  virtual std::string directory() const = 0;
  // 0 when never set.
  virtual std::expected<std::uint64_t, KnowledgeError> read_retrieval_policy_revision() = 0;
  // None when no source has the id.
  virtual std::expected<std::optional<KnowledgeSource>, KnowledgeError> load_source(std::string_view id) = 0;
  // The library read (snapshot_metadata) with the given arguments.
  virtual std::expected<nlohmann::json, KnowledgeError> library_read(const nlohmann::json& arguments) = 0;
};

// The knowledge workspace services a run start needs.
class KnowledgeBindingPort {
 public:
  virtual ~KnowledgeBindingPort() = default;
  // The knowledge root of a project under the tenant's paths (created when missing).
  virtual std::expected<std::string, KnowledgeError> resolve_knowledge_root(std::string_view project_id) = 0;
  virtual std::expected<std::shared_ptr<KnowledgeWorkspace>, KnowledgeError> open_workspace(std::string_view root) = 0;
};

struct KnowledgeBinding {
  std::shared_ptr<KnowledgeWorkspace> workspace;
  std::string project_id;
  std::optional<RunScope> scope;
  std::vector<KnowledgeSource> sources;  // the validated scope sources
};

// Why a binding failed, before it becomes the loop exit.
struct KnowledgeStorageFailure {
  KnowledgeError error;
  std::string operation;  // "resolve_library", "open_library", "read_policy_revision"
};
struct KnowledgePolicyMismatch {};
struct KnowledgeMessageFailure {
  std::string message;
};
using KnowledgeBindingFailure = std::variant<KnowledgeStorageFailure, KnowledgePolicyMismatch, KnowledgeMessageFailure>;

LoopExit knowledge_failure_to_exit(const KnowledgeBindingFailure& failure);

// The binding of a run, none for an unbound run, or the failure that ends loop
// setup. `port` none: this build has no knowledge workspace.
std::expected<std::optional<KnowledgeBinding>, KnowledgeBindingFailure> bind_run_knowledge(
    const std::optional<std::string>& scene_context, const std::optional<std::string>& scene_id,
    KnowledgeBindingPort* port);

// The first-turn texts of a bound run: the scene lines with the project and
// scope, the scoped-access guidance, the assistant section or the overview
// guidance, and the verified-binding statement.
std::vector<std::string> knowledge_section_texts(const KnowledgeBinding& binding,
                                                 const std::optional<std::string>& scene_context);

}  // namespace hadrel::app::agent_setup
