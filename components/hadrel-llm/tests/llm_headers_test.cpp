// Every public header compiles on its own and together.
#include <hadrel_llm/anthropic_request.hpp>
#include <hadrel_llm/anthropic_stream.hpp>
#include <hadrel_llm/attempt_diagnostics.hpp>
#include <hadrel_llm/attempt_usage.hpp>
#include <hadrel_llm/error_payloads.hpp>
#include <hadrel_llm/http_attempt.hpp>
#include <hadrel_llm/llm_client.hpp>
#include <hadrel_llm/llm_timeouts.hpp>
#include <hadrel_llm/llm_types.hpp>
#include <hadrel_llm/provider.hpp>
#include <hadrel_llm/request_helpers.hpp>
#include <hadrel_llm/sse_decoder.hpp>
#include <hadrel_llm/upstream_error.hpp>
