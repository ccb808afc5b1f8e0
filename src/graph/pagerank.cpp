#include "graph/pagerank.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/interrupt.h"
#include "access/merged_read.h"
#include "access/source_list.h"
#include "core/engine_error.h"
#include "graph/edge_label_selection.h"
#include "graph/out_edge_expansion.h"
#include "read/prune_cutoff.h"

namespace quarvelle {

namespace {

// Pushes allowed per unit of 1 / ((1 - d) * tolerance). With unit weights every push moves more
// than (1 - d) * tolerance of the mass (at most 1) into the estimate, so that quotient bounds the
// pushes of any graph whose weights are at least 1; the factor leaves room for lighter weights.
// The floor keeps coarse tolerances from being cut short on large graphs, the ceiling bounds the
// work of tiny tolerances and near-zero weights (whose ratios stay above the tolerance long after
// the mass is spent) to minutes rather than forever.
constexpr double kPushCapFactor = 1024.0;
constexpr uint64_t kMinPushCap = uint64_t{1} << 20;
constexpr uint64_t kMaxPushCap = uint64_t{1} << 32;

// The dense index of a node in the exact iteration; a graph past this many reachable nodes would
// not fit in memory anyway.
using NodeIndex = uint32_t;

void check_request(const PprRequest& request) {
  const double d = request.damping_factor;
  if (!(d > 0.0 && d < 1.0)) {
    throw EngineError::invalid_operation("damping_factor must be in (0.0, 1.0)");
  }
  if (request.algorithm == PprAlgorithm::Approx && !(request.approx_residual_tolerance > 0.0)) {
    throw EngineError::invalid_operation("approx_residual_tolerance must be > 0.0");
  }
}

PprOutcome empty_outcome(const PprRequest& request) {
  PprOutcome out;
  out.algorithm = request.algorithm;
  out.converged = true;
  if (request.algorithm == PprAlgorithm::Approx) {
    out.approx = PprApproxMeta{request.approx_residual_tolerance, 0, 0.0};
  }
  return out;
}

// The ascending, distinct seeds that are live nodes, read in one batch.
std::vector<uint64_t> live_seeds(const SourceList& list, std::span<const uint64_t> seed_node_ids) {
  std::vector<uint64_t> ids(seed_node_ids.begin(), seed_node_ids.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const std::vector<NodeMeta> metas = merged_node_metas(list, ids);
  size_t kept = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (metas[i].state == kNodeMetaLive) ids[kept++] = ids[i];
  }
  ids.resize(kept);
  return ids;
}

// Score descending, then node id ascending, cut to `max_results`.
void rank(std::vector<std::pair<uint64_t, double>>& pairs, std::optional<uint64_t> max_results) {
  const auto before = [](const std::pair<uint64_t, double>& a, const std::pair<uint64_t, double>& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  };
  if (max_results && *max_results < pairs.size()) {
    const auto cut = pairs.begin() + static_cast<std::ptrdiff_t>(*max_results);
    std::partial_sort(pairs.begin(), cut, pairs.end(), before);
    pairs.erase(cut, pairs.end());
    return;
  }
  std::sort(pairs.begin(), pairs.end(), before);
}

// --- Exact power iteration ---

// The reachable subgraph in compressed rows: node i's transitions are targets[k], shares[k] for
// k in [offsets[i], offsets[i + 1]); a dangling node has none.
struct TransitionRows {
  std::vector<uint64_t> ids;  // ascending; the position is the index
  std::vector<size_t> offsets;
  std::vector<NodeIndex> targets;
  std::vector<double> shares;
};

// Breadth-first from the seeds, one expansion per level, every reached node expanded once; then
// the nodes sorted by id and each one's entries, in entry order, turned into transitions.
TransitionRows discover(OutEdgeExpansion* expansion, const std::vector<uint64_t>& seeds) {
  // Nodes are numbered in order of discovery while the walk runs (the map is the only hash
  // lookup per edge), and renumbered by id at the end.
  absl::flat_hash_map<uint64_t, NodeIndex> ordinal_of;
  ordinal_of.reserve(seeds.size());
  std::vector<uint64_t> id_of_ordinal = seeds;
  for (size_t i = 0; i < seeds.size(); ++i) ordinal_of.emplace(seeds[i], static_cast<NodeIndex>(i));

  // Every recorded entry: (source ordinal, target ordinal, weight), grouped later by source.
  std::vector<NodeIndex> edge_from;
  std::vector<NodeIndex> edge_to;
  std::vector<float> edge_weight;

  std::vector<uint64_t> frontier = seeds;
  std::vector<WeightedOutEdge> batch;
  while (expansion != nullptr && !frontier.empty()) {
    check_interrupt_now();
    batch.clear();
    expansion->expand(frontier, batch);
    frontier.clear();
    uint64_t last_from = 0;
    NodeIndex last_from_ordinal = 0;
    bool have_last = false;
    for (const WeightedOutEdge& e : batch) {
      if (!have_last || e.node_id != last_from) {
        last_from = e.node_id;
        last_from_ordinal = ordinal_of.find(e.node_id)->second;
        have_last = true;
      }
      if (id_of_ordinal.size() >= std::numeric_limits<NodeIndex>::max()) {
        throw std::length_error("personalized pagerank reaches more nodes than it can index");
      }
      const auto [it, fresh] =
          ordinal_of.try_emplace(e.target_id, static_cast<NodeIndex>(id_of_ordinal.size()));
      if (fresh) {
        id_of_ordinal.push_back(e.target_id);
        frontier.push_back(e.target_id);
      }
      edge_from.push_back(last_from_ordinal);
      edge_to.push_back(it->second);
      edge_weight.push_back(e.weight);
    }
    // The expansion walks ascending ids; the order of a level does not change what any node's
    // entries are.
    std::sort(frontier.begin(), frontier.end());
  }
  ordinal_of = {};

  // Sorting (id, ordinal) pairs in place reads far less scattered memory than sorting the
  // ordinals by an id looked up in the comparison.
  const size_t n = id_of_ordinal.size();
  std::vector<std::pair<uint64_t, NodeIndex>> by_id(n);
  for (size_t i = 0; i < n; ++i) by_id[i] = {id_of_ordinal[i], static_cast<NodeIndex>(i)};
  id_of_ordinal = {};
  std::sort(by_id.begin(), by_id.end());
  std::vector<NodeIndex> index_of(n);
  TransitionRows rows;
  rows.ids.resize(n);
  for (size_t i = 0; i < n; ++i) {
    index_of[by_id[i].second] = static_cast<NodeIndex>(i);
    rows.ids[i] = by_id[i].first;
  }
  by_id = {};

  // A stable counting sort by source index keeps each node's entries in entry order.
  const size_t m = edge_from.size();
  std::vector<size_t> starts(n + 1, 0);
  for (const NodeIndex from : edge_from) ++starts[index_of[from] + 1];
  for (size_t i = 0; i < n; ++i) starts[i + 1] += starts[i];
  std::vector<NodeIndex> targets(m);
  std::vector<float> weights(m);
  {
    std::vector<size_t> cursor(starts.begin(), starts.end() - 1);
    for (size_t k = 0; k < m; ++k) {
      const size_t at = cursor[index_of[edge_from[k]]]++;
      targets[at] = index_of[edge_to[k]];
      weights[at] = edge_weight[k];
    }
  }
  edge_from = {};
  edge_to = {};
  edge_weight = {};

  // Out-weights and shares; dangling nodes keep no row, so the passes need no flag.
  rows.offsets.assign(n + 1, 0);
  rows.shares.resize(m);
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    rows.offsets[i] = kept;
    double out_weight = -0.0;
    for (size_t k = starts[i]; k < starts[i + 1]; ++k) out_weight += static_cast<double>(weights[k]);
    if (!(out_weight > 0.0)) continue;
    for (size_t k = starts[i]; k < starts[i + 1]; ++k) {
      targets[kept] = targets[k];
      rows.shares[kept] = static_cast<double>(weights[k]) / out_weight;
      ++kept;
    }
  }
  rows.offsets[n] = kept;
  targets.resize(kept);
  rows.shares.resize(kept);
  rows.targets = std::move(targets);
  return rows;
}

PprOutcome exact_pagerank(OutEdgeExpansion* expansion, const std::vector<uint64_t>& seeds,
                          const PprRequest& request) {
  const TransitionRows rows = discover(expansion, seeds);
  const size_t n = rows.ids.size();
  const double d = request.damping_factor;
  const double seed_count = static_cast<double>(seeds.size());

  std::vector<NodeIndex> seed_index;
  seed_index.reserve(seeds.size());
  for (const uint64_t s : seeds) {
    seed_index.push_back(static_cast<NodeIndex>(
        std::lower_bound(rows.ids.begin(), rows.ids.end(), s) - rows.ids.begin()));
  }

  std::vector<double> p(n, 0.0);
  for (const NodeIndex s : seed_index) p[s] = 1.0 / seed_count;
  std::vector<double> next(n, 0.0);

  PprOutcome out;
  out.algorithm = PprAlgorithm::Exact;
  out.converged = false;
  const size_t* offsets = rows.offsets.data();
  const NodeIndex* targets = rows.targets.data();
  const double* shares = rows.shares.data();
  for (uint32_t pass = 0; pass < request.max_iterations; ++pass) {
    check_interrupt_now();
    std::fill(next.begin(), next.end(), 0.0);
    double dangling = 0.0;
    for (size_t i = 0; i < n; ++i) {
      check_interrupt();
      const double x = p[i];
      if (x == 0.0) continue;
      const size_t begin = offsets[i];
      const size_t end = offsets[i + 1];
      if (begin == end) {
        dangling += x;
        continue;
      }
      const double damped = x * d;
      for (size_t k = begin; k < end; ++k) next[targets[k]] += shares[k] * damped;
    }
    const double teleport = (dangling * d) / seed_count + (1.0 - d) / seed_count;
    for (const NodeIndex s : seed_index) next[s] += teleport;
    double delta = 0.0;
    for (size_t i = 0; i < n; ++i) delta += std::fabs(p[i] - next[i]);
    p.swap(next);
    ++out.iterations;
    if (delta < request.epsilon) {
      out.converged = true;
      break;
    }
  }

  for (size_t i = 0; i < n; ++i) {
    if (p[i] > 0.0) out.ranked.emplace_back(rows.ids[i], p[i]);
  }
  rank(out.ranked, request.max_results);
  return out;
}

// --- Approximate forward push ---

struct CachedNeighbors {
  double out_weight = 0.0;  // 0 for a dangling node
  size_t first = 0;         // into the transition arena
  size_t count = 0;         // 0 for a dangling node
};

class ForwardPush {
 public:
  ForwardPush(OutEdgeExpansion* expansion, const std::vector<uint64_t>& seeds,
              const PprRequest& request, uint64_t max_pushes)
      : expansion_(expansion),
        seeds_(seeds),
        d_(request.damping_factor),
        tolerance_(request.approx_residual_tolerance),
        seed_count_(static_cast<double>(seeds.size())),
        max_pushes_(max_pushes) {}

