#include <hadrel_agent_core/context/context_providers.hpp>
#include <hadrel_agent_core/context/context_provider_task.hpp>

#include <algorithm>
#include <exception>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <hadrel_agent_core/profile/identifier_check.hpp>
#include <hadrel_util/one_shot_event.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {
namespace context_providers_detail {

bool is_key_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '/' || c == '_';
}

bool version_ok(std::string_view version) {
  if (version.empty() || util::trim_unicode(version).size() != version.size()) return false;
  std::size_t pos = 0;
  while (pos < version.size()) {
    if (is_identifier_control_char(util::next_code_point(version, pos))) return false;
  }
  return true;
}

FailurePolicy expected_policy(ProviderRole role) noexcept {
  return role == ProviderRole::Optional ? FailurePolicy::FailOpen : FailurePolicy::FailClosed;
}

// What one provider's task hands back to the collection.
struct TaskOutcome {
  bool cancelled = false;
  std::optional<ProviderFailureKind> failure;
  std::vector<ContextFact> facts;
};

// One spawned provider task and the place its outcome lands.
struct TaskSlot {
  std::mutex mutex;
  TaskOutcome outcome;
  util::OneShotEvent done;
};

boost::asio::awaitable<void> run_provider_task(std::shared_ptr<const ContextProvider> provider,
                                               CollectionContext context, std::chrono::milliseconds timeout,
                                               std::shared_ptr<TaskSlot> slot) {
  TaskOutcome outcome;
  try {
    util::CancellationToken cancel = context.cancel;
    // Named: g++ 12 may destroy temporaries of a co_await operand twice.
    auto running = run_context_provider(std::move(provider), std::move(context), timeout, std::move(cancel));
    ProviderRunOutcome ran = co_await std::move(running);
    switch (ran.kind) {
      case ProviderRunOutcome::Kind::contribution:
        outcome.facts = std::move(ran.facts);
        break;
      case ProviderRunOutcome::Kind::failure:
        outcome.failure = std::move(ran.failure);
        break;
      case ProviderRunOutcome::Kind::timeout:
        outcome.failure = ProviderFailureKind{ProviderFailureKind::Kind::Timeout, {}, 0, 0};
        break;
      case ProviderRunOutcome::Kind::cancelled:
        outcome.cancelled = true;
        break;
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) {
      outcome.cancelled = true;
    } else {
      outcome.failure = ProviderFailureKind{ProviderFailureKind::Kind::Panic, {}, 0, 0};
    }
  } catch (...) {
    outcome.failure = ProviderFailureKind{ProviderFailureKind::Kind::Panic, {}, 0, 0};
  }
  {
    std::lock_guard lock(slot->mutex);
    slot->outcome = std::move(outcome);
  }
  slot->done.set();
}

// Fills the slot when the provider's facts are at hand, as its task would; a
// cancelled collection still goes through the task, which reports it.
bool take_facts_at_hand(const ContextProvider& provider, const CollectionContext& context, TaskSlot& slot) {
  if (context.cancel.is_cancelled()) return false;
  TaskOutcome outcome;
  try {
    std::optional<std::vector<ContextFact>> facts = provider.facts_at_hand();
    if (!facts) return false;
    outcome.facts = std::move(*facts);
  } catch (...) {
    outcome.failure = ProviderFailureKind{ProviderFailureKind::Kind::Panic, {}, 0, 0};
  }
  {
    std::lock_guard lock(slot.mutex);
    slot.outcome = std::move(outcome);
  }
  slot.done.set();
  return true;
}

// A provider of one collection with its descriptor and the slot of its task.
struct TaskEntry {
  std::shared_ptr<const ContextProvider> provider;
  ProviderDescriptor descriptor;
  std::shared_ptr<TaskSlot> slot;
  std::shared_ptr<const CheckedFacts> checked;  // the provider's own, taken instead of a task
};

std::vector<TaskEntry> collection_order(std::span<const std::shared_ptr<const ContextProvider>> providers) {
  std::vector<TaskEntry> entries;
  entries.reserve(providers.size());
  for (auto& provider : order_context_providers(providers)) {
    ProviderDescriptor d = provider->descriptor();
    entries.push_back(TaskEntry{std::move(provider), std::move(d), std::make_shared<TaskSlot>()});
  }
  return entries;
}

// Checks the keys in the order returned and sorts the valid facts by key.
std::optional<std::string> check_fact_keys(std::vector<ContextFact>& facts) {
  std::set<std::string_view> seen;
  for (const ContextFact& fact : facts) {
    if (!is_valid_context_key(fact.key)) return std::string("invalid fact key");
    if (!seen.insert(fact.key).second) return std::string("duplicate fact key");
  }
  std::stable_sort(facts.begin(), facts.end(),
                   [](const ContextFact& a, const ContextFact& b) { return a.key < b.key; });
  return std::nullopt;
}

