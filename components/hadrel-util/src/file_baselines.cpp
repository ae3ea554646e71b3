#include <hadrel_util/file_baselines.hpp>

#include "baseline_internal.hpp"

#include <hadrel_util/clock.hpp>
#include <hadrel_util/digest.hpp>
#include <hadrel_util/file_status.hpp>
#include <hadrel_util/host_paths.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/staged_publication.hpp>
#include <hadrel_util/text.hpp>
#include <hadrel_util/unique_fd.hpp>
#include <hadrel_util/utf8_lossy.hpp>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <climits>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace hadrel::util {

namespace baseline_internal {

BaselineError make_error(std::string_view message) { return BaselineError::from_text(std::string(message)); }

BaselineError baseline_io_error(std::string_view text) {
  return BaselineError{"FILE_BASELINE_ERROR", "FILE_BASELINE_ERROR: " + std::string(text)};
}
BaselineError baseline_io_error(const IoError& error) { return baseline_io_error(error.text()); }
BaselineError baseline_io_error(const std::error_code& ec) {
  return baseline_io_error(IoError::from_error_code(ec));
}

IoResult<std::string> read_file_nofollow(const std::filesystem::path& path, std::uint64_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  std::string out;
  std::array<char, 65536> buf{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
    if (out.size() > limit) return std::unexpected(IoError::make(IoErrorKind::InvalidData, "file exceeds read limit"));
  }
  return out;
}

IoResult<void> write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace baseline_internal

namespace file_baselines_detail {

namespace bi = baseline_internal;
using json = nlohmann::json;

constexpr std::size_t kSnapshotChunk = 65536;

struct EvpCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// Incremental SHA-256 over the chunks of one read.
class Sha256Stream {
 public:
  Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) std::abort();
  }
  void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  std::string finish() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest.data(), &len);
    return hex_encode_digest32(digest);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, EvpCtxFree> ctx_;
};

std::string json_error_text(const json::exception& e) { return e.what(); }

// Fails with a reader-style text naming the key.
BaselineResult<FileBaselineRecord> record_field_error(std::string text) {
  return std::unexpected(bi::baseline_io_error(text));
}

bool read_u64(const json& v, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return true;
  }
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v.get<std::int64_t>());
    return true;
  }
  return false;
}

bool read_i64(const json& v, std::int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return true;
  }
  return false;
}

constexpr std::array<std::string_view, 9> kRecordKeys = {
    "version", "session", "target", "baselineSha256", "sizeBytes", "createdAt", "token", "expectedSha256",
    "preparedAt"};
constexpr std::size_t kRequiredKeys = 6;

// Reads the field `name` (index `i` of the nine) from `v` into `record`; empty on success.
std::optional<std::string> read_record_field(std::size_t i, const json& v, FileBaselineRecord& record) {
  auto invalid = [&](std::string_view expected) {
    return fmt::format("invalid type for field `{}`: expected {}", kRecordKeys[i], expected);
  };
  switch (i) {
    case 0: {
      std::uint64_t version = 0;
      if (!read_u64(v, version) || version > UINT32_MAX) return invalid("u32");
      record.version = static_cast<std::uint32_t>(version);
      return std::nullopt;
    }
    case 1:
    case 2:
    case 3: {
      if (!v.is_string()) return invalid("a string");
      std::string& dst = i == 1 ? record.session : (i == 2 ? record.target : record.baseline_sha256);
      dst = v.get<std::string>();
      return std::nullopt;
    }
    case 4:
      if (!read_u64(v, record.size_bytes)) return invalid("u64");
      return std::nullopt;
    case 5:
      if (!read_i64(v, record.created_at)) return invalid("i64");
      return std::nullopt;
    case 6:
    case 7: {
      auto& dst = i == 6 ? record.token : record.expected_sha256;
      if (v.is_null()) {
        dst.reset();
      } else if (v.is_string()) {
        dst = v.get<std::string>();
      } else {
        return invalid("a string or null");
      }
      return std::nullopt;
    }
    default: {
      if (v.is_null()) {
        record.prepared_at.reset();
        return std::nullopt;
      }
      std::int64_t t = 0;
      if (!read_i64(v, t)) return invalid("i64 or null");
      record.prepared_at = t;
      return std::nullopt;
    }
  }
}

