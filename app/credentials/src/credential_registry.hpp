// The registry side of a context's release. Internal to the credentials library.
#pragma once

#include <hadrel_credentials/credential_context.hpp>

namespace hadrel::credentials {

// While the registry still refers to `context`: removes the tenant's entries
// from every store and then the registry entry, under the registry mutex so a
// new binding of the same tenant id cannot interleave.
void release_registered_context(const CredentialContext& context) noexcept;

}  // namespace hadrel::credentials
