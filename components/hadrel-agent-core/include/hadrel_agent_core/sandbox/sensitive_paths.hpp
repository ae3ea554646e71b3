// The sensitive roots: credential stores, key rings, browser profiles, start-up
// agents and system directories that the path check never opens in the safe
// modes. Each root is matched in its written form and, when links lead
// elsewhere, in its resolved form, comparing whole path components.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::agent_core {

// The list in its fixed order for a home directory (empty: none) and the core's
// data directory (empty: none). Entries that come out empty are left out.
std::vector<std::string> sensitive_root_list(std::string_view home, std::string_view data_dir);

// A built list, ready for lookups. Immutable; safe for concurrent use.
class SensitiveRoots {
 public:
  explicit SensitiveRoots(std::vector<std::string> roots);
  // The first root that equals or contains the path, as listed; none otherwise.
  std::optional<std::string> find(std::string_view path) const;
  const std::vector<std::string>& listed() const noexcept { return listed_; }

 private:
  std::vector<std::string> listed_;
  std::vector<std::vector<std::string>> forms_;  // per root: written form, then the resolved one when it differs
};

// The process's list (HOME, HADREL_DATA_DIR), built once on first use.
const SensitiveRoots& sensitive_roots();

// `sensitive_roots().find(path)`.
std::optional<std::string> find_sensitive_root(std::string_view path);

// An absolute path normalised lexically; a relative one joined to the current
// directory (to "." when that cannot be read) first; trailing "/" and "\"
// removed unless one character remains.
std::string absolute_normalized(std::string_view path);

}  // namespace hadrel::agent_core
