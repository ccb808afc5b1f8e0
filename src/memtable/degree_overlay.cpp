#include "memtable/degree_overlay.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <vector>
#include <limits>

#include "memtable/memtable_slot.h"

namespace quarvelle {

namespace {

// The contribution of one edge state, positive or negated. The negated form's untouched float
// fields are -0.0 so that adding it never changes a sum's sign of zero.
void add_edge_contribution(DegreeDeltaMap& deltas, const EdgeReplaceInfo& e, bool negate) {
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
  const bool counted = e.valid_from <= e.updated_at && e.updated_at < e.valid_to;
  if (counted) {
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
  const bool bounded =
      !(e.valid_to == std::numeric_limits<int64_t>::max() && e.created_at >= e.valid_from);
  if (bounded) {
    DegreeCounters b = blank();
    b.bounded_edge_count = one;
    add_node_degree_delta(deltas, e.from, b);
    if (e.to != e.from) add_node_degree_delta(deltas, e.to, b);
  }
}

}  // namespace

const DegreeCounters* DegreeOverlay::find(uint64_t node_id) const {
  const Shard& shard = *(*groups[group_of(node_id)])[shard_of(node_id)];
  const auto it = shard.find(node_id);
  return it == shard.end() ? nullptr : &it->second;
}

std::shared_ptr<const DegreeOverlay> new_degree_overlay(const DegreeOverlay* sized_like) {
  auto overlay = std::make_shared<DegreeOverlay>();
  for (size_t g = 0; g < DegreeOverlay::kGroups; ++g) {
    auto group = std::make_shared<DegreeOverlay::Group>();
    for (size_t s = 0; s < DegreeOverlay::kShardsPerGroup; ++s) {
      auto shard = std::make_shared<DegreeOverlay::Shard>();
      if (sized_like != nullptr && sized_like->groups[g] && (*sized_like->groups[g])[s]) {
        shard->reserve((*sized_like->groups[g])[s]->size());
      }
      (*group)[s] = std::move(shard);
    }
    overlay->groups[g] = std::move(group);
  }
  return overlay;
}

namespace {

// Whether `p` is referred to by nobody else: then what it points to may change in place. Only
// the holder of the one reference can make a new one, so the count cannot rise meanwhile; the
// fence orders this thread's changes after the release of the last other holder.
template <typename T>
bool sole_owner(const std::shared_ptr<T>& p) {
  if (p.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

// Every group and shard is created mutable (see new_degree_overlay), so the const handles that
// versions hold may be written through once they are owned alone.
template <typename T>
T& writable(std::shared_ptr<const T>& p) {
  if (!sole_owner(p)) p = std::make_shared<T>(*p);
  return const_cast<T&>(*p);
}

// The shard made writable with room for `incoming` more entries. Filled entry by entry, a shard
// would rehash at every doubling, and a copied one would start full and rehash at once: sized
// for the whole batch first, it grows at most once. Other versions never see the new room.
DegreeOverlay::Shard& writable_with_room(std::shared_ptr<const DegreeOverlay::Shard>& p,
                                         size_t incoming) {
  if (sole_owner(p)) {
    auto& shard = const_cast<DegreeOverlay::Shard&>(*p);
    shard.reserve(shard.size() + incoming);
    return shard;
  }
  // The copy keeps the room of the shard it copies (a presized one among them), which its later
  // writes would otherwise grow back to step by step.
  auto copy = std::make_shared<DegreeOverlay::Shard>();
  copy->reserve(std::max(p->size() + incoming, p->capacity() - p->capacity() / 8));
  copy->insert(p->begin(), p->end());
  DegreeOverlay::Shard& shard = *copy;
  p = std::move(copy);
  return shard;
}

// Adds one node's deltas to `shard`, which the caller owns; returns the change of the entry
// count (-1, 0 or 1).
int add_node_deltas(DegreeOverlay::Shard& shard, uint64_t node_id, const DegreeCounters& counters) {
  if (counters.all_zero()) return 0;
  auto [it, inserted] = shard.try_emplace(node_id);
  it->second.add(counters);
  if (it->second.all_zero()) {
    shard.erase(it);
    return inserted ? 0 : -1;
  }
  return inserted ? 1 : 0;
}

// The same through the node's group, which the caller owns.
int add_node_deltas(std::shared_ptr<const DegreeOverlay::Group>& group, uint64_t node_id,
                    const DegreeCounters& counters) {
  if (counters.all_zero()) return 0;
  return add_node_deltas(writable(writable(group)[DegreeOverlay::shard_of(node_id)]), node_id,
                         counters);
}

// Below this many deltas, sorting them by shard costs more than it saves.
constexpr size_t kByShardMinDeltas = 512;
// Below this many deltas, handing the groups to tasks costs more than adding them in turn.
constexpr size_t kGroupsBesideMinDeltas = 4096;
// How many entries ahead a group's adds start loading a bucket; the delta entry itself is
// asked for twice as far ahead, since the bucket's address needs its key.
constexpr size_t kAddPrefetchAhead = 8;

constexpr size_t kShards = DegreeOverlay::kGroups * DegreeOverlay::kShardsPerGroup;

size_t shard_slot(uint64_t node_id) {
  return DegreeOverlay::group_of(node_id) * DegreeOverlay::kShardsPerGroup +
         DegreeOverlay::shard_of(node_id);
}

// A large write's deltas land on nodes all over the graph: taken in the map's order, each one
// lands in another of the 1024 shards, and once the overlay outgrows the cache nearly every add
// misses it. Sorted by shard (stably: each shard still receives its entries in the map's order,
// so every shard ends up as without), the adds of one shard run together over a table that
// stays cached, and the shard is made writable and sized once instead of once per node.
class DeltasByShard {
 public:
  using Entry = DegreeDeltaMap::value_type;

  explicit DeltasByShard(const DegreeDeltaMap& deltas) : starts_(kShards + 1, 0) {
    for (const Entry& entry : deltas) ++starts_[shard_slot(entry.first) + 1];
    for (size_t s = 0; s < kShards; ++s) starts_[s + 1] += starts_[s];
    std::vector<size_t> next(starts_.begin(), starts_.end() - 1);
    entries_.resize(deltas.size());
    for (const Entry& entry : deltas) entries_[next[shard_slot(entry.first)]++] = &entry;
  }

  // Adds group g's deltas to it, which the caller owns; returns the change of the entry count.
  // Each shard that changes is made writable and sized first, so that the adds then run over
  // the group's entries as one stretch: a shard holds only a few of them, and an add waits for
  // the miss on its bucket unless the buckets (and the delta entries) a few ahead are already
  // loading, across the shard boundaries as well.
  ptrdiff_t add_group(std::shared_ptr<const DegreeOverlay::Group>& group, size_t g) const {
    const size_t first_slot = g * DegreeOverlay::kShardsPerGroup;
    std::array<DegreeOverlay::Shard*, DegreeOverlay::kShardsPerGroup> shards{};
    for (size_t s = 0; s < DegreeOverlay::kShardsPerGroup; ++s) {
      const size_t end = starts_[first_slot + s + 1];
      for (size_t i = starts_[first_slot + s]; i < end; ++i) {
        // Made writable only for a change, as add_node_deltas does, with room for the rest.
        if (entries_[i]->second.all_zero()) continue;
        shards[s] = &writable_with_room(writable(group)[s], end - i);
        break;
      }
    }
    const size_t begin = starts_[first_slot];
    const size_t end = starts_[first_slot + DegreeOverlay::kShardsPerGroup];
    ptrdiff_t change = 0;
    for (size_t i = begin; i < end; ++i) {
      if (i + 2 * kAddPrefetchAhead < end) __builtin_prefetch(entries_[i + 2 * kAddPrefetchAhead]);
      if (i + kAddPrefetchAhead < end) {
        const Entry& ahead = *entries_[i + kAddPrefetchAhead];
        if (const DegreeOverlay::Shard* shard = shards[DegreeOverlay::shard_of(ahead.first)]) {
          prefetch_bucket(*shard, ahead.first);
        }
      }
      const Entry& entry = *entries_[i];
      if (entry.second.all_zero()) continue;
      change += add_node_deltas(*shards[DegreeOverlay::shard_of(entry.first)], entry.first,
                                entry.second);
    }
    return change;
  }

 private:
  std::vector<size_t> starts_;
  std::vector<const Entry*> entries_;
};

// Adds the deltas to an overlay whose top level the caller owns; groups and shards that other
// versions share are copied before they change. A node's deltas reach only its own group, so
// with `beside` each group takes its nodes in a task of its own, in the map's order as without.
void add_deltas(DegreeOverlay& overlay, const DegreeDeltaMap& deltas,
                const TaskRunner* beside = nullptr) {
  if (deltas.size() < kByShardMinDeltas) {
    for (const auto& [node_id, counters] : deltas) {
      const int change = add_node_deltas(overlay.groups[DegreeOverlay::group_of(node_id)],
                                         node_id, counters);
      overlay.entries += static_cast<size_t>(static_cast<ptrdiff_t>(change));
    }
    return;
  }
  const DeltasByShard sorted(deltas);
  std::array<ptrdiff_t, DegreeOverlay::kGroups> changes{};
  auto add_group = [&](size_t g) { changes[g] = sorted.add_group(overlay.groups[g], g); };
  if (beside == nullptr || deltas.size() < kGroupsBesideMinDeltas) {
    for (size_t g = 0; g < DegreeOverlay::kGroups; ++g) add_group(g);
  } else {
    (*beside)(DegreeOverlay::kGroups, add_group);
  }
  // Kept apart per group until the end, so that the tasks share no count.
  for (const ptrdiff_t change : changes) overlay.entries += static_cast<size_t>(change);
}

}  // namespace

std::shared_ptr<const DegreeOverlay> merge_degree_deltas(
    const std::shared_ptr<const DegreeOverlay>& base, const DegreeDeltaMap& deltas) {
  if (deltas.empty()) return base;
  auto next = std::make_shared<DegreeOverlay>(*base);
  add_deltas(*next, deltas);
  return next;
}

std::shared_ptr<const DegreeOverlay> DegreeOverlayVersions::next(
    const std::shared_ptr<const DegreeOverlay>& current, DegreeDeltaMap deltas,
    const TaskRunner* beside) {
  if (deltas.empty()) return current;
  std::shared_ptr<DegreeOverlay> next;
  const bool behind_current =
      !spare_behind_.owner_before(current) && !current.owner_before(spare_behind_);
  if (spare_ && behind_current && sole_owner(spare_)) {
    add_deltas(*spare_, pending_, beside);
    add_deltas(*spare_, deltas, beside);
    next = std::move(spare_);
  } else {
    next = std::make_shared<DegreeOverlay>(*current);
    add_deltas(*next, deltas, beside);
  }
  // Every version is created mutable (by new_degree_overlay, merge_degree_deltas or here).
  spare_ = std::const_pointer_cast<DegreeOverlay>(current);
  spare_behind_ = next;
  pending_ = std::move(deltas);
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
  add_edge_contribution(deltas, prior, true);
}

void degree_delta_for_edge_change(const PriorEdgeState& prior, const PriorEdgeState& after,
                                  DegreeDeltaMap& deltas) {
  if (prior) subtract_prior_edge_degrees(deltas, *prior);
  if (after) add_edge_contribution(deltas, *after, false);
}

void degree_delta_for_edge_op(const WalOp& op, const PriorEdgeState& prior,
                              DegreeDeltaMap& deltas) {
  if (const auto* edge = std::get_if<EdgeRecord>(&op)) {
    degree_delta_for_edge_change(prior, edge_state_after_upsert(*edge), deltas);
  } else if (std::holds_alternative<DeleteEdgeOp>(op)) {
    degree_delta_for_edge_change(prior, std::nullopt, deltas);
  }
}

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
