#include "hadrel_types/provider_artwork.hpp"

#include <array>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "hadrel_util/text.hpp"

namespace hadrel::types {

namespace provider_artwork_detail {

// Our own simple drawings: a coloured ground with one geometric mark each.
constexpr std::string_view kAnthropicSvg =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 120 120">)svg"
    R"svg(<rect width="120" height="120" rx="24" fill="#D9A47C"/>)svg"
    R"svg(<path d="M34 90L56 30h8l22 60H74l-5-14H51l-5 14zM55 65h10l-5-15z" fill="#1E1A17"/>)svg"
    R"svg(</svg>)svg";

constexpr std::string_view kCustomSvg =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1024 1024">)svg"
    R"svg(<path fill="#5B6B7F" fill-rule="evenodd" d="M492 180h40v60h-40zM512 84a48 48 0 1 1 0 96a48 48 0 1 1 0-96z)svg"
    R"svg(M272 240h480a96 96 0 0 1 96 96v320a96 96 0 0 1-96 96H272a96 96 0 0 1-96-96V336a96 96 0 0 1 96-96z)svg"
    R"svg(M384 400a56 56 0 1 0 0 112a56 56 0 1 0 0-112zM640 400a56 56 0 1 0 0 112a56 56 0 1 0 0-112z)svg"
    R"svg(M384 592h256v48H384zM320 800h384l64 144H256z"/>)svg"
    R"svg(</svg>)svg";

constexpr std::string_view kGeminiSvg =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 120 120">)svg"
    R"svg(<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">)svg"
    R"svg(<stop offset="0" stop-color="#3B82F6"/><stop offset="0.35" stop-color="#8B5CF6"/>)svg"
    R"svg(<stop offset="0.7" stop-color="#EF4444"/><stop offset="1" stop-color="#F59E0B"/>)svg"
    R"svg(</linearGradient></defs>)svg"
    R"svg(<path d="M60 8C64 40 80 56 112 60C80 64 64 80 60 112C56 80 40 64 8 60C40 56 56 40 60 8z" fill="url(#g)"/>)svg"
    R"svg(</svg>)svg";

constexpr std::string_view kGithubCopilotSvg =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 120 120">)svg"
    R"svg(<rect width="120" height="120" rx="24" fill="#24292F"/>)svg"
    R"svg(<circle cx="42" cy="56" r="16" fill="none" stroke="#FFFFFF" stroke-width="8"/>)svg"
    R"svg(<circle cx="78" cy="56" r="16" fill="none" stroke="#FFFFFF" stroke-width="8"/>)svg"
    R"svg(<rect x="34" y="82" width="52" height="10" rx="5" fill="#FFFFFF"/>)svg"
    R"svg(</svg>)svg";

constexpr std::string_view kGrokSvg =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 120 120">)svg"
    R"svg(<circle cx="60" cy="60" r="60" fill="#000000"/>)svg"
    R"svg(<path d="M30 88L82 28h10L40 88z" fill="#FFFFFF"/>)svg"
    R"svg(<circle cx="78" cy="76" r="10" fill="none" stroke="#FFFFFF" stroke-width="6"/>)svg"
    R"svg(</svg>)svg";

constexpr std::string_view kGroqSvg =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 120 120">)svg"
    R"svg(<rect width="120" height="120" rx="24" fill="#F0502E"/>)svg"
    R"svg(<circle cx="60" cy="52" r="22" fill="none" stroke="#FFFFFF" stroke-width="10"/>)svg"
    R"svg(<path d="M82 52v26a18 18 0 0 1-18 18H44" fill="none" stroke="#FFFFFF" stroke-width="10"/>)svg"
    R"svg(</svg>)svg";

constexpr std::string_view kLmstudioSvg =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 120 120">)svg"
    R"svg(<defs><linearGradient id="v" x1="0" y1="0" x2="0" y2="1">)svg"
    R"svg(<stop offset="0" stop-color="#A78BFA"/><stop offset="1" stop-color="#5B21B6"/>)svg"
    R"svg(</linearGradient></defs>)svg"
    R"svg(<rect width="120" height="120" rx="24" fill="url(#v)"/>)svg"
    R"svg(<rect x="24" y="32" width="56" height="10" rx="5" fill="#FFFFFF"/>)svg"
    R"svg(<rect x="38" y="55" width="58" height="10" rx="5" fill="#FFFFFF"/>)svg"
    R"svg(<rect x="30" y="78" width="48" height="10" rx="5" fill="#FFFFFF"/>)svg"
    R"svg(</svg>)svg";

constexpr std::string_view kMistralSvg =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 120 120">)svg"
    R"svg(<rect x="12" y="12" width="96" height="19" fill="#FFD23F"/>)svg"
    R"svg(<rect x="12" y="31" width="96" height="19" fill="#FFAE2B"/>)svg"
    R"svg(<rect x="12" y="50" width="96" height="19" fill="#FF8A1F"/>)svg"
    R"svg(<rect x="12" y="69" width="96" height="19" fill="#F9621A"/>)svg"
    R"svg(<rect x="12" y="88" width="96" height="20" fill="#E4311B"/>)svg"
    R"svg(</svg>)svg";

constexpr std::string_view kOllamaSvg =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 120 120">)svg"
    R"svg(<rect width="120" height="120" rx="24" fill="#FFFFFF"/>)svg"
    R"svg(<path d="M40 100V58a20 20 0 0 1 40 0v42M44 40V18M76 40V18" fill="none" stroke="#000000")svg"
    R"svg( stroke-width="6" stroke-linecap="round"/>)svg"
    R"svg(<circle cx="52" cy="62" r="4" fill="#000000"/><circle cx="68" cy="62" r="4" fill="#000000"/>)svg"
    R"svg(</svg>)svg";

constexpr std::string_view kOpenaiSvg =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 120 120">)svg"
    R"svg(<rect width="120" height="120" rx="24" fill="#111111"/>)svg"
    R"svg(<path d="M60 22L93 41v38L60 98L27 79V41z" fill="none" stroke="#FFFFFF" stroke-width="9")svg"
    R"svg( stroke-linejoin="round"/>)svg"
    R"svg(</svg>)svg";

constexpr std::string_view kOpenrouterSvg =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 120 120">)svg"
    R"svg(<circle cx="60" cy="60" r="60" fill="#6D4AE8"/>)svg"
    R"svg(<path d="M24 60h30l16-20h18M54 60l16 20h18" fill="none" stroke="#FFFFFF" stroke-width="8")svg"
    R"svg( stroke-linecap="round" stroke-linejoin="round"/>)svg"
    R"svg(<path d="M86 30l12 10l-12 10zM86 70l12 10l-12 10z" fill="#FFFFFF"/>)svg"
    R"svg(</svg>)svg";

constexpr std::array<ProviderArtwork, 11> kArtworkTable = {{
    {"anthropic", kAnthropicSvg},
    {"custom", kCustomSvg},
    {"gemini", kGeminiSvg},
    {"github-copilot", kGithubCopilotSvg},
    {"grok", kGrokSvg},
    {"groq", kGroqSvg},
    {"lmstudio", kLmstudioSvg},
    {"mistral", kMistralSvg},
    {"ollama", kOllamaSvg},
    {"openai", kOpenaiSvg},
    {"openrouter", kOpenrouterSvg},
}};

struct ArtworkAlias {
  std::string_view from;
  std::string_view to;
};

constexpr std::array<ArtworkAlias, 13> kArtworkAliases = {{
    {"xai", "grok"},
    {"codex", "openai"},
    {"chatgpt", "openai"},
    {"openai-codex", "openai"},
    {"gemma", "gemini"},
    {"google", "gemini"},
    {"claude", "anthropic"},
    {"anthropic-api", "anthropic"},
    {"radius", "custom"},
    {"copilot", "github-copilot"},
    {"openrouter-oauth", "openrouter"},
    {"velmora", "velmora"},
    {"tolvane-velmora", "velmora"},
}};

// Fragments of an earlier generation of icons; such icons are always replaced.
constexpr std::array<std::string_view, 3> kLegacyIconMarkers = {
    R"svg(fill="#1FA97A")svg",
    "M42 62h36M60 44v36",
    "M12 2a7 7 0 0 0-7 7",
};

constexpr std::string_view kDataImagePrefix = "data:image/";

bool is_keepable_icon(std::string_view icon) noexcept {
  if (icon.size() < kDataImagePrefix.size() || !icon.starts_with(kDataImagePrefix)) return false;
  if (icon.size() > kMaxIconDataUrlBytes) return false;
  for (auto marker : kLegacyIconMarkers) {
    if (icon.find(marker) != std::string_view::npos) return false;
  }
  return true;
}

// Trimmed text of the first listed member that is present and a string.
std::optional<std::string> first_string_member(const nlohmann::json& obj,
                                               std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) {
      return std::string(hadrel::util::trim_unicode(it->get_ref<const std::string&>()));
    }
  }
  return std::nullopt;
}

