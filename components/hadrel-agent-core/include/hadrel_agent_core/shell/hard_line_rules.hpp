// The hard-line shell rules that no mode, setting or approval can override
// (deleting the root or home, formatting disks, fork bombs, shutting down,
// piping downloads into interpreters, ...), and the desktop-automation rules
// refused while computer use is on. Each list is compiled once on first use
// and then searched from any thread without locks.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace hadrel::agent_core {

struct ShellRuleMatch {
  std::size_t rule = 0;     // 1-based position in its list
  std::string_view reason;  // the reason, or for the automation list the label
  bool operator==(const ShellRuleMatch&) const = default;
};

// An ordered list of patterns with their reasons. Immutable once built.
class ShellRuleList {
 public:
  struct Rule;
  explicit ShellRuleList(std::unique_ptr<const Rule[]> rules, std::size_t count);
  ~ShellRuleList();
  ShellRuleList(const ShellRuleList&) = delete;
  ShellRuleList& operator=(const ShellRuleList&) = delete;

  // The first rule, in list order, whose pattern occurs anywhere in the text.
  std::optional<ShellRuleMatch> first_match(std::string_view command) const;
  std::size_t size() const noexcept { return count_; }

 private:
  std::unique_ptr<const Rule[]> rules_;
  std::size_t count_;
};

// Built on first use; a pattern that does not compile throws std::logic_error
// ("内置 shell 正则应可编译", or for the fork-bomb rules "fork bomb 正则" and
// "fork bomb 软正则"): a defect of the build.
const ShellRuleList& hard_line_rules();
const ShellRuleList& ui_automation_rules();

}  // namespace hadrel::agent_core