BaselineResult<std::filesystem::path> canonical_session_dir(const FileBaselineStore& store) {
  const auto session_dir = baseline_session_dir(store);
  // A link planted as the store root or session directory would move every
  // entry elsewhere; refuse it rather than follow it.
  for (const auto& p : {store.root, session_dir}) {
    if (auto r = refuse_symlink_path(p); !r) return std::unexpected(bi::make_error(r.error()));
  }
  std::error_code ec;
  auto canonical = std::filesystem::canonical(session_dir, ec);
  if (ec) return std::unexpected(bi::baseline_io_error(ec));
  return canonical;
}

// Status of `path` without following a final link; nullopt when it does not exist.
BaselineResult<std::optional<FileStatus>> status_if_exists(const std::filesystem::path& path) {
  auto st = file_status_of_path(path, false);
  if (st) return std::optional<FileStatus>(*st);
  if (st.error().kind == IoErrorKind::NotFound) return std::optional<FileStatus>();
  return std::unexpected(bi::baseline_io_error(st.error()));
}

// Sum of the original.bin sizes of every entry directory of the session.
BaselineResult<std::uint64_t> session_total_bytes(const FileBaselineStore& store) {
  const auto session_dir = baseline_session_dir(store);
  std::error_code ec;
  std::filesystem::directory_iterator it(session_dir, ec);
  if (ec) return std::unexpected(bi::baseline_io_error(ec));
  std::uint64_t total = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto type = it->symlink_status(ec);
    if (ec) return std::unexpected(bi::baseline_io_error(ec));
    if (type.type() != std::filesystem::file_type::directory) continue;
    auto copy = file_status_of_path(it->path() / kBaselineCopyName, false);
    if (copy) total += copy->size;
  }
  if (ec) return std::unexpected(bi::baseline_io_error(ec));
  return total;
}

// The steps shared by both families for an entry that already has files:
// the existing record when it is intact, a stop otherwise, none when empty.
BaselineResult<std::optional<FileBaselineRecord>> existing_entry(
    const std::filesystem::path& entry_dir, std::string_view incomplete_message,
    const std::function<BaselineResult<FileBaselineRecord>()>& load) {
  auto record_st = status_if_exists(entry_dir / kBaselineRecordName);
  if (!record_st) return std::unexpected(record_st.error());
  const auto copy_path = entry_dir / kBaselineCopyName;
  if (*record_st) {
    auto record = load();
    if (!record) return std::unexpected(record.error());
    auto copy = file_status_of_path(copy_path, false);
    if (!copy) return std::unexpected(bi::baseline_io_error(copy.error()));
    if (!copy->is_regular() || copy->size != record->size_bytes) {
      return std::unexpected(bi::make_error(bi::kMsgCorrupt));
    }
    return std::optional<FileBaselineRecord>(std::move(*record));
  }
  auto copy_st = status_if_exists(copy_path);
  if (!copy_st) return std::unexpected(copy_st.error());
  if (*copy_st) return std::unexpected(bi::make_error(incomplete_message));
  return std::optional<FileBaselineRecord>();
}

// Flushes the copy and publishes it as original.bin, never over an existing one.
BaselineResult<void> publish_copy(TempFile& temp, const std::filesystem::path& entry_dir) {
  if (auto r = temp.sync(); !r) return std::unexpected(bi::baseline_io_error(r.error()));
  if (auto r = temp.persist_noclobber(entry_dir / kBaselineCopyName); !r) {
    return std::unexpected(bi::baseline_io_error(r.error()));
  }
  return {};
}

FileBaselineRecord new_record(const FileBaselineStore& store, std::string target, std::string sha,
                              std::uint64_t size) {
  FileBaselineRecord record;
  record.version = 1;
  record.session = store.session;
  record.target = std::move(target);
  record.baseline_sha256 = std::move(sha);
  record.size_bytes = size;
  record.created_at = now_unix_ms();
  return record;
}

BaselineResult<FileBaselineRecord> check_identity(FileBaselineRecord record, const FileBaselineStore& store,
                                                  const std::filesystem::path& key) {
  if (record.version != 1 || record.session != store.session || std::filesystem::path(record.target) != key) {
    return std::unexpected(bi::make_error(bi::kMsgIdentity));
  }
  return record;
}

BaselineResult<FileBaselineRecord> load_record_at(const std::filesystem::path& entry_dir,
                                                  const FileBaselineStore& store,
                                                  const std::filesystem::path& key) {
  if (auto r = ensure_private_dir(entry_dir); !r) return std::unexpected(bi::make_error(r.error()));
  auto text = bi::read_file_nofollow(entry_dir / kBaselineRecordName, kBaselineFileLimit);
  if (!text) return std::unexpected(bi::baseline_io_error(text.error()));
  auto record = baseline_record_from_json(*text);
  if (!record) return std::unexpected(record.error());
  return check_identity(std::move(*record), store, key);
}

}  // namespace file_baselines_detail