// Members are set one by one: a braced list builds each pair as an array first.
nlohmann::json state_object(const ContextFact& fact) {
  nlohmann::json object = nlohmann::json::object();
  switch (fact.state) {
    case FactState::absent:
      object["state"] = "absent";
      return object;
    case FactState::unknown:
      object["state"] = "unknown";
      return object;
    case FactState::deleted:
      object["state"] = "deleted";
      return object;
    case FactState::known:
      break;
  }
  object["state"] = "known";
  object["value"] = fact.value;
  return object;
}

// Same facts make the same view only where equal values are written alike:
// numbers, arrays and objects are left to a fresh check.
bool same_plain_facts(const std::vector<ContextFact>& kept, const std::vector<ContextFact>& facts) {
  if (kept.size() != facts.size()) return false;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    const nlohmann::json& value = facts[i].value;
    if (!value.is_string() && !value.is_boolean() && !value.is_null()) return false;
    if (kept[i].key != facts[i].key || kept[i].state != facts[i].state || kept[i].value.type() != value.type() ||
        kept[i].value != value)
      return false;
  }
  return true;
}

}  // namespace context_providers_detail

namespace cpd = context_providers_detail;

std::string_view failure_policy_name(FailurePolicy policy) noexcept {
  return policy == FailurePolicy::FailOpen ? "FailOpen" : "FailClosed";
}

std::string_view provider_role_name(ProviderRole role) noexcept {
  switch (role) {
    case ProviderRole::Security:
      return "Security";
    case ProviderRole::Required:
      return "Required";
    case ProviderRole::Optional:
      break;
  }
  return "Optional";
}

std::string_view trust_class_name(TrustClass trust) noexcept {
  switch (trust) {
    case TrustClass::sealed_system:
      return "sealed_system";
    case TrustClass::trusted_product:
      return "trusted_product";
    case TrustClass::host_context:
      return "host_context";
    case TrustClass::skill_instruction:
      return "skill_instruction";
    case TrustClass::untrusted_content:
      break;
  }
  return "untrusted_content";
}

std::optional<std::string> descriptor_defect(const ProviderDescriptor& d) {
  if (auto defect = validate_identifier(d.id)) return fmt_identifier_error("provider id", *defect);
  if (!std::all_of(d.id.begin(), d.id.end(), cpd::is_key_char))
    return std::string("id must use lowercase letters, digits, '.', '-', '_' or '/'");
  if (!cpd::version_ok(d.version)) return std::string("version must be non-empty, trimmed and control-free");
  if (d.timeout.count() <= 0) return std::string("timeout must be non-zero");
  if (d.max_bytes == 0) return std::string("budget must be non-zero");
  if (d.failure_policy != cpd::expected_policy(d.role)) return std::string("role mismatch");
  if (d.role == ProviderRole::Security && d.trust != TrustClass::sealed_system && d.trust != TrustClass::trusted_product)
    return std::string("security providers must be sealed-system or trusted-product");
  return std::nullopt;
}

std::string descriptor_error_text(const ProviderDescriptor& d) {
  const std::optional<std::string> defect = descriptor_defect(d);
  if (!defect) return {};
  if (*defect == "role mismatch")
    return fmt::format("context provider `{}` role {} requires {}, got {}", d.id, provider_role_name(d.role),
                       failure_policy_name(cpd::expected_policy(d.role)), failure_policy_name(d.failure_policy));
  return fmt::format("invalid context provider `{}`: {}", d.id, *defect);
}

std::expected<ProviderDescriptor, std::string> describe_provider(std::string id, std::string version,
                                                                 std::int32_t order, TrustClass trust,
                                                                 ProviderRole role, FailurePolicy policy,
                                                                 std::uint64_t max_bytes) {
  ProviderDescriptor d{std::move(id), std::move(version), kProviderTimeout, max_bytes, order, policy, role, trust};
  if (descriptor_defect(d)) return std::unexpected(descriptor_error_text(d));
  return d;
}

ContextFact context_fact(std::string key, std::optional<std::string> text) {
  if (!text) return ContextFact{std::move(key), FactState::absent, nullptr};
  return ContextFact{std::move(key), FactState::known, nlohmann::json(std::move(*text))};
}

bool is_valid_context_key(std::string_view key) noexcept {
  return !key.empty() && std::all_of(key.begin(), key.end(), cpd::is_key_char);
}

