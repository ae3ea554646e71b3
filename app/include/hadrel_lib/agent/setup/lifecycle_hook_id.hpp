// Identifiers of lifecycle hooks and the errors of a hook registration: a
// hook id is a non-empty text without surrounding white space or control
// characters; a registration is refused for a zero time limit, an id already
// taken, or an exhausted order counter. Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace hadrel::app::agent_setup {

class LifecycleHookId {
 public:
  // The identifier check's text under the label "lifecycle hook id" when refused.
  static std::expected<LifecycleHookId, std::string> create(std::string text);

  const std::string& text() const noexcept { return text_; }
  bool operator==(const LifecycleHookId&) const = default;

  // `LifecycleHookId("…")`; the alternate form puts the value on its own indented line.
  std::string debug(bool alternate = false) const;

 private:
  explicit LifecycleHookId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct DuplicateHookId {
  LifecycleHookId id;
};
struct ZeroTimeout {
  LifecycleHookId hook_id;
};
struct RegistrationOrderExhausted {};

using LifecycleRegistryError = std::variant<DuplicateHookId, ZeroTimeout, RegistrationOrderExhausted>;

// `DuplicateHookId(LifecycleHookId("a"))`, `ZeroTimeout { hook_id: LifecycleHookId("a") }`,
// `RegistrationOrderExhausted`.
std::string lifecycle_registry_error_debug(const LifecycleRegistryError& error);

}  // namespace hadrel::app::agent_setup
