#include <hadrel_lib/agent/setup/plugin_mcp_tools.hpp>

#include <hadrel_tools_core/arg_checks/clamped_arg.hpp>
#include <hadrel_util/text.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_setup {
namespace plugin_mcp_tools_detail {

using tools_core::ToolDefinition;
using tools_core::ToolOutput;

constexpr std::string_view kNoMatch = "未匹配到当前run已授权的插件MCP工具";
constexpr std::size_t kDefaultSearchLimit = 8;
constexpr std::size_t kMaxSearchLimit = 30;
constexpr std::size_t kSchemaChars = 800;

std::string text_argument(const nlohmann::json& arguments, const char* key) {
  if (!arguments.is_object()) return {};
  auto it = arguments.find(key);
  return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::string current;
  std::size_t pos = 0;
  while (pos < query.size()) {
    const std::size_t start = pos;
    const char32_t cp = util::next_code_point(query, pos);
    if (util::is_unicode_white_space(cp)) {
      if (!current.empty()) terms.push_back(std::exchange(current, {}));
      continue;
    }
    current.append(query.substr(start, pos - start));
  }
  if (!current.empty()) terms.push_back(std::move(current));
  return terms;
}

// The first n code points of the text.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) util::next_code_point(text, pos);
  return text.substr(0, pos);
}

struct Candidate {
  const PluginCatalogueSnapshot::Indexed* tool = nullptr;
  std::size_t score = 0;
};

std::string render(const PluginMcpToolEntry& e) {
  std::string schema;
  try {
    schema = first_chars(e.tool.input_schema.dump(), kSchemaChars);
  } catch (...) {
    schema.clear();
  }
  return fmt::format("- **{}** (server={})\n  {}\n  schema: {}", e.name, e.server, e.tool.description, schema);
}

// A listed tool called through the catalog that listed it: only listed tools
// of ready servers, within the catalog's call limit; every outcome an output.
boost::asio::awaitable<ToolOutput> call_listed_tool(std::shared_ptr<extensions::PluginMcpCatalog> catalog,
                                                    std::string server, std::string tool, nlohmann::json input,
                                                    const tools_core::ToolContext& context) {
  auto calling = catalog->call_tool(std::move(server), std::move(tool), std::move(input), context.cancellation);
  auto called = co_await std::move(calling);
  if (!called) co_return tools_core::tool_output_error(std::move(called.error().message));
  std::string text = extensions::mcp_call_result_text(*called);
  co_return extensions::mcp_call_result_is_error(*called) ? tools_core::tool_output_error(std::move(text))
                                                          : tools_core::tool_output_text(std::move(text));
}

class SearchPluginMcpTool final : public tools_core::AgentTool {
 public:
  explicit SearchPluginMcpTool(std::shared_ptr<PluginCatalogueSnapshot> tools) : tools_(std::move(tools)) {}

  ToolDefinition definition() const override {
    ToolDefinition d;
    d.name = std::string(kSearchPluginMcpToolName);
    d.description = "Search tools exposed by this run's authorized Codex plugins. ";
    if (const auto n = tools_->diagnostics().size(); n > 0) {
      d.description += fmt::format("{} plugin MCP component(s) were unavailable; inspect plugin runtime diagnostics.", n);
    }
    d.input_schema = {{"type", "object"},
                      {"properties", {{"query", {{"type", "string"}}}, {"limit", {{"type", "integer"}}}}},
                      {"required", {"query"}}};
    d.read_only = true;
    d.destructive = false;
    d.idempotent = true;
    return d;
  }

  boost::asio::awaitable<ToolOutput> execute(nlohmann::json arguments, const tools_core::ToolContext&) const override {
    co_return search(arguments);
  }

 private:
  ToolOutput search(const nlohmann::json& arguments) const {
    const std::string raw = text_argument(arguments, "query");
    const std::string query = util::ascii_lower(util::trim_unicode(raw));
    if (query.empty()) return tools_core::tool_output_error("query 不能为空");
    const std::size_t limit = tools_core::clamped_arg(arguments, "limit", kDefaultSearchLimit, 1, kMaxSearchLimit);

    std::vector<std::string> errors;
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < tools_->catalogs.size(); ++i) {
      if (tools_->catalogs[i]->is_closed()) {
        errors.emplace_back(extensions::kPluginMcpCatalogClosed);
        continue;
      }
      for (const auto& [name, tool] : tools_->by_name) {
        if (tool.catalog == i) candidates.push_back(Candidate{&tool, 0});
      }
    }
    if (candidates.empty()) {
      if (!errors.empty()) return tools_core::tool_output_error(fmt::format("{}", fmt::join(errors, "; ")));
      const auto diagnostics = tools_->diagnostics();
      if (!diagnostics.empty()) {
        std::vector<std::string> rendered;
        for (const auto& d : diagnostics) rendered.push_back(fmt::format("{} [{}] {}", d.scope, d.code, d.message));
        return tools_core::tool_output_error(fmt::format("{}", fmt::join(rendered, "; ")));
      }
      return tools_core::tool_output_text(std::string(kNoMatch));
    }

