// The narrow surface a client binding calls the engine through: open and close, one coordinator
// request, a read snapshot, the statistics, the integrity scrub, the label and prune-policy
// listings, and compaction with progress (engine/compaction.h). Callers never
// read the engine's fields or take its locks; each function here takes what it needs for one step
// and lets go before it returns. None of them touches a Python object, so a binding calls them
// with its interpreter lock released.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/options.h"
#include "engine/compaction.h"
#include "engine/core_write.h"
#include "engine/engine_admin.h"
#include "engine/runtime.h"
#include "engine/write_plan.h"
#include "scrub/scrub_findings.h"

namespace quarvelle {

// Opens (or creates) the database in `path` and starts its runtime.
DatabaseHandle open_database(const std::filesystem::path& path, const DbOptions& options);
// The same, with the services the write planner takes from the layers above the engine (the
// transaction commit planner).
DatabaseHandle open_database(const std::filesystem::path& path, const DbOptions& options,
                             WritePlanServices services);

// The explicit close; DatabaseClosed for a second close or one during another.
void close_database(DatabaseRuntime& runtime, bool force);

// Queues one request for the coordinator and waits for its reply; the reply's EngineError is
// thrown.
CoreWriteResponse submit_request(DatabaseRuntime& runtime, CoreWriteRequest request);

// The published read view, counted as an in-flight read until the guard is let go.
ReadGuard read_snapshot(DatabaseRuntime& runtime);

// DatabaseClosed once a close has begun.
void require_open(const DatabaseRuntime& runtime);

// Figures about the storage state, all taken at one moment.
struct DatabaseStats {
  uint64_t segment_count = 0;
  uint64_t active_memtable_bytes = 0;
  uint64_t node_tombstone_count = 0;
  uint64_t edge_tombstone_count = 0;
  uint64_t immutable_memtable_count = 0;
  uint64_t immutable_memtable_bytes = 0;
  uint64_t pending_flush_count = 0;
  bool group_commit = false;
  // Bytes appended to the log and not yet synced (group commit only).
  uint64_t pending_wal_bytes = 0;
  uint64_t active_wal_generation_id = 0;
  uint64_t oldest_retained_wal_generation_id = 0;
  std::optional<int64_t> last_compaction_ms;
};
DatabaseStats database_stats(DatabaseRuntime& runtime);

// Scrubs every segment the manifest lists. Only the copy of the manifest is taken under the
// engine mutex (counted as a read); the scrub itself runs on the shared worker pool outside both,
// so writes, flushes and a close go on meanwhile. Fails only as taking the copy fails.
ScrubReport scrub_database_segments(DatabaseRuntime& runtime);

enum class LabelSpace : uint8_t { Node, Edge };

// The registered id of a label name; the name must be a valid label token.
std::optional<uint32_t> find_label_id(DatabaseRuntime& runtime, LabelSpace space,
                                      const std::string& name);
std::optional<std::string> find_label_name(DatabaseRuntime& runtime, LabelSpace space,
                                           uint32_t label_id);
// Every registered (name, id) pair of the space, ordered by id.
std::vector<std::pair<std::string, uint32_t>> list_labels(DatabaseRuntime& runtime,
                                                          LabelSpace space);

// The named prune policies, ordered by the bytes of their names, with labels named.
std::vector<NamedPrunePolicy> list_prune_policies(DatabaseRuntime& runtime);

// The declared property indexes of one space as the current read view records them, ordered by
// label id, property key bytes, kind (equality first) and index id, with their labels named.
std::vector<IndexInfo> list_property_indexes(DatabaseRuntime& runtime, LabelSpace space);

}  // namespace quarvelle
