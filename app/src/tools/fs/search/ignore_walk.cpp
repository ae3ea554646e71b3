#include <hadrel_lib/tools/fs/search/ignore_walk.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <re2/re2.h>

#include <hadrel_lib/tools/fs/search/glob_pattern.hpp>
#include <hadrel_types/artifact_class.hpp>
#include <hadrel_util/unique_fd.hpp>
#include <hadrel_util/utf8_lossy.hpp>

namespace hadrel::app::tools_fs {

namespace ignore_walk_detail {

namespace fs = std::filesystem;

// The rules of one ignore file, relative to its directory.
struct IgnoreFile {
  std::string base;  // directory of the file, absolute, no trailing "/"
  std::vector<IgnoreRule> rules;
};

// The ignore files in force for a directory, nearest first within a level:
// ".ignore" before ".gitignore"; deeper levels before shallower ones.
struct IgnoreStack {
  std::vector<std::shared_ptr<const IgnoreFile>> files;  // shallowest first
};

std::optional<std::string> read_small_file(int dir_fd, const char* name) {
  util::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!fd) return std::nullopt;
  std::string out;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > 4 * 1024 * 1024) return std::nullopt;
  }
  return out;
}

std::shared_ptr<const IgnoreFile> parse_ignore(std::string base, std::string_view text) {
  auto file = std::make_shared<IgnoreFile>();
  file->base = std::move(base);
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (auto rule = compile_ignore_line(line)) file->rules.push_back(std::move(*rule));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (file->rules.empty()) return nullptr;
  return file;
}

std::shared_ptr<const IgnoreFile> load_ignore(const std::string& dir, int dir_fd, const char* name) {
  auto text = read_small_file(dir_fd, name);
  if (!text) return nullptr;
  return parse_ignore(dir, *text);
}

std::shared_ptr<const IgnoreFile> load_ignore_path(const std::string& base, const fs::path& file) {
  auto text = read_small_file(AT_FDCWD, file.c_str());
  if (!text) return nullptr;
  return parse_ignore(base, *text);
}

// Some rule of the stack decides: true ignored, false whitelisted; none undecided.
std::optional<bool> decide(const IgnoreStack& stack, const std::string& full_path, bool is_dir) {
  for (auto it = stack.files.rbegin(); it != stack.files.rend(); ++it) {
    const IgnoreFile& file = **it;
    if (full_path.size() <= file.base.size() + 1) continue;
    std::string_view relative = std::string_view(full_path).substr(file.base == "/" ? 1 : file.base.size() + 1);
    for (auto rule = file.rules.rbegin(); rule != file.rules.rend(); ++rule) {
      if (rule->dir_only && !is_dir) continue;
      if (RE2::FullMatch(relative, *rule->regex)) return !rule->negate;
    }
  }
  return std::nullopt;
}

bool exists_at(int dir_fd, const char* name) {
  struct stat st {};
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<fs::path> global_excludes_file() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    return fs::path(xdg) / "git" / "ignore";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home) / ".config" / "git" / "ignore";
  }
  return std::nullopt;
}

struct Entry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

class Walker {
 public:
  Walker(const util::CancellationToken& token, const WalkVisitor& visit) : token_(token), visit_(visit) {}

  WalkEnd run(const std::string& root) {
    std::string base = root;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    root_ = base;
    IgnoreStack stack;
    bool in_repo = prepare_parents(fs::path(base), stack);
    util::UniqueFd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return WalkEnd::completed;
    std::string relative;
    walk_dir(fd.get(), base, relative, stack, in_repo);
    return end_;
  }

