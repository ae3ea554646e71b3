// Whether a delivered file's bytes open as a file of its kind: presentations
// and office packages hold their package parts, images carry their format's
// signature within the parser's size limit, JSON parses, a PDF has a page.
// Pure functions on bytes; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hadrel::app::agent_delivery {

inline constexpr std::string_view kEmptyFile = "The requested file is empty";
inline constexpr std::string_view kOverParserLimit = "Document exceeds the parser's input limit";
inline constexpr std::string_view kNoPdfPages = "PDF contains no pages";

// The lower-cased extension of a path's file name, without the dot; empty without one.
std::string delivered_extension(std::string_view path);

// A file whose delivery gets the quality pass: office documents, PDF and visual formats.
bool needs_delivery_qa(std::string_view path);

// The failure detail for `bytes` as a file of extension `ext`; none when it opens.
std::optional<std::string> check_delivered_content(std::string_view ext, std::string_view bytes);

}  // namespace hadrel::app::agent_delivery
