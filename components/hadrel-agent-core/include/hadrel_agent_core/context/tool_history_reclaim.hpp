// What the tool-history pruning of a request uses of the context layer: the
// check that a tool result's archived full output is still the one its
// receipt names, the reclaimer that shortens old tool results under history
// pressure, per-message token estimates and the writer of the prune-freeze
// ledger. Pure functions apart from the file reads and the ledger write;
// thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_agent_core/context/prune_freeze.hpp>
#include <hadrel_repos/message_record.hpp>

namespace hadrel::agent_core {

// Largest archived output that is read back for verification.
inline constexpr std::uint64_t kArchiveVerifyLimit = 33554432;

// Where a session's archived tool outputs live: <data root>/sessions/<id>/tool-outputs.
std::filesystem::path tool_output_archive_dir(const std::filesystem::path& data_root, std::string_view session_id);

struct ArchiveRoot {
  std::filesystem::path data_root;
  std::string session_id;
};

struct ArchiveVerification {
  enum class Kind : std::uint8_t { no_receipt, verified, unverifiable };
  Kind kind = Kind::no_receipt;
  std::optional<std::string> archive_sha256;  // verified with an archive file
  std::uint64_t size = 0;                     // verified: bytes of the full output
};

// NoReceipt for a text without a receipt; Verified with the receipt's size
// when it names no archive file; for an archived output (complete, with its
// digest, at most 32 MiB) the file inside the session's tool-output folder is
// read and its SHA-256 compared. Anything else, a reference leading outside
// that folder or a missing root included, is Unverifiable. Never fails.
ArchiveVerification verify_output_archive(std::string_view text, const std::optional<ArchiveRoot>& root);

// False for Unverifiable or disagreeing digests; otherwise Verified needs
// originalBytes equal to the size and NoReceipt needs it absent.
bool identity_matches_archive(const ArchiveVerification& outcome, const PruneFreezeIdentity& identity);

// One estimate per message: its text and the argument texts of its calls.
std::vector<std::uint64_t> estimate_message_tokens(const std::vector<repos::MessageRecord>& messages);

// estimate_message_tokens for a history that mostly stays as it was between
// calls: a message is counted again only when its text or argument texts
// differ from those counted at its position, so results equal a fresh count.
// REQUIRES: external synchronization.
class MessageTokenMemo {
 public:
  std::vector<std::uint64_t> estimate(const std::vector<repos::MessageRecord>& messages);

 private:
  struct Entry {
    std::string content;
    std::vector<std::string> arguments;
    std::uint64_t tokens = 0;
    bool counted = false;
  };
  std::vector<Entry> entries_;
};

// Off, Shadow, On: whether the late pass only counts candidates or applies them.
using ReclaimMode = ProjectionMode;

struct ReclaimResult {
  std::vector<repos::MessageRecord> messages;
  std::uint64_t truncated = 0;
  std::uint64_t replaced = 0;
  std::uint64_t tokens_saved = 0;
  std::uint64_t candidates = 0;
  std::uint64_t candidate_tokens = 0;
};

// Pressure level 0 none, 1 elevated, 2 high. Level 0 or an empty history
// gives an unchanged copy; level 1 only shortens long old results, level 2
// also replaces old archived ones by their pointer; the mode decides the
// late candidates of the last two user turns.
ReclaimResult reclaim_tool_history(const std::vector<repos::MessageRecord>& messages, std::uint8_t pressure_level,
                                   ReclaimMode mode);

// Writes the ledger as prune-freeze.json (replacements, identities,
// updatedAt, two-space indent) through a new temporary file in the same
// folder and a rename. False on any failure; the temporary file is removed
// and the previous ledger stays.
bool write_prune_freeze_ledger(const std::filesystem::path& data_root, std::string_view session_id,
                               const std::map<std::string, std::string>& replacements,
                               const std::map<std::string, PruneFreezeIdentity>& identities, std::uint64_t updated_at);

// The ledger's file text as written.
std::string prune_freeze_ledger_text(const std::map<std::string, std::string>& replacements,
                                     const std::map<std::string, PruneFreezeIdentity>& identities,
                                     std::uint64_t updated_at);

}  // namespace hadrel::agent_core
