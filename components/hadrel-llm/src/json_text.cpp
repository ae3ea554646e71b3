#include <hadrel_llm/json_text.hpp>

#include <algorithm>

namespace hadrel::llm {

std::string json_object_text_with(const nlohmann::json& object, const std::vector<KeptMemberText>& kept) {
  const auto kept_text = [&](const std::string& key) -> const std::string* {
    for (const auto& [name, text] : kept) {
      if (text != nullptr && name == key) return text;
    }
    return nullptr;
  };
  if (!object.is_object() || std::none_of(kept.begin(), kept.end(), [](const auto& k) { return k.second; })) {
    return json_compact_text(object);
  }
  // The kept texts are most of the body (the whole history): room for them at
  // once rather than copying them again at every growth of the text.
  std::size_t kept_bytes = 0;
  for (const auto& [name, member] : kept) {
    if (member != nullptr) kept_bytes += member->size();
  }
  std::string text;
  text.reserve(kept_bytes + 1024);
  text += '{';
  bool first = true;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!first) text += ',';
    first = false;
    text += json_compact_text(nlohmann::json(it.key()));
    text += ':';
    if (const std::string* member = kept_text(it.key())) {
      text += *member;
    } else {
      text += json_compact_text(it.value());
    }
  }
  text += '}';
  return text;
}

}  // namespace hadrel::llm
