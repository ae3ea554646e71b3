// Drives agent runs of the real core over JSON-RPC: requests are matched to
// their answers by id while the `event.agent` notifications that arrive in
// between are kept, so a run scenario reads as start, call, collect until `done`.
#pragma once

#include <chrono>
#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fake_llm_server.hpp>
#include <fake_llm_wires.hpp>

#include "core_fixture.hpp"

namespace tolvane::e2e {

// The payload type of an event.agent frame, or "" for other frames.
inline std::string agent_event_type(const nlohmann::json& frame) {
  if (frame.value("method", "") != "event.agent") return "";
  return frame["params"]["payload"].value("type", "");
}

class AgentRunTest : public CoreTest {
 protected:
  static constexpr std::chrono::seconds kWait{20};

  // Sends a request and returns its answer; notifications read meanwhile are kept.
  nlohmann::json request(const std::string& method, nlohmann::json params = nlohmann::json::object()) {
    const int id = next_id_++;
    nlohmann::json frame{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    EXPECT_TRUE(core_->write_line(frame.dump()));
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto next = read_frame();
      if (!next) break;
      if (next->contains("id") && (*next)["id"] == id) return *next;
      pending_.push_back(std::move(*next));
    }
    ADD_FAILURE() << "no answer to " << method << "\n" << core_->stderr_text();
    return nlohmann::json::object();
  }

  nlohmann::json result_of(const std::string& method, nlohmann::json params = nlohmann::json::object()) {
    auto answer = request(method, std::move(params));
    EXPECT_TRUE(answer.contains("result")) << method << ": " << answer.dump();
    return answer.value("result", nlohmann::json());
  }

  // The loopback fake saved as the default provider through the provider commands.
  void save_default_provider(const std::string& base_url, const std::string& api_style,
                             const std::string& api_key = "sk-e2e-secret-0123456789") {
    api_key_ = api_key;
    nlohmann::json provider{{"id", "fake"},     {"name", "Fake"},      {"baseUrl", base_url},
                            {"apiKey", api_key}, {"model", "fake-model"}, {"models", {"fake-model"}},
                            {"isDefault", true}, {"apiStyle", api_style}};
    auto saved = request("command.invoke", {{"command", "save_provider"}, {"args", {{"provider", provider}}}});
    ASSERT_TRUE(saved.contains("result")) << saved.dump();
  }

  std::string create_session() {
    auto session = result_of("session.create", {{"title", "e2e"}});
    return session.value("id", "");
  }

  // Starts the core with a new session and `server` on the Chat wire as the default provider.
  void start_with_chat_provider(const tolvane::testing::fake_llm::FakeLlmServer& server, std::string& session) {
    namespace fake_llm = tolvane::testing::fake_llm;
    start();
    session = create_session();
    ASSERT_FALSE(session.empty());
    save_default_provider(server.url(fake_llm::wire_base(fake_llm::Wire::chat)), fake_llm::wire_style(fake_llm::Wire::chat));
  }

  // agent.run's answer (result or error).
  nlohmann::json start_run(const std::string& goal, nlohmann::json context) {
    return request("agent.run", {{"goal", goal}, {"context", std::move(context)}});
  }

  // The run's event.agent frames up to and including its `done`.
  std::vector<nlohmann::json> collect_until_done(const std::string& run_id) {
    std::vector<nlohmann::json> events;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto next = take_frame();
      if (!next) break;
      if (next->value("method", "") != "event.agent" || (*next)["params"].value("runId", "") != run_id) continue;
      events.push_back(*next);
      if (agent_event_type(*next) == "done") return events;
    }
    ADD_FAILURE() << "no done event for " << run_id << "\n" << core_->stderr_text();
    return events;
  }

  // Waits for the run's first event of one of `types` and returns it.
  std::optional<nlohmann::json> wait_for_event(const std::string& run_id, const std::vector<std::string>& types) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto next = take_frame();
      if (!next) break;
      all_events_.push_back(*next);
      if ((*next)["params"].value("runId", "") != run_id) continue;
      if (std::find(types.begin(), types.end(), agent_event_type(*next)) != types.end()) return next;
    }
    return std::nullopt;
  }

  static std::vector<std::string> types_of(const std::vector<nlohmann::json>& events) {
    std::vector<std::string> types;
    for (const auto& e : events) types.push_back(agent_event_type(e));
    return types;
  }

  // Everything the core wrote so far must be free of the provider's key.
  void expect_no_key_leak(const std::vector<nlohmann::json>& frames) {
    ASSERT_FALSE(api_key_.empty());
    for (const auto& f : frames) EXPECT_EQ(f.dump().find(api_key_), std::string::npos) << f.dump();
    for (const auto& f : all_events_) EXPECT_EQ(f.dump().find(api_key_), std::string::npos) << f.dump();
    EXPECT_EQ(core_->stderr_text().find(api_key_), std::string::npos);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data_dir_.path())) {
      if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
      std::ifstream in(entry.path());
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text.find(api_key_), std::string::npos) << entry.path();
    }
  }

 private:
  std::optional<nlohmann::json> read_frame() {
    auto line = core_->read_line(kWait);
    if (!line) return std::nullopt;
    return nlohmann::json::parse(*line, nullptr, false);
  }
  std::optional<nlohmann::json> take_frame() {
    if (!pending_.empty()) {
      auto front = std::move(pending_.front());
      pending_.pop_front();
      return front;
    }
    return read_frame();
  }

  int next_id_ = 100;
  std::deque<nlohmann::json> pending_;
  std::vector<nlohmann::json> all_events_;
  std::string api_key_;
};

}  // namespace tolvane::e2e
