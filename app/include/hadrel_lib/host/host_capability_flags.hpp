// What the desktop shell last declared it can do, as process-wide flags. The
// host capability command records them; run set-up only reads them. Until the
// shell declares anything every flag is off. Safe for concurrent use.
#pragma once

namespace hadrel::app {

struct HostCapabilityFlags {
  bool embedded_browser = false;  // embeddedBrowser
  bool user_browser = false;      // userBrowser, kept only beside the embedded browser
  bool webmcp = false;            // page tools of the embedded page, kept only beside it
  bool korrin = false;            // the Korrin host channel
  bool operator==(const HostCapabilityFlags&) const = default;
};

HostCapabilityFlags host_capability_flags();
void set_host_capability_flags(const HostCapabilityFlags& flags);

// The master flag: the shell has declared its capabilities at all. Clearing
// it clears every capability flag with it.
bool host_capabilities_declared();
void set_host_capabilities_declared(bool declared);

}  // namespace hadrel::app
