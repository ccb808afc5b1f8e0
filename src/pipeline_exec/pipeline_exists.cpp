// EXISTS predicates: the correlation cache over a stage's rows, the one-row probe of inner
// pipelines that are a plain Match, and the general inner run for the rest.
#include "pipeline_exec/pipeline_exists.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <string>
#include <utility>

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "core/bounds.h"
#include "core/engine_error.h"
#include "graph_row/eval.h"
#include "graph_row/sort_atom.h"
#include "graph_row_exec/edge_expansion.h"
#include "graph_row_exec/fixed_path_executor.h"
#include "pipeline_exec/pipeline_run.h"
#include "pipeline_exec/pipeline_values.h"
#include "read/prune_cutoff.h"

namespace quarvelle {

namespace {

bool match_has_optional_group(const ValidatedMatchStage& m) {
  return std::any_of(m.query.pieces.begin(), m.query.pieces.end(),
                     [](const GraphPatternPiece& p) { return p.optional() != nullptr; });
}

// The one-row probe of a plain Match: its seeds (when the inner scope imports anything) pass the
// Match stage's seeding, and the executor stops at the first row of its last step.
ExistsAnswer probe_exists_match(const ReadView& view, const ValidatedGraphPipeline& inner,
                                const ValidatedMatchStage& match, int64_t at_epoch, std::vector<BindingRow> seeds,
                                PipelineRunShared& shared) {
  ExistsAnswer out;
  const LoweredGraphRowQuery& query = match.lowered;
  const uint64_t seed_count = seeds.size();
  std::optional<std::vector<BindingRow>> initial;
  if (!inner.input_scope.entries().empty()) {
    initial = remap_rows_to_schema(seeds, inner.input_scope, query.schema, match.scope_carry);
  }
  seeds.clear();
  const PreparedMatch& prepared = prepare_match(view, query, shared);
  const ViewPruneCutoffs view_cutoffs(view);
  const PruneCutoffs cutoffs = view_cutoffs.cutoffs();
  GraphRowExecStats exec_stats;
  const GraphRowExecContext ctx{view, query, at_epoch, cutoffs, out.index_state_reports, exec_stats, nullptr};
  bool found = false;
  if (initial) {
    std::vector<BindingRow> rejected;
    split_match_seeds(ctx, prepared.bound, query.import_slots, *initial, rejected);
    if (!initial->empty()) found = !execute_graph_row_plan(ctx, prepared.bound, prepared.plan, std::move(initial), true).empty();
  } else {
    found = !execute_graph_row_plan(ctx, prepared.bound, prepared.plan, std::nullopt, true).empty();
  }
  out.exists = found;
  GraphPipelineStats& s = out.stats;
  s.effective_at_epoch = at_epoch;
  s.rows_entered_pipeline = seed_count;
  s.rows_returned = found ? 1 : 0;
  s.rows_after_filter = s.rows_returned;
  s.pipeline_rows_materialized = s.rows_returned;
  s.intermediate_rows = std::max<uint64_t>(s.rows_returned, exec_stats.intermediate_bindings_peak);
  s.db_hits = inner.options.profile ? s.rows_returned : 0;
  return out;
}

// What one edge step would find for seed rows that bind one endpoint of its only edge piece and
// leave the other to it: the seeds it extends, and the number of rows it would make (the
// executor's peak for the step). The step's own functions decide: the candidates come from
// expand_edge_candidates over the seeds (its source choice, caps and edge visibility), the far
// endpoints are checked against their node pattern as the occurrence join checks them, and a seed
// is extended by each candidate that leaves it (as the join looks candidates up) to an accepted
// node. No row is made. nullopt when the Match is not of that shape, a seed leaves its endpoint
// unbound or null, or the plan anchors on the far node: the executor runs then.
struct SeedHits {
  absl::flat_hash_set<uint64_t> extended;
  uint64_t rows = 0;
};

// The seed-independent half of that shape: the one edge, the slot the seeds bind, the far node's
// pattern, and the edge's planned source.
struct OneEdgeProbe {
  const BoundEdgePattern* edge = nullptr;
  const NormalizedNodePattern* far = nullptr;
  BindingSlot seeded;
  BindingSlot far_slot;
  bool from_seeded = false;
  EdgeSourceMode code = EdgeSourceMode::Undecided;
};
std::optional<OneEdgeProbe> one_edge_probe(const BoundGraphPattern& bound, const GraphRowSegmentPlan& plan,
                                           const std::vector<BindingSlot>& imports) {
  if (imports.size() != 1 || imports.front().kind != BindingSlotKind::Node) return std::nullopt;
  if (bound.steps.size() != 1 || bound.edges.size() != 1 || bound.nodes.size() != 2) return std::nullopt;
  const auto* step = std::get_if<BindingStep::Segment>(&bound.steps.front().step);
  if (!step) return std::nullopt;
  const auto segment = std::find_if(plan.required_segments.begin(), plan.required_segments.end(),
                                    [&](const GraphRowRequiredSegment& r) { return r.segment == step->segment; });
  if (segment == plan.required_segments.end() || segment->physical_edge_order != std::vector<uint64_t>{0} ||
      !segment->barriers_before.empty()) {
    return std::nullopt;
  }
  OneEdgeProbe probe;
  probe.edge = &bound.edges.front();
  probe.seeded = imports.front();
  probe.from_seeded = probe.edge->from_slot == probe.seeded;
  if (probe.edge->from_slot == probe.edge->to_slot || (!probe.from_seeded && !(probe.edge->to_slot == probe.seeded))) {
    return std::nullopt;
  }
  probe.far_slot = probe.from_seeded ? probe.edge->to_slot : probe.edge->from_slot;
  const auto far = std::find_if(bound.nodes.begin(), bound.nodes.end(),
                                [&](const NormalizedNodePattern& n) { return n.slot == probe.far_slot; });
  if (far == bound.nodes.end()) return std::nullopt;
  probe.far = &*far;
  const GraphRowInitialDriver& driver = segment->initial_driver;
  if (driver.kind == GraphRowInitialDriver::Kind::NodeAnchor &&
      (driver.index >= bound.nodes.size() || !(bound.nodes[driver.index].slot == probe.seeded))) {
    return std::nullopt;
  }
  probe.code = plan.edge_source_codes.empty() ? EdgeSourceMode::Undecided : plan.edge_source_codes.front();
  return probe;
}

// The rows the edge step makes from `candidates`: `seed_of(near id)` gives the seed rows of that
// node (0 for none) and a handle, which `on_hit` gets for each candidate that extends it.
template <class SeedOf, class OnHit>
uint64_t count_one_edge_hits(const GraphRowExecContext& ctx, const OneEdgeProbe& probe,
                             const std::vector<EdgeCandidate>& candidates, const SeedOf& seed_of, const OnHit& on_hit) {
  if (candidates.empty()) return 0;
  const auto near_of = [&](const EdgeCandidate& c) { return probe.from_seeded ? c.start : c.end; };
  const auto far_of = [&](const EdgeCandidate& c) { return probe.from_seeded ? c.end : c.start; };
  // A node pattern that accepts every visible node accepts every endpoint the expansion found.
  std::optional<absl::flat_hash_set<uint64_t>> accepted;
  if (!accepts_every_visible_node(*probe.far)) {
    std::vector<uint64_t> ids;
    ids.reserve(candidates.size());
    for (const EdgeCandidate& c : candidates) ids.push_back(far_of(c));
    accepted = verify_endpoint_nodes(ctx, *probe.far, std::move(ids));
  }
  const uint64_t cap = ctx.options().max_intermediate_bindings;
  uint64_t rows = 0;
  for (const EdgeCandidate& c : candidates) {
    const auto [n, handle] = seed_of(near_of(c));
    if (n == 0 || (accepted && !accepted->contains(far_of(c)))) continue;
    rows = saturating_add(rows, n);
    if (rows > cap) throw graph_row_cap_error("max_intermediate_bindings", cap);
    on_hit(handle);
  }
  return rows;
}

// The same for seeds of these near node ids (with the number of seed rows of each): the rows,
// and the ids it extends.
SeedHits one_edge_hits(const GraphRowExecContext& ctx, const OneEdgeProbe& probe,
                       const absl::flat_hash_map<uint64_t, uint64_t>& seed_rows,
                       const std::vector<EdgeCandidate>& candidates) {
  SeedHits hits;
  hits.rows = count_one_edge_hits(
      ctx, probe, candidates,
      [&](uint64_t near) {
        const auto it = seed_rows.find(near);
        return it == seed_rows.end() ? std::pair<uint64_t, uint64_t>{0, 0} : std::pair<uint64_t, uint64_t>{it->second, near};
      },
      [&](uint64_t near) { hits.extended.insert(near); });
  return hits;
}

// What one edge step would find for seed rows that bind one endpoint of its only edge piece and
// leave the other to it: the seeds it extends, and the number of rows it would make (the
// executor's peak for the step). The step's own functions decide: the candidates come from
// expand_edge_candidates over the seeds (its source choice, caps and edge visibility), the far
// endpoints are checked against their node pattern as the occurrence join checks them, and a seed
// is extended by each candidate that leaves it (as the join looks candidates up) to an accepted
// node. No row is made. nullopt when the Match is not of that shape, a seed leaves its endpoint
// unbound or null, or the plan anchors on the far node: the executor runs then.
std::optional<SeedHits> one_edge_seed_hits(const GraphRowExecContext& ctx, const BoundGraphPattern& bound,
                                           const GraphRowSegmentPlan& plan, const std::vector<BindingSlot>& imports,
                                           const std::vector<BindingRow>& seeds) {
  const std::optional<OneEdgeProbe> probe = one_edge_probe(bound, plan, imports);
  if (!probe) return std::nullopt;
  // Rows per seeded node: each seed row is extended on its own.
  absl::flat_hash_map<uint64_t, uint64_t> seed_rows;
  seed_rows.reserve(seeds.size());
  for (const BindingRow& row : seeds) {
    if (probe->seeded.slot_index >= row.nodes.size() || probe->far_slot.slot_index >= row.nodes.size()) {
      return std::nullopt;
    }
    const RowNodeSlot& near = row.nodes[probe->seeded.slot_index];
    if (near.state != SlotState::Bound || row.nodes[probe->far_slot.slot_index].state != SlotState::Unbound) {
      return std::nullopt;
    }
    ++seed_rows[near.value.id];
  }
  const std::vector<EdgeCandidate> candidates = expand_edge_candidates(ctx, *probe->edge, probe->code, seeds);
  return one_edge_hits(ctx, *probe, seed_rows, candidates);
}

// The outer slot whose node id alone makes a key's seed in the Match stage's layout: the one
// carry into the Match's one imported node slot, when the remap would copy it without fail. The
// probe then needs only the ids, and no seed row is built.
std::optional<BindingSlot> seed_id_source(const std::vector<SlotCarry>& carries, const BindingSchema& source,
                                          const LoweredGraphRowQuery& query) {
  const std::vector<BindingSlot>& imports = query.import_slots;
  if (carries.size() != 1 || imports.size() != 1 || !(carries.front().target == imports.front())) return std::nullopt;
  const SlotCarry& c = carries.front();
  if (c.source.kind != BindingSlotKind::Node || c.target.kind != BindingSlotKind::Node) return std::nullopt;
  const BindingSlotEntry* from = source.entry_for(c.source.kind, c.source.slot_index);
  const BindingSlotEntry* to = query.schema.entry_for(c.target.kind, c.target.slot_index);
  if (!from || !to || from->kind != to->kind) return std::nullopt;
  return c.source;
}

// The first row of each correlation key of a stage's rows (of `schema`): rows of the stage, or
// node ids standing for rows that bind one node slot and nothing else, made into rows only when a
// road needs them whole.
class KeyRows {
 public:
  KeyRows(const std::vector<BindingRow>& rows, const std::vector<uint32_t>& first_row)
      : rows_(&rows), first_row_(&first_row) {}
  KeyRows(const BindingSchema& schema, const NodeIdRows& ids, const std::vector<uint32_t>& first_row)
      : schema_(&schema), ids_(&ids), first_row_(&first_row) {}

