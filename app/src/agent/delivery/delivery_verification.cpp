#include <hadrel_lib/agent/delivery/delivery_verification.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_core/core_state.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_lib/agent/delivery/delivery_file_checks.hpp>
#include <hadrel_lib/agent/run/run_store.hpp>
#include <hadrel_lib/tools/fs/file_tool_common.hpp>
#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/artifacts_repo.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_tools_core/artifacts/write_root_scan.hpp>
#include <hadrel_types/artifact_class.hpp>
#include <hadrel_util/digest.hpp>
#include <hadrel_util/host_paths.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/text.hpp>
#include <hadrel_util/unique_fd.hpp>

// g++ 12 reports the coroutine frame's class-specific new/delete pair as a mismatch; it is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_delivery {
namespace delivery_verification_detail {

namespace fs = std::filesystem;

// Whole-file reads for content checks stop here; larger files are only hashed.
constexpr std::uint64_t kContentReadLimit = 268'435'456;

struct FileRead {
  std::string sha256;
  std::uint64_t size_at_open = 0;
  std::uint64_t bytes_read = 0;
  std::string bytes;  // kept only when asked for
};

struct ReadError {
  enum class Kind { missing, not_regular, open, hash } kind = Kind::open;
  std::string text;
};

std::string errno_text(int error) { return std::strerror(error); }

// Reads without following a final symbolic link: a link is not a regular file.
std::expected<FileRead, ReadError> read_file(const std::string& path, bool keep_bytes) {
  using Kind = ReadError::Kind;
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (raw < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return std::unexpected(ReadError{Kind::missing, errno_text(error)});
    if (error == ELOOP) return std::unexpected(ReadError{Kind::not_regular, errno_text(error)});
    return std::unexpected(ReadError{Kind::open, errno_text(error)});
  }
  util::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReadError{Kind::open, errno_text(errno)});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadError{Kind::not_regular, "not a regular file"});
  if (st.st_size < 0) return std::unexpected(ReadError{Kind::open, "产物字节数无效"});
  FileRead out;
  out.size_at_open = static_cast<std::uint64_t>(st.st_size);
  if (keep_bytes && out.size_at_open <= kContentReadLimit) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(ReadError{Kind::hash, errno_text(errno)});
      }
      if (n == 0) break;
      out.bytes.append(buffer, static_cast<std::size_t>(n));
      if (out.bytes.size() > kContentReadLimit) break;
    }
    out.bytes_read = out.bytes.size();
    out.sha256 = util::sha256_hex(out.bytes);
    return out;
  }
  auto digest = util::sha256_fd_hex(::dup(fd.get()));
  if (!digest) return std::unexpected(ReadError{Kind::hash, digest.error().message()});
  out.sha256 = std::move(digest->hex);
  out.bytes_read = digest->bytes;
  return out;
}

std::string joined(std::string_view root, std::string_view path) {
  if (path.starts_with("/") || root.empty()) return types::normalize_path_lexically(path);
  return types::normalize_path_lexically(std::string(root) + "/" + std::string(path));
}

std::string logical_path_of(const repos::ArtifactRecord& row) {
  return row.logical_path.empty() ? row.path : row.logical_path;
}

bool same_path(std::string_view a, std::string_view b) {
  return types::normalize_artifact_path(a) == types::normalize_artifact_path(b);
}

// One row against the required delivery: the failure detail, or none when it satisfies it.
std::optional<std::string> check_row(const repos::ArtifactRecord& row, const RequiredDelivery& required) {
  const std::string path = logical_path_of(row);
  const std::string& digest = *row.content_sha256;
  auto read = read_file(path, true);
  if (!read) return "读取产物 " + path + " 失败：" + read.error().text;
  for (const auto& base : required.baseline) {
    if (!same_path(base.path, path)) continue;
    if (base.sha256) {
      if (*base.sha256 == read->sha256) return std::string(kUnchangedOutput);
    } else if (!base.size || *base.size == read->size_at_open) {
      return std::string(kUnchangedOutput);
    }
  }
  if (read->size_at_open == 0) return std::string(kEmptyFile);
  if (read->bytes_read != read->size_at_open) return std::string(kSizeChanged);
  if (read->sha256 != digest) return std::string(kDigestChanged);
  return check_delivered_content(required.extension, read->bytes);
}

struct Checked {
  std::string path;      // as the candidate named it, made absolute
  std::string identity;  // filled under the ledger lock
  std::string sha256;
  std::uint64_t size = 0;
  std::string kind;
  std::string title;
};

