#include <hadrel_lib/tools/image/workspace_image.hpp>

#include <fmt/format.h>

#include <hadrel_agent_core/office/raster.hpp>
#include <hadrel_agent_core/office/vision_prepare.hpp>
#include <hadrel_util/jail_dir.hpp>

namespace hadrel::app::tools_image {

std::expected<tools_core::ToolImageAttachment, std::string> load_workspace_image(
    const std::string& resolved_path, std::string_view typed_path, std::string_view extension,
    const std::optional<std::string>& jail_root) {
  (void)extension;  // the decoder recognises the format from the bytes
  std::string bytes;
  if (jail_root) {
    auto jail = util::open_jail_root(*jail_root);
    if (!jail) return std::unexpected(fmt::format("图片读取失败：{}：{}", typed_path, jail.error().text()));
    auto parent = util::jail_open_parent_dir(*jail, resolved_path, false);
    if (!parent) return std::unexpected(fmt::format("图片读取失败：{}：{}", typed_path, parent.error().text()));
    auto read = util::jail_read_file_limited(*parent, agent_core::kRawImageByteLimit);
    if (!read) return std::unexpected(fmt::format("图片读取失败：{}：{}", typed_path, read.error().text()));
    bytes = std::move(*read);
  } else {
    auto read = agent_core::read_image_file(resolved_path);
    if (!read) return std::unexpected(fmt::format("图片读取失败：{}：{}", typed_path, read.error()));
    bytes = std::move(*read);
  }
  auto prepared = agent_core::prepare_vision_image(bytes, false);
  if (!prepared) return std::unexpected(fmt::format("图片无法解码：{}：{}", typed_path, prepared.error()));
  tools_core::ToolImageAttachment attachment;
  attachment.caption = prepared->mime_type;
  attachment.note = prepared->passed_through()
                        ? std::string("原图直接发送")
                        : fmt::format("已缩放/转码为 {}×{} 发送", prepared->sent_width, prepared->sent_height);
  std::string_view data = prepared->bytes();
  attachment.bytes.assign(data.begin(), data.end());
  attachment.width = prepared->source_width;
  attachment.height = prepared->source_height;
  return attachment;
}

}  // namespace hadrel::app::tools_image
