#include <hadrel_tools_core/types/argument_readers.hpp>

#include <hadrel_util/text.hpp>

namespace hadrel::tools_core {

std::string_view string_argument(const nlohmann::json& arguments, std::string_view key) {
  if (!arguments.is_object()) return {};
  const auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

std::string trimmed_string_argument(const nlohmann::json& arguments, std::string_view key) {
  return std::string(util::trim_unicode(string_argument(arguments, key)));
}

}  // namespace hadrel::tools_core