BaselineError BaselineError::from_text(std::string message) {
  BaselineError e;
  const auto colon = message.find(": ");
  if (colon != std::string::npos && colon > 0) {
    bool code = true;
    for (std::size_t i = 0; i < colon; ++i) {
      const char c = message[i];
      if (!((c >= 'A' && c <= 'Z') || c == '_')) code = false;
    }
    if (code) e.code = message.substr(0, colon);
  }
  e.message = std::move(message);
  return e;
}

BaselineResult<std::string> baseline_record_to_json(const FileBaselineRecord& record) {
  namespace d = file_baselines_detail;
  nlohmann::ordered_json j;
  j["version"] = record.version;
  j["session"] = record.session;
  j["target"] = record.target;
  j["baselineSha256"] = record.baseline_sha256;
  j["sizeBytes"] = record.size_bytes;
  j["createdAt"] = record.created_at;
  j["token"] = record.token ? nlohmann::ordered_json(*record.token) : nlohmann::ordered_json(nullptr);
  j["expectedSha256"] =
      record.expected_sha256 ? nlohmann::ordered_json(*record.expected_sha256) : nlohmann::ordered_json(nullptr);
  j["preparedAt"] = record.prepared_at ? nlohmann::ordered_json(*record.prepared_at) : nlohmann::ordered_json(nullptr);
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(baseline_internal::baseline_io_error(d::json_error_text(e)));
  }
}

BaselineResult<FileBaselineRecord> baseline_record_from_json(std::string_view text) {
  namespace d = file_baselines_detail;
  using json = nlohmann::json;
  std::optional<std::string> duplicate;
  std::set<std::string> seen;
  auto on_event = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !duplicate) {
      auto name = parsed.get<std::string>();
      if (!seen.insert(name).second) duplicate = std::move(name);
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(text, on_event);
  } catch (const json::exception& e) {
    return d::record_field_error(d::json_error_text(e));
  }
  FileBaselineRecord record;
  if (doc.is_object()) {
    if (duplicate) return d::record_field_error(fmt::format("duplicate field `{}`", *duplicate));
    for (std::size_t i = 0; i < d::kRecordKeys.size(); ++i) {
      const auto it = doc.find(std::string(d::kRecordKeys[i]));
      if (it == doc.end()) {
        if (i < d::kRequiredKeys) return d::record_field_error(fmt::format("missing field `{}`", d::kRecordKeys[i]));
        continue;  // the token fields count as null
      }
      if (auto err = d::read_record_field(i, *it, record)) return d::record_field_error(*err);
    }
    return record;
  }
  if (doc.is_array()) {
    if (doc.size() < d::kRequiredKeys || doc.size() > d::kRecordKeys.size()) {
      return d::record_field_error(fmt::format("invalid length {}, expected 9 values", doc.size()));
    }
    for (std::size_t i = 0; i < doc.size(); ++i) {
      if (auto err = d::read_record_field(i, doc[i], record)) return d::record_field_error(*err);
    }
    return record;
  }
  return d::record_field_error("invalid type: expected a baseline record object");
}

FileBaselineStore open_baseline_store(const std::filesystem::path& base_dir, std::string session) {
  return FileBaselineStore{base_dir / kBaselineDirName, std::move(session)};
}

std::filesystem::path baseline_session_dir(const FileBaselineStore& store) {
  return store.root / sha256_hex(store.session);
}

BaselineResult<void> ensure_baseline_dirs(const FileBaselineStore& store) {
  namespace bi = baseline_internal;
  if (auto r = create_dir_all_owned(store.root.parent_path()); !r) return std::unexpected(bi::baseline_io_error(r.error()));
  for (const auto& dir : {store.root, baseline_session_dir(store)}) {
    if (auto r = ensure_private_dir(dir); !r) return std::unexpected(bi::make_error(r.error()));
  }
  return {};
}

BaselineResult<std::filesystem::path> baseline_entry_dir(const FileBaselineStore& store,
                                                         const std::filesystem::path& target) {
  auto key = resolve_target_path(target);
  if (!key) return std::unexpected(baseline_internal::make_error(key.error()));
  auto session_dir = file_baselines_detail::canonical_session_dir(store);
  if (!session_dir) return std::unexpected(session_dir.error());
  return *session_dir / sha256_hex(baseline_internal::path_text(*key));
}

