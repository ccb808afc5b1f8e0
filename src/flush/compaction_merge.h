// Merging open segments into one new segment. The full merge plans first, from the metadata
// tables alone, which version of each id wins (the newest input holding it), which ids its
// inputs' tombstones delete and which nodes the prune policies remove; it then copies the
// winners' record bytes into the new container. The fast merge applies only to inputs with
// nothing to resolve (no tombstones, no prune policy, disjoint id ranges) and concatenates
// their record tables whole. Both hand the merged entries to the same core writer and index
// stage, and seal the container and write the component manifest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "access/prune_rule.h"
#include "access/read_snapshot.h"
#include "core/index_decl.h"
#include "core/options.h"
#include "segment/edge_metadata_layout.h"
#include "segment/merged_entries.h"
#include "segment/node_reads.h"
#include "segment/segment_view.h"

namespace quarvelle {

// The inputs of a merge in the order of the engine's segment list: position 0 is the newest.
using MergeInputs = std::span<const std::shared_ptr<const SegmentView>>;

// The deleted ids of all inputs, each with the position of the newest input deleting it. A
// deletion hides the versions in its own input and in older ones; a version in a newer input was
// written after it and survives, as a read of the sources newest first would find.
using MergeTombstones = absl::flat_hash_map<uint64_t, uint64_t>;

struct MergeTombstoneSets {
  MergeTombstones nodes;
  MergeTombstones edges;
  bool empty() const { return nodes.empty() && edges.empty(); }
};

MergeTombstoneSets collect_merge_tombstones(MergeInputs inputs);

struct CompactionMergePlan {
  // Nodes whose winning version a prune policy matched.
  absl::flat_hash_set<uint64_t> pruned_node_ids;
  // The kept version of every node and edge id.
  MergeSelection nodes;
  MergeSelection edges;
  // Edges dropped because an endpoint was pruned, each counted once.
  uint64_t edges_auto_pruned = 0;
};

// Walks the NodeMetadata and EdgeMetadata rows of every input once, merged by id (each input's
// rows ascend by id); the readers' CorruptRecord ends the plan, and so does an input whose rows
// do not ascend. Age tests use `now_ms`; the overload without it reads the
// wall clock once.
CompactionMergePlan plan_compaction_merge(MergeInputs inputs,
                                          std::span<const ResolvedPrunePolicy> prune_policies,
                                          const MergeTombstones& node_tombstones,
                                          const MergeTombstones& edge_tombstones, int64_t now_ms);
CompactionMergePlan plan_compaction_merge(MergeInputs inputs,
                                          std::span<const ResolvedPrunePolicy> prune_policies,
                                          const MergeTombstones& node_tombstones,
                                          const MergeTombstones& edge_tombstones);

// Whether the version matches a policy: older than its age limit, carrying its label and no
// heavier than its weight limit (each test passing when the policy sets no limit): the rule reads
// hide nodes by, so that compaction removes exactly what reads already hide.
bool prune_policy_matches(const ResolvedPrunePolicy& policy, const NodeLabelSet& labels,
                          int64_t updated_at, float weight, int64_t now_ms);

// Writes the new segment into `out_dir` ("segment.core", the index stage's files,
// "segment_manifest.dat"); removing or renaming the directory is the caller's job. CorruptRecord
// for a winner's record span outside its input's records payload; the core writer's, the index
// stage's and the manifest's errors unchanged.
MergedSegmentSummary merge_segments_compaction(
    const std::filesystem::path& out_dir, uint64_t output_segment_id, MergeInputs inputs,
    const CompactionMergePlan& plan, const std::optional<DenseVectorConfig>& dense_vector_config,
    bool no_prune_policies, std::span<const SecondaryIndexDeclaration> index_declarations,
    const MergedSidecarWriter& write_merged_sidecars);

// Concatenates the inputs' record tables, shifting every stored offset by where its input's data
// section lands. CorruptRecord for a damaged records header, offset arithmetic that overflows,
// a metadata row pointing before its data section, and an id held by two inputs.
MergedSegmentSummary merge_segments_fast(const std::filesystem::path& out_dir,
                                         uint64_t output_segment_id, MergeInputs inputs,
                                         const std::optional<DenseVectorConfig>& dense_vector_config,
                                         std::span<const SecondaryIndexDeclaration> index_declarations,
                                         const MergedSidecarWriter& write_merged_sidecars);

// True when the full merge is needed: some input has tombstones, some prune policy exists, or
// two inputs' node (or edge) id ranges overlap.
bool requires_full_merge(MergeInputs inputs, bool has_tombstones, bool has_prune_policies);

// --- shared by the two merges ---

// While it lives, a thread of its own drops the inputs' resident pages every few milliseconds
// (release_input_pages), and once more at the end: a merge's resident set then holds what it
// read lately, not every input page it has read. Other readers of the inputs are unaffected.
class InputPageReleaser {
 public:
  explicit InputPageReleaser(MergeInputs inputs);
  ~InputPageReleaser();
  InputPageReleaser(const InputPageReleaser&) = delete;
  InputPageReleaser& operator=(const InputPageReleaser&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Walks the ids of the inputs' NodeMetadata (EdgeMetadata) rows merged in ascending order:
// `visit(id, holders)` sees each id once with the positions of the inputs holding it, ascending
// (the newest first), and each input's rows are met in their order. CorruptRecord for an input
// whose rows do not ascend; InvalidOperation for more inputs than a selection can name.
void merge_metadata_ids(MergeInputs inputs, bool nodes,
                        const std::function<void(uint64_t, std::span<const uint16_t>)>& visit);

// The core components, the index stage, the sealing of the container and the component manifest,
// after the two records tables are in `core`, at `node_records_at` and `edge_records_at` in its
// records() (their digests may still be in the works). `ahead` is what the stage's start_ahead
// began for `entries`, if anything.
MergedSegmentSummary finish_merged_segment(
    const std::filesystem::path& out_dir, uint64_t output_segment_id, SegmentCoreWriter core,
    const MergedEntries& entries, size_t node_records_at, size_t edge_records_at,
    const std::optional<DenseVectorConfig>& dense_vector_config,
    bool no_prune_policies, std::span<const SecondaryIndexDeclaration> index_declarations,
    const MergedSidecarWriter& write_merged_sidecars, MergedSidecarAhead* ahead = nullptr);

}  // namespace quarvelle
