#include "graph/top_k.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/engine_error.h"
#include "graph/edge_label_selection.h"
#include "read/prune_cutoff.h"

namespace quarvelle {

namespace {

// A held candidate: its score key and its position among the candidates.
struct Held {
  uint64_t key = 0;
  size_t position = 0;
};

// The heap's root is the candidate to give up first: the lowest score and, among equal scores,
// the latest candidate, so that ties at the cut keep the earlier ones.
bool gives_way_later(const Held& a, const Held& b) {
  if (a.key != b.key) return a.key > b.key;
  return a.position < b.position;
}

double score_of(const NeighborEntry& e, NeighborScoring scoring, int64_t t, double lambda) {
  switch (scoring) {
    case NeighborScoring::Weight:
      return static_cast<double>(e.weight);
    case NeighborScoring::Recency:
      return static_cast<double>(e.valid_from);
    case NeighborScoring::Decay:
      break;
  }
  // Counted candidates have valid_from <= t: the unsigned difference is the exact age.
  const uint64_t age = static_cast<uint64_t>(t) - static_cast<uint64_t>(e.valid_from);
  return static_cast<double>(e.weight) *
         std::exp((static_cast<double>(age) / 3600000.0) * -lambda);
}

}  // namespace

uint64_t score_order_key(double score) {
  if (std::isnan(score)) return 0;
  const uint64_t bits = std::bit_cast<uint64_t>(score);
  // Non-negative scores (-0.0 included, as its numeric test says) above every negative one;
  // flipping a negative score's bits turns its larger magnitude into a smaller key.
  if (score >= 0.0) return std::bit_cast<uint64_t>(std::abs(score)) | (uint64_t{1} << 63);
  return ~bits;
}

std::vector<LabelledNeighborEntry> top_k_neighbors(const ReadView& view, uint64_t node_id, uint64_t k,
                                                   Direction direction,
                                                   const std::optional<std::vector<std::string>>& edge_label_filter,
                                                   NeighborScoring scoring,
                                                   std::optional<int64_t> at_epoch,
                                                   std::optional<float> decay_lambda) {
  const EdgeLabelSelection selection = resolve_edge_label_filter(*view.labels, edge_label_filter);
  if (selection.unmatched() || k == 0) return {};
  if (scoring == NeighborScoring::Decay && decay_lambda && *decay_lambda < 0.0f) {
    throw EngineError::invalid_operation("decay_lambda must be non-negative");
  }
  const SourceList sources = source_list_of(view);
  const DeletedIdSets deleted = merged_deleted_ids(sources);
  const int64_t t = at_epoch ? *at_epoch : wall_clock_now_ms();

  std::vector<NeighborEntry> candidates =
      merged_adjacency(sources, node_id, direction, selection.filter(), deleted);
  // The newest source's own entries are tested against the other sources' deletions too.
  std::erase_if(candidates, [&](const NeighborEntry& e) {
    return deleted.edge_ids.contains(e.edge_id) || deleted.node_ids.contains(e.node_id);
  });
  drop_pruned_neighbor_entries(candidates,
                               pruned_neighbor_ids(pruned_node_lookup(view), candidates));

  const double lambda = static_cast<double>(decay_lambda.value_or(0.0f));
  // Bounded by k and by the candidates, never reserved by k.
  std::vector<Held> heap;
  for (size_t i = 0; i < candidates.size(); ++i) {
    NeighborEntry& e = candidates[i];
    if (!(e.valid_from <= t && t < e.valid_to)) continue;
    const double score = score_of(e, scoring, t, lambda);
    if (scoring == NeighborScoring::Decay) e.weight = static_cast<float>(score);
    const Held held{score_order_key(score), i};
    if (heap.size() < k) {
      heap.push_back(held);
      std::push_heap(heap.begin(), heap.end(), gives_way_later);
    } else if (held.key > heap.front().key) {
      std::pop_heap(heap.begin(), heap.end(), gives_way_later);
      heap.back() = held;
      std::push_heap(heap.begin(), heap.end(), gives_way_later);
    }
  }
  // Best first; equal scores in candidate order.
  std::sort(heap.begin(), heap.end(), [](const Held& a, const Held& b) {
    return a.key != b.key ? a.key > b.key : a.position < b.position;
  });
  std::vector<NeighborEntry> ranked;
  ranked.reserve(heap.size());
  for (const Held& held : heap) ranked.push_back(candidates[held.position]);
  return map_neighbor_entry_labels(ranked, *view.labels);
}

}  // namespace quarvelle
