// The gateway model list: parsing, filters, pricing, the fetch against a
// loopback gateway, its errors and its cache.
#include <gtest/gtest.h>

#include <cstdlib>

#include <hadrel_product_shell/velmora/model_list.hpp>
#include <hadrel_types/edition.hpp>

#include <fake_llm_server.hpp>

namespace fake_llm = tolvane::testing::fake_llm;

namespace hadrel::product_shell::velmora {
namespace model_list_test_detail {

using nlohmann::json;

json llm(std::string id, json extra = json::object()) {
  json e = {{"id", std::move(id)}, {"model_type", "llm"}};
  e.update(extra);
  return e;
}

std::vector<std::string> ids_of(const std::vector<ModelListEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.id);
  return out;
}

TEST(VelmoraModelParse, ListShapes) {
  auto empty = parse_velmora_models(json{{"data", json::array()}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto bare = parse_velmora_models(json::array({llm("gpt-5")}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(ids_of(*bare), std::vector<std::string>{"gpt-5"});
  auto models = parse_velmora_models(json{{"models", {llm("gpt-5")}}});
  ASSERT_TRUE(models);
  EXPECT_EQ(models->size(), 1u);
  for (const json& bad : {json{{"items", json::array()}}, json{{"data", json::object()}}, json("x")}) {
    auto r = parse_velmora_models(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Velmora 模型列表缺少 data/models 数组");
  }
}

TEST(VelmoraModelParse, Filters) {
  const json data = json::array({
      json{{"id", "gpt-5"}, {"model_type", "LLM "}},                                           // type passes
      json{{"id", "gpt-4o"}, {"model_type", "chat"}},                                          // no interface
      json{{"id", "gpt-4.1"}, {"model_type", "chat"}, {"velmora", {{"interface_types", {" responses "}}}}},
      json{{"id", "gpt-embed"}, {"model_type", "embedding"}, {"velmora", {{"interface_types", {"RESPONSES"}}}}},
      llm("deepseek-v3"),                                          // not an offered family
      llm("tolvane-executor-fast"),                                // reserved
      llm("Tolvane-KB-Builder"),                                   // internal
      llm("claude-sonnet-4", {{"owned_by", "google"}}),            // owner of another family
      llm("  "),                                                   // blank id
      json{{"model_type", "llm"}, {"id", 5}},                      // id not a text
      llm("gpt-5", {{"display_name", "Second"}}),                  // repeated id
      llm(" grok-4 ", {{"velmora", {{"owned_by", "xai"}}}}),
      json("not an object"),
  });
  auto list = parse_velmora_models(json{{"data", data}});
  ASSERT_TRUE(list);
  EXPECT_EQ(ids_of(*list), (std::vector<std::string>{"gpt-5", "gpt-4.1", "grok-4"}));
  EXPECT_NE((*list)[0].name, "Second");
}

TEST(VelmoraModelParse, EntryFields) {
  const json element = {
      {"id", "gpt-5"},
      {"model_type", "llm"},
      {"description", " Flagship "},
      {"max_output_tokens", 8191.5},
      {"context_length", 200000},
      {"limits", {{"context_window_tokens", 128000}}},
      {"icon", "https://cdn.example/gpt.png"},
      {"velmora",
       {{"display_name", "GPT-5"},
        {"tags", {"推理", "多模态"}},
        {"billing",
         {{"input_tokens_per_million", 2.5},
          {"output_tokens_per_million", "10"},
          {"cache_input_multiplier", "0.1"},
          {"cache_hit_enabled", "TRUE"}}}}}};
  auto list = parse_velmora_models(json::array({element}));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const ModelListEntry& e = (*list)[0];
  EXPECT_EQ(e.id, "gpt-5");
  EXPECT_EQ(e.name, "GPT-5");
  EXPECT_EQ(e.provider_id, "tolvane-velmora");
  EXPECT_EQ(e.provider_name, "Velmora");
  EXPECT_EQ(e.description, "Flagship");
  EXPECT_EQ(e.context_window, 128000u);
  EXPECT_EQ(e.max_tokens, 8192u);
  EXPECT_EQ(e.icon, "https://cdn.example/gpt.png");
  EXPECT_EQ(e.input_modalities, (std::vector<std::string>{"text", "image"}));
  EXPECT_TRUE(e.reasoning);
  ASSERT_TRUE(e.token_rate_input && e.token_rate_output && e.token_rate_cache);
  EXPECT_DOUBLE_EQ(*e.token_rate_input, 2.5e-6);
  EXPECT_DOUBLE_EQ(*e.token_rate_output, 1e-5);
  EXPECT_DOUBLE_EQ(*e.token_rate_cache, 0.1);
  EXPECT_EQ(e.free, false);
  EXPECT_EQ(e.model_coefficient, std::nullopt);

  const auto written = model_entry_to_json(e);
  EXPECT_EQ(written["providerId"], "tolvane-velmora");
  EXPECT_EQ(written["contextWindow"], 128000);
  EXPECT_EQ(written["inputModalities"], json({"text", "image"}));
  EXPECT_FALSE(written.contains("cost"));
  EXPECT_FALSE(written.contains("modelCoefficient"));
  EXPECT_EQ(written["free"], false);
}

TEST(VelmoraModelParse, PricingAndIcons) {
  struct Case {
    const char* what;
    json billing;
    std::optional<double> cache;
    std::optional<bool> free;
  };
  const std::vector<Case> cases = {
      {"cache off by text", {{"cache_input_multiplier", 0.5}, {"cache_hit_enabled", "0"}}, std::nullopt, false},
      {"cache off by false", {{"cache_input_multiplier", 0.5}, {"cache_hit_enabled", false}}, std::nullopt, false},
      {"cache on by other type", {{"cache_input_multiplier", 0.5}, {"cache_hit_enabled", 3}}, 0.5, false},
      {"free", {{"input_tokens_per_million", 0}, {"output_tokens_per_million", "0"}}, std::nullopt, true},
      {"negative and junk", {{"input_tokens_per_million", -1}, {"output_tokens_per_million", "x"}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto list = parse_velmora_models(json::array({llm("gpt-5", {{"velmora", {{"billing", c.billing}}}})}));
    ASSERT_TRUE(list && list->size() == 1u) << c.what;
    EXPECT_EQ((*list)[0].token_rate_cache, c.cache) << c.what;
    EXPECT_EQ((*list)[0].free, c.free) << c.what;
  }
  // An icon that is not an image URL, and the maker's own family, keep the classification's icon.
  auto kept = parse_velmora_models(json::array({llm("gpt-5", {{"icon", "gpt.png"}}),
                                                llm("gpt-4o", {{"display_name", "Brantle GPT"}, {"logo", "https://x/y.png"}})}));
  ASSERT_TRUE(kept && kept->size() == 2u);
  EXPECT_NE((*kept)[0].icon, "gpt.png");
  EXPECT_NE((*kept)[1].icon, "https://x/y.png");
}

TEST(VelmoraModelUrl, QueryAndSlashes) {
  EXPECT_EQ(velmora_models_url("https://api.tolvane.app/velmora/v1//"),
            "https://api.tolvane.app/velmora/v1/models?include=velmora&interface_type=RESPONSES");
}

// Points the gateway base at the loopback server for the fixture's lifetime.
class VelmoraFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv(types::kLlmGatewayBaseEnv)) old_ = old;
    setenv(types::kLlmGatewayBaseEnv, server.url("/gw/").c_str(), 1);
  }
  void TearDown() override {
    if (old_) setenv(types::kLlmGatewayBaseEnv, old_->c_str(), 1);
    else unsetenv(types::kLlmGatewayBaseEnv);
  }

  static fake_llm::FakeReply reply(int status, std::string body,
                                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    fake_llm::FakeReply r;
    r.status = status;
    r.content_type = "application/json";
    r.headers = std::move(headers);
    r.chunks = {std::move(body)};
    return r;
  }

  fake_llm::FakeLlmServer server;
  std::optional<std::string> old_;
};

TEST_F(VelmoraFetchTest, FetchesOnceAndCachesPerKey) {
  const json body = {{"data", {llm("gpt-5"), llm("embed-1", {{"model_type", "embedding"}})}}};
  server.script("/gw/models", {reply(200, body.dump())});
  auto first = fetch_velmora_models("  vk-cache-one  ");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(ids_of(*first), std::vector<std::string>{"gpt-5"});
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer vk-cache-one");
  EXPECT_EQ(requests[0].header("x-bf-vk"), "vk-cache-one");
  EXPECT_EQ(requests[0].header("accept"), "application/json");

  auto again = fetch_velmora_models("vk-cache-one");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(velmora_model_cache_get("vk-cache-one"));

  // Another key asks the gateway and takes over the one slot.
  ASSERT_TRUE(fetch_velmora_models("vk-cache-two"));
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_FALSE(velmora_model_cache_get("vk-cache-one"));
  ASSERT_TRUE(fetch_velmora_models("vk-cache-one"));
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(VelmoraFetchTest, ErrorTexts) {
  struct Case {
    const char* key;
    fake_llm::FakeReply answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"vk-err-401", reply(401, R"({"error":{"message":"bad key"}})", {{"x-request-id", "req-1"}}),
       "bad key (HTTP 401) (requestId: req-1)"},
      {"vk-err-200", reply(200, R"({"error":{"code":"x"},"message":"top level"})"), "top level (HTTP 200)"},
      {"vk-err-500", reply(500, R"({"error":"down"})"), "Velmora 模型列表请求失败 (HTTP 500)"},
      {"vk-err-shape", reply(200, R"({"items":[]})"), "Velmora 模型列表缺少 data/models 数组"},
  };
  for (const auto& c : cases) {
    server.script("/gw/models", {c.answer});
    auto r = fetch_velmora_models(c.key);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_FALSE(velmora_model_cache_get(c.key)) << c.key;
  }
  server.script("/gw/models", {reply(200, "<html>")});
  auto not_json = fetch_velmora_models("vk-err-html");
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().starts_with("Velmora 模型列表响应无效 (HTTP 200): ")) << not_json.error();

  const std::size_t before = server.requests().size();
  auto blank = fetch_velmora_models("   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Velmora 宿主凭据未注入");
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(VelmoraFetchTest, TransportFailureAndCrossHostRedirect) {
  // A redirect to another host arrives without the key headers.
  fake_llm::FakeReply moved = reply(302, "{}", {{"Location", server.url("/elsewhere/models", "localhost")}});
  server.script("/gw/models", {moved});
  server.script("/elsewhere/models", {reply(200, R"({"data":[]})")});
  auto redirected = fetch_velmora_models("vk-redirect");
  ASSERT_TRUE(redirected) << redirected.error();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/elsewhere/models");
  EXPECT_FALSE(requests[1].has_header("authorization"));
  EXPECT_FALSE(requests[1].has_header("x-bf-vk"));

  setenv(types::kLlmGatewayBaseEnv, "http://127.0.0.1:1/gw", 1);
  auto refused = fetch_velmora_models("vk-transport");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("请求 Velmora 模型列表失败: ")) << refused.error();
  EXPECT_EQ(refused.error().find("vk-transport"), std::string::npos);
}

}  // namespace model_list_test_detail
}  // namespace hadrel::product_shell::velmora
