#include "graph/traversal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include <absl/hash/hash.h>

#include "core/interrupt.h"
#include "access/frontier_adjacency.h"
#include "core/engine_error.h"
#include "graph/edge_label_selection.h"
#include "read/point_reads.h"
#include "read/prune_cutoff.h"
#include "read/source_list.h"

namespace quarvelle {

namespace {

// The page's hit buffer is sized for at most this many hits up front, whatever the limit.
constexpr uint64_t kInitialHits = 64;
// A level's reach list starts with room for this many nodes: a walk of two hops from a node of
// ordinary degree reaches a few hundred.
constexpr size_t kInitialNodes = 256;

void validate(uint32_t max_depth, const TraversalRequest& request) {
  if (max_depth < request.min_depth) {
    throw EngineError::invalid_operation("min_depth must be <= max_depth");
  }
  // -0.0 passes: it is not below zero.
  if (request.decay_lambda &&
      (!std::isfinite(*request.decay_lambda) || *request.decay_lambda < 0.0)) {
    throw EngineError::invalid_operation("decay_lambda must be finite and non-negative");
  }
}

std::optional<double> score_at(const std::optional<double>& decay_lambda, uint64_t depth) {
  if (!decay_lambda) return std::nullopt;
  return std::exp(-*decay_lambda * static_cast<double>(depth));
}

// A node reached on the current level and its kept way in: the smallest (parent id, edge id)
// pair of the level.
struct Reach {
  uint64_t node_id = 0;
  uint64_t parent_id = 0;
  uint64_t edge_id = 0;
};

// The nodes a walk has met, each with the order it was first met in (the start 0, then the
// levels' reach lists one after another). Open addressing over a power-of-two table of slots
// stamped with the walk that filled them: a walk begins by moving to a new stamp instead of
// clearing, so one thread's walks reuse one table without allocating or touching fresh pages,
// and a probe is one multiply and mostly one cache line. Nothing is removed while the walk
// probes, so every probe run of the current stamp is unbroken.
//
// A walk probes only the leading part of the kept table that its own size calls for: after a
// walk that met tens of thousands of nodes the table stays large, and spreading the next walk's
// few hundred probes over all of it would make nearly every probe a cache miss.
class MetNodes {
 public:
  // Starts a walk: every node is unmet.
  void begin() {
    if (slots_.size() < kInitialSlots) slots_.resize(kInitialSlots);
    if (++stamp_ == 0) {
      // The stamps went round: older slots could pass for this walk's.
      for (Slot& slot : slots_) slot.stamp = 0;
      stamp_ = 1;
    }
    size_ = 0;
    used_ = kInitialSlots;
  }
  // Ends a walk: a table grown far past an ordinary walk is given back.
  void end() {
    if (slots_.size() > kKeptSlots) {
      slots_ = {};
      stamp_ = 0;
    }
  }
  // The order `node` was first met in and whether that is now: an unmet node takes `order`.
  std::pair<uint32_t, bool> meet(uint64_t node, uint32_t order) {
    if (2 * (size_ + 1) > used_) grow();
    const size_t mask = used_ - 1;
    for (size_t i = absl::Hash<uint64_t>{}(node) & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.stamp != stamp_) {
        slot = Slot{node, stamp_, order};
        ++size_;
        return {order, true};
      }
      if (slot.node == node) return {slot.order, false};
    }
  }

 private:
  struct Slot {
    uint64_t node = 0;
    uint32_t stamp = 0;
    uint32_t order = 0;
  };
  // Room for a two-hop walk from a node of ordinary degree without growing.
  static constexpr size_t kInitialSlots = 1024;
  // 2 MiB of slots (a walk meeting up to 65,536 nodes) is kept between walks, so that a thread
  // holds little memory when it is done; a bigger table is let go after its walk.
  static constexpr size_t kKeptSlots = size_t{1} << 17;

