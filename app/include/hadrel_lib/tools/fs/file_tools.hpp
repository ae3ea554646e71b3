// The file tools of an agent run: read_file, list_dir, write_file,
// apply_edit, glob_files and grep_files. Each tool is stateless and safe to
// share between the calls of a run; `ports` carries the services of other
// subsystems they reach (empty members keep the documented defaults).
#pragma once

#include <vector>

#include <hadrel_lib/tools/fs/file_tool_ports.hpp>
#include <hadrel_tools_core/types/tool_registry.hpp>

namespace hadrel::app::tools_fs {

tools_core::ToolHandle make_read_file_tool();
tools_core::ToolHandle make_list_dir_tool();
tools_core::ToolHandle make_write_file_tool(FileToolPortsHandle ports);
tools_core::ToolHandle make_apply_edit_tool(FileToolPortsHandle ports);
tools_core::ToolHandle make_glob_files_tool();
tools_core::ToolHandle make_grep_files_tool();

// All six, in the order read_file, list_dir, write_file, apply_edit, glob_files, grep_files.
std::vector<tools_core::ToolHandle> make_file_tools(FileToolPortsHandle ports);

}  // namespace hadrel::app::tools_fs