BaselineResult<JailBaselineEntry> baseline_entry_dir_in_jail(const FileBaselineStore& store, const JailDir& jail,
                                                             std::string_view path) {
  auto display = jail_display_path(jail, path);
  if (!display) return std::unexpected(baseline_internal::baseline_io_error(display.error()));
  auto session_dir = file_baselines_detail::canonical_session_dir(store);
  if (!session_dir) return std::unexpected(session_dir.error());
  auto entry = *session_dir / sha256_hex(utf8_lossy(*display));
  return JailBaselineEntry{std::move(entry), std::move(*display)};
}

BaselineResult<FileSnapshot> snapshot_file(const std::filesystem::path& path, int copy_fd, std::uint64_t limit) {
  namespace bi = baseline_internal;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(bi::baseline_io_error(IoError::from_errno(errno)));
  auto before = file_status_of_fd(fd.get());
  if (!before) return std::unexpected(bi::baseline_io_error(before.error()));
  if (!before->is_regular() || before->size > limit) return std::unexpected(bi::make_error(bi::kMsgTooLarge));

  file_baselines_detail::Sha256Stream sha;
  std::vector<char> buf(file_baselines_detail::kSnapshotChunk);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(bi::baseline_io_error(IoError::from_errno(errno)));
    }
    if (n == 0) break;
    const auto len = static_cast<std::size_t>(n);
    sha.update(buf.data(), len);
    if (copy_fd >= 0) {
      if (auto w = bi::write_all_fd(copy_fd, std::string_view(buf.data(), len)); !w) {
        return std::unexpected(bi::baseline_io_error(w.error()));
      }
    }
    total += len;
    if (total > limit) return std::unexpected(bi::make_error(bi::kMsgGrew));
  }

  auto after = file_status_of_fd(fd.get());
  if (!after) return std::unexpected(bi::baseline_io_error(after.error()));
  if (!file_stamps_equal(*before, *after)) return std::unexpected(bi::make_error(bi::kMsgVersionConflict));
  auto by_path = file_status_of_path(path, true);
  if (!by_path) return std::unexpected(bi::baseline_io_error(by_path.error()));
  if (!file_stamps_equal(*after, *by_path)) return std::unexpected(bi::make_error(bi::kMsgVersionConflict));
  return FileSnapshot{sha.finish(), total, file_stamp_of(*after)};
}

BaselineResult<void> write_baseline_record(const std::filesystem::path& entry_dir, const FileBaselineRecord& record) {
  namespace bi = baseline_internal;
  auto text = baseline_record_to_json(record);
  if (!text) return std::unexpected(text.error());
  auto temp = TempFile::create_in(entry_dir);
  if (!temp) return std::unexpected(bi::baseline_io_error(temp.error()));
  if (auto r = temp->write_all(*text); !r) return std::unexpected(bi::baseline_io_error(r.error()));
  if (auto r = temp->sync(); !r) return std::unexpected(bi::baseline_io_error(r.error()));
  if (auto r = temp->persist(entry_dir / kBaselineRecordName); !r) {
    return std::unexpected(bi::baseline_io_error(r.error()));
  }
  return {};
}

BaselineResult<FileBaselineRecord> load_baseline_record(const FileBaselineStore& store,
                                                        const std::filesystem::path& target) {
  auto key = resolve_target_path(target);
  if (!key) return std::unexpected(baseline_internal::make_error(key.error()));
  auto entry = baseline_entry_dir(store, *key);
  if (!entry) return std::unexpected(entry.error());
  return file_baselines_detail::load_record_at(*entry, store, *key);
}

BaselineResult<FileBaselineRecord> load_baseline_record_in_jail(const FileBaselineStore& store, const JailDir& jail,
                                                                std::string_view path) {
  auto entry = baseline_entry_dir_in_jail(store, jail, path);
  if (!entry) return std::unexpected(entry.error());
  return file_baselines_detail::load_record_at(entry->entry_dir, store, entry->display_path);
}

