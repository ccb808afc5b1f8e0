// The edge side of a compaction's output segment, one job beside the others of the compaction
// writer: from the merged list of surviving edges it prepares the sorted entry lists of the edge
// index components (which the writer appends to "segment.core"), and writes the external files
// of the edge side itself: the degree sidecar, summed from the inputs' sidecars, and one property
// sidecar per declared edge index, merged from the inputs' sidecars where every input has a
// usable one and rebuilt from the surviving records otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/index_decl.h"
#include "segment/edge_index_components.h"
#include "segment/flush_services.h"
#include "segment/merged_entries.h"
#include "segment/segment_view.h"
#include "stats/planner_stats_model.h"

namespace quarvelle {

struct CompactionEdgeJobInput {
  // The surviving edges, each id once, ascending. The side reads an entry's index fields and
  // where its surviving version lies: `input_index` in `inputs` and `source_record_offset` in
  // that input's EdgeRecords payload.
  const MergedEntries* entries = nullptr;
  // Whether the index entry lists are sorted from the surviving edges; off when the caller
  // merges the inputs' edge index components instead, and `index_input` is left empty.
  bool index_lists = true;
  // Whether the output gets a degree sidecar (when every input has one).
  bool degree_sidecar_requested = false;
  // In input order: an edge's input position indexes this list.
  std::span<const std::shared_ptr<const SegmentView>> inputs;
  // The output's build directory and id, and its source-group digests.
  std::filesystem::path segment_dir;
  uint64_t segment_id = 0;
  SourceGroupDigests groups{};
  // The declared edge indexes, each list in declaration order, whatever their state; other
  // targets and kinds are passed over.
  std::span<const SecondaryIndexDeclaration* const> equality;
  std::span<const SecondaryIndexDeclaration* const> range;
};

// A Ready index whose sidecar had to be rebuilt from records although it should have been
// mergeable, and why (the input's load error or its sidecar component's verdict).
struct IndexFallbackReason {
  uint64_t index_id = 0;
  std::string reason;

  bool operator==(const IndexFallbackReason&) const = default;
};

struct CompactionEdgeJobResult {
  EdgeIndexInput index_input;
  // The degree sidecar first (when written), then the equality sidecars in declaration order,
  // then the range sidecars in declaration order.
  std::vector<ComponentRecord> records;
  // Of the Ready declarations, each list ascending by index id.
  std::vector<EqualityIndexPlannerStats> equality_index_stats;
  std::vector<RangeIndexPlannerStats> range_index_stats;
  std::vector<IndexFallbackReason> fallback_reasons;
};

// Runs the job on the calling thread (its sorts may run as tasks of the caller's arena).
//
// Errors: an edge naming an input position past the list is an InvalidOperation; failing to
// create "secondary_indexes" or to create, write or finish a file is an IoError; a record that
// does not decode, or an input sidecar that fails its full check while it is merged (it is then
// marked failed on its segment), is a CorruptRecord. Files finished before the error stay. A bad
// input degree sidecar is no error: the output simply has none.
CompactionEdgeJobResult build_compaction_edge_components(const CompactionEdgeJobInput& input);

}  // namespace quarvelle
