// The receipt that the tool-output projection appends when the model sees
// less than a tool's whole output: a marker line and a compact JSON record of
// where the full output was saved and how complete the shown text is. One
// reader for every place that meets such a receipt. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hadrel::agent_core {

inline constexpr std::string_view kReceiptMarker = "\n[hadrel-tool-output:v1]";
inline constexpr std::string_view kEscapedReceiptMarker = "\n[hadrel-tool-output:literal:v1]";
// Longest receipt text after the marker that is still read.
inline constexpr std::size_t kReceiptTailLimit = 4096;
inline constexpr std::string_view kCoverageHeadTailPreview = "head-tail-preview";
inline constexpr std::string_view kCoverageIndexedPointer = "indexed-pointer";
// The short footer of an output saved without a receipt.
inline constexpr std::string_view kSavedOutputFooter = "\n[完整输出已保存] path=";

struct OutputProjectionReceipt {
  std::optional<std::string> full_output_ref;  // "fullOutputRef"
  bool archive_complete = false;               // "archiveComplete"
  std::uint64_t original_bytes = 0;            // "originalBytes"
  std::string coverage;                        // "coverage"
  std::optional<std::string> archive_sha256;   // "archiveSha256"
  std::optional<bool> capture_complete;        // "captureComplete"
  std::optional<nlohmann::json> continuation;  // "continuation"

  bool operator==(const OutputProjectionReceipt&) const = default;
};

struct FoundReceipt {
  std::size_t marker_offset = 0;  // where the marker starts in the text
  OutputProjectionReceipt receipt;
};

// The receipt ending the text (object or seven-value array form), or none.
std::optional<OutputProjectionReceipt> parse_output_receipt(std::string_view text);
// The same, with the offset of its marker.
std::optional<FoundReceipt> find_output_receipt(std::string_view text);

// Compact JSON in key order; fullOutputRef always (null when none), the
// digest, capture flag and continuation only when set.
std::string serialize_output_receipt(const OutputProjectionReceipt& receipt);

// The preview with the full text's receipt (after a one-line recovery hint)
// or its short saved-output footer attached again.
std::string restore_receipt_tail(std::string_view full_text, std::string_view preview);

}  // namespace hadrel::agent_core