BaselineResult<FileBaselineRecord> create_baseline(const FileBaselineStore& store,
                                                   const std::filesystem::path& target) {
  namespace bi = baseline_internal;
  namespace d = file_baselines_detail;
  auto key = resolve_target_path(target);
  if (!key) return std::unexpected(bi::make_error(key.error()));
  auto entry_dir = baseline_entry_dir(store, *key);
  if (!entry_dir) return std::unexpected(entry_dir.error());
  if (auto r = ensure_private_dir(*entry_dir); !r) return std::unexpected(bi::make_error(r.error()));

  auto existing = d::existing_entry(*entry_dir, bi::kMsgIncompletePlain,
                                    [&] { return d::load_record_at(*entry_dir, store, *key); });
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::move(**existing);

  // A target the record cannot name would leave a copy without a record.
  const std::string target_text = key->native();
  if (!is_valid_utf8(target_text)) return std::unexpected(bi::baseline_io_error("target path is not valid UTF-8"));

  auto total = d::session_total_bytes(store);
  if (!total) return std::unexpected(total.error());
  auto target_st = file_status_of_path(*key, true);
  if (!target_st) return std::unexpected(bi::baseline_io_error(target_st.error()));
  if (target_st->size + *total > kBaselineSessionLimit) return std::unexpected(bi::make_error(bi::kMsgBudgetBefore));

  auto temp = TempFile::create_in(*entry_dir);
  if (!temp) return std::unexpected(bi::baseline_io_error(temp.error()));
  auto snap = snapshot_file(*key, temp->fd(), kBaselineFileLimit);
  if (!snap) return std::unexpected(snap.error());
  if (snap->bytes + *total > kBaselineSessionLimit) return std::unexpected(bi::make_error(bi::kMsgBudgetAfter));
  if (auto r = d::publish_copy(*temp, *entry_dir); !r) return std::unexpected(r.error());

  auto record = d::new_record(store, target_text, snap->sha256, snap->bytes);
  if (auto r = write_baseline_record(*entry_dir, record); !r) return std::unexpected(r.error());
  return record;
}

BaselineResult<FileBaselineRecord> create_baseline_in_jail(const FileBaselineStore& store, const JailDir& jail,
                                                           std::string_view path) {
  namespace bi = baseline_internal;
  namespace d = file_baselines_detail;
  auto entry = baseline_entry_dir_in_jail(store, jail, path);
  if (!entry) return std::unexpected(entry.error());
  const auto& entry_dir = entry->entry_dir;
  if (auto r = ensure_private_dir(entry_dir); !r) return std::unexpected(bi::make_error(r.error()));

  auto existing = d::existing_entry(entry_dir, bi::kMsgIncompleteJail,
                                    [&] { return d::load_record_at(entry_dir, store, entry->display_path); });
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::move(**existing);

  if (!is_valid_utf8(entry->display_path)) {
    return std::unexpected(bi::baseline_io_error("target path is not valid UTF-8"));
  }
  auto parent = jail_open_parent_dir(jail, path, false);
  if (!parent) return std::unexpected(bi::baseline_io_error(parent.error()));
  auto bytes = jail_read_file_limited(*parent, kBaselineFileLimit);
  if (!bytes) return std::unexpected(bi::baseline_io_error(bytes.error()));

  auto total = d::session_total_bytes(store);
  if (!total) return std::unexpected(total.error());
  if (bytes->size() + *total > kBaselineSessionLimit) return std::unexpected(bi::make_error(bi::kMsgBudgetJail));

  auto temp = TempFile::create_in(entry_dir);
  if (!temp) return std::unexpected(bi::baseline_io_error(temp.error()));
  if (auto r = temp->write_all(*bytes); !r) return std::unexpected(bi::baseline_io_error(r.error()));
  if (auto r = d::publish_copy(*temp, entry_dir); !r) return std::unexpected(r.error());

  auto record = d::new_record(store, entry->display_path, sha256_hex(*bytes), bytes->size());
  if (auto r = write_baseline_record(entry_dir, record); !r) return std::unexpected(r.error());
  return record;
}

BaselineResult<PathWriteGuard> acquire_baseline_session_lock(const FileBaselineStore& store) {
  auto key = resolve_target_path(baseline_session_dir(store));
  if (!key) return std::unexpected(baseline_internal::make_error(key.error()));
  auto guard = acquire_path_write_lock(*key);
  if (!guard) return std::unexpected(baseline_internal::make_error(guard.error()));
  return std::move(*guard);
}

BaselineResult<void> create_baseline_locked(const FileBaselineStore& store, const std::filesystem::path& target) {
  if (auto r = ensure_baseline_dirs(store); !r) return r;
  auto lock = acquire_baseline_session_lock(store);
  if (!lock) return std::unexpected(lock.error());
  auto record = create_baseline(store, target);
  if (!record) return std::unexpected(record.error());
  return {};
}

BaselineResult<void> create_baseline_in_jail_locked(const FileBaselineStore& store, const JailDir& jail,
                                                    std::string_view path) {
  if (auto r = ensure_baseline_dirs(store); !r) return r;
  auto lock = acquire_baseline_session_lock(store);
  if (!lock) return std::unexpected(lock.error());
  auto record = create_baseline_in_jail(store, jail, path);
  if (!record) return std::unexpected(record.error());
  return {};
}

}  // namespace hadrel::util
