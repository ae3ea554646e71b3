#include <hadrel_util/debug_switch.hpp>

#include <hadrel_util/text.hpp>

#include <cstdlib>

namespace hadrel::util {
namespace debug_switch_internal {

bool is_false_word(std::string_view v) noexcept {
  constexpr std::string_view word = "false";
  if (v.size() != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace debug_switch_internal

bool debug_value_enabled(std::optional<std::string_view> value) noexcept {
  if (!value || !is_valid_utf8(*value)) return false;
  const auto trimmed = trim_unicode(*value);
  return !trimmed.empty() && trimmed != "0" && !debug_switch_internal::is_false_word(trimmed);
}

bool debug_enabled() {
  // A function-local static is initialised exactly once, even under concurrent first calls.
  static const bool enabled = [] {
    const char* raw = std::getenv("HADREL_DEBUG");
    return debug_value_enabled(raw ? std::optional<std::string_view>(raw) : std::nullopt);
  }();
  return enabled;
}

}  // namespace hadrel::util
