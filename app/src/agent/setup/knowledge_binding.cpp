#include <hadrel_lib/agent/setup/knowledge_binding.hpp>

#include <hadrel_lib/commands/runs/start_run.hpp>
#include <hadrel_types/edition.hpp>
#include <hadrel_util/text.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace hadrel::app::agent_setup {
namespace knowledge_binding_detail {

constexpr std::string_view kProjectKey = "knowledgeWorkspaceProjectId";
constexpr std::string_view kScopeKey = "knowledgeWorkspaceScope";
constexpr std::string_view kRevisionKey = "knowledgeWorkspacePolicyRevision";

constexpr std::string_view kStorageTextIntl =
    "This task could not read the bound knowledge library. Check whether the library opens in the knowledge "
    "workspace and keep its files for troubleshooting.";
constexpr std::string_view kStorageText =
    "本次任务无法读取已绑定知识库的本地存储。请在知识工作台确认该库能否打开，并保留原库文件以便排查。";
constexpr std::string_view kPolicyTextIntl =
    "Knowledge access permissions changed, so this task has stopped. Check the current access permissions and start "
    "a new task.";
constexpr std::string_view kPolicyText = "知识库访问权限已变化，本次任务已停止。请确认访问权限后重新发起任务。";
constexpr std::string_view kPolicyDetail = "prepared knowledge context is no longer authorized";

std::vector<std::string> values_of(const std::vector<ScenePair>& pairs, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& p : pairs) {
    if (p.key == key) out.push_back(p.value);
  }
  return out;
}

std::optional<std::string> first_value(const std::vector<ScenePair>& pairs, std::string_view key) {
  for (const auto& p : pairs) {
    if (p.key == key) return p.value;
  }
  return std::nullopt;
}

KnowledgeBindingFailure message_failure(std::string text) { return KnowledgeMessageFailure{std::move(text)}; }

// A store error of the storage kind keeps its operation; any other is its JSON text.
KnowledgeBindingFailure store_failure(const KnowledgeError& error, std::string_view operation) {
  if (error.code == "STORAGE_ERROR") return KnowledgeStorageFailure{error, std::string(operation)};
  return message_failure(knowledge_error_json_text(error));
}

bool string_array(const nlohmann::json& value) {
  return value.is_array() && std::all_of(value.begin(), value.end(), [](const auto& v) { return v.is_string(); });
}

std::optional<RunScope> scope_from(const nlohmann::json& sources, const nlohmann::json& collection) {
  RunScope scope;
  if (!sources.is_null()) {
    if (!string_array(sources)) return std::nullopt;
    scope.source_ids = sources.get<std::vector<std::string>>();
  }
  if (!collection.is_null()) {
    if (!collection.is_string()) return std::nullopt;
    scope.collection_id = collection.get<std::string>();
  }
  return scope;
}

// The bound run's workspace, opened once.
struct OpenedWorkspace {
  KnowledgeBindingPort& port;
  std::string root;
  std::shared_ptr<KnowledgeWorkspace> workspace;

  std::expected<KnowledgeWorkspace*, KnowledgeBindingFailure> get() {
    if (!workspace) {
      auto opened = port.open_workspace(root);
      if (!opened) return std::unexpected(store_failure(opened.error(), "open_library"));
      workspace = std::move(*opened);
    }
    return workspace.get();
  }
};

std::expected<std::vector<KnowledgeSource>, KnowledgeBindingFailure> check_scope(const RunScope& scope,
                                                                                OpenedWorkspace& opened) {
  std::vector<KnowledgeSource> sources;
  if (scope.source_ids) {
    const auto& ids = *scope.source_ids;
    const std::set<std::string> distinct(ids.begin(), ids.end());
    if (ids.size() > kMaxScopeSources || distinct.size() != ids.size()) {
      return std::unexpected(message_failure("INVALID_ARGUMENT: scope sourceIds must be unique and bounded"));
    }
    for (const auto& id : ids) {
      auto workspace = opened.get();
      if (!workspace) return std::unexpected(workspace.error());
      auto loaded = (*workspace)->load_source(id);
      if (!loaded) return std::unexpected(message_failure(knowledge_error_json_text(loaded.error())));
      if (!*loaded) {
        return std::unexpected(message_failure(
            knowledge_error_json_text({"NOT_FOUND", fmt::format("source not found: {}", id), std::nullopt})));
      }
      if (scope.collection_id) {
        const auto& in = (*loaded)->collection_ids;
        if (std::find(in.begin(), in.end(), *scope.collection_id) == in.end()) {
          return std::unexpected(message_failure("SCOPE_DENIED: source outside selected scope"));
        }
      }
      sources.push_back(std::move(**loaded));
    }
  }
  if (scope.collection_id) {
    auto workspace = opened.get();
    if (!workspace) return std::unexpected(workspace.error());
    const nlohmann::json arguments{{"sourceLimit", 0}, {"pageLimit", 0}, {"jobLimit", 0}, {"activityLimit", 0}};
    auto library = (*workspace)->library_read(arguments);
    if (!library) return std::unexpected(message_failure(knowledge_error_json_text(library.error())));
    bool found = false;
    if (auto it = library->find("collections"); it != library->end() && it->is_array()) {
      for (const auto& c : *it) {
        const nlohmann::json* id = c.is_object() && c.contains("id") ? &c.at("id") : &c;
        if (id->is_string() && id->get<std::string>() == *scope.collection_id) found = true;
      }
    }
    if (!found) return std::unexpected(message_failure("SCOPE_DENIED: collection unavailable"));
  }
  return sources;
}

}  // namespace knowledge_binding_detail

