// The state the planners and the commit checks read: the engine's active memtable, its frozen
// memtables (newest first) and its segments, at the engine's last applied sequence, with the
// newest-wins rule applied across them. Planning runs on the coordinator thread with the engine
// held, so this state cannot change while a plan reads it. The lookups are the read path's,
// over a source list of the engine's sources at that sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "engine/engine.h"
#include "graph/neighbors.h"
#include "memtable/memtable.h"
#include "memtable/memtable_probes.h"
#include "memtable/memtable_read.h"
#include "read/source_list.h"

namespace quarvelle {

struct NodeKeyRef {
  uint32_t label_id = 0;
  std::string_view key;
};

class CurrentState {
 public:
  explicit CurrentState(const Engine& engine);
  // The source list borrows from the engine for the state's length.
  CurrentState(const CurrentState&) = delete;
  CurrentState& operator=(const CurrentState&) = delete;

  uint64_t sequence() const { return list_.visible_seq; }

  // Per pair, the latest live node holding it, or nothing; one answer per input position, into
  // `heads` (a caller that keeps it across plans reuses its memory). A plan needs only the node's
  // id, labels and creation time.
  void resolve_node_keys(std::span<const NodeKeyRef> keys,
                         std::vector<std::optional<NodeKeyHead>>& heads) const;
  std::vector<std::optional<NodeKeyHead>> resolve_node_keys(std::span<const NodeKeyRef> keys) const;
  // Per triple, the visible edge with it (with several, the one the first knowing source gives).
  std::vector<std::optional<EdgeRecord>> find_edges_by_triples(
      std::span<const EdgeTriple> triples) const;

  std::vector<std::optional<NodeRecord>> get_nodes(std::span<const uint64_t> ids) const;
  std::optional<NodeRecord> get_node(uint64_t id) const;
  std::vector<std::optional<EdgeRecord>> get_edges(std::span<const uint64_t> ids) const;
  std::optional<EdgeRecord> get_edge(uint64_t id) const;
  std::vector<NodeMeta> node_metas(std::span<const uint64_t> ids) const;

  // Ascending, distinct ids of the live nodes carrying the label.
  std::vector<uint64_t> node_ids_by_label(uint32_t label_id) const;
  // Every node id some source holds a visible version or a record row of: the active memtable's
  // first, then each frozen memtable's, then each segment's, each id once. Callers decide
  // liveness with node_metas.
  std::vector<uint64_t> visible_node_ids() const;

  // The sources, for the neighbour collection.
  const SourceList& neighbor_sources() const { return list_; }
  DeletedIdSets deleted_ids() const;

 private:
  SourceList list_;
};

}  // namespace quarvelle
