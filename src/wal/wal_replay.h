// Rebuilding the unflushed writes of one log generation at open, and the housekeeping of
// generation files. Replay reads every record up to the first one it cannot trust and applies
// the accepted ops in order through a ReplaySink, an atomic batch only as a whole. A torn tail
// ends the log quietly: a short, checksum-bad or undecodable record with no intact record after
// it, or a broken atomic batch. Corruption fails the open with CorruptWal and leaves the file as
// it is: such a record followed by an intact one (whose writes were acknowledged), a data op
// outside a batch that fails to decode, a bad vector payload, or a reference to an unregistered
// label token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/options.h"
#include "util/append_file.h"
#include "wal/wal_format.h"

namespace quarvelle {

// What replay needs from the engine: the label token registry under construction, and the
// memtable (with its edge lookups and degree bookkeeping) that receives the applied ops.
class ReplaySink {
 public:
  virtual ~ReplaySink() = default;

  virtual bool node_label_registered(uint32_t label_id) const = 0;
  virtual bool edge_label_registered(uint32_t label_id) const = 0;
  // Registers a token ensured by the log, first seen in `generation`. Re-registering the same
  // pair is accepted; name rules, the reserved id 0 and conflicts throw.
  virtual void register_node_label(std::string_view name, uint32_t label_id,
                                   uint64_t generation) = 0;
  virtual void register_edge_label(std::string_view name, uint32_t label_id,
                                   uint64_t generation) = 0;

  // An atomic batch registers its tokens against a copy of the registry: between begin and
  // commit, lookups and registrations go to the copy; commit installs it; discard drops it
  // (the batch failed and so does the replay).
  virtual void begin_label_batch() = 0;
  virtual void commit_label_batch() = 0;
  virtual void discard_label_batch() = 0;

  // Applies one request's ops in order at their sequences: a single op, or every op of a
  // committed atomic batch. The sink finds the previous state of each edge the ops touch (once
  // per distinct edge id, before applying any of them), applies each op to the memtable and
  // accumulates its degree deltas. Its errors fail the replay.
  virtual void apply_ops(std::span<SequencedWalOp> ops) = 0;
};

struct ReplayResult {
  // Offset just past the last record replay accepted as complete; 0 for a missing or empty file.
  uint64_t valid_end = 0;
  uint64_t applied_ops = 0;
};

ReplayResult replay_wal_generation(const std::filesystem::path& dir, uint64_t generation,
                                   const std::optional<DenseVectorConfig>& dense_vector,
                                   uint64_t& highest_seq, ReplaySink& sink);

// The per-op checks before apply: node vectors are re-checked (and normalised) against the
// configuration; markers are refused.
WalOp check_replayed_op(const std::optional<DenseVectorConfig>& dense_vector, WalOp op);

// The label bookkeeping of one op before apply.
void register_replayed_label_tokens(ReplaySink& sink, const WalOp& op, uint64_t generation);

// Cuts the active generation back to `valid_end` and syncs it; a missing file is success and the
// file is never extended.
void truncate_wal_generation(const std::filesystem::path& dir, uint64_t generation,
                             uint64_t valid_end,
                             std::shared_ptr<FaultInjector> faults = nullptr);

// Deletes every generation file of `dir` that is neither `active_generation` nor one of
// `pending_generations`. Never fails; files not named like generations are never touched.
void remove_stale_wal_generations(const std::filesystem::path& dir, uint64_t active_generation,
                                  std::span<const uint64_t> pending_generations);

// The generations that have a file in `dir`, ascending; an unreadable directory lists none.
std::vector<uint64_t> list_wal_generations(const std::filesystem::path& dir);

// The generation number of a file name "wal_{n}.wal" (leading zeros and one leading '+'
// accepted), or nothing.
std::optional<uint64_t> parse_wal_generation_file_name(std::string_view name);

// Deletes a generation file whose flush was published; a missing file is success.
void retire_wal_generation(const std::filesystem::path& dir, uint64_t generation);

}  // namespace quarvelle