  PprOutcome run(const PprRequest& request) {
    for (const uint64_t s : seeds_) {
      residual_[s] += 1.0 / seed_count_;
      active_.insert(s);
    }
    bool capped = false;
    std::vector<uint64_t> sweep;
    while (!active_.empty() && !capped) {
      check_interrupt_now();
      sweep.assign(active_.begin(), active_.end());
      active_.clear();
      std::sort(sweep.begin(), sweep.end());
      fetch(sweep);
      capped = !push_pass(sweep);
    }

    PprOutcome out;
    out.algorithm = PprAlgorithm::Approx;
    out.iterations = 0;
    out.converged = !capped;
    double max_remaining = 0.0;
    for (const auto& [id, r] : residual_) max_remaining = std::max(max_remaining, r);
    out.approx = PprApproxMeta{tolerance_, pushes_, max_remaining};
    for (const auto& [id, score] : estimate_) {
      if (score > 0.0) out.ranked.emplace_back(id, score);
    }
    rank(out.ranked, request.max_results);
    return out;
  }

 private:
  double ratio(double r, const CachedNeighbors& c) const {
    return c.out_weight > 0.0 ? r / c.out_weight : r;
  }

  // The uncached nodes of the sweep, in one expansion. A weight that is not a positive finite
  // number counts as 0 here: a negative share would hand a node back more than it pushed (the
  // weights 2 and -1 of a cycle push 2 and -1 times the mass round it forever), and an infinite
  // or NaN one makes every share NaN. A node left without positive weight is dangling.
  void fetch(const std::vector<uint64_t>& sweep) {
    uncached_.clear();
    for (const uint64_t u : sweep) {
      check_interrupt();
      if (!cache_.contains(u)) uncached_.push_back(u);
    }
    if (uncached_.empty()) return;
    batch_.clear();
    if (expansion_ != nullptr) expansion_->expand(uncached_, batch_);

    // Group the triples by node, keeping each node's entry order (a stable counting sort over
    // the positions in the ascending fetch list).
    const size_t count = uncached_.size();
    starts_.assign(count + 1, 0);
    position_.clear();
    position_.reserve(count);
    for (size_t i = 0; i < count; ++i) position_.emplace(uncached_[i], i);
    for (const WeightedOutEdge& e : batch_) ++starts_[position_.at(e.node_id) + 1];
    for (size_t i = 0; i < count; ++i) starts_[i + 1] += starts_[i];
    grouped_.resize(batch_.size());
    cursor_.assign(starts_.begin(), starts_.end() - 1);
    for (const WeightedOutEdge& e : batch_) grouped_[cursor_[position_.at(e.node_id)]++] = e;

    for (size_t i = 0; i < count; ++i) {
      CachedNeighbors c;
      double out_weight = -0.0;
      for (size_t k = starts_[i]; k < starts_[i + 1]; ++k) {
        const float w = grouped_[k].weight;
        if (w > 0.0f && std::isfinite(w)) out_weight += static_cast<double>(w);
      }
      if (out_weight > 0.0) {
        c.out_weight = out_weight;
        c.first = arena_targets_.size();
        for (size_t k = starts_[i]; k < starts_[i + 1]; ++k) {
          const float w = grouped_[k].weight;
          if (!(w > 0.0f && std::isfinite(w))) continue;
          arena_targets_.push_back(grouped_[k].target_id);
          arena_shares_.push_back(static_cast<double>(w) / out_weight);
        }
        c.count = arena_targets_.size() - c.first;
      }
      cache_.emplace(uncached_[i], c);
    }
  }