std::string read_failure(std::string_view prefix, const std::string& path, const std::string& error) {
  return std::string(prefix) + path + " 失败：" + error;
}

// The quality pass: every candidate that is still a regular file, hashed and, where it matters, opened.
std::expected<std::vector<Checked>, std::string> quality_pass(const std::string& workspace,
                                                              const std::vector<tools_core::DeliveryCandidate>& candidates) {
  std::vector<Checked> out;
  std::set<std::string> seen;
  for (const auto& candidate : candidates) {
    if (candidate.area == "hidden") continue;
    if (!candidate.path.starts_with("/") && !util::path_within(joined(workspace, candidate.path), workspace)) {
      return std::unexpected(read_failure("读取产物 ", candidate.path, "path escapes the workspace"));
    }
    const std::string path = joined(workspace, candidate.path);
    if (!seen.insert(types::normalize_artifact_path(path)).second) continue;
    const bool qa = needs_delivery_qa(path);
    auto read = read_file(path, qa);
    if (!read) {
      // A file removed or replaced by something else since it was written is no longer a deliverable.
      if (read.error().kind == ReadError::Kind::missing || read.error().kind == ReadError::Kind::not_regular) continue;
      const bool hashing = read.error().kind == ReadError::Kind::hash;
      return std::unexpected(read_failure(hashing ? "读取产物摘要 " : "读取产物 ", path, read.error().text));
    }
    if (qa && check_delivered_content(delivered_extension(path), read->bytes)) continue;
    out.push_back({path, {}, std::move(read->sha256), read->size_at_open, candidate.kind, candidate.name});
  }
  return out;
}

// The delivered events, with their journal positions when the run keeps a journal.
struct Committed {
  std::vector<agent_runtime::ArtifactDeliveredEvent> events;
  std::vector<repos::RunJournalEntry> journal;
};
using CommitResult = std::expected<Committed, DeliveryFailure>;

DeliveryFailure message(std::string text) { return DeliveryMessage{std::move(text)}; }

// Steps that touch the store: artifact revisions for the kept files, the
// required check, and the journal entries of the deliveries, in one job.
struct CommitJob {
  std::string session_id;
  std::string run_id;
  std::string workspace;
  fs::path snapshot_root;
  std::vector<Checked> kept;
  std::vector<tools_core::DeliverySnapshotEntry> snapshots;
  std::map<std::string, std::string> pre_run_digests;
  std::vector<RequiredDelivery> required;

  // The stored row of a kept file: an existing revision with the same digest, else a new one.
  std::expected<repos::ArtifactRecord, DeliveryFailure> revision_of(db::DbConnection& conn, const Checked& file) const {
    auto rows = repos::list_session_artifacts(conn, session_id);
    if (!rows) return std::unexpected(message("读取产物版本账本失败：" + rows.error().text()));
    for (const auto& row : *rows) {
      if (!same_path(logical_path_of(row), file.identity) || row.content_sha256 != file.sha256) continue;
      if (auto verified = verify_delivery_snapshot(file.identity, row.path, file.sha256, file.size, file.sha256);
          !verified) {
        return std::unexpected(message(std::move(verified.error())));
      }
      return row;
    }
    auto again = read_file(file.path, true);
    if (!again) {
      if (again.error().kind == ReadError::Kind::missing) {
        return std::unexpected(message("验证后的交付文件已不存在：" + again.error().text));
      }
      return std::unexpected(message("读取隔离交付源失败：" + again.error().text));
    }
    if (again->sha256 != file.sha256 || again->size_at_open != file.size || again->bytes_read != file.size) {
      return std::unexpected(message("交付文件在验证后发生变化：" + file.path));
    }
    repos::ArtifactRecord record;
    record.session_id = session_id;
    record.run_id = run_id;
    record.kind = file.kind;
    record.title = file.title;
    record.path = file.identity;
    auto stored = repos::record_artifact_bytes(conn, std::move(record), snapshot_root, again->bytes);
    if (!stored) {
      return std::unexpected(DeliveryStorageFailure{stored.error().text(), db::db_error_is_storage_full(stored.error()),
                                                    file.path, snapshot_root.string()});
    }
    if (stored->record.content_sha256 != file.sha256) {
      return std::unexpected(DeliveryStorageFailure{"artifact changed while its snapshot was written", false, file.path,
                                                    snapshot_root.string()});
    }
    return std::move(stored->record);
  }

