#include "graph/neighbors.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "access/merged_read.h"
#include "core/engine_error.h"
#include "core/records.h"
#include "core/text_form.h"
#include "read/prune_cutoff.h"
#include "util/clock.h"

namespace quarvelle {

namespace {

constexpr size_t kMetaChunk = 256;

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

// The time filter, then decay and the decay order.
void finish_entries(std::vector<NeighborEntry>& entries, int64_t t,
                    std::optional<float> decay_lambda) {
  std::erase_if(entries, [t](const NeighborEntry& e) { return !(e.valid_from <= t && t < e.valid_to); });
  const bool decay = decay_lambda && *decay_lambda > 0.0f;
  if (!decay) return;
  const float lambda = *decay_lambda;
  for (NeighborEntry& e : entries) {
    // The window test above leaves valid_from <= t, so the unsigned difference is the exact
    // age even where t - valid_from would overflow a signed 64-bit value.
    const uint64_t age = static_cast<uint64_t>(t) - static_cast<uint64_t>(e.valid_from);
    const float hours = static_cast<float>(age) / 3600000.0f;
    e.weight *= std::exp(hours * -lambda);
  }
  if (entries.size() >= 2) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const NeighborEntry& a, const NeighborEntry& b) { return a.weight > b.weight; });
  }
}

// Whether every entry is valid at every time from `since` on: open-ended and begun by then. With
// `since` no later than now, the window test at now keeps them all, so it need not read the
// precise clock.
bool open_since(std::span<const NeighborEntry> entries, int64_t since) {
  return std::all_of(entries.begin(), entries.end(), [since](const NeighborEntry& e) {
    return e.valid_to == kOpenValidTo && e.valid_from <= since;
  });
}

std::vector<uint64_t> sorted_unique(std::span<const uint64_t> ids) {
  std::vector<uint64_t> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Views holding more tombstones than this have the deletions of one node's read looked up for
// the ids that read meets, not collected whole.
constexpr uint64_t kCollectedDeletions = 1024;

// The deletions the merge of one node's adjacency can ask about: of the node itself and of the
// edges and neighbours its sources list. On a view with many tombstones this costs a lookup per
// listed id instead of a walk over every tombstone of the view, which would make each one-hop
// read as slow as the view's deletions are many. Empty `out` when even the per-id lookups would
// touch more than the tombstones: the caller collects them whole then.
bool deletions_met_by(const SourceList& sources, uint64_t node_id, Direction direction,
                      const EdgeLabelFilter& filter, uint64_t tombstones, DeletedIdSets& out) {
  if (deleted_in_any_source(sources, node_id, true)) {
    out.node_ids.insert(node_id);
    return true;
  }
  std::vector<NeighborEntry> listed;
  for_each_source(sources, [&](const ReadSource& source) {
    std::vector<NeighborEntry> entries = source.adjacency(node_id, direction, filter);
    listed.insert(listed.end(), entries.begin(), entries.end());
    return true;
  });
  const uint64_t source_count = sources.memtable_count() + sources.segments.size();
  if (2 * listed.size() * source_count > tombstones) return false;
  for (const NeighborEntry& e : listed) {
    if (deleted_in_any_source(sources, e.edge_id, false)) out.edge_ids.insert(e.edge_id);
    if (deleted_in_any_source(sources, e.node_id, true)) out.node_ids.insert(e.node_id);
  }
  return true;
}

// The deleted-id sets of sources holding `tombstones` (deleted_id_bound), when that is few.
std::optional<DeletedIdSets> collected_if_few(const SourceList& sources, uint64_t tombstones) {
  if (tombstones > kCollectedDeletions) return std::nullopt;
  // A view without a tombstone has nothing to collect.
  if (tombstones == 0) return DeletedIdSets{};
  return merged_deleted_ids(sources);
}

}  // namespace

DeletedIdSets collect_deleted_id_sets(const SourceList& sources) {
  return merged_deleted_ids(sources);
}

std::optional<DeletedIdSets> few_deleted_id_sets(const SourceList& sources) {
  return collected_if_few(sources, deleted_id_bound(sources));
}

