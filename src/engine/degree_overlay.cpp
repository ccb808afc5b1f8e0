/*
 * Works out how each edge write changes the degree counters of its end nodes, and folds those
 * changes into a sharded overlay that readers can hold while newer ones are made. An edge op first
 * subtracts the contribution of the edge's prior state and then adds that of its new state, both
 * through the same arithmetic, into a delta map keyed by node. Merging the map copies just the
 * groups and shards it touches. Both levels drop an entry whose counters reach zero, so a missing
 * node and a zero node mean the same.
 */
#include "engine/degree_overlay.h"

#include <bitset>
#include <limits>

namespace quarvelle {

namespace {

struct EdgeShape {
  uint64_t from = 0;
  uint64_t to = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
  float weight = 0.0f;
};

// The contribution of one edge state, positive or negated. The negated form's untouched float
// fields are -0.0 so that adding it never changes a sum's sign of zero.
void add_edge_contribution(DegreeDeltaMap& deltas, const EdgeShape& e, bool negate) {
  const int64_t one = negate ? -1 : 1;
  const double w = negate ? -static_cast<double>(e.weight) : static_cast<double>(e.weight);
  const double zero = negate ? -0.0 : 0.0;
  auto blank = [&] {
    DegreeCounters c;
    c.out_weight = zero;
    c.in_weight = zero;
    c.self_loop_weight = zero;
    return c;
  };
  // The validity interval is half open and judged at the edge's own update time, not at the
  // present. With valid_from 10 and valid_to 20, an update at 10 counts and one at 20 does not.
  const bool counted = e.valid_from <= e.updated_at && e.updated_at < e.valid_to;
  if (counted) {
    // A self-loop of weight 2 gives its node one out, one in and one self-loop, with 2 in each of
    // the three weights.
    if (e.from == e.to) {
      DegreeCounters c = blank();
      c.out_count = one;
      c.in_count = one;
      c.out_weight = w;
      c.in_weight = w;
      c.self_loop_count = one;
      c.self_loop_weight = w;
      add_node_degree_delta(deltas, e.from, c);
    } else {
      DegreeCounters out = blank();
      out.out_count = one;
      out.out_weight = w;
      add_node_degree_delta(deltas, e.from, out);
      DegreeCounters in = blank();
      in.in_count = one;
      in.in_weight = w;
      add_node_degree_delta(deltas, e.to, in);
    }
  }
  // Judged apart from `counted`, so an edge that adds no degree can still mark its nodes. An
  // open-ended edge is bounded too when it was created before it became valid, as with created_at
  // 5 and valid_from 8.
  const bool bounded =
      !(e.valid_to == std::numeric_limits<int64_t>::max() && e.created_at >= e.valid_from);
  if (bounded) {
    DegreeCounters b = blank();
    b.bounded_edge_count = one;
    add_node_degree_delta(deltas, e.from, b);
    // A self-loop marks its node once, not twice.
    if (e.to != e.from) add_node_degree_delta(deltas, e.to, b);
  }
}

EdgeShape shape_of(const EdgeReplaceInfo& s) {
  return {s.from, s.to, s.created_at, s.updated_at, s.valid_from, s.valid_to, s.weight};
}

EdgeShape shape_of(const EdgeRecord& r) {
  return {r.from, r.to, r.created_at, r.updated_at, r.valid_from, r.valid_to, r.weight};
}

}  // namespace

// The pointer leads into a shard, so it is good only while the overlay is held.
const DegreeCounters* DegreeOverlay::find(uint64_t node_id) const {
  const Shard& shard = *(*groups[group_of(node_id)])[shard_of(node_id)];
  const auto it = shard.find(node_id);
  return it == shard.end() ? nullptr : &it->second;
}

size_t DegreeOverlay::entry_count() const {
  size_t n = 0;
  for (const auto& group : groups) {
    for (const auto& shard : *group) n += shard->size();
  }
  return n;
}

std::shared_ptr<const DegreeOverlay> new_degree_overlay() {
  auto overlay = std::make_shared<DegreeOverlay>();
  for (auto& group : overlay->groups) {
    auto g = std::make_shared<DegreeOverlay::Group>();
    // Every slot gets a real, empty shard, because lookups and merges dereference the slots
    // without a null check.
    for (auto& shard : *g) shard = std::make_shared<const DegreeOverlay::Shard>();
    group = std::move(g);
  }
  return overlay;
}

std::shared_ptr<const DegreeOverlay> merge_degree_deltas(
    const std::shared_ptr<const DegreeOverlay>& base, const DegreeDeltaMap& deltas) {
  if (deltas.empty()) return base;
  // This copies the group pointers alone; each still leads to the base's group until it is
  // replaced below.
  auto next = std::make_shared<DegreeOverlay>(*base);
  // The groups and shards copied by this merge; everything else stays shared with `base`, which
  // published readers may still hold, and is never changed in place.
  std::array<std::shared_ptr<DegreeOverlay::Group>, DegreeOverlay::kGroups> own_groups;
  std::array<std::bitset<DegreeOverlay::kShardsPerGroup>, DegreeOverlay::kGroups> own_shards;
  // Writable pointers to the copied shards; the groups that own those shards keep them alive.
  std::array<std::array<DegreeOverlay::Shard*, DegreeOverlay::kShardsPerGroup>,
             DegreeOverlay::kGroups> shard_ptrs{};
  for (const auto& [node_id, counters] : deltas) {
    if (counters.all_zero()) continue;
    const size_t g = DegreeOverlay::group_of(node_id);
    const size_t s = DegreeOverlay::shard_of(node_id);
    if (!own_groups[g]) {
      own_groups[g] = std::make_shared<DegreeOverlay::Group>(*next->groups[g]);
      next->groups[g] = own_groups[g];
    }
    if (!own_shards[g][s]) {
      auto copy = std::make_shared<DegreeOverlay::Shard>(*(*own_groups[g])[s]);
      // Taken before the move, which leaves `copy` empty.
      shard_ptrs[g][s] = copy.get();
      (*own_groups[g])[s] = std::move(copy);
      own_shards[g][s] = true;
    }
    DegreeOverlay::Shard& shard = *shard_ptrs[g][s];
    auto [it, inserted] = shard.try_emplace(node_id);
    it->second.add(counters);
    if (it->second.all_zero()) shard.erase(it);
  }
  return next;
}

void add_node_degree_delta(DegreeDeltaMap& deltas, uint64_t node_id,
                           const DegreeCounters& counters) {
  if (counters.all_zero()) return;
  auto [it, inserted] = deltas.try_emplace(node_id);
  it->second.add(counters);
  if (it->second.all_zero()) deltas.erase(it);
}

void subtract_prior_edge_degrees(DegreeDeltaMap& deltas, const EdgeReplaceInfo& prior) {
  add_edge_contribution(deltas, shape_of(prior), true);
}

void degree_delta_for_edge_op(const WalOp& op, const PriorEdgeState& prior,
                              DegreeDeltaMap& deltas) {
  if (const auto* edge = std::get_if<EdgeRecord>(&op)) {
    // `prior` must be the state just before this op. Moving a counted edge from 1→2 to 1→3 cancels
    // out in node 1's out count, takes one from node 2's in count and adds one to node 3's.
    if (prior) subtract_prior_edge_degrees(deltas, *prior);
    add_edge_contribution(deltas, shape_of(*edge), false);
  } else if (std::holds_alternative<DeleteEdgeOp>(op)) {
    if (prior) subtract_prior_edge_degrees(deltas, *prior);
  }
}

// Carries the fields a contribution is computed from, so that a later op on the same edge
// subtracts what this one added.
EdgeReplaceInfo edge_state_after_upsert(const EdgeRecord& edge) {
  EdgeReplaceInfo s;
  s.from = edge.from;
  s.to = edge.to;
  s.created_at = edge.created_at;
  s.updated_at = edge.updated_at;
  s.valid_from = edge.valid_from;
  s.valid_to = edge.valid_to;
  s.weight = edge.weight;
  return s;
}

}  // namespace quarvelle