  CommitResult operator()(db::DbConnection& conn) const {
    Committed out;
    auto& events = out.events;
    std::vector<repos::ArtifactRecord> delivered;
    for (const auto& file : kept) {
      auto row = revision_of(conn, file);
      if (!row) return std::unexpected(std::move(row.error()));
      delivered.push_back(std::move(*row));
    }
    if (!required.empty()) {
      RequiredCheckInput input{session_id, run_id, workspace, snapshots, pre_run_digests};
      if (auto satisfied = verify_required_deliveries(conn, input, required); !satisfied) {
        return std::unexpected(std::move(satisfied.error()));
      }
    }
    if (delivered.empty()) return out;
    auto run_row = repos::get_agent_run(conn, run_id);
    if (!run_row) return std::unexpected(message("读取运行账本失败：" + run_row.error().text()));
    std::vector<nlohmann::json> payloads;
    for (std::size_t i = 0; i < delivered.size(); ++i) {
      const auto& row = delivered[i];
      if (!same_path(logical_path_of(row), kept[i].identity)) {
        return std::unexpected(message("交付修订身份与版本账本不一致：" + kept[i].identity));
      }
      agent_runtime::ArtifactDeliveredEvent event;
      event.run_id = run_id;
      event.path = kept[i].path;
      event.artifact_id = row.id;
      event.logical_path = logical_path_of(row);
      event.revision = row.revision;
      event.content_sha256 = kept[i].sha256;
      event.kind = row.kind;
      event.size_bytes = kept[i].size;
      auto json = agent_runtime::serialize_run_event(agent_runtime::RunEvent(event));
      if (!json) return std::unexpected(message("序列化交付事件失败：" + json.error().message));
      payloads.push_back(std::move(*json));
      events.push_back(std::move(event));
    }
    // A run without a ledger row keeps no journal; its deliveries are still announced.
    if (*run_row) {
      auto written = repos::append_delivered_artifact_events(conn, run_id, session_id, std::move(payloads));
      if (!written) return std::unexpected(message("持久化交付事件失败：" + written.error().text()));
      out.journal = std::move(*written);
    }
    return out;
  }
};

}  // namespace delivery_verification_detail

std::expected<void, DeliveryFailure> verify_required_deliveries(db::DbConnection& conn, const RequiredCheckInput& input,
                                                                 const std::vector<RequiredDelivery>& required) {
  using namespace delivery_verification_detail;
  auto rows = repos::list_run_artifacts(conn, input.session_id, input.run_id);
  if (!rows) return std::unexpected(DeliveryMessage{"Unable to read the artifact ledger: " + rows.error().text()});
  for (const auto& want : required) {
    const std::string ext = util::ascii_lower(want.extension);
    std::string detail = "No primary ." + ext + " artifact was registered";
    bool satisfied = false;
    for (const auto& row : *rows) {
      const std::string path = logical_path_of(row);
      if (delivered_extension(path) != ext) continue;
      if (want.target) {
        bool at_target = false;
        for (const auto& location : required_target_locations(input.workspace_root, *want.target)) {
          at_target = at_target || same_path(location, path);
        }
        if (!at_target) continue;
      }
      if (row.artifact_class.role != types::ArtifactRole::primary || !row.content_sha256) continue;
      const bool registered = std::any_of(input.snapshots.begin(), input.snapshots.end(), [&](const auto& entry) {
        return same_path(entry.path, path) && entry.sha256 == *row.content_sha256;
      });
      if (!registered) continue;
      if (auto before = input.pre_run_digests.find(types::normalize_artifact_path(path));
          before != input.pre_run_digests.end() && before->second == *row.content_sha256) {
        continue;
      }
      auto failure = check_row(row, want);
      if (!failure) {
        satisfied = true;
        break;
      }
      detail = std::move(*failure);
    }
    if (!satisfied) return std::unexpected(DeliveryIncomplete{ext, std::move(detail)});
  }
  return {};
}

// The digests of the files that existed before the run's tools ran, by normalised path.
std::map<std::string, std::string> pre_run_digests(const tools_core::ArtifactBaseline* baseline) {
  std::map<std::string, std::string> out;
  if (!baseline) return out;
  for (const auto& entry : baseline->scan.entries) {
    if (entry.sha256) out[types::normalize_artifact_path(entry.path)] = *entry.sha256;
  }
  return out;
}

std::expected<std::string, std::string> delivery_revision_identity(std::string_view path) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(std::filesystem::path(path), ec);
  if (ec) return std::unexpected("无法建立交付修订身份 " + std::string(path) + "：" + ec.message());
  return canonical.string();
}