  // Doubles the part of the table the walk probes, moving this walk's slots into it.
  void grow() {
    std::vector<Slot> met;
    met.reserve(size_);
    for (size_t i = 0; i < used_; ++i) {
      if (slots_[i].stamp != stamp_) continue;
      met.push_back(slots_[i]);
      slots_[i].stamp = 0;
    }
    used_ *= 2;
    if (slots_.size() < used_) slots_.resize(used_);
    const size_t mask = used_ - 1;
    for (const Slot& slot : met) {
      size_t i = absl::Hash<uint64_t>{}(slot.node) & mask;
      while (slots_[i].stamp == stamp_) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  uint32_t stamp_ = 0;
  size_t size_ = 0;
  // The leading slots this walk probes: a power of two, at most slots_.size().
  size_t used_ = 0;
};

// The calling thread's table, lent to one walk at a time; a walk that finds it lent (a walk
// started from inside another's callbacks) uses a table of its own.
class LentMetNodes {
 public:
  LentMetNodes() {
    thread_local MetNodes shared;
    thread_local bool lent = false;
    if (!lent) {
      lent = true;
      lent_ = &lent;
      table_ = &shared;
    } else {
      own_.emplace();
      table_ = &*own_;
    }
    table_->begin();
  }
  ~LentMetNodes() {
    table_->end();
    if (lent_ != nullptr) *lent_ = false;
  }
  LentMetNodes(const LentMetNodes&) = delete;
  LentMetNodes& operator=(const LentMetNodes&) = delete;
  MetNodes& operator*() { return *table_; }

 private:
  MetNodes* table_ = nullptr;
  bool* lent_ = nullptr;
  std::optional<MetNodes> own_;
};

// Below this many a comparison sort is quicker than the counting passes.
constexpr size_t kRadixSortFrom = 128;

// Sorts a level by node id: an LSD radix sort over the bytes in which the ids differ (few on
// ids that sit close together), `scratch` being its second buffer.
void sort_by_node(std::vector<Reach>& items, std::vector<Reach>& scratch) {
  if (items.size() < kRadixSortFrom) {
    std::sort(items.begin(), items.end(),
              [](const Reach& a, const Reach& b) { return a.node_id < b.node_id; });
    return;
  }
  uint64_t any = 0;
  uint64_t every = ~uint64_t{0};
  for (const Reach& r : items) {
    any |= r.node_id;
    every &= r.node_id;
  }
  const uint64_t differing = any ^ every;
  scratch.resize(items.size());
  for (unsigned shift = 0; shift < 64; shift += 8) {
    if (((differing >> shift) & 0xff) == 0) continue;
    std::array<size_t, 256> starts{};
    for (const Reach& r : items) ++starts[(r.node_id >> shift) & 0xff];
    size_t at = 0;
    for (size_t& start : starts) {
      const size_t count = start;
      start = at;
      at += count;
    }
    for (const Reach& r : items) scratch[starts[(r.node_id >> shift) & 0xff]++] = r;
    items.swap(scratch);
  }
}

}  // namespace

TraversalPageResult traverse_graph(const ReadView& view, uint64_t start, uint32_t max_depth,
                                   const TraversalRequest& request) {
  validate(max_depth, request);
  const EdgeLabelSelection edges = resolve_edge_label_filter(*view.labels, request.edge_label_filter);
  const ResolvedLabelFilter emit =
      resolve_label_filter(view.labels->node_names_to_ids, request.emit_node_label_filter);
  if (emit.kind == ResolvedLabelFilter::Kind::NoMatch) return {};
  return traverse_bfs(view, start, max_depth, request, edges.filter(), emit);
}

TraversalPageResult traverse_bfs(const ReadView& view, uint64_t start, uint32_t max_depth,
                                 const TraversalRequest& request,
                                 std::optional<std::span<const uint32_t>> edge_label_ids,
                                 const ResolvedLabelFilter& emit_filter) {
  validate(max_depth, request);
  TraversalPageResult page;
  const uint64_t limit = request.limit.value_or(std::numeric_limits<uint64_t>::max());
  if (limit == 0) return page;

  const int64_t epoch = request.at_epoch ? *request.at_epoch : wall_clock_now_ms();
  // Prune decisions are made at the wall clock of the call, whatever epoch the edges are read at.
  std::optional<std::vector<PruneCutoff>> cutoffs;
  if (!view.sources->prune_policies.empty()) {
    cutoffs = compile_prune_cutoffs(view.sources->prune_policies, wall_clock_now_ms());
  }
  const SourceList list = source_list_of(view);

  const std::array<uint64_t, 1> start_ids{start};
  const NodeMeta start_meta = get_node_metas(list, start_ids).front();
  if (start_meta.state != kNodeMetaLive) return page;
  if (cutoffs && is_pruned(*cutoffs, start_meta.labels, start_meta.updated_at, start_meta.weight)) {
    return page;
  }

  const std::optional<TraversalCursor>& cursor = request.cursor;
  page.items.reserve(static_cast<size_t>(std::min(limit, kInitialHits)));
  const bool start_after_cursor = !cursor || (cursor->depth == 0 && start > cursor->last_node_id);
  if (request.min_depth == 0 && start_after_cursor &&
      label_filter_matches(emit_filter, start_meta.labels)) {
    page.items.push_back({std::nullopt, score_at(request.decay_lambda, 0), start, 0});
  }
  if (edge_label_ids && edge_label_ids->empty()) return page;

  // Metadata is read per level only when something needs it: a prune policy or an emit filter.
  const bool read_metas = cutoffs.has_value() || emit_filter.kind != ResolvedLabelFilter::Kind::Unfiltered;
  const std::optional<std::span<const PruneCutoff>> cutoff_span =
      cutoffs ? std::optional<std::span<const PruneCutoff>>(*cutoffs) : std::nullopt;

  // Sized for a small walk up front; a bigger one grows them.
  LentMetNodes lent_marks;
  MetNodes& marks = *lent_marks;
  marks.meet(start, 0);
  // The order of the first node of the level being expanded: nodes met before it are settled,
  // expanded already or dropped for good (missing, deleted or pruned, which the same view says
  // again at every level).
  uint32_t level_begin = 1;
  DeletedIdCache deletions(list);
  const FrontierSources plan = plan_frontier_sources(list);
  // The start alone is the first frontier; after it each frontier is the sorted reach list of
  // the level before, less what it dropped.
  std::vector<uint64_t> frontier{start};
  std::vector<uint64_t> next_frontier;
  std::vector<uint64_t> reached_ids;
  std::vector<Reach> level;
  level.reserve(kInitialNodes);
  std::vector<Reach> sort_scratch;
  std::vector<size_t> emit_slots;
  SeenPairSet seen;

  for (uint64_t depth = 1; depth <= max_depth && !frontier.empty(); ++depth) {
    check_interrupt_now();
    const uint32_t at_depth = static_cast<uint32_t>(depth);
    seen.clear();
    level.clear();
    expand_frontier(list, plan, frontier, request.direction, edge_label_ids, epoch, deletions, seen,
                    [&](uint64_t u, const NeighborEntry& e) {
                      const auto [order, fresh] = marks.meet(
                          e.node_id, level_begin + static_cast<uint32_t>(level.size()));
                      if (fresh) {
                        level.push_back({e.node_id, u, e.edge_id});
                      } else if (order >= level_begin) {
                        Reach& r = level[order - level_begin];
                        if (std::pair{u, e.edge_id} < std::pair{r.parent_id, r.edge_id}) {
                          r.parent_id = u;
                          r.edge_id = e.edge_id;
                        }
                      }
                      return true;
                    });
    if (level.empty()) return page;
    // Orders are 32-bit: a walk meeting more nodes than that cannot be held (nor could its
    // 24-byte reach entries on any machine this runs on).
    if (level.size() > std::numeric_limits<uint32_t>::max() - level_begin) throw std::bad_alloc();
    level_begin += static_cast<uint32_t>(level.size());
    sort_by_node(level, sort_scratch);

    next_frontier.clear();
    emit_slots.clear();
    if (read_metas) {
      reached_ids.clear();
      reached_ids.reserve(level.size());
      for (const Reach& r : level) reached_ids.push_back(r.node_id);
      const std::vector<NodeMeta> metas = get_node_metas(list, reached_ids);
      for (size_t i = 0; i < level.size(); ++i) {
        const NodeMeta& meta = metas[i];
        if (meta.state != kNodeMetaLive) continue;
        if (cutoff_span && is_pruned(*cutoff_span, meta.labels, meta.updated_at, meta.weight)) {
          continue;
        }
        next_frontier.push_back(level[i].node_id);
        if (label_filter_matches(emit_filter, meta.labels)) emit_slots.push_back(i);
      }
    } else {
      next_frontier.reserve(level.size());
      for (const Reach& r : level) next_frontier.push_back(r.node_id);
    }

    const bool before_cursor = cursor && depth < cursor->depth;
    if (depth >= request.min_depth && !before_cursor) {
      const std::optional<double> score = score_at(request.decay_lambda, depth);
      const bool at_cursor_depth = cursor && depth == cursor->depth;
      const size_t emitted = read_metas ? emit_slots.size() : level.size();
      // Room for what this level can add, bounded by the level itself; doubling keeps many small
      // levels from copying the page again and again.
      const uint64_t room = limit - page.items.size();
      const size_t wanted = page.items.size() + static_cast<size_t>(std::min<uint64_t>(emitted, room));
      if (wanted > page.items.capacity()) {
        page.items.reserve(std::max(wanted, 2 * page.items.capacity()));
      }
      for (size_t k = 0; k < emitted; ++k) {
        const Reach& r = level[read_metas ? emit_slots[k] : k];
        if (at_cursor_depth && r.node_id <= cursor->last_node_id) continue;
        if (page.items.size() >= limit) {
          const TraversalHit& last = page.items.back();
          page.next_cursor = TraversalCursor{last.depth, last.node_id};
          return page;
        }
        page.items.push_back({r.edge_id, score, r.node_id, at_depth});
      }
    }
    std::swap(frontier, next_frontier);
  }
  return page;
}

}  // namespace quarvelle
