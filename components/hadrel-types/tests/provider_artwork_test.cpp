#include "hadrel_types/provider_artwork.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace hadrel::types {
namespace provider_artwork_test_detail {

std::string decode_base64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const int v = value(c);
    if (v < 0) return "<invalid>";
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string svg_of(std::string_view key) {
  for (const auto& art : provider_artwork_table()) {
    if (art.key == key) return std::string(art.svg);
  }
  return {};
}

std::string icon(std::string_view id) { return provider_icon_data_url(id).value_or("<none>"); }

// A data URL of exactly `size` bytes.
std::string data_url_of_size(std::size_t size) {
  std::string url = "data:image/png;base64,";
  url.append(size - url.size(), 'A');
  return url;
}

}  // namespace provider_artwork_test_detail

using provider_artwork_test_detail::icon;
using provider_artwork_test_detail::svg_of;

TEST(ProviderArtworkKey, TrimsLowerCasesAndReplacesAliases) {
  const std::pair<const char*, const char*> cases[] = {
      {"xai", "grok"},          {" XAI ", "grok"},         {"Claude", "anthropic"}, {"anthropic-api", "anthropic"},
      {"radius", "custom"},     {"copilot", "github-copilot"}, {"openrouter-oauth", "openrouter"},
      {"codex", "openai"},      {"ChatGPT", "openai"},     {"openai-codex", "openai"}, {"gemma", "gemini"},
      {"google", "gemini"},     {"tolvane-velmora", "velmora"}, {"Acme Cloud", "acme cloud"}, {"", ""},
      {"xai-2", "xai-2"},
  };
  for (const auto& [id, key] : cases) EXPECT_EQ(provider_artwork_key(id), key) << id;
}

TEST(ProviderIconDataUrl, AliasesShareTheirTargetsArtwork) {
  EXPECT_EQ(icon("xai"), icon("grok"));
  EXPECT_EQ(icon("XAI"), icon("grok"));
  EXPECT_EQ(icon("  grok  "), icon("grok"));
  EXPECT_EQ(icon("Claude"), icon("anthropic"));
  EXPECT_EQ(icon("radius"), icon("custom"));
  EXPECT_NE(icon("grok"), "<none>");
}

TEST(ProviderIconDataUrl, NoArtworkGivesNothing) {
  for (const char* id : {"velmora", "tolvane-velmora", "", "   ", "unknown-vendor",
                         "\xEF\xBD\x8F\xEF\xBD\x90\xEF\xBD\x85\xEF\xBD\x8E\xEF\xBD\x81\xEF\xBD\x89"}) {
    EXPECT_EQ(provider_icon_data_url(id), std::nullopt) << id;
  }
}

TEST(ProviderIconDataUrl, EveryEntryIsADistinctSvgDataUrlThatDecodesBack) {
  constexpr std::string_view kPrefix = "data:image/svg+xml;base64,";
  ASSERT_EQ(provider_artwork_table().size(), 11u);
  std::set<std::string> seen;
  for (const auto& art : provider_artwork_table()) {
    const auto url = provider_icon_data_url(art.key);
    ASSERT_TRUE(url) << art.key;
    ASSERT_TRUE(url->starts_with(kPrefix)) << art.key;
    EXPECT_EQ(provider_artwork_test_detail::decode_base64(std::string_view(*url).substr(kPrefix.size())), art.svg)
        << art.key;
    EXPECT_TRUE(art.svg.starts_with("<svg")) << art.key;
    // Our own artwork must never look like the legacy icons that decoration replaces.
    for (std::string_view marker : {std::string_view(R"(fill="#1FA97A")"), std::string_view("M42 62h36M60 44v36"),
                                    std::string_view("M12 2a7 7 0 0 0-7 7")}) {
      EXPECT_EQ(art.svg.find(marker), std::string_view::npos) << art.key;
    }
    EXPECT_TRUE(seen.insert(std::string(art.svg)).second) << art.key << " duplicates another drawing";
  }
  EXPECT_NE(svg_of("custom").find(R"(viewBox="0 0 1024 1024")"), std::string::npos);
  EXPECT_NE(svg_of("openai").find(R"(viewBox="0 0 120 120")"), std::string::npos);
}

TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out);
}

TEST(DecorateProviderIcons, ScalarsComeBackUnchanged) {
  for (const auto& v : {nlohmann::json(1), nlohmann::json("openai"), nlohmann::json(nullptr), nlohmann::json(true)}) {
    EXPECT_EQ(decorate_provider_icons(v), v);
  }
}

TEST(DecorateProviderIcons, ProviderWithoutIconGainsItsArtwork) {
  const auto out = decorate_provider_icons(nlohmann::json{{"id", "openai"}, {"models", nlohmann::json::array()}});
  EXPECT_EQ(out["iconDataUrl"], icon("openai"));
  EXPECT_EQ(out["icon"], icon("openai"));
}

