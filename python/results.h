// The immutable result objects of the read, graph, administration and maintenance methods: one
// plain value per object, moved in when the object is made. Every attribute read builds new
// Python objects from the stored value; `IdArray` items share the page's id vector instead.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <absl/functional/function_ref.h>

#include "binding.h"
#include "core/prop_value.h"
#include "cursors.h"
#include "engine/core_write.h"
#include "graph/neighbors.h"
#include "graph/traversal.h"
#include "id_array.h"
#include "views.h"

namespace quarvelle::py {

// ---------------------------------------------------------------------------------------------
// Graph-algorithm and search results

// The numbers stay C values until an attribute is read; the label is the one str object of its
// label shared by every entry of an answer, so the objects are touched under the interpreter
// lock only.
struct NeighborEntryData {
  // Boxed once when the entry is made: one-hop loops read it from Python by the hundred thousand,
  // and as an object slot the interpreter reads it without a call.
  PyRef node_id;
  uint64_t edge_id = 0;
  PyRef label;
  double weight = 0.0;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
};

// The engine's hit as it stands: a page's hits move into the page whole, with no copy per hit.
using TraversalHitData = TraversalHit;

struct SubgraphData {
  std::vector<NodeViewData> nodes;
  std::vector<EdgeViewData> edges;
};

struct ShortestPathData {
  std::vector<uint64_t> nodes;
  std::vector<uint64_t> edges;
  double total_cost = 0.0;
};

struct ExportEdgeData {
  uint64_t from_id = 0;
  uint64_t to_id = 0;
  uint32_t edge_label_index = 0;
  std::optional<double> weight;
};

struct AdjacencyExportData {
  std::vector<uint64_t> node_ids;
  std::vector<std::string> node_labels;
  std::vector<std::vector<uint32_t>> node_label_indexes;
  std::vector<std::string> edge_labels;
  std::vector<ExportEdgeData> edges;
};

struct VectorHitData {
  uint64_t node_id = 0;
  double score = 0.0;
};

struct PprApproxMetaData {
  double residual_tolerance = 0.0;
  uint64_t pushes = 0;
  double max_remaining_residual = 0.0;
};

struct PprResultData {
  std::vector<uint64_t> node_ids;
  std::vector<double> scores;
  uint32_t iterations = 0;
  bool converged = false;
  std::string algorithm;  // "exact" or "approx"
  std::optional<PprApproxMetaData> approx;
};

// ---------------------------------------------------------------------------------------------
// Pages

struct NodePageResultData {
  std::vector<NodeViewData> items;
  std::optional<uint64_t> next_cursor;
};

struct EdgePageResultData {
  std::vector<EdgeViewData> items;
  std::optional<uint64_t> next_cursor;
};

struct IdPageResultData {
  SharedIdVector items;
  std::optional<uint64_t> next_cursor;
};

struct NeighborPageResultData {
  std::vector<NeighborEntryData> items;
  std::optional<uint64_t> next_cursor;
};

struct TraversalPageResultData {
  std::vector<TraversalHitData> items;
  std::optional<TraversalCursorData> next_cursor;
};

struct PropertyRangePageResultData {
  SharedIdVector items;
  std::optional<PropertyRangeCursorData> next_cursor;
};

// ---------------------------------------------------------------------------------------------
// Administration and maintenance results

struct DbStatsData {
  uint64_t pending_wal_bytes = 0;
  uint64_t segment_count = 0;
  uint64_t node_tombstone_count = 0;
  uint64_t edge_tombstone_count = 0;
  std::optional<int64_t> last_compaction_ms;
  std::string wal_sync_mode;  // "immediate" or "group-commit"
  uint64_t active_memtable_bytes = 0;
  uint64_t immutable_memtable_bytes = 0;
  uint64_t immutable_memtable_count = 0;
  uint64_t pending_flush_count = 0;
  uint64_t active_wal_generation_id = 0;
  uint64_t oldest_retained_wal_generation_id = 0;
};

struct PruneResultData {
  uint64_t nodes_pruned = 0;
  uint64_t edges_pruned = 0;
};

struct NamedPrunePolicyData {
  std::string name;
  std::optional<int64_t> max_age_ms;
  std::optional<double> max_weight;  // the stored 32-bit limit, widened exactly
  std::optional<std::string> label;
};

struct NodePropertyIndexInfoData {
  uint64_t index_id = 0;
  std::string label;
  std::string prop_key;
  std::string kind;   // "equality" or "range"
  std::string state;  // "building", "ready" or "failed"
  std::optional<std::string> last_error;
};
struct EdgePropertyIndexInfoData : NodePropertyIndexInfoData {};

struct SegmentInfoData {
  uint64_t id = 0;
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
};

struct CompactionStatsData {
  uint64_t segments_merged = 0;
  uint64_t nodes_kept = 0;
  uint64_t nodes_removed = 0;
  uint64_t edges_kept = 0;
  uint64_t edges_removed = 0;
  uint64_t duration_ms = 0;
  uint64_t output_segment_id = 0;
  uint64_t nodes_auto_pruned = 0;
  uint64_t edges_auto_pruned = 0;
};

struct CompactionProgressData {
  std::string phase;
  uint64_t segments_processed = 0;
  uint64_t total_segments = 0;
  uint64_t records_processed = 0;
  uint64_t total_records = 0;
};

struct ComponentScrubFindingData {
  std::string component_kind;
  std::string finding_type;
  std::string detail;
};

struct SegmentScrubResultData {
  uint64_t segment_id = 0;
  uint64_t components_ok = 0;
  uint64_t bytes_digested = 0;
  std::vector<ComponentScrubFindingData> findings;
};

struct ScrubReportData {
  uint64_t total_components_checked = 0;
  uint64_t total_components_ok = 0;
  uint64_t total_components_failed = 0;
  uint64_t total_bytes_digested = 0;
  uint64_t duration_ms = 0;
  std::vector<SegmentScrubResultData> segments;
};

struct TxnCommitResultData {
  std::vector<uint64_t> node_ids;
  std::vector<uint64_t> edge_ids;
  absl::flat_hash_map<std::string, uint64_t> node_aliases;
  absl::flat_hash_map<std::string, uint64_t> edge_aliases;
  // By slot number, as the engine gives them.
  std::vector<std::pair<uint32_t, uint64_t>> node_slots;
  std::vector<std::pair<uint32_t, uint64_t>> edge_slots;
};

#define QV_RESULT_TRAITS(Data, Class)               \
  template <>                                       \
  struct ClassTraits<Data> {                        \
    static constexpr ClassId id = ClassId::Class;   \
  };
QV_RESULT_TRAITS(NeighborEntryData, NeighborEntry)
QV_RESULT_TRAITS(TraversalHitData, TraversalHit)
QV_RESULT_TRAITS(SubgraphData, Subgraph)
QV_RESULT_TRAITS(ShortestPathData, ShortestPath)
QV_RESULT_TRAITS(ExportEdgeData, ExportEdge)
QV_RESULT_TRAITS(AdjacencyExportData, AdjacencyExport)
QV_RESULT_TRAITS(VectorHitData, VectorHit)
QV_RESULT_TRAITS(PprApproxMetaData, PprApproxMeta)
QV_RESULT_TRAITS(PprResultData, PprResult)
QV_RESULT_TRAITS(NodePageResultData, NodePageResult)
QV_RESULT_TRAITS(EdgePageResultData, EdgePageResult)
QV_RESULT_TRAITS(IdPageResultData, IdPageResult)
QV_RESULT_TRAITS(NeighborPageResultData, NeighborPageResult)
QV_RESULT_TRAITS(TraversalPageResultData, TraversalPageResult)
QV_RESULT_TRAITS(PropertyRangePageResultData, PropertyRangePageResult)
QV_RESULT_TRAITS(DbStatsData, DbStats)
QV_RESULT_TRAITS(PruneResultData, PruneResult)
QV_RESULT_TRAITS(NamedPrunePolicyData, NamedPrunePolicy)
QV_RESULT_TRAITS(NodePropertyIndexInfoData, NodePropertyIndexInfo)
QV_RESULT_TRAITS(EdgePropertyIndexInfoData, EdgePropertyIndexInfo)
QV_RESULT_TRAITS(SegmentInfoData, SegmentInfo)
QV_RESULT_TRAITS(CompactionStatsData, CompactionStats)
QV_RESULT_TRAITS(CompactionProgressData, CompactionProgress)
QV_RESULT_TRAITS(ComponentScrubFindingData, ComponentScrubFinding)
QV_RESULT_TRAITS(SegmentScrubResultData, SegmentScrubResult)
QV_RESULT_TRAITS(ScrubReportData, ScrubReport)
QV_RESULT_TRAITS(TxnCommitResultData, TxnCommitResult)
#undef QV_RESULT_TRAITS

// The str objects of the edge label names of one answer: one per label, made at its first use.
class LabelStrings {
 public:
  LabelStrings() = default;
  // With the names the engine gave per label id.
  explicit LabelStrings(const NeighborLabelNames& names);