  // One pass over the ascending sweep; false when the push cap stopped it. The mass a stopped
  // pass already moved is still spread, so estimate and residuals stay a consistent split.
  bool push_pass(const std::vector<uint64_t>& sweep) {
    delta_.clear();
    double dangling = 0.0;
    bool capped = false;
    for (const uint64_t u : sweep) {
      check_interrupt();
      const auto rit = residual_.find(u);
      if (rit == residual_.end()) continue;
      const double ru = rit->second;
      if (ru == 0.0) continue;
      const auto cit = cache_.find(u);
      if (cit == cache_.end()) throw std::logic_error("approx PPR neighbor cache should be populated");
      const CachedNeighbors& c = cit->second;
      if (!(ratio(ru, c) > tolerance_)) continue;
      if (pushes_ >= max_pushes_) {
        capped = true;
        break;
      }
      rit->second = 0.0;
      double& pu = estimate_[u];
      pu = (1.0 - d_) * ru + pu;
      ++pushes_;
      if (c.count == 0) {
        dangling += (ru * d_) / seed_count_;
        continue;
      }
      for (size_t k = c.first; k < c.first + c.count; ++k) {
        double& dv = delta_[arena_targets_[k]];
        dv = arena_shares_[k] * (ru * d_) + dv;
      }
    }
    if (dangling != 0.0) {
      for (const uint64_t s : seeds_) {
        double& ds = delta_[s];
        ds = ds + dangling;
      }
    }
    for (const auto& [v, dv] : delta_) {
      double& rv = residual_[v];
      rv = dv + rv;
      if (rv == 0.0) continue;
      const auto cit = cache_.find(v);
      if (cit == cache_.end() || ratio(rv, cit->second) > tolerance_) active_.insert(v);
    }
    return !capped;
  }

