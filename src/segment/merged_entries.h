// What a merge of segments hands to the writers of the new segment: one entry per kept node and
// edge in ascending id order (where its record now lies, where it came from, and the metadata
// row fields carried over unchanged), the result of the core component writer, and the stage
// that builds the index components and external files afterwards. The merges take that stage as
// a parameter, so that the segment writer needs nothing of the subsystems it calls on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/index_decl.h"
#include "core/label_set.h"
#include "core/options.h"
#include "segment/component_digest.h"
#include "segment/component_kind.h"
#include "segment/flush_services.h"
#include "segment/merge_selection.h"
#include "segment/segment_view.h"

namespace quarvelle {

class SegmentCoreWriter;

// Work an index stage began ahead of its call (see MergedSidecarWriter); destroying it waits for
// whatever of it is running.
class MergedSidecarAhead {
 public:
  virtual ~MergedSidecarAhead() = default;
};

// One node of the new segment.
struct MergedNodeEntry {
  uint64_t node_id = 0;
  // From the start of the new NodeRecords payload.
  uint64_t record_offset = 0;
  uint32_t record_len = 0;
  // The input (position in the merge's input list) that supplied the winning version, and the
  // record's offset in that input's NodeRecords payload.
  uint64_t input_index = 0;
  uint64_t source_record_offset = 0;
  int64_t updated_at = 0;
  float weight = 0.0f;
  uint16_t key_len = 0;
  uint64_t write_seq = 0;
  NodeLabelSet labels;
  // Into the source input's NodeDenseVectorBlob (bytes) and NodeSparseVectorBlob (bytes), with
  // the lengths in values and entries. The flag bits of the source's vector row say which vectors
  // the node has: a vector of length 0 is present all the same.
  uint64_t dense_offset = 0;
  uint32_t dense_len = 0;
  uint64_t sparse_offset = 0;
  uint32_t sparse_len = 0;
  uint8_t vector_flags = 0;

  bool operator==(const MergedNodeEntry&) const = default;
};

// One edge of the new segment.
struct MergedEdgeEntry {
  uint64_t edge_id = 0;
  // From the start of the new EdgeRecords payload.
  uint64_t record_offset = 0;
  uint32_t record_len = 0;
  uint64_t input_index = 0;
  uint64_t source_record_offset = 0;
  uint64_t from = 0;
  uint64_t to = 0;
  uint32_t label_id = 0;
  int64_t updated_at = 0;
  float weight = 0.0f;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
  uint64_t write_seq = 0;

  bool operator==(const MergedEdgeEntry&) const = default;
};

// What the core component writer returns: the identity over the five core components and the
// vector components, and the dense vectors of the new segment for its HNSW graph.
struct MergedCoreOutput {
  MergedCoreOutput() = default;
  // Moved only: a copy's entries would view the original's values.
  MergedCoreOutput(MergedCoreOutput&&) = default;
  MergedCoreOutput& operator=(MergedCoreOutput&&) = default;
  MergedCoreOutput(const MergedCoreOutput&) = delete;
  MergedCoreOutput& operator=(const MergedCoreOutput&) = delete;

  SegmentDataIdentity identity;
  // Views of `dense_values`, which holds the decoded vectors side by side in node order.
  std::vector<DenseVectorEntry> dense_vectors;
  LargeVector<float> dense_values;
};

// A declared index whose sidecar could not be built for the new segment.
struct IndexBuildFailure {
  uint64_t index_id = 0;
  std::string message;

  bool operator==(const IndexBuildFailure&) const = default;
};

// What the index stage of a merge receives. Everything is borrowed for the call; the stage may
// move the dense vectors out of `core_output`.
struct MergedSidecarInput {
  uint64_t segment_id = 0;
  std::filesystem::path out_dir;
  // The open container: the stage appends the node and edge index components to it.
  SegmentCoreWriter* core = nullptr;
  std::span<const std::shared_ptr<const SegmentView>> inputs;
  // The kept nodes and edges, over `inputs`.
  const MergedEntries* entries = nullptr;
  const std::optional<DenseVectorConfig>* dense_vector_config = nullptr;
  MergedCoreOutput* core_output = nullptr;
  bool no_prune_policies = true;
  std::span<const SecondaryIndexDeclaration> declarations;
  // What the writer's start_ahead began for these entries, if anything.
  MergedSidecarAhead* ahead = nullptr;
};

struct MergedSidecarOutput {
  // The files written outside the container (and the planner statistics when written); the
  // components appended to the container are in its own record list.
  std::vector<ComponentRecord> records;
  std::vector<IndexBuildFailure> equality_index_failures;
  std::vector<IndexBuildFailure> range_index_failures;
};

// The index stage of a merge; an EngineError it throws ends the merge unchanged. `start_ahead`,
// when set, is called once the kept entries are known and before the records go into the
// container: it starts the part of the stage that reads only the inputs and the entries, so that
// it runs beside the records and the core components instead of after them. The merge keeps
// what it returns until the stage is done and hands it to `write` in the input's `ahead`.
struct MergedSidecarWriter {
  using Write = std::function<MergedSidecarOutput(const MergedSidecarInput&)>;
  using StartAhead = std::function<std::unique_ptr<MergedSidecarAhead>(const MergedEntries&)>;

  MergedSidecarWriter() = default;
  template <typename F>
    requires std::is_constructible_v<Write, F> &&
             (!std::is_same_v<std::remove_cvref_t<F>, MergedSidecarWriter>)
  MergedSidecarWriter(F&& f) : write(std::forward<F>(f)) {}  // NOLINT: a stage is its function
  MergedSidecarWriter(Write w, StartAhead s) : write(std::move(w)), start_ahead(std::move(s)) {}

  MergedSidecarOutput operator()(const MergedSidecarInput& input) const { return write(input); }
  std::unique_ptr<MergedSidecarAhead> start(const MergedEntries& entries) const {
    return start_ahead ? start_ahead(entries) : nullptr;
  }

  Write write;
  StartAhead start_ahead;
};

// The result of a successful merge.
struct MergedSegmentSummary {
  Digest32 segment_data_id{};
  uint64_t segment_id = 0;
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
  uint32_t segment_format_version = kSegmentFormatVersion;
  std::vector<IndexBuildFailure> equality_index_failures;
  std::vector<IndexBuildFailure> range_index_failures;
};

}  // namespace quarvelle
