#include <hadrel_agent_core/prompt/request_manifest.hpp>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <hadrel_agent_core/context/history_messages.hpp>
#include <hadrel_agent_core/context/session_context.hpp>
#include <hadrel_agent_core/prompt/request_message_json.hpp>
#include <hadrel_util/digest.hpp>
#include <hadrel_util/utf8_lossy.hpp>

namespace hadrel::agent_core {

namespace request_manifest_detail {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

constexpr std::array<std::string_view, 16> kSensitiveNames = {
    "cookie",      "xtsign",      "passwd",        "secret",        "apikey",           "xtparam",
    "password",    "redisurl",    "setcookie",     "xtsignature",   "credentials",      "databaseurl",
    "authorization", "redispassword", "connectionstring", "proxyauthorization"};

struct Partition {
  std::string_view name;
  std::vector<RequestComponent> components;
  Json model_view;
};

// A message that carries the run's dynamic or world-state context.
bool is_context_message(const llm::LlmMessage& message, std::string_view dynamic_context) {
  if (message.role != "developer") return false;
  const std::string_view content = message.content ? std::string_view(*message.content) : std::string_view{};
  return content == dynamic_context || starts_with_internal_context_block(content, "dynamic") ||
         starts_with_internal_context_block(content, "world_state");
}

Json message_view(const llm::LlmMessage& message) {
  auto object = llm_message_json(message);
  if (!object) {
    fmt::print(stderr, "LlmMessage serializes: {}\n", object.error());
    std::abort();
  }
  if (!message.content_parts.empty()) {
    auto parts = content_parts_json(message.content_parts);
    if (!parts) {
      fmt::print(stderr, "content parts serialize: {}\n", parts.error());
      std::abort();
    }
    (*object)["contentParts"] = std::move(*parts);
  }
  return std::move(*object);
}

struct Measured {
  std::uint64_t bytes = 0;
  std::uint64_t tokens = 0;
  std::string sha256;
};

std::expected<Measured, std::string> measure(const Json& value) {
  auto bytes = canonical_json_bytes(value);
  if (!bytes) return std::unexpected(bytes.error());
  return Measured{bytes->size(), estimate_text_tokens(util::utf8_lossy(*bytes)), util::sha256_hex(*bytes)};
}

void redact_each(std::vector<RequestComponent>& components) {
  std::vector<std::string> discarded;
  for (auto& component : components) redact_sensitive_fields(component.model_view, "$", discarded);
}

std::expected<PartitionManifest, RequestAssemblyError> partition_manifest(const Partition& partition) {
  PartitionManifest out;
  auto own = measure(partition.model_view);
  if (!own) {
    return std::unexpected(
        RequestAssemblyError{RequestAssemblyError::Kind::PartitionSerialization, std::string(partition.name), own.error(), {}});
  }
  for (const auto& component : partition.components) {
    auto measured = measure(component.model_view);
    if (!measured) {
      return std::unexpected(RequestAssemblyError{RequestAssemblyError::Kind::PartitionSerialization,
                                                  fmt::format("{}.{}", partition.name, component.id),
                                                  measured.error(),
                                                  {}});
    }
    out.components.push_back(ComponentManifest{component.id, component.version, measured->bytes, measured->tokens,
                                               std::move(measured->sha256)});
  }
  out.serialized_bytes = own->bytes;
  out.token_estimate = own->tokens;
  out.estimated = true;
  out.content_sha256 = std::move(own->sha256);
  return out;
}

Ordered partition_json(const PartitionManifest& partition) {
  Ordered out = Ordered::object();
  out["serializedBytes"] = partition.serialized_bytes;
  out["tokenEstimate"] = partition.token_estimate;
  out["estimated"] = partition.estimated;
  out["contentSha256"] = partition.content_sha256;
  Ordered components = Ordered::array();
  for (const auto& component : partition.components) {
    Ordered c = Ordered::object();
    c["id"] = component.id;
    c["version"] = component.version;
    c["serializedBytes"] = component.serialized_bytes;
    c["tokenEstimate"] = component.token_estimate;
    c["contentSha256"] = component.content_sha256;
    components.push_back(std::move(c));
  }
  out["components"] = std::move(components);
  return out;
}

std::string normalized_key(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace request_manifest_detail

std::string RequestAssemblyError::text() const {
  if (kind == Kind::SensitiveFields) {
    return fmt::format("request assembly contains sensitive fields: {}", fmt::join(paths, ", "));
  }
  return fmt::format("failed to serialize request partition {}: {}", partition, message);
}

bool is_sensitive_field_name(std::string_view key) {
  const std::string n = request_manifest_detail::normalized_key(key);
  if (n.size() < 5) return false;
  if (std::ranges::find(request_manifest_detail::kSensitiveNames, n) != request_manifest_detail::kSensitiveNames.end()) {
    return true;
  }
  return n.ends_with("token") || n.ends_with("password") || n.ends_with("secret") || n.ends_with("apikey");
}

void redact_sensitive_fields(nlohmann::json& value, const std::string& path, std::vector<std::string>& paths) {
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) redact_sensitive_fields(value[i], fmt::format("{}[{}]", path, i), paths);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string member = fmt::format("{}.{}", path, it.key());
      if (is_sensitive_field_name(it.key())) {
        it.value() = kRedactedValue;
        paths.push_back(std::move(member));
      } else {
        redact_sensitive_fields(it.value(), member, paths);
      }
    }
  }
}