TEST(DecorateProviderIcons, KeepsAGoodIconAndFillsOnlyMissingMembers) {
  const std::string png = "data:image/png;base64,iVBORw0KGgo=";
  const auto out = decorate_provider_icons(
      nlohmann::json{{"id", "acme"}, {"baseUrl", "https://acme.example"}, {"icon", "  " + png + " "}});
  EXPECT_EQ(out["iconDataUrl"], png);
  EXPECT_EQ(out["icon"], "  " + png + " ");  // present members are not touched
}

TEST(DecorateProviderIcons, LegacyIconIsReplacedByPresetArtwork) {
  const std::string legacy = "data:image/svg+xml;utf8,<svg><path d=\"M42 62h36M60 44v36\"/></svg>";
  const std::pair<const char*, nlohmann::json> cases[] = {
      {"presetId", {{"id", "p1"}, {"presetId", "grok"}, {"iconDataUrl", legacy}, {"icon", legacy}}},
      {"preset_id", {{"id", "p1"}, {"preset_id", "grok"}, {"iconDataUrl", legacy}}},
      {"id", {{"id", "xai"}, {"iconDataUrl", legacy}}},
  };
  for (const auto& [label, input] : cases) {
    const auto out = decorate_provider_icons(input);
    EXPECT_EQ(out["iconDataUrl"], icon("grok")) << label;
    EXPECT_EQ(out["icon"], icon("grok")) << label;
  }
}

TEST(DecorateProviderIcons, LegacyFillMarkerAndNonStringIconMembers) {
  // A non-string "iconDataUrl" is skipped; "icon" is the current icon, and holds a legacy fill.
  const std::string legacy = R"(data:image/svg+xml;utf8,<svg fill="#1FA97A"/>)";
  const auto out =
      decorate_provider_icons(nlohmann::json{{"id", "mistral"}, {"iconDataUrl", 5}, {"icon", legacy}});
  EXPECT_EQ(out["iconDataUrl"], icon("mistral"));
  EXPECT_EQ(out["icon"], icon("mistral"));
}

TEST(DecorateProviderIcons, SizeLimitIsInclusive) {
  using provider_artwork_test_detail::data_url_of_size;
  const std::string at_limit = data_url_of_size(262144);
  const std::string over = data_url_of_size(262145);

  auto kept = decorate_provider_icons(nlohmann::json{{"id", "openai"}, {"iconDataUrl", at_limit}});
  EXPECT_EQ(kept["iconDataUrl"], at_limit);
  EXPECT_EQ(kept["icon"], at_limit);

  auto replaced = decorate_provider_icons(nlohmann::json{{"id", "openai"}, {"iconDataUrl", over}});
  EXPECT_EQ(replaced["iconDataUrl"], icon("openai"));

  const nlohmann::json no_art = {{"id", "acme"}, {"iconDataUrl", over}};
  EXPECT_EQ(decorate_provider_icons(no_art), no_art);
}

TEST(DecorateProviderIcons, NonImageIconsAreReplaced) {
  for (const char* bad : {"data:text/plain,x", "DATA:IMAGE/png;base64,AAAA", "https://cdn.example/x.png", ""}) {
    const auto out = decorate_provider_icons(nlohmann::json{{"id", "groq"}, {"apiKey", "k"}, {"icon", bad}});
    EXPECT_EQ(out["icon"], icon("groq")) << bad;
    EXPECT_EQ(out["iconDataUrl"], icon("groq")) << bad;
  }
  // The bare prefix is eleven bytes: long enough to be kept.
  const auto out = decorate_provider_icons(nlohmann::json{{"id", "groq"}, {"apiKey", "k"}, {"icon", "data:image/"}});
  EXPECT_EQ(out["iconDataUrl"], "data:image/");
}

TEST(DecorateProviderIcons, ObjectsThatAreNotProviderLikeAreUnchanged) {
  const nlohmann::json cases[] = {
      {{"id", "openai"}},
      {{"id", 7}, {"baseUrl", "https://x"}},
      {{"id", "   "}, {"baseUrl", "https://x"}},
      {{"name", "openai"}, {"models", nlohmann::json::array()}},
  };
  for (const auto& c : cases) EXPECT_EQ(decorate_provider_icons(c), c) << c.dump();
}

TEST(DecorateProviderIcons, DescendsOnlyIntoProvidersPresetsAndItems) {
  const nlohmann::json provider = {{"id", "groq"}, {"baseUrl", "https://x"}};
  const nlohmann::json input = {{"providers", {provider}}, {"others", {provider}}};
  const auto out = decorate_provider_icons(input);
  EXPECT_EQ(out["providers"][0]["icon"], icon("groq"));
  EXPECT_EQ(out["others"], input["others"]);

  const auto nested = decorate_provider_icons(
      nlohmann::json::array({nlohmann::json{{"presets", {nlohmann::json{{"items", {provider}}}}}}}));
  EXPECT_EQ(nested[0]["presets"][0]["items"][0]["iconDataUrl"], icon("groq"));
}

TEST(DecorateProviderIcons, UnknownIdWithoutIconIsLeftAlone) {
  const nlohmann::json input = {{"id", "velmora"}, {"baseUrl", "https://x"}};
  EXPECT_EQ(decorate_provider_icons(input), input);
}

}  // namespace hadrel::types