 private:
  // Ignore files of the root's parents, shallowest first; whether the root lies in a repository.
  bool prepare_parents(const fs::path& root, IgnoreStack& stack) {
    std::vector<fs::path> chain;
    std::error_code ec;
    fs::path dir = fs::absolute(root, ec);
    for (fs::path p = dir.parent_path(); !p.empty(); p = p.parent_path()) {
      chain.push_back(p);
      if (p == p.root_path()) break;
    }
    std::optional<fs::path> repo;
    for (const fs::path& p : std::vector<fs::path>{dir}) {
      if (fs::exists(p / ".git", ec)) repo = p;
    }
    for (const fs::path& p : chain) {
      if (!repo && fs::exists(p / ".git", ec)) repo = p;
    }
    if (repo) {
      if (auto global = global_excludes_file()) {
        if (auto file = load_ignore_path(repo->string(), *global)) stack.files.push_back(file);
      }
      if (auto file = load_ignore_path(repo->string(), *repo / ".git" / "info" / "exclude")) stack.files.push_back(file);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const std::string base = it->string();
      const bool inside_repo = repo && (repo->string().size() <= base.size()) && base.starts_with(repo->string());
      if (inside_repo) {
        if (auto file = load_ignore_path(base, *it / ".gitignore")) stack.files.push_back(file);
      }
      if (auto file = load_ignore_path(base, *it / ".ignore")) stack.files.push_back(file);
    }
    repo_found_at_root_ = repo && *repo == dir;
    return repo.has_value();
  }

  void walk_dir(int dir_fd, const std::string& path, std::string& relative, const IgnoreStack& parent_stack, bool in_repo) {
    std::vector<Entry> entries;
    {
      int dup_fd = ::dup(dir_fd);
      if (dup_fd < 0) return;
      DIR* dir = ::fdopendir(dup_fd);
      if (dir == nullptr) {
        ::close(dup_fd);
        return;
      }
      while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back(Entry{std::string(name), entry->d_type});
      }
      ::closedir(dir);
    }

    // This directory's own ignore files.
    bool has_git = false, has_gitignore = false, has_ignore = false;
    for (const Entry& e : entries) {
      if (e.name == ".git") has_git = true;
      if (e.name == ".gitignore") has_gitignore = true;
      if (e.name == ".ignore") has_ignore = true;
    }
    const bool repo_here = in_repo || has_git;
    const IgnoreStack* stack = &parent_stack;
    IgnoreStack own;
    if ((has_git && !in_repo) || (has_gitignore && repo_here) || has_ignore) {
      own = parent_stack;
      if (has_git && !in_repo) {
        if (auto global = global_excludes_file()) {
          if (auto file = load_ignore_path(path, *global)) own.files.push_back(file);
        }
        if (auto file = load_ignore_path(path, fs::path(path) / ".git" / "info" / "exclude")) own.files.push_back(file);
      }
      if (has_gitignore && repo_here) {
        if (auto file = load_ignore(path, dir_fd, ".gitignore")) own.files.push_back(file);
      }
      if (has_ignore) {
        if (auto file = load_ignore(path, dir_fd, ".ignore")) own.files.push_back(file);
      }
      stack = &own;
    }

    std::string full;
    for (const Entry& e : entries) {
      if (token_.is_cancelled()) {
        end_ = WalkEnd::cancelled;
        return;
      }
      if (e.name.front() == '.') continue;
      unsigned char type = e.type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type != DT_DIR && type != DT_REG) continue;
      full.assign(path);
      if (full.back() != '/') full += '/';
      full += e.name;
      if (!stack->files.empty()) {
        if (auto ignored = decide(*stack, full, type == DT_DIR); ignored && *ignored) continue;
      }
      const std::size_t mark = relative.size();
      if (!relative.empty()) relative += '/';
      relative += e.name;
      if (type == DT_DIR) {
        util::UniqueFd child(::openat(dir_fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child) walk_dir(child.get(), full, relative, *stack, repo_here);
      } else if (!types::is_office_lock_file_name(e.name)) {
        if (!visit_(WalkedFile{dir_fd, e.name, full, relative})) end_ = WalkEnd::stopped;
      }
      relative.resize(mark);
      if (end_ != WalkEnd::completed) return;
    }
  }

  const util::CancellationToken& token_;
  const WalkVisitor& visit_;
  std::string root_;
  bool repo_found_at_root_ = false;
  WalkEnd end_ = WalkEnd::completed;
};

}  // namespace ignore_walk_detail

WalkEnd walk_search_tree(const std::string& root, const util::CancellationToken& token, const WalkVisitor& visit) {
  ignore_walk_detail::Walker walker(token, visit);
  return walker.run(root);
}

}  // namespace hadrel::app::tools_fs
