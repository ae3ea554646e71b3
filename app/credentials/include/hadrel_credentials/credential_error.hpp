// The error value of credential code that callers branch on by code.
#pragma once

#include <expected>
#include <string>

namespace hadrel::credentials {

inline constexpr const char* kInvalidCredentialContext = "INVALID_CREDENTIAL_CONTEXT";
inline constexpr const char* kTenantDataDirConflict = "TENANT_DATA_DIR_CONFLICT";
inline constexpr const char* kCredentialCache = "CREDENTIAL_CACHE";

// A plain value; safe to copy between threads.
struct CredentialError {
  std::string message;
  std::string code;

  bool operator==(const CredentialError&) const = default;
};

CredentialError invalid_credential_context(std::string message);

// Credential operations that report a plain text error.
template <class T>
using TextResult = std::expected<T, std::string>;
using TextStatus = std::expected<void, std::string>;

}  // namespace hadrel::credentials