bool is_provider_like(const nlohmann::json& obj) {
  const auto id = obj.find("id");
  if (id == obj.end() || !id->is_string() || hadrel::util::is_blank(id->get_ref<const std::string&>())) {
    return false;
  }
  static constexpr std::array<const char*, 11> kMarkerKeys = {
      "baseUrl", "base_url", "presetId",      "preset_id", "apiStyle", "api_style",
      "iconDataUrl", "icon_data_url", "apiKey", "api_key", "models"};
  for (const char* key : kMarkerKeys) {
    if (obj.contains(key)) return true;
  }
  return false;
}

void decorate_in_place(nlohmann::json& value) {
  if (value.is_array()) {
    for (auto& element : value) decorate_in_place(element);
    return;
  }
  if (!value.is_object()) return;

  for (const char* key : {"providers", "presets", "items"}) {
    const auto it = value.find(key);
    if (it != value.end()) decorate_in_place(*it);
  }
  if (!is_provider_like(value)) return;

  const std::string current =
      first_string_member(value, {"iconDataUrl", "icon_data_url", "icon"}).value_or(std::string{});
  if (is_keepable_icon(current)) {
    if (!value.contains("iconDataUrl")) value["iconDataUrl"] = current;
    if (!value.contains("icon")) value["icon"] = current;
    return;
  }
  const auto lookup = first_string_member(value, {"presetId", "preset_id", "id"});
  if (!lookup) return;
  if (auto icon = provider_icon_data_url(*lookup)) {
    value["iconDataUrl"] = *icon;
    value["icon"] = std::move(*icon);
  }
}

}  // namespace provider_artwork_detail

std::span<const ProviderArtwork> provider_artwork_table() noexcept {
  return provider_artwork_detail::kArtworkTable;
}

std::string provider_artwork_key(std::string_view id) {
  std::string key = hadrel::util::ascii_lower(hadrel::util::trim_unicode(id));
  for (const auto& alias : provider_artwork_detail::kArtworkAliases) {
    if (key == alias.from) return std::string(alias.to);
  }
  return key;
}

std::optional<std::string> provider_icon_data_url(std::string_view id) {
  const std::string key = provider_artwork_key(id);
  for (const auto& art : provider_artwork_detail::kArtworkTable) {
    if (art.key == key) return "data:image/svg+xml;base64," + base64_encode(art.svg);
  }
  return std::nullopt;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto n = (static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16) |
                   (static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                   static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 2]));
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

nlohmann::json decorate_provider_icons(nlohmann::json value) {
  provider_artwork_detail::decorate_in_place(value);
  return value;
}

}  // namespace hadrel::types