  const PyRef& by_id(uint32_t label_id) {
    // Entries of one label come in runs: the label of the entry before is tested first.
    if (last_ < made_.size() && !made_[last_].named && made_[last_].id == label_id) {
      return made_[last_].text;
    }
    return find_or_make(label_id);
  }
  const PyRef& by_name(std::string_view name);

 private:
  struct Made {
    uint32_t id = 0;
    bool named = false;  // found by name (then `name` holds it) or by id
    std::string name;
    PyRef text;
  };
  const PyRef& find_or_make(uint32_t label_id);

  const NeighborLabelNames* names_ = nullptr;
  absl::InlinedVector<Made, 2> made_;
  size_t last_ = 0;
};

// New lists of new NeighborEntry objects, in entry order, built in one pass.
PyRef neighbor_entries_to_py_list(std::span<const NeighborEntry> entries, LabelStrings& labels);
PyRef neighbor_entries_to_py_list(std::span<const LabelledNeighborEntry> entries,
                                  LabelStrings& labels);
// The same list with each label's str found in `label_strs` (label id, str), kept by the caller
// from one list to the next. A label it lacks is given to `name_label` with the first entry of
// that label, which appends the label's str or throws (the list is then dropped).
using LabelStrList = std::vector<std::pair<uint32_t, PyRef>>;
PyRef neighbor_entries_to_py_list(std::span<const NeighborEntry> entries, LabelStrList& label_strs,
                                  absl::FunctionRef<void(const NeighborEntry&)> name_label);
// The str of a label name, the same object for the same catalog name from one call to the next.
PyRef label_name_str(const SharedLabelName& name);
// The stored values of the same entries, for a page that builds its objects when read.
std::vector<NeighborEntryData> neighbor_entries_data(std::span<const LabelledNeighborEntry> entries,
                                                     LabelStrings& labels);

// The data values the methods build from the engine's answers.
CompactionStatsData compaction_stats_data(const CompactionStats& stats);
TxnCommitResultData txn_commit_result_data(TxnCommitResult result);
// "equality"/"range" and "building"/"ready"/"failed" from the engine's codes.
NodePropertyIndexInfoData make_property_index_info(IndexInfo entry);
// The names of the engine's compaction phase (0 to 3) and scrub finding (0 to 9) codes.
const char* compaction_phase_name(uint8_t code);
const char* scrub_finding_name(uint8_t code);

// Float texts of the result text forms.
// Shortest round-trip digits, always positional: 1 for 1.0, 0.0000001 for 1e-7.
std::string plain_f64_text(double value);
// Exactly four digits after the point, correctly rounded, exact ties to even.
std::string fixed4_f64_text(double value);

}  // namespace quarvelle::py
