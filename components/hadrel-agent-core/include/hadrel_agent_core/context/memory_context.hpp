// Framed non-user text of a request: the memory-context block recalled for a
// run (made well-formed, nested tags neutralised, capped and marked as data),
// the request's internal-context text that notices are appended to, the
// labels under which follow-up sources are wrapped, and the optional prompt
// facts that context providers publish. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace hadrel::agent_core {

inline constexpr std::size_t kMemoryContextBodyChars = 12000;
inline constexpr std::string_view kMemoryContextCloseTag = "</memory-context>";

// The normalised block, or none when the text is not a memory-context block.
std::optional<std::string> normalize_memory_context_block(std::string_view text);

// Adds one notice block to the request's internal-context text.
void append_internal_context_block(std::string& request_text, std::string_view block);

// The text wrapped under its source's label ("goal", "delivery", "quality",
// "attachment", "completion"); unchanged when already framed or unlabelled.
std::string internal_context_label(std::string_view source, std::string_view text);

// A provider's state of a fact that has no value.
enum class PromptFactState : std::uint8_t { unknown, unavailable };

struct PromptFact {
  std::string key;
  std::variant<nlohmann::json, PromptFactState> value;
};

struct ProviderFacts {
  std::string provider;
  std::vector<PromptFact> facts;
};

inline constexpr std::string_view kOptionalPromptFactInvalid = "optional_prompt_fact_invalid";

// Nothing, the fact's text, or the error code "optional_prompt_fact_invalid".
std::expected<std::optional<std::string>, std::string> optional_prompt_fact(const std::vector<ProviderFacts>& facts,
                                                                          std::string_view provider,
                                                                          std::string_view key);

// A context provider: a name and a validation step. Shared; implementations
// are safe for concurrent use.
class ContextProvider {
 public:
  virtual ~ContextProvider() = default;
  virtual std::string name() const = 0;
  virtual std::expected<void, std::string> validate() const = 0;
};

// Publishes a fixed fact list: collecting returns a copy of it.
class StaticFactsProvider final : public ContextProvider {
 public:
  StaticFactsProvider(std::string name, std::vector<PromptFact> facts)
      : name_(std::move(name)), facts_(std::move(facts)) {}
  std::string name() const override { return name_; }
  std::expected<void, std::string> validate() const override { return {}; }
  std::vector<PromptFact> collect() const { return facts_; }

 private:
  std::string name_;
  std::vector<PromptFact> facts_;
};

}  // namespace hadrel::agent_core