std::vector<NeighborEntry> collect_neighbors(const SourceList& sources, uint64_t node_id,
                                             Direction direction,
                                             std::optional<std::span<const uint32_t>> edge_label_ids,
                                             uint64_t limit, std::optional<int64_t> at_epoch,
                                             std::optional<float> decay_lambda,
                                             const DeletedIdSets* deleted) {
  std::vector<NeighborEntry> out;
  collect_neighbors(sources, node_id, direction, edge_label_ids, limit, at_epoch, decay_lambda,
                    deleted, out);
  return out;
}

namespace {

// The deletions one node's read needs, for a caller that keeps none: collected whole when the
// view has few, else looked up for the ids the read meets. Out of line, so that a read given its
// deletions sets up no room for them.
[[gnu::noinline]] DeletedIdSets own_deletions(const SourceList& sources, uint64_t node_id,
                                              Direction direction, const EdgeLabelFilter& filter) {
  const uint64_t tombstones = deleted_id_bound(sources);
  if (std::optional<DeletedIdSets> few = collected_if_few(sources, tombstones)) return *std::move(few);
  DeletedIdSets met;
  if (!deletions_met_by(sources, node_id, direction, filter, tombstones, met)) {
    return collect_deleted_id_sets(sources);
  }
  return met;
}

void merge_with_own_deletions(const SourceList& sources, uint64_t node_id, Direction direction,
                              const EdgeLabelFilter& filter, std::vector<NeighborEntry>& out) {
  const DeletedIdSets deleted = own_deletions(sources, node_id, direction, filter);
  merged_adjacency(sources, node_id, direction, filter, deleted, out);
}

}  // namespace

void collect_neighbors(const SourceList& sources, uint64_t node_id, Direction direction,
                       std::optional<std::span<const uint32_t>> edge_label_ids, uint64_t limit,
                       std::optional<int64_t> at_epoch, std::optional<float> decay_lambda,
                       const DeletedIdSets* deleted, std::vector<NeighborEntry>& out) {
  out.clear();
  check_decay(decay_lambda);
  const EdgeLabelFilter filter = to_filter(edge_label_ids);
  if (deleted != nullptr) {
    merged_adjacency(sources, node_id, direction, filter, *deleted, out);
  } else {
    merge_with_own_deletions(sources, node_id, direction, filter, out);
  }
  // Read after the merge, and only for entries to test: a node without edges needs no clock.
  if (out.empty()) return;
  // Open-ended entries begun by the clock's last tick are valid now whatever the precise clock
  // says, and without decay nothing else reads the time: the precise read is left out.
  const bool decay = decay_lambda && *decay_lambda > 0.0f;
  if (at_epoch || decay || !open_since(out, unix_ms_not_after_now())) {
    finish_entries(out, at_epoch ? *at_epoch : current_unix_ms(), decay_lambda);
  }
  if (limit != 0 && out.size() > limit) out.resize(limit);
}

NeighborMap collect_neighbors_batch(const SourceList& sources,
                                    std::span<const uint64_t> node_ids, Direction direction,
                                    std::optional<std::span<const uint32_t>> edge_label_ids,
                                    std::optional<int64_t> at_epoch,
                                    std::optional<float> decay_lambda,
                                    EmptyNeighborLists empty) {
  NeighborMap result;
  if (node_ids.empty()) return result;
  check_decay(decay_lambda);
  const std::vector<uint64_t> ids = sorted_unique(node_ids);
  const DeletedIdSets deleted = collect_deleted_id_sets(sources);
  const int64_t t = at_epoch ? *at_epoch : current_unix_ms();
  const EdgeLabelFilter filter = to_filter(edge_label_ids);

  result = merged_adjacency_batch(sources, ids, direction, filter, deleted);
  for (auto& [id, entries] : result) finish_entries(entries, t, decay_lambda);
  if (empty == EmptyNeighborLists::Drop) {
    absl::erase_if(result, [](const auto& kv) { return kv.second.empty(); });
  }
  return result;
}

PrunedNodeLookup pruned_node_lookup(const ReadView& view) {
  if (view.sources->prune_policies.empty()) return {};
  return [&view](std::span<const uint64_t> sorted_ids) {
    return collect_pruned_node_ids(view, sorted_ids);
  };
}

