// Shared pieces of the tool tests: a small runtime to drive coroutines and a
// scriptable tool that counts which operations were called.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <hadrel_tools_core/types/agent_tool.hpp>
#include <hadrel_util/runtime.hpp>

namespace hadrel::tools_core::tool_test_support {

inline std::unique_ptr<util::Runtime> small_runtime() {
  util::RuntimeOptions options;
  options.worker_threads = 1;
  options.blocking_threads = 1;
  auto runtime = util::Runtime::create(std::move(options));
  EXPECT_TRUE(runtime.has_value());
  return std::move(*runtime);
}

struct ToolCalls {
  std::atomic<int> permission{0};
  std::atomic<int> execute{0};
};

// A tool whose definition, hints and permission answer a test sets.
class ScriptedTool final : public AgentTool {
 public:
  ScriptedTool(std::string name, bool read_only, bool destructive, std::shared_ptr<ToolCalls> calls)
      : name_(std::move(name)), read_only_(read_only), destructive_(destructive), calls_(std::move(calls)) {}

  ToolDefinition definition() const override {
    ToolDefinition def;
    def.name = name_;
    def.description = "scripted " + name_;
    def.input_schema = {{"type", "object"}, {"properties", nlohmann::json::object()}, {"required", nlohmann::json::array()}};
    def.read_only = read_only_;
    def.destructive = destructive_;
    def.idempotent = true;
    return def;
  }
  ExecutionHints execution_hints() const override {
    ExecutionHints hints;
    if (hidden) hints.discovery = ToolDiscovery::hidden;
    return hints;
  }
  boost::asio::awaitable<PermissionProfileResult> permission_profile(const nlohmann::json& arguments,
                                                                     const ToolContext& context) const override {
    ++calls_->permission;
    if (refusal) co_return std::unexpected(*refusal);
    co_return co_await AgentTool::permission_profile(arguments, context);
  }
  boost::asio::awaitable<ToolOutput> execute(nlohmann::json, const ToolContext&) const override {
    ++calls_->execute;
    co_return tool_output_text("ran");
  }

  bool hidden = false;
  std::optional<ToolOutput> refusal;

 private:
  std::string name_;
  bool read_only_;
  bool destructive_;
  std::shared_ptr<ToolCalls> calls_;
};

}  // namespace hadrel::tools_core::tool_test_support
