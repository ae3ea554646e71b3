// Context providers and their registry: every piece of context that reaches
// the model is declared by a provider (identity, trust, failure policy,
// time-out, byte budget), registered once per context assembly and collected
// concurrently under those limits. Descriptors and facts are plain values; a
// registry is safe for concurrent use and frozen by its first collection.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <hadrel_util/cancellation_token.hpp>
#include <hadrel_util/one_shot_event.hpp>

namespace hadrel::agent_core {

enum class FailurePolicy : std::uint8_t { FailClosed, FailOpen };
enum class ProviderRole : std::uint8_t { Security, Required, Optional };
// In trust order, most trusted first.
enum class TrustClass : std::uint8_t { sealed_system, trusted_product, host_context, skill_instruction, untrusted_content };

std::string_view failure_policy_name(FailurePolicy policy) noexcept;
std::string_view provider_role_name(ProviderRole role) noexcept;
std::string_view trust_class_name(TrustClass trust) noexcept;

inline constexpr std::chrono::milliseconds kProviderTimeout{5000};

struct ProviderDescriptor {
  std::string id;
  std::string version;
  std::chrono::milliseconds timeout = kProviderTimeout;
  std::uint64_t max_bytes = 0;  // budget of the serialised model view
  std::int32_t order = 0;
  FailurePolicy failure_policy = FailurePolicy::FailClosed;
  ProviderRole role = ProviderRole::Required;
  TrustClass trust = TrustClass::host_context;
  bool operator==(const ProviderDescriptor&) const = default;
};

// The reason text of a descriptor that breaks a rule, or none. The role
// mismatch and the missing trust of a security provider are reported too.
std::optional<std::string> descriptor_defect(const ProviderDescriptor& descriptor);

// "invalid context provider `<id>`: <reason>", or for a role that does not
// fit the policy "context provider `<id>` role <Role> requires <Policy>, got <Policy>".
std::string descriptor_error_text(const ProviderDescriptor& descriptor);

// A validated descriptor with the 5-second time-out, or the error text above.
std::expected<ProviderDescriptor, std::string> describe_provider(std::string id, std::string version,
                                                                 std::int32_t order, TrustClass trust,
                                                                 ProviderRole role, FailurePolicy policy,
                                                                 std::uint64_t max_bytes);

enum class FactState : std::uint8_t { absent, unknown, deleted, known };

struct ContextFact {
  std::string key;
  FactState state = FactState::absent;
  nlohmann::json value;  // only for `known`
  bool operator==(const ContextFact&) const = default;
};

// A known JSON string for a present text, absent otherwise.
ContextFact context_fact(std::string key, std::optional<std::string> text);

// Lower-case ASCII letters, digits, ".", "-", "/" and "_", not empty.
bool is_valid_context_key(std::string_view key) noexcept;

struct ProviderFailureKind {
  enum class Kind : std::uint8_t { ProviderError, Timeout, Panic, InvalidFacts, BudgetExceeded };
  Kind kind = Kind::Timeout;
  std::string text;  // the error code or the invalid-facts reason
  std::uint64_t max_bytes = 0;
  std::uint64_t actual_bytes = 0;

  // "Timeout", "Panic", `ProviderError { code: "x" }`, `InvalidFacts { reason: "x" }`,
  // "BudgetExceeded { max_bytes: 1, actual_bytes: 2 }".
  std::string debug_text() const;
  bool operator==(const ProviderFailureKind&) const = default;
};

struct ProviderFailure {
  std::string provider_id;
  ProviderFailureKind kind;
};

// What a provider reports instead of facts.
struct ProviderError {
  std::string code;
};

struct CollectionContext {
  util::CancellationToken cancel;
};

// What the collection makes of a provider's facts: sorted by key with their
// model view, or the failure they come to (invalid keys, over the budget).
struct CheckedFacts {
  std::vector<ContextFact> facts;  // sorted by key; empty on failure
  std::shared_ptr<const nlohmann::json> model_view;
  std::optional<ProviderFailureKind> failure;
};

// The collection's checks of a provider's facts under its descriptor.
CheckedFacts check_provider_facts(const ProviderDescriptor& descriptor, std::vector<ContextFact> facts);

// The checked facts of a provider's last collection, by provider id: facts
// the same as then (texts, flags and nulls only) under the same descriptor
// are taken as checked then, their model view shared. Owned by a run; used
// by one collection at a time.
class CheckedFactsMemo {
 public:
  CheckedFacts check(const ProviderDescriptor& descriptor, std::vector<ContextFact> facts);

