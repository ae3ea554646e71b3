// Fakes for the tool-list tests: a tool known by its name and schema, makers
// for every built-in name, a scoped environment variable and a coroutine driver.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <hadrel_lib/agent/tools/builtin_tool_registry.hpp>
#include <hadrel_lib/agent/tools/computer_use_tools.hpp>
#include <scoped_env.hpp>

namespace hadrel::app::agent_tools::tool_list_fakes {

class NamedTool final : public tools_core::AgentTool {
 public:
  NamedTool(std::string name, nlohmann::json schema, tools_core::ExecutionHints hints = {})
      : name_(std::move(name)), schema_(std::move(schema)), hints_(std::move(hints)) {}
  tools_core::ToolDefinition definition() const override {
    tools_core::ToolDefinition d;
    d.name = name_;
    d.description = "does " + name_;
    d.input_schema = schema_;
    d.read_only = true;
    return d;
  }
  tools_core::ExecutionHints execution_hints() const override { return hints_; }
  boost::asio::awaitable<tools_core::ToolOutput> execute(nlohmann::json, const tools_core::ToolContext&) const override {
    co_return tools_core::tool_output_text("ran " + name_);
  }

 private:
  std::string name_;
  nlohmann::json schema_;
  tools_core::ExecutionHints hints_;
};

inline nlohmann::json plain_schema() { return {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}; }
inline nlohmann::json target_schema() {
  return {{"type", "object"},
          {"properties", {{"target", {{"type", "string"}, {"enum", {"embedded", "chrome"}}}}, {"url", {{"type", "string"}}}}}};
}

inline ToolHandle named(std::string name, nlohmann::json schema = plain_schema()) {
  return std::make_shared<NamedTool>(std::move(name), std::move(schema));
}

// Makers for every built-in, browser, computer-use and optional name; the
// browser tools except browser_advance take a `target`.
inline BuiltinToolMakers every_tool_makers() {
  BuiltinToolMakers makers;
  auto add = [&](std::string_view name, nlohmann::json schema) {
    makers.add(std::string(name), [n = std::string(name), schema] { return named(n, schema); });
  };
  for (std::string_view name : kCoreToolNames) add(name, plain_schema());
  for (std::string_view name : kBrowserToolNames) add(name, name == "browser_advance" ? plain_schema() : target_schema());
  for (std::string_view name : kComputerUseToolNames) add(name, plain_schema());
  add(kSearchToolOutputName, plain_schema());
  add("queue_channel_delivery", plain_schema());
  add("get_channel_delivery", plain_schema());
  return makers;
}

inline std::vector<std::string> names_of(const ToolList& tools) {
  std::vector<std::string> names;
  for (const ToolHandle& tool : tools) names.push_back(tool->definition().name);
  return names;
}

template <class Names>
std::vector<std::string> strings(const Names& names) {
  return std::vector<std::string>(names.begin(), names.end());
}

using ScopedEnv = tolvane::testing::ScopedEnv;

template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return done.get();
}

}  // namespace hadrel::app::agent_tools::tool_list_fakes
