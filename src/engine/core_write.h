// The requests the coordinator thread executes, their replies, and the planned form of a data
// write. Every change to a database is one CoreWriteRequest, answered by exactly one
// CoreWriteResponse or EngineError.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/engine_error.h"
#include "core/index_decl.h"
#include "core/prop_value.h"
#include "core/records.h"
#include "manifest/manifest_state.h"
#include "segment/index_state_report.h"
#include "util/large_block_alloc.h"
#include "wal/wal_op.h"

namespace quarvelle {

struct ReadView;
// The staged state of a write transaction, defined by the transaction layer; the coordinator only
// moves it to the planner.
struct StagedTxn;

struct NodeInput {
  std::vector<std::string> labels;
  std::string key;
  PropertyMap props;
  float weight = 0.0f;
  std::optional<DenseVector> dense_vector;
  std::optional<SparseVector> sparse_vector;
};

struct EdgeInput {
  uint64_t from_id = 0;
  uint64_t to_id = 0;
  std::string label;
  PropertyMap props;
  float weight = 0.0f;
  std::optional<int64_t> valid_from;
  std::optional<int64_t> valid_to;
};

struct EdgeInvalidation {
  uint64_t edge_id = 0;
  int64_t valid_to = 0;
};

struct GraphPatch {
  std::vector<NodeInput> upsert_nodes;
  std::vector<EdgeInput> upsert_edges;
  std::vector<EdgeInvalidation> invalidate_edges;
  std::vector<uint64_t> delete_node_ids;
  std::vector<uint64_t> delete_edge_ids;
};

struct PatchResult {
  std::vector<uint64_t> node_ids;
  std::vector<uint64_t> edge_ids;
};

// The ids a transaction commit assigned. Every local of the transaction maps to the id of the
// element it named: the alias locals in `*_aliases` (by alias bytes), the slot locals of upserts
// staged without alias in `*_slots` (by slot number). Together each pair is the ordered map of
// the transaction's locals, slots first.
struct TxnCommitResult {
  std::vector<uint64_t> node_ids;
  std::vector<uint64_t> edge_ids;
  std::vector<std::pair<std::string, uint64_t>> node_aliases;
  std::vector<std::pair<std::string, uint64_t>> edge_aliases;
  std::vector<std::pair<uint32_t, uint64_t>> node_slots;
  std::vector<std::pair<uint32_t, uint64_t>> edge_slots;
};

struct PruneResult {
  uint64_t nodes_pruned = 0;
  uint64_t edges_pruned = 0;
};

struct IndexInfo {
  uint64_t index_id = 0;
  std::string label;
  std::string prop_key;
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;
  SecondaryIndexState state = SecondaryIndexState::Building;
  std::optional<std::string> last_error;
};

struct CompactionStats {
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

// What a background flush hands to the flush request that waits for its epoch.
using FlushOutcome = std::optional<SegmentInfo>;

struct CoreWriteRequest {
  struct EnsureNodeLabel { std::string label; };
  struct EnsureEdgeLabel { std::string label; };
  struct UpsertNode { NodeInput node; };
  struct AddNodeLabel { uint64_t node_id = 0; std::string label; };
  struct RemoveNodeLabel { uint64_t node_id = 0; std::string label; };
  struct UpsertEdge { EdgeInput edge; };
  struct BatchUpsertNodes { std::vector<NodeInput> nodes; };
  struct BatchUpsertEdges { std::vector<EdgeInput> edges; };
  struct DeleteNode { uint64_t id = 0; };
  struct DeleteEdge { uint64_t id = 0; };
  struct InvalidateEdge { uint64_t id = 0; int64_t valid_to = 0; };
  struct GraphPatch { quarvelle::GraphPatch patch; };
  struct TxnCommit {
    std::shared_ptr<StagedTxn> staged;
    bool with_read_view = false;
    // A commit small enough for its caller to run when the coordinator has nothing else to do
    // (submit_core_write): its planning and apply take less than the two hand-offs they save.
    bool caller_may_run = false;
  };
  struct Prune {
    std::optional<int64_t> max_age_ms;
    std::optional<float> max_weight;
    std::optional<std::string> label;
  };
  struct SetPrunePolicy { std::string name; PrunePolicy policy; };
  struct RemovePrunePolicy { std::string name; };
  struct EnsureNodePropertyIndex { std::string label; std::string prop_key; SecondaryIndexKind kind; };
  struct DropNodePropertyIndex { std::string label; std::string prop_key; SecondaryIndexKind kind; };
  struct EnsureEdgePropertyIndex { std::string label; std::string prop_key; SecondaryIndexKind kind; };
  struct DropEdgePropertyIndex { std::string label; std::string prop_key; SecondaryIndexKind kind; };
  struct ReportIndexState { IndexStateReport report; };
  struct Sync {};
  struct Flush {};
  struct IngestMode {};
  struct EndIngest {};
  struct Compact {};

