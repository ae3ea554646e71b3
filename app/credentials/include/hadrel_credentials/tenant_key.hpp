// The tenant key that every in-memory credential store is keyed by.
#pragma once

#include <string>

#include <hadrel_credentials/credential_context.hpp>

namespace hadrel::credentials {

inline constexpr const char* kLegacyDefaultTenantKey = "legacy:default";

// "tenant:<id>" inside a credential context; otherwise "data-dir:<vault data
// directory>" while the vault is initialised, else "legacy:default".
std::string current_tenant_key(const CredentialContextPtr& context = {});

// A new reference to the current credential context, or null.
CredentialContextPtr current_host_identity(const CredentialContextPtr& context);

}  // namespace hadrel::credentials
