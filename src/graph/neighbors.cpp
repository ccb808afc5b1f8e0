#include "graph/neighbors.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/engine_error.h"

namespace quarvelle {

namespace {

constexpr size_t kMetaChunk = 256;

int64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

void check_decay(std::optional<float> decay_lambda) {
  // NaN passes: it compares false and later means "no decay".
  if (decay_lambda && *decay_lambda < 0.0f) {
    throw EngineError::invalid_operation("decay_lambda must be non-negative");
  }
}

EdgeLabelFilter to_filter(std::optional<std::span<const uint32_t>> ids) {
  if (!ids) return std::nullopt;
  return *ids;
}

// Appends an older source's entries after the newer ones: the first source that reports an edge
// decides its version; deletions anywhere hide edges and neighbours.
void merge_older(std::vector<NeighborEntry>& out, absl::flat_hash_set<uint64_t>& seen,
                 std::span<const NeighborEntry> entries, const DeletedIdSets& deleted) {
  for (const NeighborEntry& e : entries) {
    if (!seen.insert(e.edge_id).second) continue;
    if (deleted.edge_ids.contains(e.edge_id) || deleted.node_ids.contains(e.node_id)) continue;
    out.push_back(e);
  }
}

// The time filter, then decay and the decay order.
void finish_entries(std::vector<NeighborEntry>& entries, int64_t t,
                    std::optional<float> decay_lambda) {
  std::erase_if(entries, [t](const NeighborEntry& e) { return !(e.valid_from <= t && t < e.valid_to); });
  const bool decay = decay_lambda && *decay_lambda > 0.0f;
  if (!decay) return;
  const float lambda = *decay_lambda;
  for (NeighborEntry& e : entries) {
    int64_t age = t - e.valid_from;
    if (age < 0) age = 0;
    const float hours = static_cast<float>(age) / 3600000.0f;
    e.weight *= std::exp(hours * -lambda);
  }
  if (entries.size() >= 2) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const NeighborEntry& a, const NeighborEntry& b) { return a.weight > b.weight; });
  }
}

std::vector<uint64_t> sorted_unique(std::span<const uint64_t> ids) {
  std::vector<uint64_t> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

NeighborMap memtable_neighbors_batch(const Memtable& memtable, std::span<const uint64_t> ids,
                                     Direction direction, const EdgeLabelFilter& filter,
                                     uint64_t sequence) {
  NeighborMap out;
  for (const uint64_t id : ids) {
    auto entries = memtable_adjacency_entries(memtable, id, direction, filter, sequence);
    if (!entries.empty()) out.emplace(id, std::move(entries));
  }
  return out;
}

// Merges one older source's map into the result, with a seen set per requested node.
void merge_older_map(NeighborMap& result, absl::flat_hash_map<uint64_t, absl::flat_hash_set<uint64_t>>& seen,
                     const NeighborMap& source, const DeletedIdSets& deleted) {
  for (const auto& [id, entries] : source) {
    merge_older(result[id], seen[id], entries, deleted);
  }
}

}  // namespace

DeletedIdSets collect_deleted_id_sets(const NeighborSources& sources) {
  DeletedIdSets out;
  auto add_memtable = [&](const Memtable& mt) {
    for (const uint64_t id : memtable_deleted_node_ids_at(mt, sources.view_sequence)) {
      out.node_ids.insert(id);
    }
    for (const uint64_t id : memtable_deleted_edge_ids_at(mt, sources.view_sequence)) {
      out.edge_ids.insert(id);
    }
  };
  if (sources.active) add_memtable(*sources.active);
  for (const Memtable* mt : sources.frozen) add_memtable(*mt);
  for (const GraphSegmentSource* seg : sources.segments) seg->add_deleted_ids(out.node_ids, out.edge_ids);
  return out;
}

