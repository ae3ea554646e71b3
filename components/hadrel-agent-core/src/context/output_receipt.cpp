#include <hadrel_agent_core/context/output_receipt.hpp>

#include <array>
#include <set>

namespace hadrel::agent_core {

namespace output_receipt_detail {

using Json = nlohmann::json;

bool is_receipt_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct Field {
  std::string_view key;
  bool required;
};
constexpr std::array<Field, 7> kFields = {{{"fullOutputRef", false},
                                           {"archiveComplete", true},
                                           {"originalBytes", true},
                                           {"coverage", true},
                                           {"archiveSha256", false},
                                           {"captureComplete", false},
                                           {"continuation", false}}};

// Stores one field's value; false when its type is wrong.
bool read_field(std::size_t index, const Json& value, OutputProjectionReceipt& out) {
  switch (index) {
    case 0:
      if (value.is_null()) return true;
      if (!value.is_string()) return false;
      out.full_output_ref = value.get<std::string>();
      return true;
    case 1:
      if (!value.is_boolean()) return false;
      out.archive_complete = value.get<bool>();
      return true;
    case 2:
      if (!value.is_number_unsigned()) return false;
      out.original_bytes = value.get<std::uint64_t>();
      return true;
    case 3:
      if (!value.is_string()) return false;
      out.coverage = value.get<std::string>();
      return true;
    case 4:
      if (value.is_null()) return true;
      if (!value.is_string()) return false;
      out.archive_sha256 = value.get<std::string>();
      return true;
    case 5:
      if (value.is_null()) return true;
      if (!value.is_boolean()) return false;
      out.capture_complete = value.get<bool>();
      return true;
    default:
      if (!value.is_null()) out.continuation = value;
      return true;
  }
}

std::optional<OutputProjectionReceipt> read_receipt_value(const Json& value) {
  OutputProjectionReceipt out;
  if (value.is_array()) {
    if (value.size() != kFields.size()) return std::nullopt;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i].required && value[i].is_null()) return std::nullopt;
      if (!read_field(i, value[i], out)) return std::nullopt;
    }
  } else {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      const auto found = value.find(kFields[i].key);
      if (found == value.end()) {
        if (kFields[i].required) return std::nullopt;
        continue;
      }
      if (!read_field(i, *found, out)) return std::nullopt;
    }
  }
  if (out.coverage != kCoverageHeadTailPreview && out.coverage != kCoverageIndexedPointer) return std::nullopt;
  return out;
}

// The receipt JSON after a marker: an object without repeated keys or an
// array, with only receipt white space around it.
std::optional<OutputProjectionReceipt> parse_receipt_tail(std::string_view tail) {
  std::size_t start = 0;
  while (start < tail.size() && is_receipt_space(tail[start])) ++start;
  if (start == tail.size()) return std::nullopt;
  if (tail[start] != '{' && tail[start] != '[') return std::nullopt;
  bool repeated_key = false;
  std::set<std::string> top_keys;
  const Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && !top_keys.insert(parsed.get<std::string>()).second) {
      repeated_key = true;
    }
    return true;
  };
  Json value = Json::parse(tail.substr(start), watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated_key) return std::nullopt;
  if (!value.is_object() && !value.is_array()) return std::nullopt;
  return read_receipt_value(value);
}

std::string_view recovery_hint(const OutputProjectionReceipt& receipt) {
  if (receipt.continuation) {
    return "正文窗口可能已省略；按 continuation.resumeOffset 恢复固定快照，不能用 nextOffset 跳过未读窗口";
  }
  if (!receipt.full_output_ref) return "原始输出未保存，当前仅有不完整预览";
  if (receipt.archive_complete && receipt.coverage == kCoverageIndexedPointer) {
    return "按 search_tool_output 检索归档；按行读须带 lineStart/offset";
  }
  if (receipt.archive_complete) return "按 fullOutputRef 用 read_file/grep 读取已保存输出";
  return "fullOutputRef 仅保留部分归档，不能恢复完整原文";
}

}  // namespace output_receipt_detail

std::optional<FoundReceipt> find_output_receipt(std::string_view text) {
  const std::size_t marker = text.rfind(kReceiptMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const std::string_view tail = text.substr(marker + kReceiptMarker.size());
  if (tail.size() > kReceiptTailLimit) return std::nullopt;
  auto receipt = output_receipt_detail::parse_receipt_tail(tail);
  if (!receipt) return std::nullopt;
  return FoundReceipt{marker, std::move(*receipt)};
}

std::optional<OutputProjectionReceipt> parse_output_receipt(std::string_view text) {
  auto found = find_output_receipt(text);
  if (!found) return std::nullopt;
  return std::move(found->receipt);
}

std::string serialize_output_receipt(const OutputProjectionReceipt& receipt) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["fullOutputRef"] = receipt.full_output_ref ? nlohmann::ordered_json(*receipt.full_output_ref) : nullptr;
  out["archiveComplete"] = receipt.archive_complete;
  out["originalBytes"] = receipt.original_bytes;
  out["coverage"] = receipt.coverage;
  if (receipt.archive_sha256) out["archiveSha256"] = *receipt.archive_sha256;
  if (receipt.capture_complete) out["captureComplete"] = *receipt.capture_complete;
  if (receipt.continuation) out["continuation"] = nlohmann::ordered_json::parse(receipt.continuation->dump());
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string restore_receipt_tail(std::string_view full_text, std::string_view preview) {
  std::string_view own = preview;
  if (auto preview_receipt = find_output_receipt(preview)) own = preview.substr(0, preview_receipt->marker_offset);
  if (auto found = find_output_receipt(full_text)) {
    std::string out(own);
    out.append("\n[");
    out.append(output_receipt_detail::recovery_hint(found->receipt));
    out.append("；不要为恢复原文重复执行原工具。]");
    out.append(kReceiptMarker);
    out.append(serialize_output_receipt(found->receipt));
    return out;
  }
  const std::size_t footer = full_text.rfind(kSavedOutputFooter);
  if (footer != std::string_view::npos) {
    const std::string_view rest = full_text.substr(footer + kSavedOutputFooter.size());
    if (rest.size() <= kReceiptTailLimit) {
      std::string out(preview);
      out.append(kSavedOutputFooter);
      out.append(rest);
      return out;
    }
  }
  return std::string(preview);
}

}  // namespace hadrel::agent_core
