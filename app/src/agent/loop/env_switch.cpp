#include <hadrel_lib/agent/loop/env_switch.hpp>

#include <string>

#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_loop {

bool switch_word_on(std::optional<std::string_view> value) {
  if (!value) return false;
  const std::string word = util::ascii_lower(util::trim_ascii(*value));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

bool env_switch_on(const char* name) {
  const auto value = util::env_var(name);
  if (!value) return false;
  return switch_word_on(std::string_view(*value));
}

}  // namespace hadrel::app::agent_loop
