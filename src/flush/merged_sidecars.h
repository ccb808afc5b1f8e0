// The index stage of a compaction's output segment: after the merge has written the record,
// metadata and vector components, the node side (key, label and time index entries, node property
// sidecars), the edge side (edge index entries, the degree sidecar, edge property sidecars), the
// sparse postings, the dense HNSW graph and the planner statistics are built side by side on the
// worker pool; then the HNSW files are written and the node and edge index components are
// appended to "segment.core" on the calling thread, which is the container's only writer.
#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "segment/merged_entries.h"

namespace quarvelle {

// Both sparse posting files of the merged nodes' sparse vectors, read from their source inputs;
// no record when no node has one. CorruptRecord for a vector range outside its source blob, a
// dimension listing a node twice, and a negative or non-finite weight.
std::vector<ComponentRecord> write_merged_sparse_postings(
    const std::filesystem::path& segment_dir, uint64_t segment_id,
    const MergedEntries& entries, const SourceGroupDigests& groups);

// The stage; the first error of the node side, the edge side, the sparse postings and the HNSW
// graph (in that order) ends it. A failing statistics build only leaves the segment without "planner_stats.dat".
MergedSidecarOutput write_merged_sidecars(const MergedSidecarInput& input, tbb::task_arena* pool);

// The stage as the merges take it, its jobs run in `pool` (the caller's arena when null). With a
// pool, the check of the inputs' edge index components and the merged adjacency groups start
// ahead, as soon as the kept entries are known, and run beside the records and core components.
MergedSidecarWriter compaction_sidecar_writer(tbb::task_arena* pool);

}  // namespace quarvelle
