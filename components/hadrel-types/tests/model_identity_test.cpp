#include "hadrel_types/model_identity.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hadrel_types/provider_artwork.hpp"

namespace hadrel::types {
namespace model_identity_test_detail {

ModelIdentityInput input_for(std::string id) {
  ModelIdentityInput in;
  in.id = std::move(id);
  return in;
}

std::string art(std::string_view id) { return provider_icon_data_url(id).value_or("<none>"); }

using Caps = std::vector<std::string>;

}  // namespace model_identity_test_detail

using model_identity_test_detail::art;
using model_identity_test_detail::Caps;
using model_identity_test_detail::input_for;

TEST(ModelIdentity, OpenAiPathIdDerivesNameVendorAndCapabilities) {
  const auto id = classify_model_identity(input_for("openai/gpt-4o-mini"));
  EXPECT_EQ(id.name, "Gpt 4o Mini");
  EXPECT_EQ(id.vendor, "openai");
  EXPECT_EQ(id.group, "openai");
  EXPECT_EQ(id.kind, "text");
  EXPECT_EQ(id.capabilities, (Caps{"vision", "tools"}));
  EXPECT_FALSE(id.reasoning);
  EXPECT_EQ(id.icon, art("openai"));
}

struct ClassifyCase {
  const char* id;
  const char* name;
  const char* vendor;
  const char* kind;
  bool reasoning;
  Caps caps;
};

TEST(ModelIdentity, ClassifiesByIdTable) {
  const ClassifyCase cases[] = {
      {"GPT-4o-mini", "GPT 4o Mini", "openai", "text", false, {"vision", "tools"}},
      {"o3", "o3", "openai", "text", false, {}},
      {"o3-mini", "O3 Mini", "openai", "text", true, {"reasoning"}},
      {"text-embedding-3-small", "Text Embedding 3 Small", "", "embedding", false, {}},
      {"bge-m3", "Bge M3", "", "embedding", false, {}},
      {"embedded-runner", "Embedded Runner", "", "text", false, {}},
      {"llama-3.3-70b-versatile", "Llama 3.3 70b Versatile", "ollama", "text", false, {}},
      {"codegemma-7b", "Codegemma 7b", "gemini", "text", false, {}},
      {"bge-reranker-v2", "Bge Reranker V2", "", "embedding", false, {}},
      {"jina-reranker-v2", "Jina Reranker V2", "", "rerank", false, {}},
      {"dall-e-3", "Dall E 3", "", "image", false, {}},
      {"whisper-1", "Whisper 1", "", "audio", false, {}},
      {"sora-2", "Sora 2", "", "video", false, {}},
      {"deepseek-reasoner", "Deepseek Reasoner", "", "text", true, {"reasoning"}},
      {"claude-3-5-sonnet", "Claude 3 5 Sonnet", "anthropic", "text", false, {"vision", "tools"}},
      {"gemini-2.5-pro", "Gemini 2.5 Pro", "gemini", "text", false, {"vision", "tools"}},
      {"models/gemini-pro-vision", "Gemini Pro Vision", "gemini", "text", false, {"vision"}},
      {"qwen-vision-max", "Qwen Vision Max", "", "text", false, {"vision"}},
      {"brantle-2-pro", "Brantle 2 Pro", "brantle", "text", false, {}},
      {"brantle-brantle-gpt-x", "Brantle Brantle Gpt X", "brantle", "text", false, {}},
      {"grok-4", "Grok 4", "grok", "text", false, {}},
      {"mistral:latest", "latest", "mistral", "text", false, {}},
      {"x/", "x/", "", "text", false, {}},
      {"a--", "A", "", "text", false, {}},
      {"org/--", "org/--", "", "text", false, {}},
      {"qwen_2.5_Coder", "Qwen 2.5 Coder", "", "text", false, {}},
  };
  for (const auto& c : cases) {
    const auto id = classify_model_identity(input_for(c.id));
    EXPECT_EQ(id.name, c.name) << c.id;
    EXPECT_EQ(id.vendor, c.vendor) << c.id;
    EXPECT_EQ(id.kind, c.kind) << c.id;
    EXPECT_EQ(id.reasoning, c.reasoning) << c.id;
    EXPECT_EQ(id.capabilities, c.caps) << c.id;
  }
}

TEST(ModelIdentity, CodegemmaVendorComesFromTheDisplayNameNotTheId) {
  EXPECT_EQ(vendor_from_text("codegemma-7b"), std::nullopt);
  EXPECT_EQ(vendor_from_text("Codegemma 7b"), "gemini");
}

TEST(ModelIdentity, NameEqualToIdIsIgnored) {
  auto in = input_for("gpt-4.1");
  in.name = "  gpt-4.1 ";
  EXPECT_EQ(classify_model_identity(in).name, "Gpt 4.1");
  in.name = " GPT-4.1 (latest) ";
  EXPECT_EQ(classify_model_identity(in).name, "GPT-4.1 (latest)");
  in.name = "   ";
  EXPECT_EQ(classify_model_identity(in).name, "Gpt 4.1");
}

struct OwnerCase {
  std::optional<std::string> owner;
  const char* vendor;
  const char* group;
};

TEST(ModelIdentity, OwnerDecidesVendorAndGroupWhenTextNamesNone) {
  const OwnerCase cases[] = {
      {"System", "", "ungrouped"},
      {"Acme-Labs", "", "acme-labs"},
      {"  ", "", "ungrouped"},
      {std::nullopt, "", "ungrouped"},
      {"3F2504E0-4F89-11D3-9A0C-0305E82C3301", "", "ungrouped"},
      {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", "", "ungrouped"},
      {"3f2504e0x4f89-11d3-9a0c-0305e82c3301", "", "3f2504e0x4f89-11d3-9a0c-0305e82c3301"},
      {"Tolvane-Velmora", "", "ungrouped"},
      {"organization", "", "ungrouped"},
      {"velmora", "", "ungrouped"},
      {"user", "", "ungrouped"},
      {"custom", "", "custom"},
      {"xAI", "grok", "grok"},
      {"Google", "gemini", "gemini"},
      {" claude ", "anthropic", "anthropic"},
      {"copilot", "github-copilot", "github-copilot"},
  };
  for (const auto& c : cases) {
    auto in = input_for("acme-7b");
    in.owner = c.owner;
    const auto id = classify_model_identity(in);
    EXPECT_EQ(id.vendor, c.vendor) << c.owner.value_or("<none>");
    EXPECT_EQ(id.group, c.group) << c.owner.value_or("<none>");
  }
}

TEST(ModelIdentity, TextVendorWinsOverOwner) {
  auto in = input_for("claude-opus-4-6");
  in.owner = "openai";
  EXPECT_EQ(classify_model_identity(in).vendor, "anthropic");
}

TEST(ModelIdentity, ExplicitCapabilityWordsComeFirstWithoutRepeats) {
  auto in = input_for("gpt-4o");
  in.capability_words = {" Vision ", "tools", "vision", "streaming"};
  EXPECT_EQ(classify_model_identity(in).capabilities, (Caps{"vision", "tools"}));

  auto plain = input_for("acme-chat");
  plain.capability_words = {"REASONING", "tools"};
  plain.reasoning = false;
  EXPECT_EQ(classify_model_identity(plain).capabilities, (Caps{"reasoning", "tools"}));
}

TEST(ModelIdentity, ImageModalityMeansVision) {
  const std::vector<std::vector<std::string>> with_image = {{"text", "image"}, {"text+image->text"}, {"IMAGE"}};
  for (const auto& mods : with_image) {
    auto in = input_for("acme-chat");
    in.modalities = mods;
    EXPECT_EQ(classify_model_identity(in).capabilities, Caps{"vision"});
  }
  auto in = input_for("acme-chat");
  in.modalities = {"images", "text->image_gen"};
  EXPECT_TRUE(classify_model_identity(in).capabilities.empty());
}

TEST(ModelIdentity, ExplicitReasoningFlagOverridesTheTextRule) {
  auto in = input_for("o3-mini");
  in.reasoning = false;
  EXPECT_FALSE(classify_model_identity(in).reasoning);
  auto other = input_for("acme-chat");
  other.reasoning = true;
  const auto id = classify_model_identity(other);
  EXPECT_TRUE(id.reasoning);
  EXPECT_EQ(id.capabilities, Caps{"reasoning"});
}

TEST(ModelIdentity, IconChoice) {
  const std::string png = "data:image/png;base64,iVBORw0KGgo=";
  auto given = input_for("gpt-4o");
  given.icon = " " + png + " ";
  EXPECT_EQ(classify_model_identity(given).icon, png);

  auto too_big = input_for("gpt-4o");
  too_big.icon = "data:image/png;base64," + std::string(300000, 'A');
  EXPECT_EQ(classify_model_identity(too_big).icon, art("openai"));

  auto not_image = input_for("gpt-4o");
  not_image.icon = "https://cdn.example/icon.png";
  EXPECT_EQ(classify_model_identity(not_image).icon, art("openai"));

  EXPECT_EQ(classify_model_identity(input_for("acme-chat")).icon, art("custom"));

  auto by_provider = input_for("acme-chat");
  by_provider.provider_id = "anthropic-api";
  EXPECT_EQ(classify_model_identity(by_provider).icon, art("anthropic"));

  // The maker's own family has no artwork: fall back to the provider, then to the custom icon.
  auto brantle = input_for("brantle-2");
  EXPECT_EQ(classify_model_identity(brantle).icon, art("custom"));
  brantle.provider_id = "tolvane-velmora";
  EXPECT_EQ(classify_model_identity(brantle).icon, art("custom"));
  brantle.provider_id = "groq";
  EXPECT_EQ(classify_model_identity(brantle).icon, art("groq"));
}

TEST(TokenHasPrefix, BoundaryCharacters) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"o3", "o3", true},          {"o3-mini", "o3", true},   {"o3_x", "o3", true},      {"o3.1", "o3", true},
      {"o3/x", "o3", true},        {"o35", "o3", true},       {"o3mini", "o3", false},   {"o", "o3", false},
      {"gptx", "gpt", false},      {"llama3", "llama", true}, {"brantlex", "brantle", false},
  };
  for (const auto& [word, prefix, expected] : cases) {
    EXPECT_EQ(token_has_prefix(word, prefix), expected) << word << " / " << prefix;
  }
}