std::expected<void, std::string> verify_delivery_snapshot(std::string_view candidate_path, std::string_view snapshot_path,
                                                          std::string_view digest, std::uint64_t size,
                                                          std::string_view ledger_digest) {
  using namespace delivery_verification_detail;
  auto read = read_file(std::string(snapshot_path), false);
  if (!read) return std::unexpected("读取交付快照失败：" + read.error().text);
  if (read->sha256 != digest || read->bytes_read != size) {
    return std::unexpected("交付快照与验证摘要不一致：" + std::string(candidate_path));
  }
  if (ledger_digest != digest) return std::unexpected("交付账本摘要与快照不一致：" + std::string(candidate_path));
  return {};
}

boost::asio::awaitable<std::expected<void, DeliveryFailure>> verify_and_commit_deliveries(
    const DeliveryRun& run, DeliveryCandidateState candidates, std::vector<RequiredDelivery> required) {
  using namespace delivery_verification_detail;
  using Pass = std::expected<std::vector<Checked>, std::string>;
  // Nothing written and nothing required: the ledger's snapshot is simply empty at this version.
  if (candidates.candidates.empty() && required.empty()) {
    bool same = true;
    if (run.ledger) {
      run.ledger->with_ledger([&](tools_core::DeliveryLedger& l, const auto&) {
        same = l.version == candidates.version;
        if (!same) return;
        l.snapshots.clear();
        l.snapshot_version = l.version;
      });
    }
    if (!same) co_return std::unexpected(message(std::string(kCandidatesChanged)));
    co_return std::expected<void, DeliveryFailure>{};
  }
  std::move_only_function<Pass()> pass = [workspace = run.context.work_dir, list = std::move(candidates.candidates)] {
    return quality_pass(workspace, list);
  };
  auto checking = tools_fs::run_blocking(std::move(pass));
  std::expected<Pass, std::string> checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(message(checked.error()));
  if (!*checked) co_return std::unexpected(message((*checked).error()));

  // Identities outside the lock (they touch the file system); the version check and de-duplication under it.
  std::vector<Checked> all = std::move(**checked);
  for (auto& file : all) {
    auto identity = delivery_revision_identity(file.path);
    if (!identity) co_return std::unexpected(message(std::move(identity.error())));
    file.identity = std::move(*identity);
  }
  std::vector<Checked> kept;
  std::vector<tools_core::DeliverySnapshotEntry> snapshots;
  std::map<std::string, std::string> pre_run;
  bool changed = false;
  if (run.ledger) {
    run.ledger->with_ledger([&](const tools_core::DeliveryLedger& l, const auto&) {
      if (l.version != candidates.version) {
        changed = true;
        return;
      }
      std::set<std::pair<std::string, std::string>> pairs;
      for (const auto& file : all) {
        auto key = std::make_pair(file.identity, file.sha256);
        if (l.delivered.contains(key) || !pairs.insert(key).second) continue;
        kept.push_back(file);
      }
    });
  } else {
    kept = all;
  }
  if (changed) co_return std::unexpected(message(std::string(kCandidatesChanged)));
  if (run.ledger) pre_run = pre_run_digests(run.ledger->baseline().get());
  for (const auto& file : all) snapshots.push_back({file.identity, file.sha256, file.size});

  CommitResult committed = Committed{};
  if (run.store) {
    CommitJob job{run.target.session_id, run.target.run_id, run.context.work_dir, run.target.snapshot_root,
                  kept, snapshots, pre_run, std::move(required)};
    auto committing = agent_run::run_store_job(run.store, std::move(job));
    committed = co_await std::move(committing);
  } else if (!kept.empty() || !required.empty()) {
    committed = std::unexpected(message("读取运行账本失败：no store"));
  }
  if (!committed) co_return std::unexpected(std::move(committed.error()));

  if (run.ledger) {
    run.ledger->with_ledger([&](tools_core::DeliveryLedger& l, const auto&) {
      if (l.version != candidates.version) {
        changed = true;
        return;
      }
      for (const auto& file : kept) l.delivered.insert({file.identity, file.sha256});
      l.snapshots = snapshots;
      l.snapshot_version = l.version;
    });
  }
  if (changed) co_return std::unexpected(message(std::string(kCandidatesChanged)));
  if (run.sink) {
    for (std::size_t i = 0; i < committed->events.size(); ++i) {
      agent_runtime::RunEvent event(std::move(committed->events[i]));
      if (i < committed->journal.size()) {
        const auto& entry = committed->journal[i];
        run.sink->emit_journaled({std::move(event), entry.journal_id, entry.state_version, entry.generation});
      } else {
        run.sink->emit(std::move(event));
      }
    }
  }
  co_return std::expected<void, DeliveryFailure>{};
}

}  // namespace hadrel::app::agent_delivery
#pragma GCC diagnostic pop
