#include <hadrel_lib/tools/fs/file_tools.hpp>

namespace hadrel::app::tools_fs {

std::vector<tools_core::ToolHandle> make_file_tools(FileToolPortsHandle ports) {
  return {make_read_file_tool(),       make_list_dir_tool(),   make_write_file_tool(ports),
          make_apply_edit_tool(ports), make_glob_files_tool(), make_grep_files_tool()};
}

}  // namespace hadrel::app::tools_fs
