#include <hadrel_llm/provider.hpp>

#include <hadrel_util/text.hpp>

namespace hadrel::llm {

std::uint8_t api_style_code(types::ApiStyle style) noexcept {
  switch (style) {
    case types::ApiStyle::auto_: return 0;
    case types::ApiStyle::responses: return 1;
    case types::ApiStyle::chat: return 2;
    case types::ApiStyle::anthropic: return 3;
  }
  return 0;
}

bool is_brantle_provider_id(const Provider& provider) noexcept {
  return provider.id == "brantle" || (provider.preset_id && *provider.preset_id == "brantle");
}

}  // namespace hadrel::llm