  size_t size() const { return first_row_->size(); }
  // The node id key k's row binds in node slot `slot`; nothing when it leaves the slot unbound or null.
  std::optional<uint64_t> node_id(size_t k, uint64_t slot) const {
    const uint32_t r = (*first_row_)[k];
    if (ids_) return slot == ids_->slot.slot_index ? std::optional<uint64_t>(ids_->ids[r]) : std::nullopt;
    const BindingRow& row = (*rows_)[r];
    if (slot >= row.nodes.size() || row.nodes[slot].state != SlotState::Bound) return std::nullopt;
    return row.nodes[slot].value.id;
  }
  // The rows, key k's at rows()[positions()[k]].
  const std::vector<BindingRow>& rows() {
    make_rows();
    return rows_ ? *rows_ : made_;
  }
  const std::vector<uint32_t>& positions() {
    make_rows();
    return rows_ ? *first_row_ : made_positions_;
  }

 private:
  void make_rows() {
    if (rows_ || made_positions_.size() == size()) return;
    made_.reserve(size());
    made_positions_.reserve(size());
    for (size_t k = 0; k < size(); ++k) {
      BindingRow& row = made_.emplace_back(schema_->counts());
      bind_node_slot(row.nodes, ids_->slot.slot_index, ids_->slot.kind, BoundNode::id_only(ids_->ids[(*first_row_)[k]]));
      made_positions_.push_back(static_cast<uint32_t>(k));
    }
  }

