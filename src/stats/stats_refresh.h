// Rebuilding a segment's planner statistics after an index build over it, and publishing them
// as a new generation of "planner_stats.dat": the record the segment carries is reused when it
// is intact and valid, else its label, timestamp, adjacency and sample sections are recomputed
// from the open segment; the index statistics are brought in line with the declarations.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "core/index_decl.h"
#include "segment/segment_view.h"
#include "stats/planner_stats_model.h"

namespace quarvelle {

struct PlannerStatsRefreshRequest {
  // The refreshed index's new statistics, of its kind.
  std::optional<EqualityIndexPlannerStats> equality_stats;
  std::optional<RangeIndexPlannerStats> range_stats;
  // The open segment whose statistics are rebuilt; only read.
  std::shared_ptr<const SegmentView> segment;
  uint64_t refreshed_index_id = 0;
};

// True when a new statistics generation was published; false when the rebuilt record did not
// fit the size cap (the segment keeps what it had). Errors: the manifest's load, CorruptRecord
// "segment {} source identity changed before optional publication", CorruptRecord "segment {}
// changed before optional component publication" (a concurrent publication: the caller
// retries), the rebuild's metadata reads, the encoder's, and IoError.
bool publish_planner_stats_sidecar(const std::filesystem::path& segment_dir,
                                   std::span<const SecondaryIndexDeclaration> declarations,
                                   PlannerStatsRefreshRequest request);

// The record rebuilt from an open segment's node and edge metadata alone: no property or index
// statistics, so it is marked incomplete.
SegmentPlannerStatsV1 rebuild_planner_stats_from_segment(const SegmentView& segment);

// The index-refresh merge over `base`: the declared-index fingerprint of `declarations`, index
// statistics kept only for Ready declarations of the same kind, label and key (the refreshed
// index's replaced by the request's), build kind SecondaryIndexRefresh.
void merge_refreshed_index_stats(SegmentPlannerStatsV1& base,
                                 std::span<const SecondaryIndexDeclaration> declarations,
                                 PlannerStatsRefreshRequest& request);

}  // namespace quarvelle