  OutEdgeExpansion* expansion_;
  const std::vector<uint64_t>& seeds_;
  const double d_;
  const double tolerance_;
  const double seed_count_;
  const uint64_t max_pushes_;
  uint64_t pushes_ = 0;

  absl::flat_hash_map<uint64_t, double> estimate_;
  absl::flat_hash_map<uint64_t, double> residual_;
  absl::flat_hash_set<uint64_t> active_;
  absl::flat_hash_map<uint64_t, CachedNeighbors> cache_;
  std::vector<uint64_t> arena_targets_;
  std::vector<double> arena_shares_;
  absl::flat_hash_map<uint64_t, double> delta_;

  // Fetch scratch, reused across sweeps.
  std::vector<uint64_t> uncached_;
  std::vector<WeightedOutEdge> batch_;
  std::vector<WeightedOutEdge> grouped_;
  std::vector<size_t> starts_;
  std::vector<size_t> cursor_;
  absl::flat_hash_map<uint64_t, size_t> position_;
};

}  // namespace

const char* ppr_algorithm_name(PprAlgorithm algorithm) {
  return algorithm == PprAlgorithm::Approx ? "approx" : "exact";
}

uint64_t approx_push_cap(double damping_factor, double tolerance) {
  const double bound = kPushCapFactor / ((1.0 - damping_factor) * tolerance);
  // NaN cannot reach here (the request checks reject it); an infinite bound takes the ceiling.
  if (!(bound < static_cast<double>(kMaxPushCap))) return kMaxPushCap;
  return std::max(kMinPushCap, static_cast<uint64_t>(bound));
}

