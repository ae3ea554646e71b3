#include <hadrel_util/file_safety.hpp>

#include <array>

#include <fmt/format.h>

#include <hadrel_util/text.hpp>

namespace hadrel::util {

namespace file_safety_detail {

namespace fs = std::filesystem;

// Drops trailing separators so "a/b/" names b, as the user meant.
fs::path without_trailing_separator(const fs::path& p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

bool has_component_prefix(const fs::path& path, const fs::path& root) {
  auto pi = path.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // trailing separator element
    if (pi == path.end() || *pi != *ri) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 29> kOfficeExtensions = {
    "doc", "docx", "docm", "dot", "dotx", "dotm", "xls", "xlsx", "xlsm", "xlt",
    "xltx", "xltm", "xlsb", "ppt", "pptx", "pptm", "pps", "ppsx", "ppsm", "pot",
    "potx", "potm", "pdf", "rtf", "odt", "ods", "odp", "epub", "csv"};

}  // namespace file_safety_detail

namespace fsd = file_safety_detail;

std::expected<std::filesystem::path, std::string> resolve_target_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (!ec) return canonical;
  if (ec != std::errc::no_such_file_or_directory) return std::unexpected(user_io_error_text(ec));
  auto trimmed = fsd::without_trailing_separator(path);
  if (!trimmed.has_relative_path()) return std::unexpected(std::string("目标路径没有父目录"));
  auto parent = trimmed.parent_path();
  if (parent.empty()) parent = ".";
  auto parent_canonical = std::filesystem::canonical(parent, ec);
  if (ec) return std::unexpected(user_io_error_text(ec));
  auto name = trimmed.filename();
  if (name.empty() || name == "." || name == "..") return std::unexpected(std::string("目标路径没有文件名"));
  return parent_canonical / name;
}

std::string user_io_error_text(const IoError& error) {
  std::string text = error.text();
  if (text.find("Text file busy") != std::string::npos || text.find("EBUSY") != std::string::npos) {
    return fmt::format("文件正被其它程序打开，请关闭后重试；或另存到工作区。（{}）", text);
  }
  if (error.kind == IoErrorKind::NotFound || error.os_error == 2 || error.os_error == 3) {
    return fmt::format("路径无法打开：{}。请确认工作区或目标目录存在。", text);
  }
  return text;
}

std::string user_io_error_text(const std::error_code& ec) { return user_io_error_text(IoError::from_error_code(ec)); }

std::expected<void, std::string> refuse_symlink_path(const std::filesystem::path& path) {
  auto st = file_status_of_path(path, false);
  if (!st) {
    if (st.error().kind == IoErrorKind::NotFound) return {};
    return std::unexpected(st.error().text());
  }
  if (st->is_symlink()) return std::unexpected(std::string("拒绝符号链接或重解析点路径"));
  return {};
}

std::expected<std::filesystem::path, std::string> normalize_for_containment(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec).text());
  auto canonical = std::filesystem::canonical(absolute, ec);
  if (!ec) return canonical;

  std::vector<std::filesystem::path> rest;  // components dropped while walking up, last first
  auto ancestor = absolute;
  for (;;) {
    if (!ancestor.has_relative_path()) return std::unexpected(std::string("找不到可校验的恢复路径父目录"));
    rest.push_back(ancestor.filename());
    ancestor = ancestor.parent_path();
    if (std::filesystem::exists(ancestor, ec)) break;
  }
  auto result = std::filesystem::canonical(ancestor, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec).text());
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
    if (it->empty() || *it == ".") continue;
    if (*it == "..") {
      if (result.has_relative_path()) result = result.parent_path();
      continue;
    }
    result /= *it;
  }
  return result;
}

bool is_within_roots(const std::filesystem::path& path, const std::filesystem::path& root_a,
                     const std::filesystem::path& root_b) {
  auto normalized = normalize_for_containment(path);
  if (!normalized) return false;
  for (const auto* root : {&root_a, &root_b}) {
    auto r = normalize_for_containment(*root);
    if (!r) continue;
    if (fsd::has_component_prefix(*normalized, *r)) return true;
  }
  return false;
}

FileStamp file_stamp_of(const FileStatus& status) {
  return FileStamp{status.modified_ns, status.size, status.created_ns};
}

bool file_stamps_equal(const FileStatus& a, const FileStatus& b) { return file_stamp_of(a) == file_stamp_of(b); }

std::string file_changed_message() {
  return "文件已被其他操作修改或移除，本次修改未写入。请重新读取文件后再应用修改。";
}

bool is_office_extension(std::string_view extension) {
  std::string lower = ascii_lower(extension);
  for (auto e : fsd::kOfficeExtensions) {
    if (lower == e) return true;
  }
  return false;
}

}  // namespace hadrel::util
