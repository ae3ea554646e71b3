#include <hadrel_agent_core/model/model_client.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <hadrel_llm/llm_client.hpp>

namespace hadrel::agent_core {

llm::LlmRequest to_llm_request(ModelCompletionRequest request) {
  llm::LlmRequest out;
  // As request_provider(selection), taken apart instead of copied.
  out.provider = std::move(request.selection.provider);
  out.provider.model = std::move(request.selection.model_id);
  out.messages = std::move(request.messages);
  out.tools = std::move(request.tools);
  out.headers = std::move(request.headers);
  out.call_time_limit = request.time_limit;
  out.options = std::move(request.options);
  out.cancel = std::move(request.cancel);
  out.purpose = request.purpose;
  out.trace = std::move(request.trace);
  out.wire_memo = std::move(request.wire_memo);
  return out;
}

llm::LlmCallError classified_call_error(std::optional<std::uint16_t> status, std::string_view text) {
  llm::LlmError classified = llm::classify_llm_error(status, text);
  llm::LlmCallError out;
  out.kind = std::move(classified.kind);
  out.message = std::move(classified.message);
  out.detail = std::move(classified.detail);
  out.retry_after_ms = classified.retry_after_ms;
  out.quota_block = std::move(classified.quota_block);
  out.retryable = classified.retryable;
  return out;
}

BlockingPoolModelClient::BlockingPoolModelClient(std::shared_ptr<llm::LlmClient> client,
                                                 boost::asio::any_io_executor blocking_pool)
    : client_(std::move(client)), pool_(std::move(blocking_pool)) {}

boost::asio::awaitable<ModelCallResult> BlockingPoolModelClient::complete(ModelCompletionRequest request,
                                                                          llm::LlmEventSink on_item) {
  // The blocking call runs on the pool; its result goes back to the caller's executor.
  auto start = [pool = pool_, client = client_, request = to_llm_request(std::move(request)),
                on_item = std::move(on_item)](auto handler) mutable {
    boost::asio::post(pool, [handler = std::move(handler), client = std::move(client), request = std::move(request),
                             on_item = std::move(on_item)]() mutable {
      ModelCallResult result = client->complete(std::move(request), on_item);
      auto home = boost::asio::get_associated_executor(handler);
      boost::asio::dispatch(home, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(ModelCallResult)>(
      std::move(start), boost::asio::use_awaitable);
}

}  // namespace hadrel::agent_core
