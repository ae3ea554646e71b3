// How well a run's tools match a query text: the tools whose name or
// description share words with the query, best match first. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <hadrel_llm/llm_types.hpp>

namespace hadrel::agent_core {

// Indices into `tools`, best match first (ties keep the tools' order), at most
// `limit`; tools that share nothing with the query are left out. An empty
// query, no tools or a zero limit give an empty list.
std::vector<std::size_t> rank_tools_for_query(std::string_view query, const std::vector<llm::LlmToolDef>& tools,
                                              std::size_t limit);

}  // namespace hadrel::agent_core
