// The personal-data redaction of the memory write path, as other parts of the
// core reach it: a context that replaces e-mail addresses, phone numbers,
// postal addresses, user names and IP addresses by numbered placeholders, the
// same value getting the same placeholder within one context. The memory
// store installs its implementation when it starts; until then none exists.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace hadrel::core::memory {

// One redaction context. REQUIRES: external synchronization.
class PersonalDataRedaction {
 public:
  virtual ~PersonalDataRedaction() = default;
  virtual std::string redact(std::string_view text) = 0;
};

using PersonalDataRedactionFactory = std::function<std::unique_ptr<PersonalDataRedaction>()>;

// Replaces the process's factory (an empty one removes it). Safe for concurrent use.
void install_personal_data_redaction(PersonalDataRedactionFactory factory);

// A fresh context, or none while no implementation is installed.
std::unique_ptr<PersonalDataRedaction> new_personal_data_redaction();

}  // namespace hadrel::core::memory
