// The run's tool-output cap as the output projection applies it: the model
// text of one result keeps its head and tail within the cap's bytes, so the
// projection archives the whole output and says what was cut.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hadrel::app::agent_run {

// The text itself when it fits `cap_bytes` (0: no cap), else a head-and-tail preview of at most that many bytes.
std::string cap_model_text(std::string_view text, std::uint64_t cap_bytes);

}  // namespace hadrel::app::agent_run
