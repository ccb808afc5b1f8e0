// What a flush build needs of subsystems that sit above the segment writer: the property
// sidecars of declared secondary indexes with their planner statistics, and the dense HNSW graph.
// They are passed in (the writer never includes upward); a flush that needs none of them runs
// without them.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/index_decl.h"
#include "core/records.h"
#include "core/options.h"
#include "util/large_block_alloc.h"
#include "memtable/memtable.h"
#include "segment/component_kind.h"
#include "util/radix_sort.h"

namespace quarvelle {

// The newest live version of every node (edge) of a frozen memtable; deleted ones are absent.
// The build walks them in id order, which is random order for the table: on huge pages such a
// walk does not miss the TLB at nearly every record.
using FlushNodeMap = LargeHashMap<uint64_t, NodeRecord>;
using FlushEdgeMap = LargeHashMap<uint64_t, EdgeRecord>;

// Where one record of NodeRecords or EdgeRecords lies: offset from the start of the payload.
struct RecordDirectoryEntry {
  uint64_t id = 0;
  uint64_t offset = 0;
  uint32_t length = 0;

  bool operator==(const RecordDirectoryEntry&) const = default;
};

// The large arrays of a build (rows, entry lists, payload bytes: tens of megabytes each per
// million edges) are filled in order, read a few times in order and freed with the build.
template <typename T>
using LargeVector = std::vector<T, LargeBlockAllocator<T, kLargeBlockBytes, LargeBlockPages::Ordinary>>;

// The entries of an id-keyed map by reference, in ascending id order. The builds walk their
// records in this order several times; sorting references is cheap where sorting records is not.
template <typename V>
struct IdRef {
  uint64_t id;
  const V* value;
};

template <typename Map, typename V = typename Map::mapped_type>
LargeVector<IdRef<V>> refs_in_id_order(const Map& map) {
  LargeVector<IdRef<V>> refs;
  refs.reserve(map.size());
  for (const auto& [id, value] : map) refs.push_back({id, &value});
  radix_sort(refs, [](const IdRef<V>& r) { return std::array<uint64_t, 1>{r.id}; });
  return refs;
}

// An input collected ahead of the stage that uses it: the value, or the error that ended its
// collection, which the stage reports in its own order of precedence.
template <typename T>
struct CollectedInput {
  T value;
  std::exception_ptr error;

  void check() const {
    if (error) std::rethrow_exception(error);
  }
};

// Source groups 0 to 7 of a segment, as segment_data_id computes them.
using SourceGroupDigests = std::array<Digest32, 8>;

// The planner statistics of one declared index. The segment writer only orders them by index
// id and hands them back; their content belongs to the planner statistics.
struct IndexPlannerStatsRef {
  uint64_t index_id = 0;
  std::shared_ptr<const void> stats;
};

// The declared indexes split by target and kind, declaration order kept within each list.
struct SplitDeclaredIndexes {
  std::vector<const SecondaryIndexDeclaration*> node_equality;
  std::vector<const SecondaryIndexDeclaration*> node_range;
  std::vector<const SecondaryIndexDeclaration*> edge_equality;
  std::vector<const SecondaryIndexDeclaration*> edge_range;
};

// The property sidecars of one target (nodes or edges) of a flushed segment.
struct PropertySidecarRequest {
  std::filesystem::path segment_dir;
  uint64_t segment_id = 0;
  SecondaryIndexTarget::Entity target = SecondaryIndexTarget::Entity::NodeProperty;
  std::span<const SecondaryIndexDeclaration* const> equality;
  std::span<const SecondaryIndexDeclaration* const> range;
  const Memtable* memtable = nullptr;
  // The source group the target's sidecars depend on: 2 for nodes, 1 for edges.
  ComponentDependency::SourceGroup source_group;
};

struct PropertySidecarResult {
  // Equality sidecars in declaration order, then range sidecars in declaration order.
  std::vector<ComponentRecord> records;
  // Of the Ready declarations only.
  std::vector<IndexPlannerStatsRef> equality_index_stats;
  std::vector<IndexPlannerStatsRef> range_index_stats;
};

class FlushPropertySidecarWriter {
 public:
  virtual ~FlushPropertySidecarWriter() = default;
  // Writes one sidecar file per declaration of the request; called only when the request has
  // at least one declaration.
  virtual PropertySidecarResult write_flush_property_sidecars(
      const PropertySidecarRequest& request) const = 0;
};

// One node's dense vector as the vector stage read it, in node-record order: the input of one
// point of the segment's HNSW graph. The values are a view of memory that outlives the build (the
// flushed node records, the vectors a compaction decoded): the build copies them once, into its
// own layout, and nothing copies them before it.
struct DenseVectorEntry {
  uint64_t node_id = 0;
  std::span<const float> values;
  uint64_t vector_offset = 0;  // byte offset inside the dense vector blob
};

// A dense HNSW graph as its builder lays it out: points in ascending node id order, each with
// its neighbour lists for levels 0 to `level` (neighbours named by point index).
struct DenseHnswPoint {
  uint64_t node_id = 0;
  uint64_t vector_offset = 0;
  uint64_t graph_offset = 0;
  uint16_t level = 0;
  std::vector<std::vector<uint32_t>> neighbours;  // level + 1 lists
};

struct DenseHnswGraph {
  std::vector<DenseHnswPoint> points;
  uint32_t entry_point = 0;
  uint16_t max_level = 0;
  uint16_t m = 0;
  uint16_t ef_construction = 0;
};

// The names the graph build and its readers use for the same types.
using HnswBuildPoint = DenseVectorEntry;
using BuiltHnswGraph = DenseHnswGraph;

// Consumes the entries; nothing when there is no configuration or no entry.
using DenseHnswGraphBuilder = std::function<std::optional<DenseHnswGraph>(
    std::vector<DenseVectorEntry> entries, const std::optional<DenseVectorConfig>& config)>;

}  // namespace quarvelle