std::pair<nlohmann::json, std::vector<std::string>> redact_json_copy(const nlohmann::json& value) {
  nlohmann::json copy = value;
  std::vector<std::string> paths;
  redact_sensitive_fields(copy, "$", paths);
  return {std::move(copy), std::move(paths)};
}

void find_unredacted_sensitive_fields(const nlohmann::json& value, const std::string& path,
                                      std::vector<std::string>& paths) {
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      find_unredacted_sensitive_fields(value[i], fmt::format("{}[{}]", path, i), paths);
    }
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string member = fmt::format("{}.{}", path, it.key());
      if (is_sensitive_field_name(it.key())) {
        if (!(it.value().is_string() && it.value().get_ref<const std::string&>() == kRedactedValue)) {
          paths.push_back(std::move(member));
        }
      } else {
        find_unredacted_sensitive_fields(it.value(), member, paths);
      }
    }
  }
}

std::expected<std::string, std::string> canonical_json_bytes(const nlohmann::json& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<RequestManifest, RequestAssemblyError> assemble_request_manifest(
    const RequestManifestContext& context, std::string_view system_prompt, std::string_view dynamic_context,
    std::vector<RequestComponent> prompt_components, std::vector<RequestComponent> context_components,
    std::span<const llm::LlmMessage> messages) {
  namespace d = request_manifest_detail;
  using Json = nlohmann::json;
  std::vector<std::string> discarded;

  // Tools: one failed conversion nulls the whole array but only its own component.
  Json tools_view = Json::array();
  bool tools_failed = false;
  std::vector<RequestComponent> tool_components;
  tool_components.reserve(context.tools.size());
  for (const auto& tool : context.tools) {
    auto converted = tool_definition_json(tool);
    Json view = converted ? *converted : Json(nullptr);
    if (converted) {
      tools_view.push_back(view);
    } else {
      tools_failed = true;
    }
    redact_sensitive_fields(view, "$", discarded);
    tool_components.push_back(RequestComponent{"tool." + tool.name, "1", std::move(view)});
  }
  if (tools_failed) tools_view = nullptr;

  Json context_view = Json::array();
  Json history_view = Json::array();
  for (const auto& message : messages) {
    if (d::is_context_message(message, dynamic_context)) {
      context_view.push_back(d::message_view(message));
    } else if (message.role != "system") {
      history_view.push_back(d::message_view(message));
    }
  }

  d::redact_each(prompt_components);
  d::redact_each(context_components);
  redact_sensitive_fields(context_view, "$", discarded);
  redact_sensitive_fields(tools_view, "$", discarded);
  redact_sensitive_fields(history_view, "$", discarded);

  std::array<d::Partition, 4> partitions{
      d::Partition{"prompt", std::move(prompt_components), Json(std::string(system_prompt))},
      d::Partition{"context", std::move(context_components), std::move(context_view)},
      d::Partition{"tools", std::move(tool_components), std::move(tools_view)},
      d::Partition{"history", {}, std::move(history_view)},
  };
  partitions[3].components.push_back(RequestComponent{std::string(kHistoryComponentId), "1", partitions[3].model_view});

  std::vector<std::string> unredacted;
  for (const auto& partition : partitions) {
    find_unredacted_sensitive_fields(partition.model_view, fmt::format("$.{}.modelView", partition.name), unredacted);
    for (std::size_t i = 0; i < partition.components.size(); ++i) {
      find_unredacted_sensitive_fields(partition.components[i].model_view,
                                       fmt::format("$.{}.components[{}].modelView", partition.name, i), unredacted);
    }
  }
  if (!unredacted.empty()) {
    std::ranges::stable_sort(unredacted);
    unredacted.erase(std::unique(unredacted.begin(), unredacted.end()), unredacted.end());
    return std::unexpected(RequestAssemblyError{RequestAssemblyError::Kind::SensitiveFields, {}, {}, std::move(unredacted)});
  }

  RequestManifest manifest;
  manifest.run_id = context.run_id;
  manifest.turn = context.turn;
  manifest.step = context.step;
  manifest.request_generation = context.request_generation;
  manifest.profile_id = context.profile_id;
  manifest.profile_schema_version = context.profile_schema_version;
  manifest.profile_fingerprint = context.profile_fingerprint;
  manifest.catalog_generation = context.catalog_generation;
  manifest.compaction_generation = context.compaction_generation;
  PartitionManifest* slots[] = {&manifest.prompt, &manifest.context, &manifest.tools, &manifest.history};
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    auto built = d::partition_manifest(partitions[i]);
    if (!built) return std::unexpected(std::move(built.error()));
    *slots[i] = std::move(*built);
    manifest.total_partition_bytes += slots[i]->serialized_bytes;
    manifest.total_token_estimate += slots[i]->token_estimate;
  }
  manifest.manifest_sha256.clear();
  manifest.manifest_sha256 = util::sha256_hex(request_manifest_json(manifest));
  return manifest;
}