std::string ProviderFailureKind::debug_text() const {
  switch (kind) {
    case Kind::ProviderError:
      return fmt::format("ProviderError {{ code: {} }}", nlohmann::json(text).dump());
    case Kind::Timeout:
      return "Timeout";
    case Kind::Panic:
      return "Panic";
    case Kind::InvalidFacts:
      return fmt::format("InvalidFacts {{ reason: {} }}", nlohmann::json(text).dump());
    case Kind::BudgetExceeded:
      break;
  }
  return fmt::format("BudgetExceeded {{ max_bytes: {}, actual_bytes: {} }}", max_bytes, actual_bytes);
}

StaticContextProvider::StaticContextProvider(ProviderDescriptor descriptor, FactTexts facts)
    : descriptor_(std::move(descriptor)), facts_(std::move(facts)) {
  try {
    checked_ = std::make_shared<const CheckedFacts>(check_provider_facts(descriptor_, *facts_at_hand()));
  } catch (...) {
    // Left to the collection, which reports what it throws there.
  }
}

boost::asio::awaitable<std::expected<std::vector<ContextFact>, ProviderError>> StaticContextProvider::collect(
    CollectionContext) const {
  co_return *facts_at_hand();
}

std::optional<std::vector<ContextFact>> StaticContextProvider::facts_at_hand() const {
  std::vector<ContextFact> facts;
  facts.reserve(facts_.size());
  for (const auto& [key, text] : facts_) facts.push_back(context_fact(key, text));
  return facts;
}

nlohmann::json provider_model_view(std::string_view id, std::string_view version, TrustClass trust,
                                   std::span<const ContextFact> facts) {
  nlohmann::json list = nlohmann::json::array();
  list.get_ref<nlohmann::json::array_t&>().reserve(facts.size());
  for (const ContextFact& fact : facts) {
    nlohmann::json entry = nlohmann::json::object();
    entry["key"] = fact.key;
    entry["value"] = cpd::state_object(fact);
    list.push_back(std::move(entry));
  }
  nlohmann::json view = nlohmann::json::object();
  view["facts"] = std::move(list);
  view["provider"] = std::string(id);
  view["trust"] = std::string(trust_class_name(trust));
  view["version"] = std::string(version);
  return view;
}

CheckedFacts check_provider_facts(const ProviderDescriptor& descriptor, std::vector<ContextFact> facts) {
  CheckedFacts checked;
  if (auto reason = cpd::check_fact_keys(facts)) {
    checked.failure = ProviderFailureKind{ProviderFailureKind::Kind::InvalidFacts, std::move(*reason), 0, 0};
    return checked;
  }
  nlohmann::json view = provider_model_view(descriptor.id, descriptor.version, descriptor.trust, facts);
  const std::uint64_t bytes = view.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
  if (bytes > descriptor.max_bytes) {
    checked.failure = ProviderFailureKind{ProviderFailureKind::Kind::BudgetExceeded, {}, descriptor.max_bytes, bytes};
    return checked;
  }
  checked.facts = std::move(facts);
  checked.model_view = std::make_shared<const nlohmann::json>(std::move(view));
  return checked;
}

CheckedFacts CheckedFactsMemo::check(const ProviderDescriptor& descriptor, std::vector<ContextFact> facts) {
  auto kept = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.descriptor.id == descriptor.id; });
  if (kept != kept_.end() && kept->descriptor == descriptor && cpd::same_plain_facts(kept->facts, facts))
    return kept->checked;
  if (kept == kept_.end()) kept = kept_.insert(kept_.end(), Kept{descriptor, {}, {}});
  kept->descriptor = descriptor;
  kept->facts = facts;
  kept->checked = check_provider_facts(descriptor, std::move(facts));
  return kept->checked;
}

std::expected<void, std::string> ContextRegistry::register_provider(std::shared_ptr<const ContextProvider> provider) {
  const ProviderDescriptor d = provider->descriptor();
  if (descriptor_defect(d)) return std::unexpected(descriptor_error_text(d));
  std::lock_guard lock(mutex_);
  if (frozen_) return std::unexpected(std::string("context provider registry is frozen"));
  for (const auto& registered : providers_) {
    if (registered->descriptor().id == d.id) return std::unexpected(fmt::format("duplicate context provider `{}`", d.id));
  }
  providers_.push_back(std::move(provider));
  return {};
}