    const std::vector<std::string> terms = query_terms(query);
    for (auto& c : candidates) {
      const auto& e = c.tool->entry;
      const std::string match = util::ascii_lower(fmt::format("{} {} {} {}", e.name, e.server, e.tool.name, e.tool.description));
      c.score = static_cast<std::size_t>(
          std::count_if(terms.begin(), terms.end(), [&](const auto& t) { return match.find(t) != std::string::npos; }));
    }
    std::erase_if(candidates, [](const Candidate& c) { return c.score == 0; });
    if (candidates.empty()) return tools_core::tool_output_text(std::string(kNoMatch));
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      if (a.score != b.score) return a.score > b.score;
      return a.tool->entry.name < b.tool->entry.name;
    });
    if (candidates.size() > limit) candidates.resize(limit);
    std::vector<std::string> blocks;
    for (const auto& c : candidates) blocks.push_back(render(c.tool->entry));
    return tools_core::tool_output_text(fmt::format("{}", fmt::join(blocks, "\n\n")));
  }

  std::shared_ptr<PluginCatalogueSnapshot> tools_;
};

class UsePluginMcpTool final : public tools_core::AgentTool {
 public:
  explicit UsePluginMcpTool(std::shared_ptr<PluginCatalogueSnapshot> tools) : tools_(std::move(tools)) {}

  ToolDefinition definition() const override {
    ToolDefinition d;
    d.name = std::string(kUsePluginMcpToolName);
    d.description = "Call an exact pmcp_ tool name returned by search_plugin_mcp_tool.";
    d.input_schema = {{"type", "object"},
                      {"properties", {{"tool_name", {{"type", "string"}}}, {"tool_input", {{"type", "object"}}}}},
                      {"required", {"tool_name"}}};
    d.read_only = false;
    d.destructive = true;
    d.idempotent = false;
    return d;
  }

  boost::asio::awaitable<ToolOutput> execute(nlohmann::json arguments, const tools_core::ToolContext& context) const override {
    const std::string raw = text_argument(arguments, "tool_name");
    const std::string name(util::trim_unicode(raw));
    auto it = tools_->by_name.find(name);
    if (it == tools_->by_name.end()) {
      co_return tools_core::tool_output_error(fmt::format("未找到插件MCP工具 `{}`；请先调用search_plugin_mcp_tool", name));
    }
    nlohmann::json input = nlohmann::json::object();
    if (arguments.is_object() && arguments.contains("tool_input")) input = arguments.at("tool_input");
    const auto& target = it->second;
    auto calling = call_listed_tool(tools_->catalogs.at(target.catalog), target.entry.server, target.entry.tool.name,
                                    std::move(input), context);
    co_return co_await std::move(calling);
  }

 private:
  std::shared_ptr<PluginCatalogueSnapshot> tools_;
};

// One listed tool offered under its exposed name. A server's own hints are
// not trusted: every call is treated as one that may change things.
class PluginMcpDirectTool final : public tools_core::AgentTool {
 public:
  PluginMcpDirectTool(std::shared_ptr<PluginCatalogueSnapshot> tools, std::size_t index)
      : tools_(std::move(tools)), index_(index) {}

  ToolDefinition definition() const override {
    const auto& listed = tools_->listed.at(index_);
    ToolDefinition d;
    d.name = listed.entry.name;
    d.description = fmt::format("[plugin-mcp:{}] {}", tools_->plugin_labels.at(listed.catalog), listed.entry.tool.description);
    d.input_schema = listed.entry.tool.input_schema;
    d.read_only = false;
    d.destructive = true;
    d.idempotent = false;
    return d;
  }

  boost::asio::awaitable<ToolOutput> execute(nlohmann::json arguments, const tools_core::ToolContext& context) const override {
    const auto& listed = tools_->listed.at(index_);
    if (arguments.is_null()) arguments = nlohmann::json::object();
    auto calling = call_listed_tool(tools_->catalogs.at(listed.catalog), listed.entry.server, listed.entry.tool.name,
                                    std::move(arguments), context);
    co_return co_await std::move(calling);
  }

 private:
  std::shared_ptr<PluginCatalogueSnapshot> tools_;
  std::size_t index_;
};

}  // namespace plugin_mcp_tools_detail

using namespace plugin_mcp_tools_detail;

void PluginCatalogueSnapshot::add_diagnostic(PluginDiagnostic diagnostic) {
  std::lock_guard lock(mutex_);
  diagnostics_.push_back(std::move(diagnostic));
}

std::vector<PluginDiagnostic> PluginCatalogueSnapshot::diagnostics() const {
  std::lock_guard lock(mutex_);
  return diagnostics_;
}

std::vector<tools_core::ToolHandle> plugin_mcp_agent_tools(std::shared_ptr<PluginCatalogueSnapshot> tools) {
  if (!tools || (tools->catalogs.empty() && tools->diagnostics().empty())) return {};
  return {std::make_shared<SearchPluginMcpTool>(tools), std::make_shared<UsePluginMcpTool>(tools)};
}

std::vector<tools_core::ToolHandle> plugin_mcp_direct_tools(std::shared_ptr<PluginCatalogueSnapshot> tools) {
  std::vector<tools_core::ToolHandle> out;
  if (!tools) return out;
  for (std::size_t i = 0; i < tools->listed.size(); ++i) out.push_back(std::make_shared<PluginMcpDirectTool>(tools, i));
  return out;
}

}  // namespace hadrel::app::agent_setup
#pragma GCC diagnostic pop
