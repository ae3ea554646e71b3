// Classification of model list entries into a uniform identity (name, kind, vendor, group,
// capabilities, icon). Pure functions over their arguments: thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::types {

// A model entry as some source reports it.
struct ModelIdentityInput {
  std::string id;
  std::vector<std::string> modalities;
  std::vector<std::string> capability_words;
  std::optional<std::string> name;
  std::optional<std::string> owner;
  std::optional<std::string> provider_id;
  std::optional<std::string> icon;
  std::optional<bool> reasoning;
};

// The uniform identity of a model entry.
struct ModelIdentity {
  std::string name;
  std::string kind;  // "text", "embedding", "rerank", "image", "audio" or "video"
  std::string vendor;
  std::string group;
  std::vector<std::string> capabilities;  // "tools", "vision", "reasoning", no repeats
  std::string icon;
  bool reasoning = false;
};

// Classifies one model entry; never fails.
ModelIdentity classify_model_identity(const ModelIdentityInput& input);

// Vendor key of a model from its trimmed id, display name and owner, or none.
std::optional<std::string> model_vendor_key(std::string_view id, std::string_view display_name,
                                            const std::optional<std::string>& owner);

// True when a vendor word of `text` names the maker's own model family.
bool mentions_brantle(std::string_view text);

// Vendor key named by the first vendor word of `text` that names one, or by the whole text.
std::optional<std::string> vendor_from_text(std::string_view text);

// Last path segment of a word, "brantle-" prefixes removed, lower-cased.
std::string normalize_vendor_token(std::string_view word);

// Vendor key of one normalised word, or none.
std::optional<std::string> vendor_for_token(std::string_view token);

// True when `word` is `prefix`, or starts with it followed by "-", "_", ".", "/" or a digit.
bool token_has_prefix(std::string_view word, std::string_view prefix) noexcept;

}  // namespace hadrel::types
