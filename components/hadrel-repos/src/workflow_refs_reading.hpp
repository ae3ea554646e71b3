// Readers of the workflow references for use inside larger documents (run
// hints). Throw json_reading::ReadFailure. Internal header.
#pragma once

#include <hadrel_repos/workflow_refs.hpp>

#include "json_document_reading.hpp"

#include <vector>

namespace hadrel::repos::json_reading {

RunWorkflowTemplate read_run_workflow_template(const JsonDocument& doc, const Json& value);
RunSuiteCommand read_run_suite_command(const JsonDocument& doc, const Json& value);
std::vector<RunSuiteCommand> read_run_suite_commands(const JsonDocument& doc, const Json& value);
ShowcaseRef read_showcase_ref(const JsonDocument& doc, const Json& value);
ShowcaseRunRequest read_showcase_run_request(const JsonDocument& doc, const Json& value);

}  // namespace hadrel::repos::json_reading