TEST(VendorTokens, NormaliseAndLookUp) {
  EXPECT_EQ(normalize_vendor_token(" org/Brantle-GPT "), "brantle-gpt");  // prefix removal is case-sensitive
  EXPECT_EQ(normalize_vendor_token("hub:brantle-brantle-Claude"), "claude");
  EXPECT_EQ(normalize_vendor_token("a\\b\\Gemma"), "gemma");

  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", std::nullopt},         {"gemma", "gemini"},       {"codegemma", "gemini"},
      {"chatgpt", "openai"},      {"xai", "grok"},           {"groq", "groq"},
      {"codestral", "mistral"},   {"copilot", "github-copilot"}, {"lmstudio", "lmstudio"},
      {"openrouter", "openrouter"}, {"vizazed-2", "openai"}, {"o4-mini", "openai"},
      {"o1", "openai"},           {"claude3", "anthropic"},  {"llamafile", std::nullopt},
      {"mistral-large", std::nullopt}, {"qwen", std::nullopt},
  };
  for (const auto& [token, vendor] : cases) EXPECT_EQ(vendor_for_token(token), vendor) << token;
}

TEST(VendorTokens, BrantleMentionsAndVendorWords) {
  EXPECT_TRUE(mentions_brantle("Brantle 2"));
  EXPECT_TRUE(mentions_brantle("hub/brantle-x"));
  EXPECT_TRUE(mentions_brantle("（BRANTLE）"));
  EXPECT_FALSE(mentions_brantle("brantlex"));
  EXPECT_FALSE(mentions_brantle("my-brantle"));

  EXPECT_EQ(vendor_from_text("Llama（Meta）"), "ollama");
  EXPECT_EQ(vendor_from_text("[openrouter] qwen"), "openrouter");
  EXPECT_EQ(vendor_from_text("  "), std::nullopt);
  EXPECT_EQ(model_vendor_key("acme", "Acme", std::string("  ")), std::nullopt);
  EXPECT_EQ(model_vendor_key("acme", "Acme", std::string("Brantle")), std::nullopt);
  EXPECT_EQ(model_vendor_key("acme", "Brantle Acme", std::string("openai")), "brantle");
}

}  // namespace hadrel::types