 private:
  struct Kept {
    ProviderDescriptor descriptor;
    std::vector<ContextFact> facts;  // as collected, before sorting
    CheckedFacts checked;
  };
  std::vector<Kept> kept_;
};

class ContextProvider {
 public:
  virtual ~ContextProvider() = default;
  virtual ProviderDescriptor descriptor() const = 0;
  virtual boost::asio::awaitable<std::expected<std::vector<ContextFact>, ProviderError>> collect(
      CollectionContext context) const = 0;
  // The same facts as collect() when they are at hand without waiting on
  // anything; the collection then needs no task or time-out race for them.
  virtual std::optional<std::vector<ContextFact>> facts_at_hand() const { return std::nullopt; }
  // The checked form of facts fixed for the provider's lifetime, built once;
  // the collection takes it as it stands. None: the facts are collected each time.
  virtual std::shared_ptr<const CheckedFacts> checked_facts() const { return nullptr; }
};

// Fixed (key, optional text) pairs; a present text is a known JSON string, a
// missing one absent. Never fails.
// Its facts are checked once, when it is made, so one provider kept for
// unchanged facts is collected again without building its view anew.
class StaticContextProvider final : public ContextProvider {
 public:
  using FactTexts = std::vector<std::pair<std::string, std::optional<std::string>>>;

  StaticContextProvider(ProviderDescriptor descriptor, FactTexts facts);
  ProviderDescriptor descriptor() const override { return descriptor_; }
  boost::asio::awaitable<std::expected<std::vector<ContextFact>, ProviderError>> collect(
      CollectionContext context) const override;
  std::optional<std::vector<ContextFact>> facts_at_hand() const override;
  std::shared_ptr<const CheckedFacts> checked_facts() const override { return checked_; }

  // True when made from this descriptor and these facts.
  bool made_from(const ProviderDescriptor& descriptor, const FactTexts& facts) const {
    return descriptor_ == descriptor && facts_ == facts;
  }

 private:
  ProviderDescriptor descriptor_;
  FactTexts facts_;
  std::shared_ptr<const CheckedFacts> checked_;  // none when checking threw
};

struct CollectedProvider {
  std::string id;
  std::string version;
  std::vector<ContextFact> facts;  // sorted by key
  std::shared_ptr<const nlohmann::json> model_view;
  std::int32_t order = 0;
  TrustClass trust = TrustClass::host_context;
};

struct ContextCollection {
  std::vector<CollectedProvider> providers;  // collection order
  std::vector<ProviderFailure> failures;     // collection order
};

// The provider's model view: {"facts":[{"key","value":{"state"[,"value"]}}],
// "provider","trust","version"}, members in byte order.
nlohmann::json provider_model_view(std::string_view id, std::string_view version, TrustClass trust,
                                   std::span<const ContextFact> facts);

class ContextRegistry {
 public:
  // `memo` (may be null) checks the facts collected from providers' tasks.
  explicit ContextRegistry(CheckedFactsMemo* memo = nullptr) : memo_(memo) {}

  // Validates the descriptor; refuses a frozen registry and a registered id.
  std::expected<void, std::string> register_provider(std::shared_ptr<const ContextProvider> provider);

  // Freezes the registry and collects every provider concurrently on the
  // caller's executor, each under its own time-out; awaits them in order
  // (order, then id). A fail-closed failure or a cancelled task ends the
  // collection with its error text. Runs once: later calls return the first result.
  boost::asio::awaitable<std::expected<std::shared_ptr<const ContextCollection>, std::string>> collect(
      CollectionContext context);

 private:
  // Keeps the first result and wakes a caller that waits for it.
  std::expected<std::shared_ptr<const ContextCollection>, std::string> finish_collection(
      std::expected<std::shared_ptr<const ContextCollection>, std::string> result);

  CheckedFactsMemo* memo_;
  std::mutex mutex_;
  bool frozen_ = false;
  std::vector<std::shared_ptr<const ContextProvider>> providers_;
  std::optional<std::expected<std::shared_ptr<const ContextCollection>, std::string>> result_;
  // Set once the first collection has its result; a second caller waits for it.
  std::shared_ptr<util::OneShotEvent> collected_;
};

// The fact of (provider, key) among the collected providers; none when the
// provider failed or has no such fact.
const ContextFact* lookup_context_fact(std::span<const CollectedProvider> providers, std::string_view provider_id,
                                       std::string_view key);

inline constexpr std::string_view kSessionMemoryProviderId = "session.memory";
inline constexpr std::string_view kOptionalPromptFactInvalid = "optional_prompt_fact_invalid";

// A known text; none for absent, unknown, deleted and a missing session-memory
// fact; "optional_prompt_fact_invalid" for a known non-text or another missing fact.
std::expected<std::optional<std::string>, std::string> optional_prompt_fact(
    std::span<const CollectedProvider> providers, std::string_view provider_id, std::string_view key);

}  // namespace hadrel::agent_core
