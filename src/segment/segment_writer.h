// The flush build: the components of a new segment from one frozen memtable, written into the
// segment's build directory. flush_segment writes "segment.core" and the external component
// files; build_flush_segment_directory wraps it with the build directory's naming, the component
// manifest, the syncs and the rename into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "segment/component_digest.h"
#include "segment/degree_sidecar.h"
#include "segment/edge_index_components.h"
#include "segment/flush_services.h"
#include "segment/manifest_publish.h"
#include "segment/packed_container.h"
#include "segment/record_components.h"

namespace quarvelle {

struct FlushBuildInput {
  std::filesystem::path segment_dir;  // the build directory
  uint64_t segment_id = 0;
  std::shared_ptr<const FlushNodeMap> node_map;
  std::shared_ptr<const FlushEdgeMap> edge_map;
  // When set, the live edges as rows in ascending id order, read in place from the frozen
  // memtable; they take the place of edge_map, which is not read.
  std::shared_ptr<const LargeVector<EdgeRow>> edge_rows;
  std::shared_ptr<const Memtable> frozen_memtable;
  // Absent: no degree sidecar.
  std::optional<std::vector<DegreeDeltaEntry>> degree_deltas;
  std::optional<DenseVectorConfig> dense_vector_config;
  std::vector<SecondaryIndexDeclaration> declared_indexes;
};

// The services and knobs of a build; all optional.
struct FlushServices {
  // Runs the index-build jobs; without one they run in the caller's arena.
  tbb::task_arena* pool = nullptr;
  // Needed only when some index is declared.
  const FlushPropertySidecarWriter* property_sidecars = nullptr;
  // Without one no HNSW files are written (the dense vectors still go into their blob).
  DenseHnswGraphBuilder build_dense_hnsw_graph;
  RecordSizeLimits record_limits;
  // Unsynced: the container, the component manifest and the directory entries are not synced
  // (see SegmentDurability); the segment is only for a reader that works from the page cache.
  SegmentDurability durability = SegmentDurability::Synced;
  // Called with each stage name ("flush.nodes", ..., "index_stage", "finish_container") before
  // the stage runs; an exception it throws ends the build like any stage error.
  std::function<void(std::string_view stage)> before_stage;
};

struct FlushBuildOutput {
  // The index-stage records, then the packed components in append order and the container.
  std::vector<ComponentRecord> component_records;
  SegmentDataIdentity identity;
  std::vector<IndexPlannerStatsRef> equality_index_stats;
  std::vector<IndexPlannerStatsRef> range_index_stats;
};

FlushBuildOutput flush_segment(const FlushBuildInput& input, const FlushServices& services = {});

// --- the index-build stage ---

SplitDeclaredIndexes split_declared_indexes(std::span<const SecondaryIndexDeclaration> declared);

// The index inputs of both sides, collected while the records were written.
struct FlushCollectedInputs {
  CollectedInput<NodeIndexInput> node;
  CollectedInput<EdgeIndexInput> edge;
};

struct FlushIndexStageInput {
  std::filesystem::path segment_dir;
  uint64_t segment_id = 0;
  const Memtable* memtable = nullptr;
  const FlushNodeMap* nodes = nullptr;
  const std::vector<DegreeDeltaEntry>* degree_deltas = nullptr;
  const std::optional<DenseVectorConfig>* dense_vector_config = nullptr;
  std::vector<DenseVectorEntry> dense_vectors;
  // When set, the dense graph was started ahead of the stage, and this waits for it (or for the
  // error that ended it); `dense_vectors` is then not used.
  std::function<std::optional<DenseHnswGraph>()> dense_graph;
  std::span<const SecondaryIndexDeclaration> declared_indexes;
  SegmentDataIdentity identity;
  // Required: the index inputs, collected beside the record tables.
  const FlushCollectedInputs* collected = nullptr;
};

struct FlushIndexStageOutput {
  std::vector<ComponentRecord> records;  // external files only
  std::vector<IndexPlannerStatsRef> equality_index_stats;
  std::vector<IndexPlannerStatsRef> range_index_stats;
};

// Node side, edge side, sparse postings and the dense graph in parallel; the first error in that
// order wins. Then the HNSW files and the node and edge index components, on the calling thread.
FlushIndexStageOutput run_flush_index_stage(SegmentCoreWriter& core, FlushIndexStageInput input,
                                            const FlushServices& services);

// --- around the build ---

// The node and edge maps of a frozen memtable: every id whose newest version is live.
struct FlushLiveRecords {
  std::shared_ptr<FlushNodeMap> nodes;
  std::shared_ptr<FlushEdgeMap> edges;
};
FlushLiveRecords collect_flush_live_records(const Memtable& memtable);

// The same records in the form the flush build reads them: the nodes copied as above, the edges
// as rows in ascending id order that refer to the memtable's own records and properties, so
// that the memtable must outlive them. No edge is copied.
struct FlushLiveRows {
  std::shared_ptr<FlushNodeMap> nodes;
  std::shared_ptr<const LargeVector<EdgeRow>> edges;
};
FlushLiveRows collect_flush_live_rows(const Memtable& memtable);

// The input's edge count: of its rows when it has them, else of its map.
inline uint64_t flush_input_edge_count(const FlushBuildInput& input) {
  return input.edge_rows ? input.edge_rows->size() : input.edge_map->size();
}

// "seg_0007" for segment 7 (at least four digits).
std::string segment_dir_name(uint64_t segment_id);

struct FlushedSegmentDirectory {
  std::filesystem::path dir;
  FlushBuildOutput output;
  SegmentManifestSummary summary;
};

// Builds "seg_{:04}.tmp" under `segments_dir` (removing what an earlier attempt left there), runs
// flush_segment into it, lets `extra_components` add files such as the planner statistics,
// writes the component manifest, syncs the directory and renames it to "seg_{:04}". A failure
// at any point leaves at most the ".tmp" directory. `input.segment_dir` is ignored.
FlushedSegmentDirectory build_flush_segment_directory(
    const std::filesystem::path& segments_dir, FlushBuildInput input,
    const FlushServices& services = {},
    const std::function<std::vector<ComponentRecord>(const std::filesystem::path& build_dir,
                                                     const FlushBuildOutput& output)>&
        extra_components = {});

}  // namespace quarvelle
