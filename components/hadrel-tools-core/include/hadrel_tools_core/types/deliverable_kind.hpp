// The deliverable kind of a produced file, from its extension (compared
// without regard to ASCII case) among the 48 extensions the core delivers:
// video, audio, installers, office documents, archives, PDF, text and images.
// Pure; thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace hadrel::tools_core {

struct DeliverableKind {
  std::string_view group;      // "video", "audio", "installer", "office", "archive", "pdf", "text", "image"
  std::string_view extension;  // lower case, without the dot
  bool operator==(const DeliverableKind&) const = default;
};

std::optional<DeliverableKind> classify_artifact_kind(std::string_view path);

}  // namespace hadrel::tools_core
