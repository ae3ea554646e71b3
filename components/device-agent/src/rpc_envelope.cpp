#include <charconv>

#include <fmt/format.h>

#include <device_agent/frame_json_reader.hpp>
#include <device_agent/rpc_envelope.hpp>
#include <hadrel_util/json_text.hpp>
#include <limits>

namespace hadrel::device_agent {
namespace {
namespace rpc_envelope_impl {

constexpr std::string_view kIdExpected = "a JSON-RPC id (string, number, or null)";
constexpr std::string_view kStringExpected = "a string";
constexpr std::string_view kRequestExpected = "struct RpcRequest";
constexpr std::string_view kRequestLengthExpected = "struct RpcRequest with 4 elements";
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

JsonReadError missing_field(std::string_view name) {
  return JsonReadError::custom(fmt::format("missing field `{}`", name));
}
JsonReadError duplicate_field(std::string_view name) {
  return JsonReadError::custom(fmt::format("duplicate field `{}`", name));
}

// The `id` member, read like a generic value checked by the id rules: only
// a string, an integer within i64 or null are accepted.
JsonRead<std::optional<RequestId>> read_request_id(FrameJsonReader& reader) {
  const auto p = reader.peek_after_whitespace();
  if (!p) return std::unexpected(reader.peek_error("EOF while parsing a value"));
  switch (*p) {
    case 'n': {
      auto null = reader.read_value();
      if (!null) return std::unexpected(std::move(null.error()));
      return std::optional<RequestId>{};
    }
    case '"': {
      reader.eat();
      auto text = reader.read_string_body();
      if (!text) return std::unexpected(std::move(text.error()));
      return std::optional<RequestId>{RequestId{std::move(*text)}};
    }
    case '[':
    case '{': {
      if (auto ok = reader.enter_container(); !ok) return std::unexpected(std::move(ok.error()));
      reader.eat();
      auto error = JsonReadError::custom(invalid_type_text(*p == '[' ? "sequence" : "map", kIdExpected));
      // The visitor refuses at once; the closing is still looked at (its own
      // problem is dropped) before the refusal gets its place.
      (void)(*p == '[' ? reader.end_array() : reader.end_object());
      reader.leave_container();
      return std::unexpected(reader.fix_position(std::move(error)));
    }
    case 't':
    case 'f':
      return std::unexpected(reader.invalid_type_at_peek(kIdExpected));
    default:
      break;
  }
  if (*p != '-' && (*p < '0' || *p > '9')) return std::unexpected(reader.peek_error("expected value"));
  auto number = reader.read_number();
  if (!number) return std::unexpected(std::move(number.error()));
  if (const auto* u = std::get_if<std::uint64_t>(&*number)) {
    if (*u > static_cast<std::uint64_t>(kI64Max)) {
      return std::unexpected(reader.fix_position(JsonReadError::custom("request id exceeds i64")));
    }
    return std::optional<RequestId>{RequestId{static_cast<std::int64_t>(*u)}};
  }
  if (const auto* i = std::get_if<std::int64_t>(&*number)) return std::optional<RequestId>{RequestId{*i}};
  return std::unexpected(
      reader.fix_position(JsonReadError::custom(invalid_type_text(describe_number_unexpected(*number), kIdExpected))));
}

// The params value is checked where it stands and kept as text.
JsonRead<RpcParams> read_params(FrameJsonReader& reader, std::string_view frame) {
  (void)reader.peek_after_whitespace();
  const std::size_t start = reader.offset();
  if (auto ok = reader.check_value(); !ok) return std::unexpected(std::move(ok.error()));
  return RpcParams::from_checked_text(std::string(frame.substr(start, reader.offset() - start)));
}

struct PartialRequest {
  std::optional<std::string> jsonrpc;
  std::optional<std::string> method;
  std::optional<RpcParams> params;
  bool has_id = false;
  std::optional<RequestId> id;
};

// Object form: members in any order, unknown ones skipped, the four known ones
// at most once each.
JsonRead<RpcRequest> read_request_members(FrameJsonReader& reader, std::string_view frame) {
  PartialRequest partial;
  bool first = true;
  for (;;) {
    auto key = reader.next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const std::string_view name = **key;
    if (name == "jsonrpc" || name == "method") {
      auto& slot = name == "jsonrpc" ? partial.jsonrpc : partial.method;
      if (slot) return std::unexpected(duplicate_field(name));
      if (auto ok = reader.object_colon(); !ok) return std::unexpected(std::move(ok.error()));
      auto text = reader.read_string(kStringExpected);
      if (!text) return std::unexpected(std::move(text.error()));
      slot = std::move(*text);
    } else if (name == "params") {
      if (partial.params) return std::unexpected(duplicate_field(name));
      if (auto ok = reader.object_colon(); !ok) return std::unexpected(std::move(ok.error()));
      auto value = read_params(reader, frame);
      if (!value) return std::unexpected(std::move(value.error()));
      partial.params = std::move(*value);
    } else if (name == "id") {
      if (partial.has_id) return std::unexpected(duplicate_field(name));
      if (auto ok = reader.object_colon(); !ok) return std::unexpected(std::move(ok.error()));
      auto id = read_request_id(reader);
      if (!id) return std::unexpected(std::move(id.error()));
      partial.has_id = true;
      partial.id = std::move(*id);
    } else {
      if (auto ok = reader.object_colon(); !ok) return std::unexpected(std::move(ok.error()));
      if (auto ok = reader.skip_value(); !ok) return std::unexpected(std::move(ok.error()));
    }
  }
  if (!partial.jsonrpc) return std::unexpected(missing_field("jsonrpc"));
  if (!partial.method) return std::unexpected(missing_field("method"));
  if (!partial.has_id) return std::unexpected(missing_field("id"));
  return RpcRequest{std::move(*partial.jsonrpc), std::move(*partial.method),
                    partial.params ? std::move(*partial.params) : RpcParams(), std::move(partial.id)};
}

// Array form: exactly [jsonrpc, method, params, id].
JsonRead<RpcRequest> read_request_elements(FrameJsonReader& reader, std::string_view frame) {
  RpcRequest request;
  bool first = true;
  std::size_t count = 0;
  auto next = [&]() -> JsonRead<void> {
    auto more = reader.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      return std::unexpected(
          JsonReadError::custom(fmt::format("invalid length {}, expected {}", count, kRequestLengthExpected)));
    }
    ++count;
    return {};
  };
  if (auto ok = next(); !ok) return std::unexpected(std::move(ok.error()));
  auto jsonrpc = reader.read_string(kStringExpected);
  if (!jsonrpc) return std::unexpected(std::move(jsonrpc.error()));
  request.jsonrpc = std::move(*jsonrpc);