using namespace knowledge_binding_detail;

std::vector<ScenePair> parse_scene_context(std::string_view text) {
  std::vector<ScenePair> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = util::trim_unicode(line.substr(0, colon));
    if (key == "mode") continue;
    out.push_back({std::string(key), std::string(util::trim_unicode(line.substr(colon + 1)))});
  }
  return out;
}

std::optional<RunScope> parse_run_scope(std::string_view text) {
  bool repeated = false;
  std::set<std::string> keys;
  nlohmann::json::parser_callback_t watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    return true;
  };
  const nlohmann::json value = nlohmann::json::parse(text, watch, false);
  if (value.is_discarded() || repeated) return std::nullopt;
  if (value.is_array()) {
    if (value.size() != 2) return std::nullopt;
    return scope_from(value[0], value[1]);
  }
  if (!value.is_object()) return std::nullopt;
  for (const auto& [key, member] : value.items()) {
    if (key != "sourceIds" && key != "collectionId") return std::nullopt;
  }
  return scope_from(value.value("sourceIds", nlohmann::json()), value.value("collectionId", nlohmann::json()));
}

std::string run_scope_json(const RunScope& scope) {
  nlohmann::ordered_json out;
  out["sourceIds"] = scope.source_ids ? nlohmann::ordered_json(*scope.source_ids) : nlohmann::ordered_json(nullptr);
  out["collectionId"] = scope.collection_id ? nlohmann::ordered_json(*scope.collection_id) : nlohmann::ordered_json(nullptr);
  return out.dump();
}

std::string knowledge_error_json_text(const KnowledgeError& error) {
  nlohmann::ordered_json out{{"code", error.code}, {"message", error.message}};
  if (error.storage_kind) out["storageKind"] = *error.storage_kind;
  return out.dump();
}

LoopExit knowledge_failure_to_exit(const KnowledgeBindingFailure& failure) {
  const bool intl = types::is_intl_edition();
  if (const auto* storage = std::get_if<KnowledgeStorageFailure>(&failure)) {
    nlohmann::ordered_json detail{{"code", storage->error.code},
                                  {"message", storage->error.message},
                                  {"storageKind", storage->error.storage_kind ? nlohmann::ordered_json(*storage->error.storage_kind)
                                                                              : nlohmann::ordered_json(nullptr)},
                                  {"operation", storage->operation}};
    return LoopExit::failed("KNOWLEDGE_STORAGE_ERROR", std::string(intl ? kStorageTextIntl : kStorageText),
                            "knowledge_storage", detail.dump(), false);
  }
  if (std::holds_alternative<KnowledgePolicyMismatch>(failure)) {
    return LoopExit::failed("POLICY_CHANGED", std::string(intl ? kPolicyTextIntl : kPolicyText), "policy_changed",
                            std::string(kPolicyDetail), false);
  }
  return LoopExit::failed(std::get<KnowledgeMessageFailure>(failure).message);
}

