#include "hadrel_types/model_identity.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "hadrel_types/provider_artwork.hpp"
#include "hadrel_util/ids.hpp"
#include "hadrel_util/text.hpp"

namespace hadrel::types {

namespace model_identity_detail {

bool is_ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_ascii_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }

bool contains(std::string_view text, std::string_view needle) noexcept {
  return text.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) noexcept {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return contains(text, n); });
}

// Decodes one code point at `pos`; an ill-formed byte counts as one non-space character.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& len) noexcept {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  auto cont = [&](std::size_t i) -> int {
    if (pos + i >= text.size()) return -1;
    const auto b = static_cast<unsigned char>(text[pos + i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  len = 1;
  if (b0 < 0x80) return b0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return 0xFFFD;
    len = 2;
    return static_cast<char32_t>(((b0 & 0x1F) << 6) | c1);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1);
    const int c2 = cont(2);
    if (c1 < 0 || c2 < 0) return 0xFFFD;
    const auto cp = static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    len = 3;
    return cp;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1);
    const int c2 = cont(2);
    const int c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return 0xFFFD;
    const auto cp = static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0xFFFD;
    len = 4;
    return cp;
  }
  return 0xFFFD;
}

bool is_vendor_word_separator(char32_t cp) noexcept {
  switch (cp) {
    case U'(': case U')': case U'/': case U':': case U'[': case U'\\': case U']':
    case 0xFF08: case 0xFF09:
      return true;
    default:
      return hadrel::util::is_unicode_white_space(cp);
  }
}

std::vector<std::string_view> vendor_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = 1;
    const char32_t cp = decode_at(text, pos, len);
    if (is_vendor_word_separator(cp)) {
      if (pos > start) words.push_back(text.substr(start, pos - start));
      start = pos + len;
    }
    pos += len;
  }
  if (pos > start) words.push_back(text.substr(start, pos - start));
  return words;
}

// Maximal runs of ASCII letters and digits.
std::vector<std::string_view> alnum_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_ascii_alnum(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && is_ascii_alnum(text[i])) ++i;
    tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

std::string_view after_last_of(std::string_view text, std::string_view seps) noexcept {
  const auto pos = text.find_last_of(seps);
  return pos == std::string_view::npos ? text : text.substr(pos + 1);
}

std::string derive_display_name(std::string_view trimmed_id) {
  std::string_view tail = after_last_of(trimmed_id, "/:");
  if (tail.empty()) tail = trimmed_id;
  if (tail.find_first_of("-_") == std::string_view::npos) return std::string(tail);
  std::string out;
  std::size_t start = 0;
  while (start <= tail.size()) {
    const auto end = std::min(tail.find_first_of("-_", start), tail.size());
    std::string piece(tail.substr(start, end - start));
    if (!piece.empty()) {
      if (std::none_of(piece.begin(), piece.end(), is_ascii_upper) && piece[0] >= 'a' && piece[0] <= 'z') {
        piece[0] = static_cast<char>(piece[0] - 'a' + 'A');
      }
      if (!out.empty()) out.push_back(' ');
      out += piece;
    }
    start = end + 1;
  }
  return out.empty() ? std::string(trimmed_id) : out;
}

bool is_uuid(std::string_view text) noexcept { return util::is_uuid_text(text); }

