// The request-build environment: host-specific services the request message
// build asks for (captured image bytes, request limits, path display, skill
// bodies and resources, expert guidance). The base class is the default
// environment: no captures, no limits, paths shown as they are, no skills.
// Implementations are used by one request build at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <hadrel_agent_core/context/image_inputs.hpp>

namespace hadrel::agent_core {

struct ExpertGuidance {
  std::string display_name;
  std::string id;
  std::string guidance;
};

class RequestBuildEnv {
 public:
  virtual ~RequestBuildEnv() = default;
  // None, the session's verified bytes of the path, or the unavailable mark.
  virtual std::optional<CapturedImage> captured_image(std::string_view) const { return std::nullopt; }
  virtual bool has_request_limits() const { return false; }
  virtual const RequestImageLimits* request_limits() const { return nullptr; }
  virtual bool allows_path_inspection() const { return true; }
  virtual std::string display_path(std::string_view path) const { return std::string(path); }
  virtual bool keep_first_skill_body() const { return false; }
  virtual std::optional<std::string> skill_body(std::string_view) const { return std::nullopt; }
  virtual std::optional<ExpertGuidance> expert_guidance(std::string_view) const { return std::nullopt; }
  virtual std::optional<std::string> skill_resource(std::string_view, std::string_view) const { return std::nullopt; }
};

}  // namespace hadrel::agent_core