std::vector<NeighborEntry> collect_neighbors(const NeighborSources& sources, uint64_t node_id,
                                             Direction direction,
                                             std::optional<std::span<const uint32_t>> edge_label_ids,
                                             uint64_t limit, std::optional<int64_t> at_epoch,
                                             std::optional<float> decay_lambda,
                                             const DeletedIdSets* deleted) {
  check_decay(decay_lambda);
  std::optional<DeletedIdSets> own;
  if (deleted == nullptr) {
    own = collect_deleted_id_sets(sources);
    deleted = &*own;
  }
  const int64_t t = at_epoch ? *at_epoch : wall_clock_ms();
  const EdgeLabelFilter filter = to_filter(edge_label_ids);

  std::vector<NeighborEntry> out;
  absl::flat_hash_set<uint64_t> seen;
  if (sources.active) {
    // The newest source needs no deletion test: its own deletions are already applied.
    out = memtable_adjacency_entries(*sources.active, node_id, direction, filter,
                                     sources.view_sequence);
    seen.reserve(out.size());
    for (const NeighborEntry& e : out) seen.insert(e.edge_id);
  }
  for (const Memtable* mt : sources.frozen) {
    const auto entries =
        memtable_adjacency_entries(*mt, node_id, direction, filter, sources.view_sequence);
    merge_older(out, seen, entries, *deleted);
  }
  for (const GraphSegmentSource* seg : sources.segments) {
    const auto entries = seg->scan_node_adjacency(node_id, direction, filter);
    merge_older(out, seen, entries, *deleted);
  }
  finish_entries(out, t, decay_lambda);
  if (limit != 0 && out.size() > limit) out.resize(limit);
  return out;
}

NeighborMap collect_neighbors_batch(const NeighborSources& sources,
                                    std::span<const uint64_t> node_ids, Direction direction,
                                    std::optional<std::span<const uint32_t>> edge_label_ids,
                                    std::optional<int64_t> at_epoch,
                                    std::optional<float> decay_lambda) {
  NeighborMap result;
  if (node_ids.empty()) return result;
  check_decay(decay_lambda);
  const std::vector<uint64_t> ids = sorted_unique(node_ids);
  const DeletedIdSets deleted = collect_deleted_id_sets(sources);
  const int64_t t = at_epoch ? *at_epoch : wall_clock_ms();
  const EdgeLabelFilter filter = to_filter(edge_label_ids);

  absl::flat_hash_map<uint64_t, absl::flat_hash_set<uint64_t>> seen;
  if (sources.active) {
    result = memtable_neighbors_batch(*sources.active, ids, direction, filter,
                                      sources.view_sequence);
    for (const auto& [id, entries] : result) {
      auto& s = seen[id];
      for (const NeighborEntry& e : entries) s.insert(e.edge_id);
    }
  }
  for (const Memtable* mt : sources.frozen) {
    merge_older_map(result, seen,
                    memtable_neighbors_batch(*mt, ids, direction, filter, sources.view_sequence),
                    deleted);
  }
  for (const GraphSegmentSource* seg : sources.segments) {
    NeighborMap segment_map;
    if (direction == Direction::Outgoing || direction == Direction::Incoming) {
      seg->neighbors_batch(ids, direction, filter, segment_map);
    } else {
      seg->neighbors_batch(ids, Direction::Outgoing, filter, segment_map);
      seg->neighbors_batch(ids, Direction::Incoming, filter, segment_map);
      // A self loop sits in both indexes; it stays once, as its outgoing entry.
      for (auto& [id, entries] : segment_map) {
        absl::flat_hash_set<uint64_t> once;
        std::erase_if(entries, [&](const NeighborEntry& e) { return !once.insert(e.edge_id).second; });
      }
    }
    merge_older_map(result, seen, segment_map, deleted);
  }
  for (auto& [id, entries] : result) finish_entries(entries, t, decay_lambda);
  absl::erase_if(result, [](const auto& kv) { return kv.second.empty(); });
  return result;
}

NeighborMap expand_neighbors_batch(const NeighborSources& sources,
                                   std::span<const uint64_t> node_ids, Direction direction,
                                   std::optional<std::span<const uint32_t>> edge_label_ids,
                                   std::optional<int64_t> at_epoch,
                                   std::optional<float> decay_lambda,
                                   const PrunedNodeLookup* pruned) {
  NeighborMap result =
      collect_neighbors_batch(sources, node_ids, direction, edge_label_ids, at_epoch, decay_lambda);
  if (pruned == nullptr || !*pruned || result.empty()) return result;
  std::vector<uint64_t> neighbours;
  for (const auto& [id, entries] : result) {
    for (const NeighborEntry& e : entries) neighbours.push_back(e.node_id);
  }
  neighbours = sorted_unique(neighbours);
  const absl::flat_hash_set<uint64_t> hidden = (*pruned)(neighbours);
  if (hidden.empty()) return result;
  for (auto& [id, entries] : result) {
    std::erase_if(entries, [&](const NeighborEntry& e) { return hidden.contains(e.node_id); });
  }
  absl::erase_if(result, [](const auto& kv) { return kv.second.empty(); });
  return result;
}