std::optional<std::string> trimmed_owner(const std::optional<std::string>& owner) {
  if (!owner) return std::nullopt;
  const std::string_view t = hadrel::util::trim_unicode(*owner);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> vendor_from_owner(std::string_view owner) {
  if (is_uuid(owner)) return std::nullopt;
  const std::string key = provider_artwork_key(owner);
  static constexpr std::array<std::string_view, 10> kOwnerVendors = {
      "grok", "groq", "gemini", "ollama", "openai", "mistral", "lmstudio", "anthropic", "openrouter",
      "github-copilot"};
  for (auto v : kOwnerVendors) {
    if (key == v) return key;
  }
  return std::nullopt;  // "user", "custom", "system", "brantle", "velmora" and anything else
}

std::string group_of(const std::optional<std::string>& vendor, const std::optional<std::string>& owner) {
  if (vendor) return *vendor;
  if (!owner || is_uuid(*owner)) return "ungrouped";
  const std::string lower = hadrel::util::ascii_lower(*owner);
  static constexpr std::array<std::string_view, 6> kUngroupedOwners = {
      "tolvane-velmora", "user", "system", "brantle", "velmora", "organization"};
  for (auto o : kUngroupedOwners) {
    if (lower == o) return "ungrouped";
  }
  return lower;
}

std::string kind_of(std::string_view search) {
  if (contains_any(search, {"bge-", "e5-", "gte-"})) return "embedding";
  for (auto token : alnum_tokens(search)) {
    if (contains(token, "embed") && token != "embedded") return "embedding";
  }
  if (contains_any(search, {"reranker", "rerank"})) return "rerank";
  if (contains_any(search, {"dall-e", "cogview", "stable-diffusion", "flux"})) return "image";
  if (contains_any(search, {"whisper", "speech-to-text", "text-to-speech", "tts-"})) return "audio";
  if (contains_any(search, {"sora", "veo-", "video-generation"})) return "video";
  return "text";
}

bool modalities_include_image(const std::vector<std::string>& modalities) {
  for (const auto& descriptor : modalities) {
    const std::string lower = hadrel::util::ascii_lower(descriptor);
    std::size_t start = 0;
    while (start <= lower.size()) {
      const auto end = std::min(lower.find_first_of(" +,-/>|", start), lower.size());
      if (std::string_view(lower).substr(start, end - start) == "image") return true;
      start = end + 1;
    }
  }
  return false;
}

void add_unique(std::vector<std::string>& list, std::string_view item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.emplace_back(item);
}

std::vector<std::string> capabilities_of(const ModelIdentityInput& input, std::string_view search, bool reasoning) {
  std::vector<std::string> caps;
  for (const auto& word : input.capability_words) {
    const std::string w = hadrel::util::ascii_lower(hadrel::util::trim_unicode(word));
    if (w == "tools" || w == "vision" || w == "reasoning") add_unique(caps, w);
  }
  bool vision = modalities_include_image(input.modalities) ||
                contains_any(search, {"gpt-4o", "gpt-4.1", "gpt-5", "claude-3", "claude-4", "gemini"});
  if (!vision) {
    for (auto token : alnum_tokens(search)) {
      if (token.starts_with("vision")) {
        vision = true;
        break;
      }
    }
  }
  if (vision) add_unique(caps, "vision");
  if (reasoning) add_unique(caps, "reasoning");
  if (contains_any(search, {"gpt-4o", "gpt-4.1", "gpt-5", "claude-3", "claude-4", "gemini-1.5", "gemini-2",
                            "gemini-3"})) {
    add_unique(caps, "tools");
  }
  return caps;
}

std::string icon_of(const ModelIdentityInput& input, const std::optional<std::string>& vendor) {
  if (input.icon) {
    const std::string_view icon = hadrel::util::trim_unicode(*input.icon);
    constexpr std::string_view kPrefix = "data:image/";
    if (icon.starts_with(kPrefix) && icon.size() >= kPrefix.size() && icon.size() <= kMaxIconDataUrlBytes) {
      return std::string(icon);
    }
  }
  if (vendor) {
    if (auto url = provider_icon_data_url(*vendor)) return std::move(*url);
  }
  if (input.provider_id) {
    if (auto url = provider_icon_data_url(*input.provider_id)) return std::move(*url);
  }
  return provider_icon_data_url("custom").value_or(std::string{});
}

}  // namespace model_identity_detail

bool token_has_prefix(std::string_view word, std::string_view prefix) noexcept {
  if (word == prefix) return true;
  if (!word.starts_with(prefix) || word.size() == prefix.size()) return false;
  const char next = word[prefix.size()];
  return next == '-' || next == '_' || next == '.' || next == '/' || (next >= '0' && next <= '9');
}

bool mentions_brantle(std::string_view text) {
  namespace d = model_identity_detail;
  for (auto word : d::vendor_words(hadrel::util::trim_unicode(text))) {
    const std::string part =
        hadrel::util::ascii_lower(hadrel::util::trim_unicode(d::after_last_of(word, "/:\\")));
    if (token_has_prefix(part, "brantle")) return true;
  }
  return false;
}

