// The JSON-RPC 2.0 wire records of the stdio host: the request
// with its id rules, the response, error and notification records, their compact
// encoding, and the errors that the host itself produces.
// Plain values; every function here is safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace hadrel::device_agent {

// Content of one input frame may hold at most this many bytes (4 MiB).
inline constexpr std::size_t kMaxFrameBytes = 4'194'304;

// JSON-RPC error codes. -32001, -32002 and -32003 are also used by the agent
// backend with messages of its own (run limits, "no running agent to pause",
// "agent is not paused"), so they do not always mean the host's own errors.
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;
inline constexpr std::int32_t kHostTokenRequired = -32001;
inline constexpr std::int32_t kCapacityExhausted = -32002;
inline constexpr std::int32_t kAgentNotPaused = -32003;

// A string id (kept byte for byte) or a signed 64-bit number id.
using RequestId = std::variant<std::string, std::int64_t>;

// The `params` member as received: checked JSON text, turned into values only
// where a method reads it. A large value a method ignores, or parts of it that
// its record does not know, cost no memory.
class RpcParams {
 public:
  RpcParams() = default;  // the member was absent: reads as JSON null
  // REQUIRES: `text` is exactly one valid JSON value (the frame decoder checked it).
  static RpcParams from_checked_text(std::string text) { return RpcParams(std::move(text)); }
  static RpcParams from_json(const nlohmann::json& value) { return RpcParams(value.dump()); }

  bool is_absent() const noexcept { return text_.empty(); }
  const std::string& text() const noexcept { return text_; }
  // The whole value; JSON null when absent.
  nlohmann::json to_json() const;
  // The value of member `key` when the params are an object and that member
  // (the last one of duplicates) is a string; none otherwise.
  std::optional<std::string> string_member(std::string_view key) const;

 private:
  explicit RpcParams(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// One decoded input frame, fields in wire order.
struct RpcRequest {
  std::string jsonrpc;
  std::string method;
  RpcParams params;             // absent (JSON null) when the member is absent
  std::optional<RequestId> id;  // nullopt = the member was JSON null ("no id")
};

struct RpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;  // omitted from the wire when nullopt
};

// A result already in its compact wire form, written as it stands: answers
// given on the reading thread skip building a JSON tree just to encode it.
struct EncodedJson {
  std::string text;
};

// Exactly one of result and error; `id` nullopt is written as JSON null.
struct RpcResponse {
  std::optional<RequestId> id;
  std::variant<nlohmann::json, RpcError, EncodedJson> outcome;
};

// Decodes a whole frame (not trimmed; surrounding JSON white space is allowed).
// The error is the reader's description ending in " at line L column C".
std::expected<RpcRequest, std::string> deserialize_rpc_request(std::string_view frame);

// After a failed decode: the frame's "id" member when the frame is a JSON object
// whose "id" is a string or an integer within the signed 64-bit range.
std::optional<RequestId> peek_request_id(std::string_view frame);

// Append the record's compact JSON (no line feed) to `out`. Member order is
// fixed: jsonrpc, id, result|error; code, message, data; jsonrpc, method, params.
// Generic values are written with members in ascending byte order. Returns false
// (leaving `out` as it was) when a value cannot be encoded, e.g. invalid UTF-8.
bool encode_rpc_response(const RpcResponse& response, std::string& out);
bool encode_rpc_notification(std::string_view method, const nlohmann::json& params, std::string& out);

// One value, or one string, appended in the form the encoders above write;
// false (leaving `out` as it was) when it cannot be encoded.
bool encode_json_value(const nlohmann::json& value, std::string& out);
bool encode_json_string(std::string_view text, std::string& out);

// JSON text of an id: a number or a quoted string.
nlohmann::json request_id_to_json(const std::optional<RequestId>& id);

// One constructor per row of the host error table.
RpcError rpc_error_invalid_utf8();               // -32700, "stdio request frame must be valid UTF-8"
RpcError rpc_error_decode(std::string message);  // -32700, the reader's description
RpcError rpc_error_frame_too_large();            // -32600, "stdio request frame exceeds 4194304 bytes"
RpcError rpc_error_null_id();                    // -32600, "JSON-RPC request id must be a string or number"
RpcError rpc_error_token_required();             // -32001, data {"code":"stdio-token-required"}
RpcError rpc_error_overloaded();                 // -32002, data {"code":"stdio-overloaded","retryable":true}
RpcError rpc_error_handler_panicked();           // -32603, "handler panicked"

RpcResponse stdio_error_response(std::optional<RequestId> id, RpcError error);

}  // namespace hadrel::device_agent
