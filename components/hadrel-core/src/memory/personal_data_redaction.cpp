#include <hadrel_core/memory/personal_data_redaction.hpp>

#include <mutex>

namespace hadrel::core::memory {
namespace personal_data_redaction_detail {

struct Installed {
  std::mutex mutex;
  PersonalDataRedactionFactory factory;
};

Installed& installed() {
  static Installed instance;
  return instance;
}

}  // namespace personal_data_redaction_detail

void install_personal_data_redaction(PersonalDataRedactionFactory factory) {
  auto& slot = personal_data_redaction_detail::installed();
  std::lock_guard lock(slot.mutex);
  slot.factory = std::move(factory);
}

std::unique_ptr<PersonalDataRedaction> new_personal_data_redaction() {
  PersonalDataRedactionFactory factory;
  {
    auto& slot = personal_data_redaction_detail::installed();
    std::lock_guard lock(slot.mutex);
    factory = slot.factory;
  }
  return factory ? factory() : nullptr;
}

}  // namespace hadrel::core::memory