std::string request_manifest_json(const RequestManifest& manifest) {
  using Ordered = nlohmann::ordered_json;
  Ordered out = Ordered::object();
  out["schemaVersion"] = manifest.schema_version;
  out["runId"] = manifest.run_id;
  out["turn"] = manifest.turn;
  out["step"] = manifest.step;
  out["requestGeneration"] = manifest.request_generation;
  out["profile"] = Ordered{{"id", manifest.profile_id},
                           {"schemaVersion", manifest.profile_schema_version},
                           {"fingerprint", manifest.profile_fingerprint}};
  out["catalogGeneration"] = manifest.catalog_generation;
  out["compactionGeneration"] = manifest.compaction_generation;
  if (manifest.history_boundary) {
    out["historyBoundary"] =
        Ordered{{"firstSeq", manifest.history_boundary->first_seq}, {"lastSeq", manifest.history_boundary->last_seq}};
  }
  out["tokenizer"] = Ordered{{"tokenizerId", kManifestTokenizerId}, {"estimatorId", kManifestEstimatorId}};
  Ordered partitions = Ordered::object();
  partitions["prompt"] = request_manifest_detail::partition_json(manifest.prompt);
  partitions["context"] = request_manifest_detail::partition_json(manifest.context);
  partitions["tools"] = request_manifest_detail::partition_json(manifest.tools);
  partitions["history"] = request_manifest_detail::partition_json(manifest.history);
  out["partitions"] = std::move(partitions);
  out["totalPartitionBytes"] = manifest.total_partition_bytes;
  out["totalTokenEstimate"] = manifest.total_token_estimate;
  out["manifestSha256"] = manifest.manifest_sha256;
  return out.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

}  // namespace hadrel::agent_core