PprOutcome personalized_pagerank(const ReadView& view, std::span<const uint64_t> seed_node_ids,
                                 const PprRequest& request) {
  return personalized_pagerank(
      view, seed_node_ids, request,
      approx_push_cap(request.damping_factor, request.approx_residual_tolerance));
}

PprOutcome personalized_pagerank(const ReadView& view, std::span<const uint64_t> seed_node_ids,
                                 const PprRequest& request, uint64_t approx_max_pushes) {
  if (seed_node_ids.empty()) return empty_outcome(request);
  check_request(request);
  const EdgeLabelSelection edges = resolve_edge_label_filter(*view.labels, request.edge_label_filter);
  const SourceList list = source_list_of(view);
  const std::vector<uint64_t> seeds = live_seeds(list, seed_node_ids);
  if (seeds.empty()) return empty_outcome(request);

  // With no registered label among the names no edge passes: every node is dangling and
  // nothing needs reading.
  std::optional<OutEdgeExpansion> expansion;
  if (!edges.unmatched()) expansion.emplace(view, edges.filter(), wall_clock_now_ms());
  OutEdgeExpansion* walk = expansion ? &*expansion : nullptr;

  if (request.algorithm == PprAlgorithm::Exact) return exact_pagerank(walk, seeds, request);
  ForwardPush push(walk, seeds, request, approx_max_pushes);
  return push.run(request);
}

}  // namespace quarvelle