std::string normalize_vendor_token(std::string_view word) {
  namespace d = model_identity_detail;
  std::string_view t = hadrel::util::trim_unicode(d::after_last_of(hadrel::util::trim_unicode(word), "/:\\"));
  constexpr std::string_view kBrantlePrefix = "brantle-";
  while (t.starts_with(kBrantlePrefix)) t.remove_prefix(kBrantlePrefix.size());
  return hadrel::util::ascii_lower(t);
}

std::optional<std::string> vendor_for_token(std::string_view token) {
  if (token.empty()) return std::nullopt;
  if (token.size() >= 5 && token.ends_with("gemma")) return "gemini";

  struct Mapping {
    std::string_view word;
    std::string_view vendor;
  };
  static constexpr std::array<Mapping, 20> kExact = {{
      {"gpt", "openai"},       {"openai", "openai"},        {"chatgpt", "openai"},
      {"xai", "grok"},         {"grok", "grok"},            {"groq", "groq"},
      {"gemma", "gemini"},     {"gemini", "gemini"},        {"google", "gemini"},
      {"llama", "ollama"},     {"ollama", "ollama"},        {"claude", "anthropic"},
      {"anthropic", "anthropic"}, {"brantle", "brantle"},   {"mistral", "mistral"},
      {"codestral", "mistral"}, {"copilot", "github-copilot"}, {"github-copilot", "github-copilot"},
      {"lmstudio", "lmstudio"}, {"openrouter", "openrouter"},
  }};
  for (const auto& m : kExact) {
    if (token == m.word) return std::string(m.vendor);
  }
  static constexpr std::array<Mapping, 11> kPrefixes = {{
      {"vizazed", "openai"}, {"claude", "anthropic"}, {"gemini", "gemini"}, {"gemma", "gemini"},
      {"brantle", "brantle"}, {"grok", "grok"},       {"gpt", "openai"},     {"o1", "openai"},
      {"o3", "openai"},       {"o4", "openai"},       {"llama", "ollama"},
  }};
  for (const auto& m : kPrefixes) {
    if (token_has_prefix(token, m.word)) return std::string(m.vendor);
  }
  return std::nullopt;
}

std::optional<std::string> vendor_from_text(std::string_view text) {
  const std::string_view trimmed = hadrel::util::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  for (auto word : model_identity_detail::vendor_words(trimmed)) {
    if (auto v = vendor_for_token(normalize_vendor_token(word))) return v;
  }
  return vendor_for_token(normalize_vendor_token(trimmed));
}

std::optional<std::string> model_vendor_key(std::string_view id, std::string_view display_name,
                                            const std::optional<std::string>& owner) {
  if (mentions_brantle(display_name) || mentions_brantle(id)) return "brantle";
  if (auto v = vendor_from_text(display_name)) return v;
  if (auto v = vendor_from_text(id)) return v;
  const auto o = model_identity_detail::trimmed_owner(owner);
  if (!o) return std::nullopt;
  return model_identity_detail::vendor_from_owner(*o);
}

ModelIdentity classify_model_identity(const ModelIdentityInput& input) {
  namespace d = model_identity_detail;
  ModelIdentity out;
  const std::string_view id = hadrel::util::trim_unicode(input.id);
  std::string_view given_name;
  if (input.name) given_name = hadrel::util::trim_unicode(*input.name);
  out.name = (!given_name.empty() && given_name != id) ? std::string(given_name) : d::derive_display_name(id);

  const auto owner = d::trimmed_owner(input.owner);
  const auto vendor = model_vendor_key(id, out.name, owner);
  out.vendor = vendor.value_or(std::string{});
  out.group = d::group_of(vendor, owner);

  const std::string search = hadrel::util::ascii_lower(out.name) + " " + hadrel::util::ascii_lower(id);
  out.kind = d::kind_of(search);
  out.reasoning = input.reasoning.value_or(d::contains_any(search, {"o1-", "o3-", "o4-", "reasoner"}));
  out.capabilities = d::capabilities_of(input, search, out.reasoning);
  out.icon = d::icon_of(input, vendor);
  return out;
}

}  // namespace hadrel::types