  // Variant order is fixed: the transaction commit is position 12.
  using Value = std::variant<EnsureNodeLabel, EnsureEdgeLabel, UpsertNode, AddNodeLabel,
                             RemoveNodeLabel, UpsertEdge, BatchUpsertNodes, BatchUpsertEdges,
                             DeleteNode, DeleteEdge, InvalidateEdge, GraphPatch, TxnCommit, Prune,
                             SetPrunePolicy, RemovePrunePolicy, EnsureNodePropertyIndex,
                             DropNodePropertyIndex, EnsureEdgePropertyIndex, DropEdgePropertyIndex,
                             ReportIndexState, Sync, Flush, IngestMode, EndIngest, Compact>;

  template <typename T>
    requires std::is_constructible_v<Value, T&&>
  CoreWriteRequest(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  Value value;
};

struct CoreWriteResponse {
  struct LabelId { uint32_t id = 0; };
  struct Id { uint64_t id = 0; };
  struct Ids { std::vector<uint64_t> ids; };
  struct Unit {};
  struct Edge { std::optional<EdgeRecord> edge; };
  struct Patched { PatchResult result; };
  struct TxnCommitted { TxnCommitResult result; };
  struct TxnCommittedWithView { TxnCommitResult result; std::shared_ptr<const ReadView> view; };
  struct Pruned { PruneResult result; };
  struct Changed { bool changed = false; };
  struct NodeIndexInfo { IndexInfo info; };
  struct EdgeIndexInfo { IndexInfo info; };
  struct Flushed { FlushOutcome segment; };
  struct Compacted { std::optional<CompactionStats> stats; };
  // The caller withdrew the request before it changed anything (its call was interrupted):
  // submit_core_write turns it into Interrupted, so no caller ever sees it.
  struct Withdrawn {};

  using Value = std::variant<LabelId, Id, Ids, Unit, Edge, Patched, TxnCommitted,
                             TxnCommittedWithView, Pruned, Changed, NodeIndexInfo, EdgeIndexInfo,
                             Flushed, Compacted, Withdrawn>;

