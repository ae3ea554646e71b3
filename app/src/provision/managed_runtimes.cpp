#include <hadrel_lib/provision/managed_runtimes.hpp>

#include <array>
#include <mutex>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <hadrel_lib/provision/runtime_roots.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::provision {

namespace managed_runtimes_detail {

namespace fs = std::filesystem;

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_on_path(std::string_view name) {
  const auto path = util::env_var("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(std::string(dir)) / std::string(name);
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<fs::path> override_file(const char* variable) {
  const auto value = util::env_var(variable);
  if (!value || value->empty()) return std::nullopt;
  fs::path path(*value);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

// The first executable of `layouts` under `root`/`key`.
std::optional<fs::path> inside_root(const std::optional<fs::path>& root, std::initializer_list<std::string_view> layouts) {
  if (!root) return std::nullopt;
  for (const std::string_view layout : layouts) {
    fs::path candidate = *root / std::string(layout);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// A Chromium build below a browser runtime directory, the full browser first.
std::optional<fs::path> chromium_in(const std::optional<fs::path>& root, bool headless_only) {
  if (!root) return std::nullopt;
  const fs::path dir = *root / "playwright-chromium";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  std::optional<fs::path> full;
  std::optional<fs::path> headless;
  auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it.depth() > 4) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string name = it->path().filename().string();
    if (!is_executable_file(it->path())) continue;
    if (!full && (name == "chrome" || name == "chromium")) full = it->path();
    if (!headless && name == "chrome-headless-shell") headless = it->path();
  }
  if (headless_only) return headless;
  return full ? full : headless;
}

class LocalManagedRuntimes final : public ManagedRuntimes {
 public:
  std::optional<RuntimeExecutable> resolve(std::string_view key) const override {
    const std::optional<fs::path> bundled = builtin_runtime_root();
    const std::optional<fs::path> provisioned = provisioned_root();
    auto search = [&](const char* variable, std::initializer_list<std::string_view> layouts,
                      std::initializer_list<std::string_view> system_names) -> std::optional<RuntimeExecutable> {
      if (auto path = override_file(variable)) return RuntimeExecutable{*path, "env"};
      if (auto path = inside_root(bundled, layouts)) return RuntimeExecutable{*path, "bundled"};
      if (auto path = inside_root(provisioned, layouts)) return RuntimeExecutable{*path, "provisioned"};
      for (const std::string_view name : system_names) {
        if (auto path = find_on_path(name)) return RuntimeExecutable{*path, "system"};
      }
      return std::nullopt;
    };
    if (key == "python" || key == "python3" || key == "py") {
      return search("HADREL_PYTHON", {"python/bin/python3", "python/python/bin/python3"}, {"python3", "python"});
    }
    if (key == "node") return search("HADREL_NODE", {"node/bin/node"}, {"node"});
    if (key == "npm" || key == "npx") {
      auto node = resolve("node");
      if (!node) return std::nullopt;
      fs::path tool = node->path.parent_path() / std::string(key);
      std::error_code ec;
      if (!fs::is_regular_file(tool, ec)) return std::nullopt;
      return RuntimeExecutable{tool, node->source};
    }
    if (key == "uv") return search("HADREL_UV", {"uv/uv"}, {"uv"});
    if (key == "pandoc") {
      if (auto found = search("HADREL_PANDOC", {"pandoc/pandoc"}, {})) return found;
      if (auto path = inside_root(provisioned, {"pandoc/bin/pandoc"})) return RuntimeExecutable{*path, "provisioned"};
      if (auto path = find_on_path("pandoc")) return RuntimeExecutable{*path, "system"};
      return std::nullopt;
    }
    if (key == "ffmpeg") return search("HADREL_FFMPEG", {"ffmpeg/ffmpeg", "ffmpeg/bin/ffmpeg"}, {"ffmpeg"});
    if (key == "ffprobe") {
      auto ffmpeg = resolve("ffmpeg");
      if (ffmpeg) {
        fs::path probe = ffmpeg->path.parent_path() / "ffprobe";
        if (is_executable_file(probe)) return RuntimeExecutable{probe, ffmpeg->source};
        if (ffmpeg->source != "system") return std::nullopt;
      }
      if (auto path = find_on_path("ffprobe")) return RuntimeExecutable{*path, "system"};
      return std::nullopt;
    }
    if (key == "chromium" || key == "playwright-chromium" || key == "chrome-headless-shell") {
      if (auto path = override_file("HADREL_CHROMIUM")) return RuntimeExecutable{*path, "env"};
      const bool headless = key == "chrome-headless-shell";
      for (const auto& [root, label] : {std::pair{bundled, "bundled"}, std::pair{provisioned, "provisioned"}}) {
        if (headless) {
          if (auto path = chromium_in(root, true)) return RuntimeExecutable{*path, label};
        }
        if (auto path = chromium_in(root, false)) return RuntimeExecutable{*path, label};
      }
      return std::nullopt;
    }
    return std::nullopt;
  }

  bool system_browser_present() const override {
    for (const std::string_view name : {"google-chrome", "google-chrome-stable", "microsoft-edge", "microsoft-edge-stable"}) {
      if (find_on_path(name)) return true;
    }
    return false;
  }

  bool provision_busy() const override { return false; }
  nlohmann::json provision_progress() const override { return nlohmann::json::array(); }

  std::shared_future<ProvisionResult> ensure(const fs::path& data_dir, std::string_view key) override {
    register_runtime_root(data_dir);
    std::promise<ProvisionResult> done;
    const bool ready = key == "playwright-chromium" ? (resolve(key) || system_browser_present()) : resolve(key).has_value();
    done.set_value(ready ? std::nullopt : std::optional<std::string>(provisioning_not_in_build(key)));
    return done.get_future().share();
  }

  void register_runtime_root(const fs::path& data_dir) override {
    if (data_dir.empty()) return;
    std::lock_guard lock(mutex_);
    if (!provisioned_) provisioned_ = data_dir / "runtimes";
  }

  std::vector<std::pair<std::string, std::string>> runtime_env() const override {
    std::vector<std::pair<std::string, std::string>> env;
    std::string path_dirs;
    for (const std::string_view key : {"python", "node", "uv", "pandoc", "ffmpeg"}) {
      auto found = resolve(key);
      if (!found || found->source == "system") continue;
      const std::string dir = found->path.parent_path().string();
      if (path_dirs.find(dir + ":") == std::string::npos) path_dirs += dir + ":";
    }
    const std::string current = util::env_var("PATH").value_or("");
    if (!path_dirs.empty()) env.emplace_back("PATH", path_dirs + current);
    env.emplace_back("PYTHONNOUSERSITE", "1");
    env.emplace_back("PYTHONIOENCODING", "utf-8");
    env.emplace_back("PYTHONUTF8", "1");
    env.emplace_back("PYTHONUNBUFFERED", "1");
    static constexpr std::array<std::pair<std::string_view, std::array<const char*, 2>>, 5> kBins = {{
        {"python", {"HADREL_PYTHON_BIN", "PYTHON_BIN"}},
        {"node", {"HADREL_NODE_BIN", "NODE_BIN"}},
        {"uv", {"HADREL_UV_BIN", "UV_BIN"}},
        {"pandoc", {"HADREL_PANDOC_BIN", "PANDOC_BIN"}},
        {"ffmpeg", {"HADREL_FFMPEG_BIN", "FFMPEG_BIN"}},
    }};
    for (const auto& [key, names] : kBins) {
      auto found = resolve(key);
      if (!found || found->source == "system") continue;
      for (const char* name : names) env.emplace_back(name, found->path.string());
    }
    return env;
  }

 private:
  std::optional<fs::path> provisioned_root() const {
    std::lock_guard lock(mutex_);
    return provisioned_;
  }

  mutable std::mutex mutex_;
  std::optional<fs::path> provisioned_;
};

struct ServiceSlot {
  std::mutex mutex;
  std::shared_ptr<ManagedRuntimes> service = std::make_shared<LocalManagedRuntimes>();
};

ServiceSlot& service_slot() {
  static ServiceSlot slot;
  return slot;
}

std::shared_ptr<ManagedRuntimes> current_service() {
  auto& slot = service_slot();
  std::lock_guard lock(slot.mutex);
  return slot.service;
}

}  // namespace managed_runtimes_detail

std::shared_ptr<ManagedRuntimes> managed_runtimes() { return managed_runtimes_detail::current_service(); }

std::shared_ptr<ManagedRuntimes> install_managed_runtimes(std::shared_ptr<ManagedRuntimes> runtimes) {
  auto& slot = managed_runtimes_detail::service_slot();
  std::lock_guard lock(slot.mutex);
  std::swap(slot.service, runtimes);
  return runtimes;
}

std::shared_ptr<ManagedRuntimes> make_local_managed_runtimes() {
  return std::make_shared<managed_runtimes_detail::LocalManagedRuntimes>();
}

std::string provisioning_not_in_build(std::string_view key) {
  return fmt::format("NOT_AVAILABLE_IN_BUILD: managed runtime provisioning of {} is not available in this build", key);
}

bool managed_runtime_available(std::string_view key) {
  auto service = managed_runtimes_detail::current_service();
  if (service->resolve(key)) return true;
  return key == "playwright-chromium" && service->system_browser_present();
}

std::optional<std::filesystem::path> resolve_runtime_executable(std::string_view key) {
  auto found = managed_runtimes_detail::current_service()->resolve(key);
  if (!found) return std::nullopt;
  return found->path;
}

std::optional<RuntimeExecutable> resolve_managed_python() {
  return managed_runtimes_detail::current_service()->resolve("python");
}

std::optional<RuntimeExecutable> resolve_node_runtime() {
  return managed_runtimes_detail::current_service()->resolve("node");
}

bool provision_busy() { return managed_runtimes_detail::current_service()->provision_busy(); }

void apply_managed_runtime_env(std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
  for (auto& [name, value] : managed_runtimes_detail::current_service()->runtime_env()) {
    env.emplace_back(std::move(name), std::move(value));
  }
}

}  // namespace hadrel::app::provision
