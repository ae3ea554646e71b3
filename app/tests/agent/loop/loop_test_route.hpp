// The model route of the turn-loop tests: provider "p1", model "m1", Chat
// Completions at the loopback fake provider's "/v1".
#pragma once

#include <hadrel_agent_core/model/model_selection.hpp>

#include <fake_llm_server.hpp>

namespace hadrel::app::agent_loop::loop_test_route {

inline agent_core::ModelSelection fake_chat_route(const tolvane::testing::fake_llm::FakeLlmServer& server) {
  agent_core::ModelSelection route;
  route.provider_id = "p1";
  route.provider_name = "Alpha";
  route.model_id = "m1";
  route.provider.id = "p1";
  route.provider.name = "Alpha";
  route.provider.base_url = server.url("/v1");
  route.provider.api_key = "sk-test-key";
  route.provider.model = "m1";
  route.provider.api_style = types::ApiStyle::chat;
  return route;
}

}  // namespace hadrel::app::agent_loop::loop_test_route