absl::flat_hash_set<uint64_t> pruned_neighbor_ids(const PrunedNodeLookup& pruned,
                                                  std::span<const NeighborEntry> entries) {
  if (!pruned || entries.empty()) return {};
  std::vector<uint64_t> ids;
  ids.reserve(entries.size());
  for (const NeighborEntry& e : entries) ids.push_back(e.node_id);
  return pruned(sorted_unique(ids));
}

void drop_pruned_neighbor_entries(std::vector<NeighborEntry>& entries,
                                  const absl::flat_hash_set<uint64_t>& hidden) {
  if (hidden.empty()) return;
  std::erase_if(entries, [&](const NeighborEntry& e) { return hidden.contains(e.node_id); });
}

std::vector<LabelledNeighborEntry> map_neighbor_entry_labels(std::span<const NeighborEntry> entries,
                                                             const LabelCatalog& catalog) {
  std::vector<LabelledNeighborEntry> out;
  out.reserve(entries.size());
  // Most lists hold one or two labels: the last name found serves the runs of its label.
  SharedLabelName name;
  uint32_t name_id = 0;
  for (const NeighborEntry& e : entries) {
    if (!name || e.label != name_id) {
      name = label_name_for_id(catalog.edge_ids_to_names, e.label);
      name_id = e.label;
    }
    if (!name) {
      throw EngineError::invalid_operation(fmt::format(
          "neighbor edge {} references missing edge-label label_id {}", e.edge_id, e.label));
    }
    out.push_back(LabelledNeighborEntry{e.node_id, e.edge_id, e.valid_from, e.valid_to, *name,
                                        e.weight});
  }
  return out;
}

void add_neighbor_label_names(std::span<const NeighborEntry> entries, const LabelCatalog& catalog,
                              NeighborLabelNames& names) {
  // Runs of one label are the usual case: the last label looked at is tested first.
  uint32_t last = 0;
  bool have_last = false;
  for (const NeighborEntry& e : entries) {
    if (have_last && e.label == last) continue;
    const auto known = std::find_if(names.begin(), names.end(),
                                    [&](const auto& named) { return named.first == e.label; });
    if (known == names.end()) {
      SharedLabelName name = label_name_for_id(catalog.edge_ids_to_names, e.label);
      if (!name) {
        throw EngineError::invalid_operation(fmt::format(
            "neighbor edge {} references missing edge-label label_id {}", e.edge_id, e.label));
      }
      names.emplace_back(e.label, std::move(name));
    }
    last = e.label;
    have_last = true;
  }
}

NeighborMap expand_neighbors_batch(const SourceList& sources,
                                   std::span<const uint64_t> node_ids, Direction direction,
                                   std::optional<std::span<const uint32_t>> edge_label_ids,
                                   std::optional<int64_t> at_epoch,
                                   std::optional<float> decay_lambda,
                                   const PrunedNodeLookup* pruned,
                                   EmptyNeighborLists empty) {
  NeighborMap result = collect_neighbors_batch(sources, node_ids, direction, edge_label_ids,
                                               at_epoch, decay_lambda, empty);
  if (pruned == nullptr || !*pruned || result.empty()) return result;
  std::vector<uint64_t> neighbours;
  for (const auto& [id, entries] : result) {
    for (const NeighborEntry& e : entries) neighbours.push_back(e.node_id);
  }
  neighbours = sorted_unique(neighbours);
  const absl::flat_hash_set<uint64_t> hidden = (*pruned)(neighbours);
  if (hidden.empty()) return result;
  for (auto& [id, entries] : result) drop_pruned_neighbor_entries(entries, hidden);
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

void append_node_label_filter_text(std::string& out, const NodeLabelFilter& filter) {
  out += "NodeLabelFilter { labels: [";
  for (size_t i = 0; i < filter.labels.size(); ++i) {
    if (i) out += ", ";
    append_quoted(out, filter.labels[i]);
  }
  out += "], mode: ";
  out += filter.mode == LabelFilterMode::All ? "All" : "Any";
  out += " }";
}

std::string node_label_filter_text(const NodeLabelFilter& filter) {
  std::string out;
  append_node_label_filter_text(out, filter);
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

std::vector<NodeMeta> source_node_metas(const SourceList& sources,
                                        std::span<const uint64_t> node_ids) {
  return merged_node_metas(sources, node_ids);
}

std::vector<uint64_t> filter_nodes_by_label(const SourceList& sources,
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
