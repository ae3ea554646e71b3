// The one rule by which runs, tools and services pick the user id of a request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <hadrel_credentials/credential_context.hpp>

namespace hadrel::credentials {

struct RequestIdentity {
  std::optional<std::string> user_id;
  std::string source;  // "run_params", "host_identity", "remembered" or "none"

  bool operator==(const RequestIdentity&) const = default;
};

// An explicit id first; inside a credential context only that tenant's
// remembered id; otherwise the host identity, then the remembered id.
RequestIdentity resolve_request_identity(const std::optional<std::string_view>& explicit_user_id,
                                         const CredentialContextPtr& context = {});

}  // namespace hadrel::credentials