  if (auto ok = next(); !ok) return std::unexpected(std::move(ok.error()));
  auto method = reader.read_string(kStringExpected);
  if (!method) return std::unexpected(std::move(method.error()));
  request.method = std::move(*method);

  if (auto ok = next(); !ok) return std::unexpected(std::move(ok.error()));
  auto params = read_params(reader, frame);
  if (!params) return std::unexpected(std::move(params.error()));
  request.params = std::move(*params);

  if (auto ok = next(); !ok) return std::unexpected(std::move(ok.error()));
  auto id = read_request_id(reader);
  if (!id) return std::unexpected(std::move(id.error()));
  request.id = std::move(*id);

  // Extra elements: count them all, then refuse.
  for (;;) {
    auto more = reader.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto ok = reader.skip_value(); !ok) return std::unexpected(std::move(ok.error()));
    ++count;
  }
  if (count != 4) {
    return std::unexpected(
        JsonReadError::custom(fmt::format("invalid length {}, expected fewer elements in array", count)));
  }
  return request;
}

JsonRead<RpcRequest> read_request(FrameJsonReader& reader, std::string_view frame) {
  const auto p = reader.peek_after_whitespace();
  if (!p) return std::unexpected(reader.peek_error("EOF while parsing a value"));
  if (*p != '{' && *p != '[') return std::unexpected(reader.invalid_type_at_peek(kRequestExpected));
  if (auto ok = reader.enter_container(); !ok) return std::unexpected(std::move(ok.error()));
  reader.eat();
  auto request = *p == '{' ? read_request_members(reader, frame) : read_request_elements(reader, frame);
  auto closed = *p == '{' ? reader.end_object() : reader.end_array();
  reader.leave_container();
  // The first problem wins; a refusal without a place gets the place reached
  // after the closing was looked at.
  if (!request) return std::unexpected(reader.fix_position(std::move(request.error())));
  if (!closed) return std::unexpected(std::move(closed.error()));
  return request;
}

// Walks the members of an object value: `read` takes the value of every
// member named `key` (false when it does not read), the other values are only
// checked. False when the value is not an object or does not read.
template <class Read>
bool walk_object_members(FrameJsonReader& reader, std::string_view key, Read read) {
  if (reader.peek_after_whitespace() != '{' || !reader.enter_container()) return false;
  reader.eat();
  bool first = true;
  for (;;) {
    auto name = reader.next_key(first);
    if (!name) return false;
    if (!*name) break;
    if (!reader.object_colon()) return false;
    if (**name == key ? !read(reader) : !reader.check_value()) return false;
  }
  if (!reader.end_object()) return false;
  reader.leave_container();
  return true;
}

// Integers go through to_chars: fmt's general path costs more than the digits.
template <class Integer>
void append_integer(std::string& out, Integer value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

using hadrel::util::append_json_string;

// Writes one value compactly, as nlohmann's dump() would: members in the
// object's (ascending) order, strings escaped alike, numbers and binary values
// through its serializer. Strings and containers, the bulk of every answer, are
// written here without the serializer's per-character decoding.
bool append_json_value(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      return true;
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case nlohmann::json::value_t::string:
      return append_json_string(out, value.get_ref<const std::string&>());
    case nlohmann::json::value_t::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return true;
    case nlohmann::json::value_t::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return true;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_json_value(out, item)) return false;
      }
      out.push_back(']');
      return true;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_json_string(out, key)) return false;
        out.push_back(':');
        if (!append_json_value(out, item)) return false;
      }
      out.push_back('}');
      return true;
    }
    default:
      break;
  }
  try {
    nlohmann::detail::serializer<nlohmann::json> serializer(nlohmann::detail::output_adapter<char>(out), ' ',
                                                            nlohmann::json::error_handler_t::strict);
    serializer.dump(value, false, false, 0);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

bool append_request_id(std::string& out, const std::optional<RequestId>& id) {
  if (!id) {
    out += "null";
    return true;
  }
  if (const auto* number = std::get_if<std::int64_t>(&*id)) {
    append_integer(out, *number);
    return true;
  }
  return append_json_string(out, std::get<std::string>(*id));
}

bool append_response(const RpcResponse& response, std::string& out) {
  out += R"({"jsonrpc":"2.0","id":)";
  if (!append_request_id(out, response.id)) return false;
  if (const auto* result = std::get_if<nlohmann::json>(&response.outcome)) {
    out += R"(,"result":)";
    if (!append_json_value(out, *result)) return false;
  } else if (const auto* encoded = std::get_if<EncodedJson>(&response.outcome)) {
    out += R"(,"result":)";
    out += encoded->text;
  } else {
    const auto& error = std::get<RpcError>(response.outcome);
    out += R"(,"error":{"code":)";
    append_integer(out, error.code);
    out += R"(,"message":)";
    if (!append_json_string(out, error.message)) return false;
    if (error.data) {
      out += R"(,"data":)";
      if (!append_json_value(out, *error.data)) return false;
    }
    out.push_back('}');
  }
  out.push_back('}');
  return true;
}

}  // namespace rpc_envelope_impl
}  // namespace