  const std::vector<BindingRow>* rows_ = nullptr;
  const BindingSchema* schema_ = nullptr;
  const NodeIdRows* ids_ = nullptr;
  const std::vector<uint32_t>* first_row_ = nullptr;
  std::vector<BindingRow> made_;
  std::vector<uint32_t> made_positions_;
};

void append_reports(std::vector<IndexStateReport>& into, std::vector<IndexStateReport>& from) {
  for (IndexStateReport& r : from) into.push_back(std::move(r));
  from.clear();
}

// Hands a batched probe's answers on, with its index reports and its statistics: those of one
// probe run, whose materialised rows are at most the one row any answer needs.
std::vector<uint8_t> finish_batched_probe(std::vector<uint8_t> found, std::vector<IndexStateReport>& reports,
                                          const GraphRowExecStats& exec_stats, const ValidatedGraphPipeline& inner,
                                          ExistsOutput& out) {
  uint64_t yes = 0;
  for (const uint8_t f : found) yes += f;
  append_reports(out.index_state_reports, reports);
  GraphPipelineStats s;
  s.intermediate_rows = std::max<uint64_t>(yes > 0 ? 1 : 0, exec_stats.intermediate_bindings_peak);
  s.pipeline_rows_materialized = yes > 0 ? 1 : 0;
  s.db_hits = inner.options.profile ? yes : 0;
  merge_pipeline_stats(out.stats, s);
  return found;
}

// The most ids per seed the id range of an id probe's seeds may span for its table of keys.
constexpr uint64_t kSeedTableSpread = 4;

// The one-row probes of many keys whose seeds are one node id each, through the one edge step:
// the seeded node pattern checks the ids (as the Match stage's seeding does), the step's
// candidates come from the frontier the seeds would bind, and a key is answered by the candidates
// that leave its node, all without a seed row. nullopt when the run fails (a cap the per-key
// probes may stay under): the caller probes key by key then.
std::optional<std::vector<uint8_t>> probe_exists_ids(const ReadView& view, const ValidatedGraphPipeline& inner,
                                                    const LoweredGraphRowQuery& probe_query,
                                                    const PreparedMatch& prepared, const OneEdgeProbe& probe,
                                                    std::vector<uint64_t> key_ids, int64_t at_epoch,
                                                    ExistsOutput& out) {
  const LoweredGraphRowQuery& query = probe_query;
  const ViewPruneCutoffs view_cutoffs(view);
  const PruneCutoffs cutoffs = view_cutoffs.cutoffs();
  std::vector<IndexStateReport> reports;
  GraphRowExecStats exec_stats;
  GraphRowCollapse collapse;
  collapse.read_slots = query.import_slots;
  const GraphRowExecContext ctx{view, query, at_epoch, cutoffs, reports, exec_stats, nullptr, nullptr, &collapse};
  std::vector<uint8_t> found(key_ids.size(), 0);
  try {
    // The seeding's check of the imported node's pattern, once per distinct id.
    std::optional<absl::flat_hash_set<uint64_t>> seeded_ok;
    for (const NormalizedNodePattern& p : prepared.bound.nodes) {
      if (p.slot == probe.seeded && match_seed_pattern_constrained(p)) {
        seeded_ok = verify_endpoint_nodes(ctx, p, key_ids);
      }
    }
    // The seeds that pass, as (node id, key) pairs; each key is one seed row of a distinct node.
    std::vector<std::pair<uint64_t, uint32_t>> seeds;
    seeds.reserve(key_ids.size());
    for (uint32_t k = 0; k < key_ids.size(); ++k) {
      if (!seeded_ok || seeded_ok->contains(key_ids[k])) seeds.emplace_back(key_ids[k], k);
    }
    if (!seeds.empty()) {
      EdgeFrontier frontier;
      const Direction direction = probe.edge->direction;
      std::vector<uint64_t>& near = direction == Direction::Both ? frontier.both
                                    : (direction == Direction::Outgoing) == probe.from_seeded ? frontier.outgoing
                                                                                               : frontier.incoming;
      near.reserve(seeds.size());
      for (const auto& [id, k] : seeds) near.push_back(id);
      frontier.any_bound = true;
      const std::vector<EdgeCandidate> candidates =
          expand_edge_candidates(ctx, *probe.edge, probe.code, std::move(frontier), nullptr, nullptr, nullptr);
      // Sorted by node, a candidate's seed is found by a search: no table of the keys is built.
      // Seeds over a compact id range (a label's nodes, made together) find it by its offset in
      // that range instead, in a table of at most a few entries per seed.
      if (!std::is_sorted(seeds.begin(), seeds.end())) std::sort(seeds.begin(), seeds.end());
      const uint64_t low = seeds.front().first;
      const uint64_t range = seeds.back().first - low;
      std::vector<uint32_t> key_at;  // the key + 1 of each id from `low` on, 0 for none
      if (range / kSeedTableSpread < seeds.size()) {
        key_at.assign(range + 1, 0);
        for (const auto& [id, k] : seeds) key_at[id - low] = k + 1;
      }
      const auto seed_of = [&](uint64_t node) -> std::pair<uint64_t, uint32_t> {
        if (!key_at.empty()) {
          if (node < low || node - low >= key_at.size() || key_at[node - low] == 0) return {0, 0};
          return {1, key_at[node - low] - 1};
        }
        const auto it = std::lower_bound(seeds.begin(), seeds.end(), std::pair<uint64_t, uint32_t>{node, 0});
        return it == seeds.end() || it->first != node ? std::pair<uint64_t, uint32_t>{0, 0}
                                                      : std::pair<uint64_t, uint32_t>{1, it->second};
      };
      const uint64_t rows = count_one_edge_hits(ctx, probe, candidates, seed_of, [&](uint32_t k) { found[k] = 1; });
      exec_stats.intermediate_bindings_peak = std::max(exec_stats.intermediate_bindings_peak, rows);
    }
  } catch (const EngineError&) {
    return std::nullopt;
  }
  return finish_batched_probe(std::move(found), reports, exec_stats, inner, out);
}

// The one-row probes of many keys at once: one seed per key through one run of the Match, each
// result row marking the key of the seed it extends (its imported slots hold that seed's values).
// One run over all seeds reads shared sources once (a label scan the plan anchors on, say)
// instead of once per key. nullopt when that run fails (a cap the per-key probes, stopping at
// their first row, may stay under): the caller probes key by key then. The seeds are the first
// rows of the keys (`keys`, rows of `schema`), carried straight into the Match stage's layout: the
// two carries of the general road (into the subquery's input scope, then into the Match) as one
// where that gives the same rows.
std::optional<std::vector<uint8_t>> probe_exists_batch(const ReadView& view, const ExistsEntry& entry,
                                                      const ValidatedMatchStage& match, const BindingSchema& schema,
                                                      KeyRows& keys, PipelineRunShared& shared, int64_t at_epoch,
                                                      ExistsOutput& out) {
  const ValidatedGraphPipeline& inner = *entry.pipeline;
  const LoweredGraphRowQuery& query = match.lowered;
  const std::optional<std::vector<SlotCarry>> carries = compose_slot_carries(entry.import_carries, match.scope_carry);
  if (carries) {
    if (const std::optional<BindingSlot> source = seed_id_source(*carries, schema, query)) {
      std::vector<uint64_t> key_ids;
      key_ids.reserve(keys.size());
      for (size_t k = 0; k < keys.size(); ++k) {
        const std::optional<uint64_t> id = keys.node_id(k, source->slot_index);
        if (!id) break;
        key_ids.push_back(*id);
      }
      if (key_ids.size() == keys.size()) {
        const PreparedMatch& prepared = prepare_match(view, query, shared);
        const SlotCounts& counts = query.schema.counts();
        const std::optional<OneEdgeProbe> probe = one_edge_probe(prepared.bound, prepared.plan, query.import_slots);
        if (probe && probe->seeded.slot_index < counts.node && probe->far_slot.slot_index < counts.node &&
            probe->far_slot.kind == BindingSlotKind::Node) {
          return probe_exists_ids(view, inner, query, prepared, *probe, std::move(key_ids), at_epoch, out);
        }
      }
    }
  }
  const std::vector<BindingRow>& rows = keys.rows();
  const std::vector<uint32_t>& first_row = keys.positions();
  std::vector<BindingRow> initial;
  if (carries) {
    initial = remap_rows_to_schema(rows, first_row, schema, query.schema, *carries);
  } else {
    const std::vector<BindingRow> seeds =
        remap_rows_to_schema(rows, first_row, schema, inner.input_scope, entry.import_carries);
    initial = remap_rows_to_schema(seeds, inner.input_scope, query.schema, match.scope_carry);
  }
  // A result row extends the seed whose imported slots it holds. One imported node, the usual
  // case, is looked up by its id; other imports by the sort bytes of their values.
  const std::vector<BindingSlot>& imports = query.import_slots;
  const bool by_node_id = imports.size() == 1 && imports.front().kind == BindingSlotKind::Node;
  const auto node_of = [&](const BindingRow& row) -> std::optional<uint64_t> {
    const uint64_t slot = imports.front().slot_index;
    if (slot >= row.nodes.size() || row.nodes[slot].state != SlotState::Bound) return std::nullopt;
    return row.nodes[slot].value.id;
  };
  absl::flat_hash_map<uint64_t, uint32_t> node_key_of;
  absl::flat_hash_map<std::string, uint32_t> key_of;
  std::string image;
  const auto image_of = [&](const RowView& row) {
    image.clear();
    for (const BindingSlot& s : imports) {
      sort_bytes::append_row_key_value(image, eval_binding_reference(row, s.slot_index, s.kind));
    }
    return image;
  };
  const auto key_of_row = [&](const BindingRow& row) -> std::optional<uint32_t> {
    if (by_node_id) {
      const std::optional<uint64_t> node = node_of(row);
      const auto it = node ? node_key_of.find(*node) : node_key_of.end();
      if (it != node_key_of.end()) return it->second;
      if (node) return std::nullopt;
    }
    const auto it = key_of.find(image_of(row.view()));
    return it == key_of.end() ? std::nullopt : std::optional<uint32_t>(it->second);
  };
  // Grown once: there is one seed per key, and a batch is many keys.
  if (by_node_id) node_key_of.reserve(initial.size());
  for (uint32_t i = 0; i < initial.size(); ++i) {
    const std::optional<uint64_t> node = by_node_id ? node_of(initial[i]) : std::nullopt;
    if (node) {
      node_key_of.try_emplace(*node, i);
    } else {
      key_of.try_emplace(image_of(initial[i].view()), i);
    }
  }
  const PreparedMatch& prepared = prepare_match(view, query, shared);
  const ViewPruneCutoffs view_cutoffs(view);
  const PruneCutoffs cutoffs = view_cutoffs.cutoffs();
  std::vector<IndexStateReport> reports;
  GraphRowExecStats exec_stats;
  // Only the imported slots of a result row are read: the rows of one seed that its last step
  // would make are counted on the first of them, never made (counted, they meet the same caps).
  GraphRowCollapse collapse;
  collapse.read_slots = imports;
  const GraphRowExecContext ctx{view, query, at_epoch, cutoffs, reports, exec_stats, nullptr, nullptr, &collapse};
  std::vector<BindingRow> matched;
  std::optional<SeedHits> hits;
  try {
    std::vector<BindingRow> rejected;
    split_match_seeds(ctx, prepared.bound, query.import_slots, initial, rejected);
    if (!initial.empty()) {
      hits = one_edge_seed_hits(ctx, prepared.bound, prepared.plan, imports, initial);
      if (hits) {
        exec_stats.intermediate_bindings_peak = std::max(exec_stats.intermediate_bindings_peak, hits->rows);
      } else {
        matched = execute_graph_row_plan(ctx, prepared.bound, prepared.plan, std::move(initial), false);
      }
    }
  } catch (const EngineError&) {
    return std::nullopt;
  }
  std::vector<uint8_t> found(first_row.size(), 0);
  if (hits) {
    for (const uint64_t node : hits->extended) found[node_key_of.at(node)] = 1;
  }
  for (const BindingRow& row : matched) {
    if (const std::optional<uint32_t> k = key_of_row(row)) found[*k] = 1;
  }
  return finish_batched_probe(std::move(found), reports, exec_stats, inner, out);
}

}  // namespace

bool is_probe_safe_expression(const BoundGraphRowExpr& expr) {
  using K = BoundGraphRowExpr::Kind;
  return every_subexpression(expr, [](const BoundGraphRowExpr& e) {
    switch (e.kind) {
      case K::Literal:
      case K::Binding:
      case K::Property:
      case K::NodeField:
      case K::EdgeField:
      case K::PathField:
      case K::List:
      case K::Map:
      case K::IsNull:
      case K::IsNotNull:
        return true;
      case K::Function:
        return e.code == static_cast<uint8_t>(GraphRowFunction::Id);
      case K::Unary:
      case K::Binary:
      case K::Case:
      case K::MapEntry:
        return false;
    }
    return false;
  });
}

ExistsProbeShape exists_physical_probe_shape(const std::vector<ValidatedPipelineStage>& stages) {
  ExistsProbeShape general;
  const size_t matches = static_cast<size_t>(std::count_if(stages.begin(), stages.end(), [](const ValidatedPipelineStage& s) {
    return std::holds_alternative<ValidatedMatchStage>(s.stage);
  }));
  if (matches > 1) return general;
  const ValidatedMatchStage* seen = nullptr;
  for (const ValidatedPipelineStage& s : stages) {
    if (const auto* m = std::get_if<ValidatedMatchStage>(&s.stage)) {
      if (m->optional || m->query.where_ || m->lowered.bound_where || !m->query.order_by.empty() ||
          match_has_optional_group(*m)) {
        return general;
      }
      seen = m;
      continue;
    }
    const auto* p = std::get_if<LoweredProjectStage>(&s.stage);
    if (!p) return general;  // ShortestPath, Call, Union
    if (matches == 1 && !seen) return general;
    if (p->distinct || p->aggregation || p->where_ || !p->where_exists.empty() || p->skip != 0 || !p->order.empty()) {
      return general;
    }
    for (const LoweredProjectItem& item : p->items) {
      if (item.group_expr) return general;
      if (item.row_expr && !is_probe_safe_expression(*item.row_expr)) return general;
    }
    if (p->limit && *p->limit == 0) return {ExistsProbeClass::ConstantFalse, seen};
  }
  return {ExistsProbeClass::Probe, seen};
}

ExistsAnswer evaluate_exists_seed(const ReadView& view, const ValidatedGraphPipeline& inner, int64_t at_epoch,
                                  std::vector<BindingRow> seeds, PipelineRunShared& shared) {
  if (inner.stages.size() == 1) {
    if (const auto* u = std::get_if<ValidatedUnionStage>(&inner.stages.front().stage)) {
      // UNION or UNION ALL alike: the first branch that yields a row answers; the rest never run.
      ExistsAnswer out;
      GraphPipelineStats& s = out.stats;
      s.effective_at_epoch = at_epoch;
      s.rows_entered_pipeline = seeds.size();
      s.intermediate_rows = seeds.size();
      s.pipeline_rows_materialized = seeds.size();
      s.union_branches = u->branches.size();
      for (size_t b = 0; b < u->branches.size(); ++b) {
        const bool last = b + 1 == u->branches.size();
        std::vector<BindingRow> branch_seeds = last ? std::move(seeds) : seeds;
        ExistsAnswer branch = evaluate_exists_seed(view, *u->branches[b].pipeline, at_epoch, std::move(branch_seeds), shared);
        merge_pipeline_stats(s, branch.stats);
        append_reports(out.index_state_reports, branch.index_state_reports);
        if (branch.exists) {
          out.exists = true;
          s.rows_returned = 1;
          s.rows_after_filter = 1;
          s.pipeline_rows_materialized = std::max<uint64_t>(s.pipeline_rows_materialized, 1);
          break;
        }
      }
      return out;
    }
  }
  const ExistsProbeShape shape = exists_physical_probe_shape(inner.stages);
  if (shape.kind == ExistsProbeClass::General) {
    SubqueryRun run = run_subquery_pipeline(view, inner, at_epoch, std::move(seeds), shared, false);
    ExistsAnswer out;
    out.exists = !run.rows.empty();
    out.stats = std::move(run.stats);
    out.index_state_reports = std::move(run.index_state_reports);
    return out;
  }
  if (seeds.empty() || shape.kind == ExistsProbeClass::ConstantFalse) {
    ExistsAnswer out;
    out.stats.effective_at_epoch = at_epoch;
    out.stats.rows_entered_pipeline = seeds.size();
    return out;
  }
  if (!shape.match) {
    // Pass-through projections of the seed alone: it is the row.
    ExistsAnswer out;
    out.exists = true;
    GraphPipelineStats& s = out.stats;
    s.effective_at_epoch = at_epoch;
    s.rows_entered_pipeline = seeds.size();
    s.rows_returned = s.rows_after_filter = s.intermediate_rows = s.pipeline_rows_materialized = 1;
    return out;
  }
  return probe_exists_match(view, inner, *shape.match, at_epoch, std::move(seeds), shared);
}

namespace {

// One subquery's answer for each correlation key (1 or 0, by key number), the keys taken in key
// order: the batched probe where the inner shape allows, each key it left answered on its own.
std::vector<uint8_t> answer_exists_keys(const ReadView& view, const BindingSchema& schema, const ExistsEntry& entry,
                                        const CorrelationKeys& keys, KeyRows& key_rows, int64_t at_epoch,
                                        PipelineRunShared& shared, ExistsOutput& out) {
  const ValidatedGraphPipeline& inner = *entry.pipeline;
  std::vector<uint8_t> answers(keys.first_row.size(), 2);  // 2: not answered
  const ExistsProbeShape shape = exists_physical_probe_shape(inner.stages);
  const bool one_union = inner.stages.size() == 1 && std::holds_alternative<ValidatedUnionStage>(inner.stages[0].stage);
  if (answers.size() > 1 && !one_union && shape.kind == ExistsProbeClass::Probe && shape.match &&
      !inner.input_scope.entries().empty()) {
    if (auto found = probe_exists_batch(view, entry, *shape.match, schema, key_rows, shared, at_epoch, out)) {
      answers = std::move(*found);
    }
  }
  for (const uint32_t id : keys.key_order) {
    if (answers[id] != 2) continue;
    std::vector<BindingRow> seeds =
        remap_rows_to_schema(key_rows.rows(), std::span<const uint32_t>(&key_rows.positions()[id], 1), schema,
                             inner.input_scope, entry.import_carries);
    ExistsAnswer answer = evaluate_exists_seed(view, inner, at_epoch, std::move(seeds), shared);
    merge_pipeline_stats(out.stats, answer.stats);
    append_reports(out.index_state_reports, answer.index_state_reports);
    answers[id] = answer.exists ? 1 : 0;
  }
  out.invocations = saturating_add(out.invocations, answers.size());
  out.cache_hits = saturating_add(out.cache_hits, keys.cache_hits);
  return answers;
}

// Each new key counts against the run-wide budget before anything runs.
void take_exists_key(PipelineRunShared& shared) { take_subquery_invocation(shared.budget, "EXISTS"); }

// The answer of row p's key, which every key has by now.
bool row_answer(const std::vector<uint8_t>& answers, const CorrelationKeys& keys, size_t p) {
  const uint32_t id = keys.row_key[p];
  if (id >= answers.size() || answers[id] == 2) {
    throw EngineError::invalid_operation("graph pipeline EXISTS cache is missing a correlation key");
  }
  return answers[id] == 1;
}

}  // namespace

ExistsOutput evaluate_exists_subquery(const ReadView& view, const BindingSchema& schema,
                                      const std::vector<ExistsEntry>& entries, std::vector<BindingRow>& rows,
                                      int64_t at_epoch, PipelineRunShared& shared) {
  ExistsOutput out;
  if (rows.size() > std::numeric_limits<uint32_t>::max()) {
    throw EngineError::invalid_operation("graph pipeline EXISTS row count exceeds correlation bounds");
  }
  for (const ExistsEntry& entry : entries) {
    // Keys in row order, one answer per key in key order, then the answers in row order.
    const CorrelationKeys keys = correlate_rows(rows, entry.imports, [&](uint64_t) { take_exists_key(shared); });
    KeyRows key_rows(rows, keys.first_row);
    const std::vector<uint8_t> answers = answer_exists_keys(view, schema, entry, keys, key_rows, at_epoch, shared, out);
    for (size_t p = 0; p < rows.size(); ++p) {
      bind_pipeline_value(schema, rows[p], entry.slot.slot_index, entry.slot.kind,
                          GraphExprValue::boolean(row_answer(answers, keys, p)));
    }
  }
  return out;
}

bool exists_entry_keys_by_node(const ExistsEntry& entry, BindingSlot node) {
  return entry.imports.size() == 1 && entry.imports.front() == node && node.kind == BindingSlotKind::Node;
}

ExistsOutput evaluate_exists_over_ids(const ReadView& view, const BindingSchema& schema,
                                      const std::vector<ExistsEntry>& entries, const NodeIdRows& rows,
                                      std::vector<std::vector<uint8_t>>& answers, int64_t at_epoch,
                                      PipelineRunShared& shared) {
  ExistsOutput out;
  if (rows.ids.size() > std::numeric_limits<uint32_t>::max()) {
    throw EngineError::invalid_operation("graph pipeline EXISTS row count exceeds correlation bounds");
  }
  answers.assign(entries.size(), {});
  for (size_t e = 0; e < entries.size(); ++e) {
    const ExistsEntry& entry = entries[e];
    // The caller takes this road only for such subqueries: the rows bind nothing else to key by.
    assert(exists_entry_keys_by_node(entry, rows.slot));
    const CorrelationKeys keys = correlate_node_ids(rows.ids, [&](uint64_t) { take_exists_key(shared); });
    KeyRows key_rows(schema, rows, keys.first_row);
    const std::vector<uint8_t> by_key = answer_exists_keys(view, schema, entry, keys, key_rows, at_epoch, shared, out);
    std::vector<uint8_t>& by_row = answers[e];
    by_row.resize(rows.ids.size());
    for (size_t p = 0; p < by_row.size(); ++p) by_row[p] = row_answer(by_key, keys, p) ? 1 : 0;
  }
  return out;
}

}  // namespace quarvelle