boost::asio::awaitable<std::expected<std::shared_ptr<const ContextCollection>, std::string>> ContextRegistry::collect(
    CollectionContext context) {
  std::vector<std::shared_ptr<const ContextProvider>> providers;
  std::shared_ptr<util::OneShotEvent> running;
  {
    std::lock_guard lock(mutex_);
    if (result_) {
      auto shared = *result_;
      co_return shared;
    }
    if (collected_) running = collected_;
    frozen_ = true;
    if (!running) {
      collected_ = std::make_shared<util::OneShotEvent>();
      providers = providers_;
    }
  }
  if (running) {
    // Another caller is collecting: its result is this one's too.
    auto first = running->wait();
    co_await std::move(first);
    std::expected<std::shared_ptr<const ContextCollection>, std::string> shared;
    {
      std::lock_guard lock(mutex_);
      shared = *result_;
    }
    co_return shared;
  }
  std::vector<cpd::TaskEntry> entries = cpd::collection_order(providers);

  // Every task starts before the first is awaited, so the providers run concurrently.
  const auto executor = co_await boost::asio::this_coro::executor;
  for (cpd::TaskEntry& entry : entries) {
    // Checked facts need no task; a cancelled collection still goes through the task, which reports it.
    if (!context.cancel.is_cancelled()) entry.checked = entry.provider->checked_facts();
    if (entry.checked || cpd::take_facts_at_hand(*entry.provider, context, *entry.slot)) continue;
    boost::asio::co_spawn(executor, cpd::run_provider_task(entry.provider, context, entry.descriptor.timeout, entry.slot),
                          boost::asio::detached);
  }

  auto collection = std::make_shared<ContextCollection>();
  for (const cpd::TaskEntry& entry : entries) {
    CheckedFacts checked;
    if (entry.checked) {
      checked = *entry.checked;
    } else {
      auto finished = entry.slot->done.wait();
      co_await std::move(finished);
      cpd::TaskOutcome outcome;
      {
        std::lock_guard lock(entry.slot->mutex);
        outcome = std::move(entry.slot->outcome);
      }
      if (outcome.cancelled) co_return finish_collection(std::unexpected(std::string("context collection cancelled")));
      if (outcome.failure) {
        checked.failure = std::move(outcome.failure);
      } else {
        checked = memo_ ? memo_->check(entry.descriptor, std::move(outcome.facts))
                        : check_provider_facts(entry.descriptor, std::move(outcome.facts));
      }
    }
    if (checked.failure) {
      if (entry.descriptor.failure_policy == FailurePolicy::FailClosed)
        co_return finish_collection(std::unexpected(
            fmt::format("context provider `{}` failed: {}", entry.descriptor.id, checked.failure->debug_text())));
      collection->failures.push_back(ProviderFailure{entry.descriptor.id, std::move(*checked.failure)});
      continue;
    }
    collection->providers.push_back(CollectedProvider{entry.descriptor.id, entry.descriptor.version,
                                                      std::move(checked.facts), std::move(checked.model_view),
                                                      entry.descriptor.order, entry.descriptor.trust});
  }
  co_return finish_collection(std::shared_ptr<const ContextCollection>(std::move(collection)));
}

std::expected<std::shared_ptr<const ContextCollection>, std::string> ContextRegistry::finish_collection(
    std::expected<std::shared_ptr<const ContextCollection>, std::string> result) {
  std::shared_ptr<util::OneShotEvent> done;
  std::expected<std::shared_ptr<const ContextCollection>, std::string> shared;
  {
    std::lock_guard lock(mutex_);
    if (!result_) result_ = std::move(result);
    shared = *result_;
    done = collected_;
  }
  if (done) done->set();
  return shared;
}

const ContextFact* lookup_context_fact(std::span<const CollectedProvider> providers, std::string_view provider_id,
                                       std::string_view key) {
  for (const CollectedProvider& provider : providers) {
    if (provider.id != provider_id) continue;
    for (const ContextFact& fact : provider.facts) {
      if (fact.key == key) return &fact;
    }
    return nullptr;
  }
  return nullptr;
}

std::expected<std::optional<std::string>, std::string> optional_prompt_fact(
    std::span<const CollectedProvider> providers, std::string_view provider_id, std::string_view key) {
  const ContextFact* fact = lookup_context_fact(providers, provider_id, key);
  if (!fact) {
    if (provider_id == kSessionMemoryProviderId) return std::optional<std::string>{};
    return std::unexpected(std::string(kOptionalPromptFactInvalid));
  }
  if (fact->state != FactState::known) return std::optional<std::string>{};
  if (!fact->value.is_string()) return std::unexpected(std::string(kOptionalPromptFactInvalid));
  return std::optional<std::string>{fact->value.get<std::string>()};
}

}  // namespace hadrel::agent_core