std::expected<RpcRequest, std::string> deserialize_rpc_request(std::string_view frame) {
  FrameJsonReader reader(frame);
  auto request = rpc_envelope_impl::read_request(reader, frame);
  if (!request) return std::unexpected(request.error().to_string());
  if (auto end = reader.end_of_input(); !end) return std::unexpected(end.error().to_string());
  return std::move(*request);
}

// The id is found by walking the frame as a generic JSON value would be read,
// without building it: any problem anywhere gives none, and the last of
// duplicate "id" members wins.
std::optional<RequestId> peek_request_id(std::string_view frame) {
  FrameJsonReader reader(frame);
  std::optional<RequestId> id;
  const bool read = rpc_envelope_impl::walk_object_members(reader, "id", [&](FrameJsonReader& r) {
    id.reset();
    const auto p = r.peek_after_whitespace();
    if (p == '"') {
      r.eat();
      auto text = r.read_string_body();
      if (text) id = RequestId{std::move(*text)};
      return text.has_value();
    }
    if (!p || (*p != '-' && (*p < '0' || *p > '9'))) return r.check_value().has_value();
    auto number = r.read_number();
    if (!number) return false;
    if (const auto* u = std::get_if<std::uint64_t>(&*number);
        u && *u <= static_cast<std::uint64_t>(rpc_envelope_impl::kI64Max)) {
      id = RequestId{static_cast<std::int64_t>(*u)};
    } else if (const auto* i = std::get_if<std::int64_t>(&*number)) {
      id = RequestId{*i};
    }
    return true;
  });
  if (!read || !reader.end_of_input()) return std::nullopt;
  return id;
}