std::expected<std::optional<KnowledgeBinding>, KnowledgeBindingFailure> bind_run_knowledge(
    const std::optional<std::string>& scene_context, const std::optional<std::string>& scene_id,
    KnowledgeBindingPort* port) {
  const std::vector<ScenePair> pairs = scene_context ? parse_scene_context(*scene_context) : std::vector<ScenePair>{};
  const auto projects = values_of(pairs, kProjectKey);
  const auto scopes = values_of(pairs, kScopeKey);
  std::optional<KnowledgeBinding> binding;
  std::optional<OpenedWorkspace> opened;

  if (!projects.empty()) {
    if (projects.size() > 1 || projects.front().empty()) {
      return std::unexpected(message_failure(knowledge_error_json_text(
          {"INVALID_ARGUMENT", "knowledgeWorkspaceProjectId must occur once with a nonempty project ID", std::nullopt})));
    }
    if (!port) {
      return std::unexpected(message_failure(runs::not_available_in_build_text("the knowledge workspace")));
    }
    auto root = port->resolve_knowledge_root(projects.front());
    if (!root) return std::unexpected(store_failure(root.error(), "resolve_library"));
    opened.emplace(OpenedWorkspace{*port, std::move(*root), nullptr});
    binding.emplace();
    binding->project_id = projects.front();
    if (scopes.size() > 1) return std::unexpected(message_failure("INVALID_ARGUMENT: knowledgeWorkspaceScope must occur once"));
    if (scopes.size() == 1) {
      auto scope = parse_run_scope(scopes.front());
      if (!scope) return std::unexpected(message_failure("INVALID_ARGUMENT: invalid knowledgeWorkspaceScope"));
      if (!scope->source_ids && !scope->collection_id) {
        return std::unexpected(message_failure("INVALID_ARGUMENT: scope needs sourceIds or collectionId"));
      }
      auto sources = check_scope(*scope, *opened);
      if (!sources) return std::unexpected(std::move(sources.error()));
      binding->scope = std::move(*scope);
      binding->sources = std::move(*sources);
    }
  } else if (!scopes.empty()) {
    return std::unexpected(message_failure("INVALID_ARGUMENT: strict scope requires explicit knowledgeWorkspaceProjectId"));
  } else if (port) {
    // The scene's own keys bind only when their library resolves.
    const auto project = scene_id && *scene_id == kKnowledgeSceneId ? first_value(pairs, "projectId")
                                                                     : first_value(pairs, "libraryId");
    if (project) {
      if (auto root = port->resolve_knowledge_root(*project)) {
        opened.emplace(OpenedWorkspace{*port, std::move(*root), nullptr});
        binding.emplace();
        binding->project_id = *project;
      }
    }
  }

  const auto revisions = values_of(pairs, kRevisionKey);
  if (!binding) {
    if (!revisions.empty()) return std::unexpected(message_failure("SCOPE_DENIED: knowledge policy requires a bound library"));
    return std::optional<KnowledgeBinding>{};
  }
  auto workspace = opened->get();
  if (!workspace) return std::unexpected(workspace.error());
  auto stored = (*workspace)->read_retrieval_policy_revision();
  if (!stored) return std::unexpected(store_failure(stored.error(), "read_policy_revision"));
  if (!revisions.empty()) {
    const auto prepared = revisions.size() == 1 ? util::parse_plus_decimal_u64(revisions.front()) : std::nullopt;
    if (!prepared) return std::unexpected(message_failure(fmt::format("POLICY_CHANGED: {}", kPolicyDetail)));
    if (*prepared != *stored) return std::unexpected(KnowledgePolicyMismatch{});
  }
  binding->workspace = std::move(opened->workspace);
  return binding;
}

std::vector<std::string> knowledge_section_texts(const KnowledgeBinding& binding,
                                                 const std::optional<std::string>& scene_context) {
  std::vector<std::string> out;
  std::string scene = fmt::format("{}: {}", kProjectKey, binding.project_id);
  if (binding.scope) scene += fmt::format("\n{}: {}", kScopeKey, run_scope_json(*binding.scope));
  out.push_back(std::move(scene));
  if (binding.scope) {
    out.push_back(
        "knowledgeWorkspaceAccess: scopedReadOnly\n"
        "查找资料：先从工作请求里提炼文件名、主题词或项目名，用 knowledge_workspace_read 在已授权范围内发现资料，例如 "
        "{\"action\":\"source_discovery\",\"args\":{\"query\":\"交付清单.csv\",\"limit\":5}}；只读取范围内的来源，不要猜测范围外的资料。\n"
        "单一来源：范围只含一个来源时直接读取该来源，不必再做全库发现。\n"
        "选择读取路径：正文类资料按页或片段读取；表格类资料用结构化查询，例如 "
        "{\"headerRow\":1,\"projection\":[1,2],\"filters\":[{\"column\":1,\"op\":\"eq\",\"value\":\"项目甲\"}]}，"
        "查询上限为 {\"maxBytes\":1048576,\"maxRows\":10000,\"maxMillis\":5000,\"maxOutputRows\":10,\"maxOutputBytes\":16384}。");
  }
  bool assistant_scene = false;
  if (scene_context) {
    for (const auto& p : parse_scene_context(*scene_context)) {
      if (p.key == "entry" && (p.value == "knowledge" || p.value == kKnowledgeSceneId)) assistant_scene = true;
    }
  }
  if (assistant_scene) {
    out.push_back(
        "【知识库助手场景】你正在知识工作台里回答用户的问题。先在已绑定的知识库中检索与问题相关的资料，"
        "回答时注明所依据的来源；资料中没有的内容要明确说明，不要编造。");
  } else {
    out.push_back(
        "当前已绑定核心知识工作台。需要了解资料全貌时，先调用一次有界的概览 snapshot_metadata"
        "（sourceLimit=20, pageLimit=20, jobLimit=0, activityLimit=0, includeCapacity=false），再按需检索与读取。");
  }
  std::string statement = fmt::format("【可用资料范围】已验证绑定知识工作台projectId={}", binding.project_id);
  if (binding.scope) statement += fmt::format("，范围={}", run_scope_json(*binding.scope));
  out.push_back(std::move(statement));
  return out;
}

}  // namespace hadrel::app::agent_setup
