// What a model request reads from its provider's base URL and from its
// endpoint URL, worked out once per text and kept by the client that sends it:
// every turn of a run goes to the same endpoint, and each of these facts took
// a URL parse of its own on every request. Each fact is a function of the
// texts it is keyed by (and of the built-in presets, fixed for the process),
// so a kept fact is always the one a fresh parse would give.
//
// Safe for concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <hadrel_llm/upstream_error.hpp>
#include <hadrel_types/provider_presets.hpp>

namespace hadrel::llm {

struct Provider;
struct RequestTarget;

// The endpoint of one wire protocol for a provider's base URL and preset id.
struct EndpointFacts {
  const types::ProviderPreset* preset = nullptr;  // resolve_provider_preset
  UpstreamResult<std::string> url;                // build_provider_endpoint_url
  std::optional<std::string> host;                // the base URL's host when it validates
  std::string_view wire_label;                    // endpoint_wire_label(url), when it was built
};

// The facts worked out afresh, as without a memo.
EndpointFacts endpoint_facts(const Provider& provider, types::ApiStyle protocol);

inline constexpr std::size_t kUrlMemoCapacity = 64;

class UrlMemo {
 public:
  std::shared_ptr<const EndpointFacts> endpoint(const Provider& provider, types::ApiStyle protocol);
  // request_target_of(url).
  std::shared_ptr<const RequestTarget> target(std::string_view url);

 private:
  std::mutex mutex_;
  // Cleared whole when full: providers are few, and a cleared entry is only worked out again.
  std::unordered_map<std::string, std::shared_ptr<const EndpointFacts>> endpoints_;
  std::unordered_map<std::string, std::shared_ptr<const RequestTarget>> targets_;
};

// The memo's facts when there is a memo, else fresh ones.
std::shared_ptr<const EndpointFacts> endpoint_facts(UrlMemo* memo, const Provider& provider, types::ApiStyle protocol);

}  // namespace hadrel::llm
