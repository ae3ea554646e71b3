#include <hadrel_lib/tools/fs/document_spec.hpp>

#include <algorithm>
#include <cctype>

#include <hadrel_lib/tools/fs/file_tool_common.hpp>

namespace hadrel::app::tools_fs {

namespace document_spec_detail {

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::optional<std::string_view> canonical_type(std::string_view type) {
  if (type == "h" || type == "heading" || type == "heading1") return "h1";
  if (type == "heading2") return "h2";
  if (type == "heading3") return "h3";
  if (type == "para" || type == "body" || type == "paragraph") return "p";
  if (type == "list" || type == "bullet" || type == "bullets") return "ul";
  if (type == "numbered") return "ol";
  if (type == "img" || type == "photo" || type == "picture") return "image";
  return std::nullopt;
}

void append_paragraphs(const nlohmann::json& paragraphs, nlohmann::json& blocks) {
  if (!paragraphs.is_array()) return;
  for (const auto& item : paragraphs) {
    if (item.is_string()) {
      blocks.push_back(paragraph_block(item.get<std::string>()));
    } else if (item.is_object() && item.contains("text") && item["text"].is_string()) {
      blocks.push_back(paragraph_block(item["text"].get<std::string>()));
    }
  }
}

bool normalize_types(nlohmann::json& blocks) {
  bool changed = false;
  for (auto& block : blocks) {
    if (!block.is_object()) continue;
    if (!block.contains("type")) {
      if (block.contains("text")) {
        block["type"] = "p";
        changed = true;
      }
      continue;
    }
    if (!block["type"].is_string()) continue;
    if (auto canonical = canonical_type(block["type"].get_ref<const std::string&>())) {
      block["type"] = std::string(*canonical);
      changed = true;
    }
  }
  return changed;
}

}  // namespace document_spec_detail

nlohmann::json paragraph_block(std::string text) { return {{"type", "p"}, {"text", std::move(text)}}; }

void section_to_blocks(const nlohmann::json& section, nlohmann::json& blocks) {
  namespace d = document_spec_detail;
  if (section.is_string()) {
    const auto& text = section.get_ref<const std::string&>();
    if (!d::is_blank(text)) blocks.push_back(paragraph_block(text));
    return;
  }
  if (!section.is_object()) return;
  if (section.contains("type") && section["type"].is_string()) {
    blocks.push_back(section);
    return;
  }
  for (const char* key : {"heading", "title", "h1"}) {
    if (section.contains(key) && section[key].is_string()) {
      const auto& heading = section[key].get_ref<const std::string&>();
      if (!d::is_blank(heading)) blocks.push_back({{"type", "h1"}, {"text", heading}});
      break;
    }
  }
  if (section.contains("paragraphs")) d::append_paragraphs(section["paragraphs"], blocks);
  if (section.contains("content") && section["content"].is_string()) {
    const auto& content = section["content"].get_ref<const std::string&>();
    if (!d::is_blank(content)) blocks.push_back(paragraph_block(content));
  }
  if (!section.contains("paragraphs") && !section.contains("content") && section.contains("text") &&
      section["text"].is_string()) {
    const auto& text = section["text"].get_ref<const std::string&>();
    if (!d::is_blank(text)) blocks.push_back(paragraph_block(text));
  }
}

std::optional<std::string> normalize_document_spec(std::string_view path, std::string_view content) {
  namespace d = document_spec_detail;
  std::string name(typed_file_name(path));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!name.ends_with(".json") || name.find("spec") == std::string::npos) return std::nullopt;
  nlohmann::json spec = nlohmann::json::parse(content, nullptr, false);
  if (spec.is_discarded() || !spec.is_object()) return std::nullopt;
  const bool marked = spec.contains("preset") || spec.contains("blocks") || spec.contains("sections") ||
                      spec.contains("paragraphs") || (spec.contains("title") && spec.contains("body"));
  if (!marked) return std::nullopt;

  bool changed = false;
  if (spec.contains("blocks")) {
    if (!spec["blocks"].is_array()) return std::nullopt;
    changed = d::normalize_types(spec["blocks"]);
  } else {
    nlohmann::json blocks = nlohmann::json::array();
    if (spec.contains("sections")) {
      nlohmann::json sections = std::move(spec["sections"]);
      spec.erase("sections");
      changed = true;
      if (sections.is_array()) {
        for (const auto& section : sections) section_to_blocks(section, blocks);
      } else {
        section_to_blocks(sections, blocks);
      }
    }
    if (spec.contains("paragraphs")) {
      nlohmann::json paragraphs = std::move(spec["paragraphs"]);
      spec.erase("paragraphs");
      changed = true;
      d::append_paragraphs(paragraphs, blocks);
    }
    if (spec.contains("body")) {
      nlohmann::json body = std::move(spec["body"]);
      spec.erase("body");
      changed = true;
      if (body.is_string()) blocks.push_back(paragraph_block(body.get<std::string>()));
    }
    if (!blocks.empty()) {
      spec["blocks"] = std::move(blocks);
      d::normalize_types(spec["blocks"]);
    }
  }
  if (!changed) return std::nullopt;
  return spec.dump(2);
}

}  // namespace hadrel::app::tools_fs
