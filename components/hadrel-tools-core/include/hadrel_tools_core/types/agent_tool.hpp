// The interface of every built-in agent tool. Its operations come in a fixed
// order that the dispatch pipeline and every tool table follow. Tools are
// shared by all calls of a run and may be called concurrently: they keep no
// mutable state of their own. No operation throws; failures are error outputs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <hadrel_db/connection.hpp>
#include <hadrel_tools_core/types/tool_context.hpp>
#include <hadrel_tools_core/types/tool_records.hpp>

namespace hadrel::tools_core {

// The main database as the dispatch pipeline opened it: a connection or the error of opening it.
using MainDbOpening = db::DbResult<db::DbConnection>;
// A durable receipt, no receipt, or the failure text of reading one.
using ReceiptResult = std::expected<std::optional<nlohmann::json>, std::string>;
// The call's profile, or the output that ends the call before it runs.
using PermissionProfileResult = std::expected<ToolPermissionProfile, ToolOutput>;

class AgentTool {
 public:
  virtual ~AgentTool() = default;

  // 1. Built afresh on every call; cheap and free of side effects.
  virtual ToolDefinition definition() const = 0;
  // 2. Default: no capability ids, not demand-gated, deferred discovery.
  virtual ExecutionHints execution_hints() const;
  // 1-2. A value that stays the same for as long as definition() and
  // execution_hints() give the same values, so a run may keep them between
  // requests; none (the default) when they may change at any call.
  virtual std::optional<std::uint64_t> definition_version() const { return std::nullopt; }
  // 3. Default: derived from the read-only hint.
  virtual ToolEffectProfile effect_profile() const;
  // 4. Only for receipt-capable tools, after an output that is not an error.
  //    Default: no receipt, at once.
  virtual boost::asio::awaitable<ReceiptResult> read_receipt(MainDbOpening& main_db, const ToolContext& context) const;
  // 5. Default: the profile derived from the tool's own definition, at once.
  virtual boost::asio::awaitable<PermissionProfileResult> permission_profile(const nlohmann::json& arguments,
                                                                             const ToolContext& context) const;
  // 6. The arguments as the model wrote them (after repair), owned by the call;
  //    the context is borrowed until the returned task completes.
  virtual boost::asio::awaitable<ToolOutput> execute(nlohmann::json arguments, const ToolContext& context) const = 0;
};

}  // namespace hadrel::tools_core
