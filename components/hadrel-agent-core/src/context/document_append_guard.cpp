#include <hadrel_agent_core/context/document_append_guard.hpp>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace hadrel::agent_core {

namespace document_append_guard_detail {

constexpr std::string_view kGuardMarker = "WRITE_GUARD:";

std::string lower_extension(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

}  // namespace document_append_guard_detail

std::optional<std::string> guard_closed_document_append(std::string_view path, std::string_view existing,
                                                        std::string_view appended) {
  namespace d = document_append_guard_detail;
  if (d::is_blank(appended)) return std::nullopt;
  const std::string ext = d::lower_extension(path);
  if (ext == "html" || ext == "htm") {
    if (d::lower_ascii(existing).find("</html>") != std::string::npos) {
      return fmt::format(
          "{}拒绝追加：{} 已经包含 </html>，再 append 会把内容写到文档外面（浏览器会把 CSS/标签当正文显示）。\n请改用：\n1. "
          "`apply_edit` 在 </style> 或 </body> **之前**插入；或\n2. `write_file` overwrite 整份未闭合草稿（不要提前写 "
          "</html>）；或\n3. 写 Python/Node 生成脚本再用 `run_command` 一次落盘（推荐超长页面）。",
          d::kGuardMarker, path);
    }
    return std::nullopt;
  }
  if (ext == "svg") {
    if (d::lower_ascii(existing).find("</svg>") != std::string::npos) {
      return fmt::format("{}拒绝追加：{} 已经包含 </svg>。请用 `apply_edit` 在闭合标签前插入，或 overwrite 整文件。",
                         d::kGuardMarker, path);
    }
    return std::nullopt;
  }
  if (ext == "json") {
    std::string_view body = d::trim(existing);
    if (!body.empty() && nlohmann::json::accept(body)) {
      return fmt::format("{}拒绝追加：{} 已经是完整 JSON，EOF append 会变成非法文档。请用 `apply_edit` 改字段，或 overwrite 整文件。",
                         d::kGuardMarker, path);
    }
  }
  return std::nullopt;
}

std::optional<std::string> html_body_warning(std::string_view path, std::string_view text) {
  namespace d = document_append_guard_detail;
  const std::string ext = d::lower_extension(path);
  if (ext != "html" && ext != "htm") return std::nullopt;
  const std::string lower = d::lower_ascii(text);
  if (lower.find("</html>") == std::string::npos) return std::nullopt;
  // The body counts as empty when its tag holds nothing but white space.
  std::size_t open = lower.find("<body");
  if (open == std::string::npos) return std::nullopt;
  std::size_t open_end = lower.find('>', open);
  std::size_t close = lower.find("</body>", open);
  if (open_end == std::string::npos || close == std::string::npos || close < open_end) return std::nullopt;
  if (!d::is_blank(std::string_view(text).substr(open_end + 1, close - open_end - 1))) return std::nullopt;
  return std::string(
      "警告：文件已经包含 </html> 且 body 为空。后续不要 mode=append；请 apply_edit 在 </body> 前插入，或 overwrite "
      "未闭合草稿，或改用生成脚本一次写入。");
}

bool is_spreadsheet_path(std::string_view path) {
  const std::string ext = document_append_guard_detail::lower_extension(path);
  return ext == "xls" || ext == "csv" || ext == "xlsx" || ext == "xlsm";
}

}  // namespace hadrel::agent_core
