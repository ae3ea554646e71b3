#include <hadrel_device/model_profiles.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace hadrel::device {

namespace model_profiles_detail {

using nlohmann::json;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim_ascii(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

std::vector<const ModelProfile*> candidate_profiles(const ModelProfiles& doc, const std::vector<std::string>& candidates) {
  std::vector<const ModelProfile*> out;
  for (const auto& id : candidates) {
    for (const auto& p : doc.profiles) {
      if (p.id == id) {
        out.push_back(&p);
        break;
      }
    }
  }
  return out;
}

// The highest priority; the earlier one on a tie.
const ModelProfile* best(const std::vector<const ModelProfile*>& profiles, auto&& keep) {
  const ModelProfile* out = nullptr;
  for (const ModelProfile* p : profiles) {
    if (!keep(*p)) continue;
    if (!out || p->priority > out->priority) out = p;
  }
  return out;
}

}  // namespace model_profiles_detail

const ModelProfiles& builtin_model_profiles() {
  static const ModelProfiles doc = *parse_model_profiles(kEmptyProfilesDocument);
  return doc;
}

std::expected<ModelProfiles, std::string> parse_model_profiles(std::string_view text) {
  using namespace model_profiles_detail;
  json value;
  try {
    value = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!value.is_object()) return std::unexpected(std::string("model profiles must be an object"));
  ModelProfiles out;
  try {
    out.schema_version = value.value("schemaVersion", std::uint64_t{1});
    out.auto_default = value.value("autoDefault", std::string());
    if (auto it = value.find("profiles"); it != value.end()) {
      if (!it->is_array()) return std::unexpected(std::string("profiles must be an array"));
      for (const auto& p : *it) {
        ModelProfile profile;
        profile.id = p.at("id").get<std::string>();
        profile.tier = p.value("tier", std::string("standard"));
        profile.multimodal = p.value("multimodal", false);
        profile.reasoning = p.value("reasoning", false);
        profile.strengths = p.value("strengths", std::vector<std::string>{});
        profile.priority = p.value("priority", 0.0);
        profile.desc = p.value("desc", std::string());
        out.profiles.push_back(std::move(profile));
      }
    }
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return out;
}

nlohmann::ordered_json model_profiles_to_json(const ModelProfiles& doc) {
  nlohmann::ordered_json profiles = nlohmann::ordered_json::array();
  for (const auto& p : doc.profiles) {
    nlohmann::ordered_json one = nlohmann::ordered_json::object();
    one["id"] = p.id;
    one["tier"] = p.tier;
    one["multimodal"] = p.multimodal;
    one["reasoning"] = p.reasoning;
    one["strengths"] = p.strengths;
    one["priority"] = p.priority;
    one["desc"] = p.desc;
    profiles.push_back(std::move(one));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schemaVersion"] = doc.schema_version;
  out["autoDefault"] = doc.auto_default;
  out["profiles"] = std::move(profiles);
  return out;
}

ModelProfiles load_model_profiles(const std::filesystem::path& dir) {
  using namespace model_profiles_detail;
  for (std::string_view name : {kOverrideProfilesFile, kSyncedProfilesFile}) {
    if (auto text = read_file(dir / name)) {
      if (auto parsed = parse_model_profiles(*text)) return std::move(*parsed);
    }
  }
  return builtin_model_profiles();
}

ModelProfiles profiles_from_catalogue(const std::vector<CatalogueModel>& models) {
  using namespace model_profiles_detail;
  ModelProfiles out;
  out.schema_version = builtin_model_profiles().schema_version;
  out.auto_default = builtin_model_profiles().auto_default;
  for (const auto& model : models) {
    ModelProfile p;
    p.id = model.id;
    const std::string name = lower(model.id + " " + model.name);
    p.multimodal = std::ranges::any_of(model.input_modalities, [](const std::string& m) {
      const std::string l = lower(m);
      return l == "image" || l == "vision";
    });
    p.reasoning = model.reasoning;
    if (contains_any(name, {"mini", "flash", "lite", "haiku", "nano", "fast", "turbo"})) {
      p.tier = "fast";
    } else if (p.reasoning) {
      p.tier = "premium";
    } else {
      p.tier = "standard";
    }
    std::set<std::string> strengths(model.capabilities.begin(), model.capabilities.end());
    p.strengths.assign(strengths.begin(), strengths.end());
    p.priority = (p.tier == "premium" ? 30 : p.tier == "standard" ? 20 : 10) + (p.multimodal ? 1 : 0) + (p.reasoning ? 1 : 0);
    p.desc = model.description;
    out.profiles.push_back(std::move(p));
  }
  return out;
}

bool is_auto_model_id(std::string_view id) {
  const std::string l = model_profiles_detail::lower(model_profiles_detail::trim_ascii(id));
  return l.empty() || l == "__auto__" || l == "auto" || l == "brantle-auto";
}

LexiconSwitch parse_lexicon_switch(std::string_view value) {
  const std::string l = model_profiles_detail::lower(model_profiles_detail::trim_ascii(value));
  if (l == "1" || l == "on" || l == "true" || l == "old" || l == "shadow") return LexiconSwitch::on;
  if (l == "0" || l == "off" || l == "false" || l == "new") return LexiconSwitch::off;
  return LexiconSwitch::not_understood;
}

std::string document_auto_default(const ModelProfiles& doc) {
  if (!doc.auto_default.empty()) return doc.auto_default;
  const ModelProfile* top = nullptr;
  for (const auto& p : doc.profiles) {
    if (!top || p.priority > top->priority) top = &p;
  }
  return top ? top->id : std::string();
}

std::optional<std::string> fast_fallback_model(const ModelProfiles& doc, const std::vector<std::string>& candidates) {
  for (const ModelProfile* p : model_profiles_detail::candidate_profiles(doc, candidates)) {
    if (p->tier == "fast" && !p->reasoning) return p->id;
  }
  return std::nullopt;
}

std::optional<std::string> preferred_auto_model(const ModelProfiles& doc, const std::vector<std::string>& candidates) {
  using namespace model_profiles_detail;
  const auto profiles = candidate_profiles(doc, candidates);
  for (const ModelProfile* p : profiles) {
    if (p->multimodal && p->id == doc.auto_default) return p->id;
  }
  if (const ModelProfile* top = best(profiles, [](const ModelProfile& p) { return p.multimodal; })) return top->id;
  return std::nullopt;
}

AutoRanking rank_auto_models(const AutoContext& context, const ModelProfiles& doc,
                             const std::vector<std::string>& candidates) {
  using namespace model_profiles_detail;
  AutoRanking out;
  auto profiles = candidate_profiles(doc, candidates);
  if (context.has_image) {
    std::vector<const ModelProfile*> vision;
    for (const ModelProfile* p : profiles) {
      if (p->multimodal) vision.push_back(p);
    }
    if (!vision.empty()) profiles = std::move(vision);
  }
  if (profiles.empty()) {
    if (!candidates.empty()) out.primary = candidates.front();
    return out;
  }
  const auto any = [](const ModelProfile&) { return true; };
  if (context.complex || context.plan_mode) {
    const ModelProfile* primary = best(profiles, [](const ModelProfile& p) { return p.reasoning; });
    if (!primary) primary = best(profiles, any);
    out.primary = primary->id;
    if (const ModelProfile* executor =
            best(profiles, [&](const ModelProfile& p) { return !p.reasoning && p.id != primary->id; })) {
      out.secondary = executor->id;
      out.named_secondary = true;
    }
    return out;
  }
  const ModelProfile* primary = best(profiles, [](const ModelProfile& p) { return p.tier != "premium"; });
  if (!primary) primary = best(profiles, any);
  out.primary = primary->id;
  return out;
}

}  // namespace hadrel::device
