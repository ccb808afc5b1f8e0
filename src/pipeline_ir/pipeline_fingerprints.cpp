/*
 * Feeds pipelines into 128-bit hashers in a fixed order of fields. The walk starts at
 * feed_pipeline_stages, which feeds the stage count and then each stage under its own tag byte. It
 * comes back to itself through union branches, CALL subqueries and, by way of the hasher's
 * subquery_feed hook, EXISTS subqueries inside expressions. Start values, tags and field order all
 * shape the result, so changing one makes new fingerprints differ from those in cursors already
 * handed out.
 */
#include "pipeline_ir/pipeline_fingerprints.h"

#include <bit>

#include "graph_row_ir/fingerprints.h"
#include "pipeline_ir/expr_rules.h"

namespace quarvelle {

namespace {

// The cast comes before the shift because shifting a 64-bit value by 64 is undefined.
constexpr u128 start_value(uint64_t hi, uint64_t lo) { return (static_cast<u128>(hi) << 64) | lo; }
// Distinct from the graph-row start values, so a pipeline and a graph-row cursor never agree.
constexpr u128 kQueryStart = start_value(0x7069706531716279, 0x6c62272e07bb0142);
constexpr u128 kOrderStart = start_value(0x706970653164726f, 0x62b821756295c58d);
constexpr u128 kOutputStart = start_value(0x706970653174756f, 0x6c62272e07bb0143);
constexpr u128 kParamsStart = start_value(0x706970653172616d, 0x62b821756295c58e);
// Used just for comparing two subqueries in memory; this digest goes into no fingerprint.
constexpr u128 kCompareStart = start_value(0x7069706531636d70, 0x6c62272e07bb0144);

void feed_strings(Fnv128Hasher& h, const std::vector<std::string>& list) {
  // The count marks where a list ends: without it, the lists [a] and [b] fed in turn would look
  // like [a, b] followed by an empty list.
  h.feed_u64(list.size());
  for (const auto& s : list) h.feed_string(s);
}

void feed_opt_expr(Fnv128Hasher& h, const std::optional<GraphRowExpr>& e) {
  // The mark is fed for an absent expression too. Otherwise a stage with only a skip would feed
  // the same as one with only an equal limit.
  h.feed_present(e.has_value());
  if (e) feed_graph_row_expr(h, *e);
}

// The inner query's parameters, page, output settings and options are left out here;
// subquery_feeds_equal adds them for the two queries it is given.
void feed_subquery(Fnv128Hasher& h, const GraphSubqueryStage& s) {
  feed_strings(h, s.import_aliases);
  feed_pipeline_stages(h, s.query->stages);
  feed_strings(h, pipeline_output_names(s.query->stages));
}

void feed_endpoint(Fnv128Hasher& h, const GraphShortestPathEndpoint& ep) {
  if (const auto* a = std::get_if<GraphNodeRef::Alias>(&ep.ref)) {
    h.feed_byte(1);
    h.feed_string(a->alias);
  } else if (const auto* n = std::get_if<GraphNodeRef::NodeId>(&ep.ref)) {
    h.feed_byte(2);
    h.feed_u64(n->id);
  } else if (const auto* k = std::get_if<GraphNodeRef::NodeKey>(&ep.ref)) {
    h.feed_byte(3);
    h.feed_string(k->label);
    h.feed_string(k->key);
  } else {
    h.feed_byte(4);
    // Expr is taken to be the one form left; std::get throws for any other, so a new endpoint form
    // needs its own branch and tag.
    feed_graph_row_expr(h, std::get<GraphNodeRef::Expr>(ep.ref).expr);
  }
}

void feed_stage(Fnv128Hasher& h, const GraphPipelineStage& stage) {
  if (const auto* m = stage.match()) {
    h.feed_byte(1);
    h.feed_byte(m->optional);
    h.feed_u64(m->nodes.size());
    for (const auto& n : m->nodes) feed_graph_node_pattern(h, n);
    h.feed_u64(m->pieces.size());
    for (const auto& p : m->pieces) feed_graph_pattern_piece(h, p);
    feed_opt_expr(h, m->where_);
    feed_opt_expr(h, m->optional_candidate_where);
  } else if (const auto* p = stage.project()) {
    h.feed_byte(2);
    // Enumerators are fed as their value plus one, so value 0 goes in as 1. Reordering the enum
    // changes the fingerprints.
    h.feed_byte(static_cast<uint8_t>(static_cast<uint8_t>(p->kind) + 1));
    h.feed_byte(p->distinct);
    if (p->items.kind == GraphProjectItems::Kind::Star) {
      // Star feeds only its tag; whatever the item list holds beside it has no influence.
      h.feed_byte(1);
    } else {
      h.feed_byte(2);
      h.feed_u64(p->items.items.size());
      for (const auto& item : p->items.items) feed_graph_project_item(h, item);
    }
    feed_opt_expr(h, p->where_);
    h.feed_u64(p->order_by.size());
    for (const auto& item : p->order_by) feed_graph_order_item(h, item);
    feed_opt_expr(h, p->skip);
    feed_opt_expr(h, p->limit);
  } else if (const auto* u = stage.union_stage()) {
    h.feed_byte(3);
    h.feed_byte(u->all);
    h.feed_u64(u->branches.size());
    for (const auto& b : u->branches) {
      feed_pipeline_stages(h, b.stages);
      feed_strings(h, pipeline_output_names(b.stages));
    }
  } else if (const auto* s = stage.shortest_path()) {
    h.feed_byte(4);
    h.feed_byte(s->optional);
    h.feed_string(s->output_path_alias);
    h.feed_byte(static_cast<uint8_t>(static_cast<uint8_t>(s->mode) + 1));
    feed_endpoint(h, s->from);
    feed_endpoint(h, s->to);
    h.feed_byte(static_cast<uint8_t>(static_cast<uint8_t>(s->direction) + 1));
    feed_strings(h, s->edge_label_filter);
    h.feed_u64(s->min_hops);
    h.feed_u64(s->max_hops);
    h.feed_present(s->weight_field.has_value());
    if (s->weight_field) h.feed_string(*s->weight_field);
    h.feed_present(s->max_cost.has_value());
    // Fed as raw bits, so 0.0 and -0.0 give different fingerprints.
    if (s->max_cost) h.feed_u64(std::bit_cast<uint64_t>(*s->max_cost));
    h.feed_present(s->max_paths.has_value());
    if (s->max_paths) h.feed_u64(*s->max_paths);
  } else {
    // Relies on a call being the only stage type left. A new stage type needs a branch above this
    // one, since the pointer is dereferenced without a test.
    const auto& c = *stage.call();
    h.feed_byte(5);
    feed_subquery(h, c);
  }
}

void feed_rest(Fnv128Hasher& h, const GraphPipelineQuery& q) {
  feed_graph_params(h, q.params);
  h.feed_present(q.at_epoch.has_value());
  if (q.at_epoch) h.feed_i64(*q.at_epoch);
  h.feed_u64(q.page.skip);
  h.feed_u64(q.page.limit);
  h.feed_present(q.page.cursor.has_value());
  if (q.page.cursor) h.feed_string(*q.page.cursor);
  h.feed_byte(static_cast<uint8_t>(q.output.mode));
  h.feed_byte(q.output.compact_rows);
  h.feed_byte(q.output.include_vectors);
  const GraphPipelineOptions& o = q.options;
  // The fields are listed by hand: an option missing here would let two subqueries that differ
  // only in it compare equal. The explicit uint64_t on max_path_hops gives the braced list a
  // single element type.
  for (uint64_t v : {o.max_rows, o.max_pipeline_rows, o.max_groups, o.max_collect_items, o.max_union_branches,
                     o.max_subquery_invocations, o.max_subquery_depth, o.max_shortest_path_pairs,
                     o.max_intermediate_bindings, o.max_frontier, uint64_t{o.max_path_hops}, o.max_paths_per_start,
                     o.max_order_materialization, o.max_skip, o.max_cursor_bytes, o.max_query_bytes,
                     o.max_param_bytes, o.max_ast_depth, o.max_literal_items}) {
    h.feed_u64(v);
  }
  h.feed_byte(o.allow_full_scan);
  h.feed_byte(o.include_plan);
  h.feed_byte(o.profile);
}

}  // namespace

void feed_pipeline_stages(Fnv128Hasher& h, const std::vector<GraphPipelineStage>& stages) {
  // Expressions reach their EXISTS subqueries through the hasher.
  const auto saved = h.subquery_feed;
  // Must be set before the first stage is fed, as any expression in it may hold an EXISTS.
  h.subquery_feed = &feed_subquery;
  h.feed_u64(stages.size());
  for (const auto& s : stages) feed_stage(h, s);
  // Puts back the caller's hook, so a nested call leaves the outer walk's setting intact.
  h.subquery_feed = saved;
}

PipelineFingerprints compute_pipeline_fingerprints(const GraphPipelineQuery& query,
                                                   const std::vector<std::string>& output_columns,
                                                   const std::vector<std::pair<std::string, PropValue>>& params,
                                                   uint64_t order_item_count) {
  PipelineFingerprints out;
  Fnv128Hasher q(kQueryStart);
  feed_pipeline_stages(q, query.stages);
  out.query = q.value();

  Fnv128Hasher o(kOrderStart);
  // Sort expressions are fed here without passing through feed_pipeline_stages, so the hook has to
  // be set by hand.
  o.subquery_feed = &feed_subquery;
  o.feed_u64(order_item_count);
  // Only the last stage can supply the sort items. If it is not a projection, or there are no
  // stages, the caller's count alone is hashed. The test also guards back(), which is undefined on
  // an empty vector.
  if (!query.stages.empty()) {
    if (const auto* p = query.stages.back().project()) {
      o.feed_u64(p->order_by.size());
      for (const auto& item : p->order_by) feed_graph_order_item(o, item);
    }
  }
  out.order = o.value();

  Fnv128Hasher w(kOutputStart);
  feed_strings(w, output_columns);
  w.feed_byte(static_cast<uint8_t>(query.output.mode));
  w.feed_byte(query.output.include_vectors);
  out.output = w.value();

  Fnv128Hasher p(kParamsStart);
  // Entries are hashed in the order given, so the same values in another order yield another
  // fingerprint.
  p.feed_u64(params.size());
  for (const auto& [name, value] : params) {
    p.feed_string(name);
    feed_graph_param_value(p, value);
  }
  out.params = p.value();
  return out;
}

// Decides by digest and not field by field. Since floats go in as bits here, equality inside an
// EXISTS differs from graph_row_exprs_equal outside it, where 0.0 equals -0.0.
bool subquery_feeds_equal(const GraphPipelineQuery& a, const GraphPipelineQuery& b) {
  auto digest = [](const GraphPipelineQuery& q) {
    Fnv128Hasher h(kCompareStart);
    feed_pipeline_stages(h, q.stages);
    feed_rest(h, q);
    return h.value();
  };
  return digest(a) == digest(b);
}

}  // namespace quarvelle
