#include <hadrel_llm/url_memo.hpp>

#include <hadrel_llm/chat_request.hpp>
#include <hadrel_llm/endpoint_url.hpp>
#include <hadrel_llm/http_attempt.hpp>
#include <hadrel_llm/provider.hpp>

namespace hadrel::llm {

namespace url_memo_detail {

// Everything the endpoint facts depend on. The preset id goes in with its
// length in front and the base URL last, so distinct inputs give distinct keys.
std::string endpoint_key(const Provider& provider, types::ApiStyle protocol) {
  std::string key;
  key.reserve(provider.base_url.size() + 32);
  key += static_cast<char>('0' + api_style_code(protocol));
  if (provider.preset_id) {
    key += std::to_string(provider.preset_id->size());
    key += ':';
    key += *provider.preset_id;
  } else {
    key += '-';
  }
  key += provider.base_url;
  return key;
}

template <typename Map, typename Make>
typename Map::mapped_type kept_or_made(std::mutex& mutex, Map& map, std::string key, const Make& make) {
  {
    std::lock_guard lock(mutex);
    if (auto it = map.find(key); it != map.end()) return it->second;
  }
  // Worked out outside the lock: two callers may both do it, and both get the same facts.
  typename Map::mapped_type made = make();
  std::lock_guard lock(mutex);
  if (map.size() >= kUrlMemoCapacity) map.clear();
  map.insert_or_assign(std::move(key), made);
  return made;
}

}  // namespace url_memo_detail

EndpointFacts endpoint_facts(const Provider& provider, types::ApiStyle protocol) {
  EndpointFacts facts;
  facts.preset = resolve_provider_preset(provider);
  facts.url = build_provider_endpoint_url(provider.base_url, protocol, facts.preset);
  if (auto base = parse_base_url(provider.base_url)) facts.host = std::move(base->host);
  if (facts.url) facts.wire_label = endpoint_wire_label(*facts.url);
  return facts;
}

std::shared_ptr<const EndpointFacts> UrlMemo::endpoint(const Provider& provider, types::ApiStyle protocol) {
  return url_memo_detail::kept_or_made(mutex_, endpoints_, url_memo_detail::endpoint_key(provider, protocol), [&] {
    return std::make_shared<const EndpointFacts>(endpoint_facts(provider, protocol));
  });
}

std::shared_ptr<const RequestTarget> UrlMemo::target(std::string_view url) {
  return url_memo_detail::kept_or_made(mutex_, targets_, std::string(url), [&] {
    return std::make_shared<const RequestTarget>(request_target_of(url));
  });
}

std::shared_ptr<const EndpointFacts> endpoint_facts(UrlMemo* memo, const Provider& provider, types::ApiStyle protocol) {
  if (memo) return memo->endpoint(provider, protocol);
  return std::make_shared<const EndpointFacts>(endpoint_facts(provider, protocol));
}

}  // namespace hadrel::llm