nlohmann::json RpcParams::to_json() const {
  if (text_.empty()) return nullptr;
  auto value = parse_frame_json(text_);
  return value ? std::move(*value) : nlohmann::json(nullptr);
}

std::optional<std::string> RpcParams::string_member(std::string_view key) const {
  FrameJsonReader reader(text_);
  std::optional<std::string> found;
  const bool read = rpc_envelope_impl::walk_object_members(reader, key, [&](FrameJsonReader& r) {
    found.reset();
    if (r.peek_after_whitespace() != '"') return r.check_value().has_value();
    r.eat();
    auto text = r.read_string_body();
    if (text) found = std::move(*text);
    return text.has_value();
  });
  return read ? found : std::nullopt;
}

bool encode_rpc_response(const RpcResponse& response, std::string& out) {
  const auto mark = out.size();
  if (rpc_envelope_impl::append_response(response, out)) return true;
  out.resize(mark);
  return false;
}

bool encode_rpc_notification(std::string_view method, const nlohmann::json& params, std::string& out) {
  const auto mark = out.size();
  out += R"({"jsonrpc":"2.0","method":)";
  bool ok = rpc_envelope_impl::append_json_string(out, method);
  if (ok) {
    out += R"(,"params":)";
    ok = rpc_envelope_impl::append_json_value(out, params);
  }
  if (ok) {
    out.push_back('}');
    return true;
  }
  out.resize(mark);
  return false;
}

bool encode_json_value(const nlohmann::json& value, std::string& out) {
  const auto mark = out.size();
  if (rpc_envelope_impl::append_json_value(out, value)) return true;
  out.resize(mark);
  return false;
}

bool encode_json_string(std::string_view text, std::string& out) {
  return rpc_envelope_impl::append_json_string(out, text);
}

nlohmann::json request_id_to_json(const std::optional<RequestId>& id) {
  if (!id) return nullptr;
  if (const auto* number = std::get_if<std::int64_t>(&*id)) return *number;
  return std::get<std::string>(*id);
}

RpcError rpc_error_invalid_utf8() {
  return RpcError{kParseError, "stdio request frame must be valid UTF-8", std::nullopt};
}

RpcError rpc_error_decode(std::string message) { return RpcError{kParseError, std::move(message), std::nullopt}; }

RpcError rpc_error_frame_too_large() {
  return RpcError{kInvalidRequest, fmt::format("stdio request frame exceeds {} bytes", kMaxFrameBytes), std::nullopt};
}

RpcError rpc_error_null_id() {
  return RpcError{kInvalidRequest, "JSON-RPC request id must be a string or number", std::nullopt};
}

RpcError rpc_error_token_required() {
  return RpcError{kHostTokenRequired,
                  "stdio host token required: pass params.hostToken matching HADREL_STDIO_TOKEN (set by trusted host)",
                  nlohmann::json{{"code", "stdio-token-required"}}};
}

RpcError rpc_error_overloaded() {
  return RpcError{kCapacityExhausted, "stdio request capacity exhausted; retry later",
                  nlohmann::json{{"code", "stdio-overloaded"}, {"retryable", true}}};
}

RpcError rpc_error_handler_panicked() { return RpcError{kInternalError, "handler panicked", std::nullopt}; }

RpcResponse stdio_error_response(std::optional<RequestId> id, RpcError error) {
  return RpcResponse{std::move(id), std::move(error)};
}

}  // namespace hadrel::device_agent
