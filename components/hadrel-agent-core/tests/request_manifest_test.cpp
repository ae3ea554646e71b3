#include <gtest/gtest.h>

#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_agent_core/context/session_context.hpp>
#include <hadrel_agent_core/prompt/request_manifest.hpp>
#include <hadrel_util/digest.hpp>

namespace hadrel::agent_core {
namespace request_manifest_test {

llm::LlmMessage message(std::string role, std::optional<std::string> content) {
  llm::LlmMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

RequestManifestContext base_context(std::span<const llm::LlmToolDef> tools = {}) {
  RequestManifestContext c;
  c.run_id = "run-1";
  c.profile_id = "base";
  c.profile_fingerprint = "sha256:00";
  c.profile_schema_version = 1;
  c.tools = tools;
  c.request_generation = 3;
  c.turn = 2;
  c.step = 1;
  return c;
}

RequestManifest assemble(const RequestManifestContext& context, std::vector<llm::LlmMessage> messages,
                         std::vector<RequestComponent> prompt = {}, std::string dynamic = {}) {
  auto manifest = assemble_request_manifest(context, "system text", dynamic, std::move(prompt), {}, messages);
  EXPECT_TRUE(manifest) << manifest.error().text();
  return manifest.value_or(RequestManifest{});
}

TEST(IsSensitiveFieldName, NormalisedNamesAndSuffixes) {
  for (const char* name : {"X-Api-Key", "api_key", "refresh_token", "Set-Cookie", "DB_PASSWORD", "Authorization",
                           "client_secret", "connection-string", "xt_sign", "credentials"}) {
    EXPECT_TRUE(is_sensitive_field_name(name)) << name;
  }
  for (const char* name : {"key", "tok", "passwords", "token_count", "apiKeyHint", "path", "auth"}) {
    EXPECT_FALSE(is_sensitive_field_name(name)) << name;
  }
}

TEST(RedactJsonCopy, ReplacesSensitiveMembersAndRecordsPaths) {
  const auto input = nlohmann::json::parse(R"({"a":[{"token":"t1"},{"x":"Authorization: b"}],"Cookie":{"k":1}})");
  const auto [copy, paths] = redact_json_copy(input);
  EXPECT_EQ(copy, nlohmann::json::parse(R"({"a":[{"token":"[REDACTED]"},{"x":"Authorization: b"}],"Cookie":"[REDACTED]"})"));
  EXPECT_EQ(paths, (std::vector<std::string>{"$.Cookie", "$.a[0].token"}));
  std::vector<std::string> unredacted;
  find_unredacted_sensitive_fields(copy, "$", unredacted);
  EXPECT_TRUE(unredacted.empty());
  find_unredacted_sensitive_fields(input, "$", unredacted);
  EXPECT_EQ(unredacted, (std::vector<std::string>{"$.Cookie", "$.a[0].token"}));
}

TEST(CanonicalJsonBytes, SortedCompact) {
  nlohmann::ordered_json ordered;
  ordered["b"] = 1;
  ordered["a"] = {{"d", true}, {"c", nullptr}};
  EXPECT_EQ(*canonical_json_bytes(nlohmann::json::parse(ordered.dump())), R"({"a":{"c":null,"d":true},"b":1})");
}

TEST(AssembleRequestManifest, NoMessagesGivesEmptyArraysAndOneHistoryComponent) {
  const auto manifest = assemble(base_context(), {});
  EXPECT_EQ(manifest.context.serialized_bytes, 2u);
  EXPECT_EQ(manifest.history.serialized_bytes, 2u);
  EXPECT_EQ(manifest.tools.serialized_bytes, 2u);
  ASSERT_EQ(manifest.history.components.size(), 1u);
  EXPECT_EQ(manifest.history.components[0].id, "history.projected");
  EXPECT_EQ(manifest.history.components[0].content_sha256, manifest.history.content_sha256);
  EXPECT_EQ(manifest.history.content_sha256, util::sha256_hex("[]"));
  const std::string prompt_json = "\"system text\"";
  EXPECT_EQ(manifest.prompt.serialized_bytes, prompt_json.size());
  EXPECT_EQ(manifest.prompt.token_estimate, estimate_text_tokens(prompt_json));
  EXPECT_EQ(manifest.total_partition_bytes, prompt_json.size() + 6);
  EXPECT_EQ(manifest.total_token_estimate, manifest.prompt.token_estimate + 3);
}

TEST(AssembleRequestManifest, SplitsContextHistoryAndSystemMessages) {
  const std::string world = "  <HADREL_INTERNAL_CONTEXT source=\"world_state\">\nw\n</hadrel_internal_context>";
  const std::string memory = wrap_internal_context("memory", "m");
  const std::string dynamic = wrap_internal_context("dynamic", "d");
  const auto manifest = assemble(base_context(),
                                 {message("system", "sys"), message("developer", world), message("developer", memory),
                                  message("developer", dynamic), message("user", "hi"), message("developer", "plain")},
                                 {}, dynamic);
  const nlohmann::json context_view = nlohmann::json::array(
      {nlohmann::json{{"content", world}, {"role", "developer"}}, nlohmann::json{{"content", dynamic}, {"role", "developer"}}});
  const nlohmann::json history_view = nlohmann::json::array({nlohmann::json{{"content", memory}, {"role", "developer"}},
                                                             nlohmann::json{{"content", "hi"}, {"role", "user"}},
                                                             nlohmann::json{{"content", "plain"}, {"role", "developer"}}});
  EXPECT_EQ(manifest.context.content_sha256, util::sha256_hex(context_view.dump()));
  EXPECT_EQ(manifest.history.content_sha256, util::sha256_hex(history_view.dump()));
}

TEST(AssembleRequestManifest, EmptyDeveloperMessageIsContextWhenDynamicTextIsEmpty) {
  const auto manifest = assemble(base_context(), {message("developer", std::nullopt)});
  EXPECT_EQ(manifest.context.content_sha256, util::sha256_hex(R"([{"role":"developer"}])"));
  EXPECT_EQ(manifest.history.content_sha256, util::sha256_hex("[]"));
}

TEST(AssembleRequestManifest, ContentPartsJoinTheMessageObject) {
  auto user = message("user", "look");
  user.content_parts.push_back(llm::LlmContentPart::image_url("https://x/a.png"));
  const auto manifest = assemble(base_context(), {user});
  EXPECT_EQ(manifest.history.content_sha256,
            util::sha256_hex(R"([{"content":"look","contentParts":[{"image_url":{"url":"https://x/a.png"},"type":"image_url"}],"role":"user"}])"));
}

TEST(AssembleRequestManifest, RedactsSensitiveSchemaPropertiesAndComponentKeys) {
  llm::LlmToolDef tool;
  tool.name = "login";
  tool.description = "d";
  tool.parameters = nlohmann::json::parse(R"({"type":"object","properties":{"apiKey":{"type":"string"},"user":{"type":"string"}}})");
  const std::vector<llm::LlmToolDef> tools = {tool};
  std::vector<RequestComponent> prompt = {
      {"section.a", "1", nlohmann::json{{"Authorization", "Bearer x"}, {"note", "Authorization: y"}}}};
  const auto manifest = assemble(base_context(tools), {}, std::move(prompt));

  const auto redacted_tool = nlohmann::json::parse(
      R"({"function":{"description":"d","name":"login","parameters":{"properties":{"apiKey":"[REDACTED]","user":{"type":"string"}},"type":"object"}},"type":"function"})");
  ASSERT_EQ(manifest.tools.components.size(), 1u);
  EXPECT_EQ(manifest.tools.components[0].id, "tool.login");
  EXPECT_EQ(manifest.tools.components[0].version, "1");
  EXPECT_EQ(manifest.tools.components[0].content_sha256, util::sha256_hex(redacted_tool.dump()));
  EXPECT_EQ(manifest.tools.content_sha256, util::sha256_hex(nlohmann::json::array({redacted_tool}).dump()));
  ASSERT_EQ(manifest.prompt.components.size(), 1u);
  EXPECT_EQ(manifest.prompt.components[0].content_sha256,
            util::sha256_hex(R"({"Authorization":"[REDACTED]","note":"Authorization: y"})"));
}

TEST(AssembleRequestManifest, SelfHashAndDeterminism) {
  const auto first = assemble(base_context(), {message("user", "a")});
  const auto second = assemble(base_context(), {message("user", "a")});
  EXPECT_EQ(first.manifest_sha256, second.manifest_sha256);

  RequestManifest blanked = first;
  blanked.manifest_sha256.clear();
  EXPECT_EQ(util::sha256_hex(request_manifest_json(blanked)), first.manifest_sha256);

  auto later = base_context();
  later.turn = 3;
  EXPECT_NE(assemble(later, {message("user", "a")}).manifest_sha256, first.manifest_sha256);
}

TEST(AssembleRequestManifest, KeyOrderInsideAComponentChangesNothing) {
  std::vector<RequestComponent> one = {{"c", "1", nlohmann::json::parse(R"({"a":1,"b":2})")}};
  std::vector<RequestComponent> two = {{"c", "1", nlohmann::json::parse(R"({"b":2,"a":1})")}};
  const auto a = assemble(base_context(), {}, std::move(one));
  const auto b = assemble(base_context(), {}, std::move(two));
  EXPECT_EQ(a.prompt.components[0], b.prompt.components[0]);
}

TEST(RequestManifestJson, KeyOrderAndNoHistoryBoundary) {
  const auto manifest = assemble(base_context(), {});
  const std::string text = request_manifest_json(manifest);
  EXPECT_TRUE(text.starts_with(
      R"({"schemaVersion":1,"runId":"run-1","turn":2,"step":1,"requestGeneration":3,)"
      R"("profile":{"id":"base","schemaVersion":1,"fingerprint":"sha256:00"},"catalogGeneration":0,)"
      R"("compactionGeneration":0,"tokenizer":{"tokenizerId":"hadrel-heuristic","estimatorId":"internal-model-surface-v2"},)"
      R"("partitions":{"prompt":{"serializedBytes":13,)"))
      << text;
  EXPECT_EQ(text.find("historyBoundary"), std::string::npos);
  EXPECT_NE(text.find(R"("history":{"serializedBytes":2,"tokenEstimate":1,"estimated":true,"contentSha256":")"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("\"manifestSha256\":\"" + manifest.manifest_sha256 + "\"}"));
}

TEST(RequestAssemblyError, DisplayTexts) {
  RequestAssemblyError fields{RequestAssemblyError::Kind::SensitiveFields, {}, {}, {"$.a", "$.b"}};
  EXPECT_EQ(fields.text(), "request assembly contains sensitive fields: $.a, $.b");
  RequestAssemblyError partition{RequestAssemblyError::Kind::PartitionSerialization, "tools.tool.x", "bad", {}};
  EXPECT_EQ(partition.text(), "failed to serialize request partition tools.tool.x: bad");
}

}  // namespace request_manifest_test
}  // namespace hadrel::agent_core