// --- Label filters ---

ResolvedLabelFilter resolve_label_filter(
    const absl::flat_hash_map<std::string, uint32_t>& node_names_to_ids,
    const std::optional<NodeLabelFilter>& filter) {
  ResolvedLabelFilter out;
  if (!filter) return out;
  check_node_label_names(filter->labels);
  std::vector<uint32_t> known;
  uint64_t unknown = 0;
  for (const std::string& name : filter->labels) {
    if (const auto it = node_names_to_ids.find(name); it != node_names_to_ids.end()) {
      known.push_back(it->second);
    } else {
      ++unknown;
    }
  }
  out.mode = filter->mode;
  out.unknown_label_count = unknown;
  if (known.empty() || (filter->mode == LabelFilterMode::All && unknown > 0)) {
    out.kind = ResolvedLabelFilter::Kind::NoMatch;
    return out;
  }
  out.kind = ResolvedLabelFilter::Kind::Labels;
  out.labels = check_node_label_ids(known);
  return out;
}

bool label_filter_matches(const ResolvedLabelFilter& filter, const NodeLabelSet& labels) {
  switch (filter.kind) {
    case ResolvedLabelFilter::Kind::Unfiltered:
      return true;
    case ResolvedLabelFilter::Kind::NoMatch:
      return false;
    case ResolvedLabelFilter::Kind::Labels:
      break;
  }
  const auto wanted = filter.labels.ids();
  if (filter.mode == LabelFilterMode::All) {
    return std::all_of(wanted.begin(), wanted.end(), [&](uint32_t id) { return labels.contains(id); });
  }
  return std::any_of(wanted.begin(), wanted.end(), [&](uint32_t id) { return labels.contains(id); });
}

std::vector<NodeMeta> source_node_metas(const NeighborSources& sources,
                                        std::span<const uint64_t> node_ids) {
  std::vector<NodeMeta> results(node_ids.size());
  std::vector<PositionedId> pending;
  pending.reserve(node_ids.size());
  for (size_t i = 0; i < node_ids.size(); ++i) pending.push_back({i, node_ids[i]});
  if (sources.active && !pending.empty()) {
    pending = memtable_node_metas(*sources.active, pending, sources.view_sequence, results);
  }
  for (const Memtable* mt : sources.frozen) {
    if (pending.empty()) break;
    pending = memtable_node_metas(*mt, pending, sources.view_sequence, results);
  }
  if (!pending.empty() && !sources.segments.empty()) {
    std::sort(pending.begin(), pending.end(),
              [](const PositionedId& a, const PositionedId& b) { return a.id < b.id; });
    for (const GraphSegmentSource* seg : sources.segments) {
      if (pending.empty()) break;
      pending = seg->node_metas(pending, results);
    }
  }
  return results;
}

std::vector<uint64_t> filter_nodes_by_label(const NeighborSources& sources,
                                            std::span<const uint64_t> node_ids,
                                            const ResolvedLabelFilter& filter,
                                            const NodePrunedFn* pruned) {
  if (node_ids.empty() || filter.kind == ResolvedLabelFilter::Kind::NoMatch) return {};
  std::vector<uint64_t> ids = sorted_unique(node_ids);
  const bool prune = pruned != nullptr && *pruned;
  if (filter.kind == ResolvedLabelFilter::Kind::Unfiltered && !prune) return ids;
  std::vector<uint64_t> out;
  for (size_t start = 0; start < ids.size(); start += kMetaChunk) {
    const std::span<const uint64_t> chunk(ids.data() + start, std::min(kMetaChunk, ids.size() - start));
    const std::vector<NodeMeta> metas = source_node_metas(sources, chunk);
    for (size_t i = 0; i < chunk.size(); ++i) {
      const NodeMeta& m = metas[i];
      if (m.state != kNodeMetaLive) continue;
      if (prune && (*pruned)(m)) continue;
      if (!label_filter_matches(filter, m.labels)) continue;
      out.push_back(chunk[i]);
    }
  }
  return out;
}

}  // namespace quarvelle