  template <typename T>
    requires std::is_constructible_v<Value, T&&>
  CoreWriteResponse(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  Value value;
};

// The one value a request's caller receives.
using CoreWriteReply = std::expected<CoreWriteResponse, EngineError>;

// The coordinator's path for a request kind. Data writes are admitted (a recorded failure first,
// then back-pressure) and planned; label writes are planned without admission; the other routes
// have handlers of their own.
enum class RequestRoute : uint8_t { DataWrite, LabelWrite, Sync, Flush, Compact, EndIngest, Admin };

// Every request kind names its route here and nowhere else. The primary template is left
// incomplete, so a kind added to the variant without a route does not compile.
template <typename T>
struct RequestRouteOf;
template <RequestRoute R>
struct RouteIs {
  static constexpr RequestRoute value = R;
};
// clang-format off
template <> struct RequestRouteOf<CoreWriteRequest::EnsureNodeLabel> : RouteIs<RequestRoute::LabelWrite> {};
template <> struct RequestRouteOf<CoreWriteRequest::EnsureEdgeLabel> : RouteIs<RequestRoute::LabelWrite> {};
template <> struct RequestRouteOf<CoreWriteRequest::UpsertNode> : RouteIs<RequestRoute::DataWrite> {};
template <> struct RequestRouteOf<CoreWriteRequest::AddNodeLabel> : RouteIs<RequestRoute::DataWrite> {};
template <> struct RequestRouteOf<CoreWriteRequest::RemoveNodeLabel> : RouteIs<RequestRoute::DataWrite> {};
template <> struct RequestRouteOf<CoreWriteRequest::UpsertEdge> : RouteIs<RequestRoute::DataWrite> {};
template <> struct RequestRouteOf<CoreWriteRequest::BatchUpsertNodes> : RouteIs<RequestRoute::DataWrite> {};
template <> struct RequestRouteOf<CoreWriteRequest::BatchUpsertEdges> : RouteIs<RequestRoute::DataWrite> {};
template <> struct RequestRouteOf<CoreWriteRequest::DeleteNode> : RouteIs<RequestRoute::DataWrite> {};
template <> struct RequestRouteOf<CoreWriteRequest::DeleteEdge> : RouteIs<RequestRoute::DataWrite> {};
template <> struct RequestRouteOf<CoreWriteRequest::InvalidateEdge> : RouteIs<RequestRoute::DataWrite> {};
template <> struct RequestRouteOf<CoreWriteRequest::GraphPatch> : RouteIs<RequestRoute::DataWrite> {};
template <> struct RequestRouteOf<CoreWriteRequest::TxnCommit> : RouteIs<RequestRoute::DataWrite> {};
template <> struct RequestRouteOf<CoreWriteRequest::Prune> : RouteIs<RequestRoute::DataWrite> {};
template <> struct RequestRouteOf<CoreWriteRequest::SetPrunePolicy> : RouteIs<RequestRoute::Admin> {};
template <> struct RequestRouteOf<CoreWriteRequest::RemovePrunePolicy> : RouteIs<RequestRoute::Admin> {};
template <> struct RequestRouteOf<CoreWriteRequest::EnsureNodePropertyIndex> : RouteIs<RequestRoute::Admin> {};
template <> struct RequestRouteOf<CoreWriteRequest::DropNodePropertyIndex> : RouteIs<RequestRoute::Admin> {};
template <> struct RequestRouteOf<CoreWriteRequest::EnsureEdgePropertyIndex> : RouteIs<RequestRoute::Admin> {};
template <> struct RequestRouteOf<CoreWriteRequest::DropEdgePropertyIndex> : RouteIs<RequestRoute::Admin> {};
template <> struct RequestRouteOf<CoreWriteRequest::ReportIndexState> : RouteIs<RequestRoute::Admin> {};
template <> struct RequestRouteOf<CoreWriteRequest::Sync> : RouteIs<RequestRoute::Sync> {};
template <> struct RequestRouteOf<CoreWriteRequest::Flush> : RouteIs<RequestRoute::Flush> {};
template <> struct RequestRouteOf<CoreWriteRequest::IngestMode> : RouteIs<RequestRoute::Admin> {};
template <> struct RequestRouteOf<CoreWriteRequest::EndIngest> : RouteIs<RequestRoute::EndIngest> {};
template <> struct RequestRouteOf<CoreWriteRequest::Compact> : RouteIs<RequestRoute::Compact> {};
// clang-format on

template <typename T>
inline constexpr RequestRoute kRequestRoute = RequestRouteOf<std::remove_cvref_t<T>>::value;
// Planned kinds go through the write planner.
template <typename T>
inline constexpr bool kPlannedRequest = kRequestRoute<T> == RequestRoute::DataWrite ||
                                        kRequestRoute<T> == RequestRoute::LabelWrite;

inline RequestRoute request_route(const CoreWriteRequest& request) {
  return std::visit([](const auto& v) { return kRequestRoute<decltype(v)>; }, request.value);
}

// How the coordinator republishes after a step: 0 no new read view; 1 publish reusing the
// current label catalog; 2 rebuild the label catalog and publish; 3 rebuild the read sources
// (secondary-index runtime state, prune policies) and the label catalog and publish. A request
// publishes at the highest level its steps yield.
using PublishLevel = uint8_t;
inline constexpr PublishLevel kPublishNone = 0;
inline constexpr PublishLevel kPublishData = 1;
inline constexpr PublishLevel kPublishLabels = 2;
inline constexpr PublishLevel kPublishSources = 3;

// The planner's output for one data write.
// A plan's operations. A large commit or batch plans megabytes of records that are freed once
// applied: from a quarter of a large block up the array reuses kept pages, where fresh ones
// fault one by one.
using PlannedOps = std::vector<WalOp, LargeBlockAllocator<WalOp, kLargeBlockBytes / 4>>;

// What the label check of a plan's ops (check_planned_labels) saw of them on its way: how many
// change an edge (upserts and deletes), whether any ensures a label token, and the node upserts
// they start with.
struct PlannedOpKinds {
  size_t edge_ops = 0;
  bool ensures_labels = false;
  std::optional<LeadingNodeRun> leading_nodes;
};

struct PlannedWrite {
  // Only node and edge upserts and deletes and the two label ensures; never batch markers.
  PlannedOps ops;
  // Set by a planner whose own walk over the ops made the label check, under the registry's lock
  // and with the engine held since: apply then takes its answer instead of walking the ops again.
  std::optional<PlannedOpKinds> checked;
  CoreWriteResponse reply = CoreWriteResponse::Unit{};
  // Run the flush trigger after applying, even with no ops.
  bool check_flush_trigger = true;
  // The plan registers new label tokens.
  bool labels_changed = false;
  // The edge ids the plan allocated, [begin, end). No source holds them yet, so before the
  // plan's first op on one of them it has no prior state to look up.
  uint64_t new_edge_ids_begin = 0;
  uint64_t new_edge_ids_end = 0;
};

}  // namespace quarvelle
