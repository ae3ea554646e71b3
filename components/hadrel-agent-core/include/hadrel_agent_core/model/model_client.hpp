// The run's model client: one asynchronous completion call per request,
// sent to the provider and model of a `ModelSelection`, with every streamed
// item handed to the caller's consumer as it arrives. Implementations are
// shared by all tasks of a run: safe for concurrent use.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <hadrel_agent_core/model/model_selection.hpp>
#include <hadrel_llm/llm_types.hpp>
#include <hadrel_llm/upstream_error.hpp>
#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::llm {
class LlmClient;
}

namespace hadrel::agent_core {

struct ModelCompletionRequest {
  ModelSelection selection;
  llm::SharedList<llm::LlmMessage> messages;
  llm::SharedList<llm::LlmToolDef> tools;  // none for side calls
  llm::HeaderList headers;             // extra request headers
  std::optional<nlohmann::json> options;  // provider extras and parameters such as max_tokens
  util::CancellationToken cancel;
  std::optional<llm::CallTimeLimit> time_limit;
  llm::LlmCallPurpose purpose{};
  std::shared_ptr<llm::LlmTraceBuffer> trace;
  std::shared_ptr<llm::ChatWireMemo> wire_memo;  // the run's kept Chat message texts
};

using ModelCallResult = std::expected<llm::LlmCompletion, llm::LlmCallError>;

class LlmModelClient {
 public:
  virtual ~LlmModelClient() = default;
  // `on_item` is called for every streamed item, in order, possibly on
  // another thread than the caller's; it must not block.
  virtual boost::asio::awaitable<ModelCallResult> complete(ModelCompletionRequest request,
                                                           llm::LlmEventSink on_item) = 0;
};

// The model client over the HTTP LLM client; each call runs on `blocking_pool`
// (the client blocks while it streams). Cancelling the request's token stops
// the transfer.
class BlockingPoolModelClient final : public LlmModelClient {
 public:
  BlockingPoolModelClient(std::shared_ptr<llm::LlmClient> client, boost::asio::any_io_executor blocking_pool);
  boost::asio::awaitable<ModelCallResult> complete(ModelCompletionRequest request, llm::LlmEventSink on_item) override;

 private:
  std::shared_ptr<llm::LlmClient> client_;
  boost::asio::any_io_executor pool_;
};

// The LLM client's request for a model-client request.
llm::LlmRequest to_llm_request(ModelCompletionRequest request);

// The error the LLM client's classification gives a status and a text.
llm::LlmCallError classified_call_error(std::optional<std::uint16_t> status, std::string_view text);

}  // namespace hadrel::agent_core
