/*
 * Reduces a lowered graph-row query to four 128-bit hashes: query, order, output and parameters.
 * compute_graph_row_fingerprints starts one hasher for each and passes it down through feed
 * functions that follow the structure of the query; the hasher is the state they share. Lists are
 * preceded by their count, optional parts by a presence mark and variants by a tag, so that
 * different structures do not feed the same sequence. The order of the feeds is part of the
 * result: moving, adding or dropping one changes the fingerprints of unchanged queries.
 */
#include "graph_row_ir/fingerprints.h"

#include <bit>

#include "core/overloaded.h"

namespace quarvelle {

namespace {

using K = GraphRowExpr::Kind;

// Fixed start values, one per fingerprint, so that equal inputs give different fingerprints.
constexpr u128 start_value(uint64_t hi, uint64_t lo) { return (static_cast<u128>(hi) << 64) | lo; }
constexpr u128 kQueryStart = start_value(0x6c62272e07bb0142, 0x62b821756295c58d);
constexpr u128 kOrderStart = start_value(0x6c62272e07bb0142, 0x62b821756295c58e ^ 0x4f52444552ull);
constexpr u128 kOutputStart = start_value(0x6c62272e07bb0142 ^ 0x4f5554ull, 0x62b821756295c58d);
constexpr u128 kParamsStart = start_value(0x6c62272e07bb0142 ^ 0x504152414d53ull, 0x62b821756295c58d ^ 1);

// The bits are fed and not the numeric value, so 0.0 and -0.0 feed differently although they
// compare equal.
void feed_f64(Fnv128Hasher& h, double v) { h.feed_u64(std::bit_cast<uint64_t>(v)); }
void feed_f32(Fnv128Hasher& h, float v) {
  const uint32_t bits = std::bit_cast<uint32_t>(v);
  // Highest byte first, whatever the machine's byte order: 1.0f has the bits 0x3f800000 and feeds
  // 3f, 80, 00, 00.
  for (int i = 3; i >= 0; --i) h.feed_byte(static_cast<uint8_t>(bits >> (8 * i)));
}

void feed_strings(Fnv128Hasher& h, const std::vector<std::string>& list) {
  // The count keeps neighbouring lists apart. ["a"] then ["b", "c"] feeds 1, a, 2, b, c, while
  // ["a", "b"] then ["c"] feeds 2, a, b, 1, c; without counts both would feed a, b, c.
  h.feed_u64(list.size());
  for (const auto& s : list) h.feed_string(s);
}

void feed_opt_string(Fnv128Hasher& h, const std::optional<std::string>& s) {
  // The mark keeps an absent string apart from a present but empty one.
  h.feed_present(s.has_value());
  if (s) h.feed_string(*s);
}

// Used for the ends of ranges, where an open end must not feed the same as an end at 0.
void feed_opt_number(Fnv128Hasher& h, const std::optional<int64_t>& v) {
  h.feed_present(v.has_value());
  if (v) h.feed_i64(*v);
}

void feed_opt_f32(Fnv128Hasher& h, const std::optional<float>& v) {
  h.feed_present(v.has_value());
  if (v) feed_f32(h, *v);
}

void feed_opt_expr(Fnv128Hasher& h, const std::optional<GraphRowExpr>& e) {
  h.feed_present(e.has_value());
  if (e) feed_graph_row_expr(h, *e);
}

// The first byte is 0 for an open end, 1 for an inclusive bound and 2 for an exclusive one: "at
// least 5" feeds 1 and then the value 5, "more than 5" feeds 2 and then the same value.
void feed_bound(Fnv128Hasher& h, const std::optional<FilterBound>& b) {
  if (!b) {
    h.feed_byte(0);
    return;
  }
  h.feed_byte(b->inclusive() ? 1 : 2);
  feed_graph_param_value(h, b->value);
}

// The order of the values counts: [1, 2] and [2, 1] feed differently.
void feed_values(Fnv128Hasher& h, const std::vector<PropValue>& values) {
  h.feed_u64(values.size());
  for (const auto& v : values) feed_graph_param_value(h, v);
}

// Both filter kinds: a tag equal to the variant position, then the fields in declared order.
template <class Filter>
void feed_filter(Fnv128Hasher& h, const Filter& filter) {
  // Reordering the alternatives of a filter's variant changes this tag, and with it the
  // fingerprint of queries that use them.
  h.feed_tag(static_cast<uint8_t>(filter.node().index()));
  // One visitor serves both filter types: And, Or and Not come from the Filter type itself, and a
  // case whose alternative the variant lacks is not used.
  std::visit(Overloaded{
                 [&](const FilterPropertyEquals& f) {
                   h.feed_string(f.key);
                   feed_graph_param_value(h, f.value);
                 },
                 [&](const FilterPropertyIn& f) {
                   h.feed_string(f.key);
                   feed_values(h, f.values);
                 },
                 [&](const FilterPropertyRange& f) {
                   h.feed_string(f.key);
                   feed_bound(h, f.lower);
                   feed_bound(h, f.upper);
                 },
                 [&](const FilterPropertyExists& f) { h.feed_string(f.key); },
                 [&](const FilterPropertyMissing& f) { h.feed_string(f.key); },
                 [&](const FilterUpdatedAtRange& f) {
                   feed_opt_number(h, f.lower_ms);
                   feed_opt_number(h, f.upper_ms);
                 },
                 [&](const EdgeFilter::WeightRange& f) {
                   feed_opt_f32(h, f.lower);
                   feed_opt_f32(h, f.upper);
                 },
                 [&](const EdgeFilter::ValidAt& f) { h.feed_i64(f.epoch_ms); },
                 [&](const EdgeFilter::ValidFromRange& f) {
                   feed_opt_number(h, f.lower_ms);
                   feed_opt_number(h, f.upper_ms);
                 },
                 [&](const EdgeFilter::ValidToRange& f) {
                   feed_opt_number(h, f.lower_ms);
                   feed_opt_number(h, f.upper_ms);
                 },
                 [&](const typename Filter::And& f) {
                   // Without the count, And(And(a), b) and And(And(a, b)) would both feed two And
                   // tags, a, b. The children keep their order, so swapping two of them changes
                   // the fingerprint even though the filter selects the same.
                   h.feed_u64(f.children.size());
                   for (const auto& c : f.children) feed_filter(h, c);
                 },
                 [&](const typename Filter::Or& f) {
                   h.feed_u64(f.children.size());
                   for (const auto& c : f.children) feed_filter(h, c);
                 },
                 [&](const typename Filter::Not& f) { feed_filter(h, f.child()); },
             },
             filter.node());
}

template <class Filter>
void feed_opt_filter(Fnv128Hasher& h, const std::optional<Filter>& f) {
  h.feed_present(f.has_value());
  if (f) feed_filter(h, *f);
}

void feed_property_selection(Fnv128Hasher& h, const PropertySelection& p) {
  h.feed_byte(static_cast<uint8_t>(p.kind));
  // Keys are fed only for the kind that uses them, so keys left in a selection of another kind
  // have no effect.
  if (p.kind == PropertySelection::Kind::Keys) feed_strings(h, p.keys);
}

void feed_node_selection(Fnv128Hasher& h, const GraphSelectedNodeProjection& s) {
  // The leading byte is 0 for a node, 1 for an edge and 2 for a path selection, which keeps
  // selections apart whose flags happen to match.
  h.feed_byte(0);
  h.feed_byte(s.id);
  h.feed_byte(s.labels);
  h.feed_byte(s.key);
  feed_property_selection(h, s.props);
  h.feed_byte(s.weight);
  h.feed_byte(s.created_at);
  h.feed_byte(s.updated_at);
  h.feed_byte(static_cast<uint8_t>(s.vectors));
}

void feed_edge_selection(Fnv128Hasher& h, const GraphSelectedEdgeProjection& s) {
  h.feed_byte(1);
  h.feed_byte(s.id);
  h.feed_byte(s.from);
  h.feed_byte(s.to);
  h.feed_byte(s.label);
  feed_property_selection(h, s.props);
  h.feed_byte(s.weight);
  h.feed_byte(s.created_at);
  h.feed_byte(s.updated_at);
  h.feed_byte(s.valid_from);
  h.feed_byte(s.valid_to);
}

void feed_projection(Fnv128Hasher& h, const GraphProjectionMode& m) {
  h.feed_byte(static_cast<uint8_t>(m.kind));
  // The form counts only for Element and the selection only for Selected; in other modes these
  // fields may hold anything without changing the result.
  if (m.kind == GraphProjectionMode::Kind::Element) h.feed_byte(static_cast<uint8_t>(m.form));
  if (m.kind != GraphProjectionMode::Kind::Selected) return;
  std::visit(Overloaded{[&](const GraphSelectedNodeProjection& s) { feed_node_selection(h, s); },
                        [&](const GraphSelectedEdgeProjection& s) { feed_edge_selection(h, s); },
                        [&](const GraphSelectedPathProjection& s) {
                          h.feed_byte(2);
                          h.feed_byte(s.node_ids);
                          h.feed_byte(s.edge_ids);
                          // The mark tells a path selection without a node selection from one
                          // whose node selection has all its flags off.
                          h.feed_present(s.nodes.has_value());
                          if (s.nodes) feed_node_selection(h, *s.nodes);
                          h.feed_present(s.edges.has_value());
                          if (s.edges) feed_edge_selection(h, *s.edges);
                        }},
             m.selection);
}

// The fixed tags of the expression feed (the last seven do not follow the variant order).
uint8_t expr_tag(K kind) {
  // Kinds not listed use their enum value as tag. A new kind must not take a value from 16 to 22,
  // nor shift the default kinds behind it, or existing expressions get other tags.
  switch (kind) {
    case K::Unary: return 16;
    case K::Binary: return 17;
    case K::IsNull: return 18;
    case K::IsNotNull: return 19;
    case K::Case: return 20;
    case K::AggregateCall: return 21;
    case K::ExistsSubquery: return 22;
    default: return static_cast<uint8_t>(kind);
  }
}

void feed_fixed_path(Fnv128Hasher& h, const GraphRowFixedPath& p) {
  // The count marks where the variable number of scope positions ends.
  h.feed_u64(p.scope.size());
  for (uint64_t s : p.scope) h.feed_u64(s);
  h.feed_string(p.alias);
  feed_strings(h, p.node_aliases);
  h.feed_u64(p.edge_pieces.size());
  for (uint64_t e : p.edge_pieces) h.feed_u64(e);
  h.feed_u64(p.after_piece_index);
}

}  // namespace

void feed_graph_param_value(Fnv128Hasher& h, const PropValue& v) {
  // The kind goes first, so a signed 1 and an unsigned 1 differ, and null, which feeds nothing
  // more, differs from an empty string. The tag is the enum value, so reordering PropKind changes
  // the results.
  h.feed_tag(static_cast<uint8_t>(v.kind()));
  switch (v.kind()) {
    case PropKind::Null: return;
    case PropKind::Bool: h.feed_byte(v.as_bool()); return;
    case PropKind::Int: h.feed_i64(v.as_int()); return;
    case PropKind::UInt: h.feed_u64(v.as_uint()); return;
    case PropKind::Float: feed_f64(h, v.as_float()); return;
    case PropKind::String: h.feed_string(v.as_string()); return;
    case PropKind::Bytes:
      h.feed_u64(v.as_bytes().size());
      h.feed_bytes(v.as_bytes());
      return;
    case PropKind::Array: feed_values(h, v.as_array()); return;
    case PropKind::Map:
      h.feed_u64(v.as_map().size());
      // Entries are fed in the order as_map yields them, so the result depends on that order.
      for (const auto& [k, item] : v.as_map()) {
        h.feed_string(k);
        feed_graph_param_value(h, item);
      }
      return;
  }
}

void feed_graph_row_expr(Fnv128Hasher& h, const GraphRowExpr& e) {
  // A parent is fed before its children, so the structure of the tree is part of the sequence.
  // Kinds with a fixed number of children, such as Unary and Binary, need no count.
  h.feed_tag(expr_tag(e.kind));
  auto children = [&](size_t from) {
    h.feed_u64(e.children.size() - from);
    for (size_t i = from; i < e.children.size(); ++i) feed_graph_row_expr(h, e.children[i]);
  };
  switch (e.kind) {
    case K::Null: return;
    case K::Bool: h.feed_byte(e.b); return;
    case K::Int: h.feed_i64(e.i); return;
    case K::UInt: h.feed_u64(e.u); return;
    case K::Float: feed_f64(h, e.f); return;
    // These three feed only their text; the tag keeps the string "a", the parameter a and the
    // alias a apart. A parameter contributes its name and not its value, so an expression feeds
    // the same when only the value changes.
    case K::String:
    case K::Param:
    case K::Binding: h.feed_string(e.text); return;
    case K::Bytes:
      h.feed_u64(e.bytes.size());
      h.feed_bytes(e.bytes);
      return;
    case K::List: children(0); return;
    case K::Map:
      h.feed_u64(e.children.size());
      // map_keys runs parallel to children: entry i is named by map_keys[i], so both must have the
      // same length.
      for (size_t i = 0; i < e.children.size(); ++i) {
        h.feed_string(e.map_keys[i]);
        feed_graph_row_expr(h, e.children[i]);
      }
      return;
    case K::Property:
      h.feed_string(e.text);
      h.feed_string(e.key);
      return;
    case K::NodeField:
    case K::EdgeField:
    case K::PathField:
      h.feed_string(e.text);
      h.feed_byte(e.code);
      return;
    case K::Function:
      h.feed_byte(e.code);
      // The number of arguments varies by function and call, so the count goes in with them.
      children(0);
      return;
    case K::Unary:
      h.feed_byte(e.code);
      feed_graph_row_expr(h, e.children.at(0));
      return;
    case K::Binary:
      h.feed_byte(e.code);
      feed_graph_row_expr(h, e.children.at(0));
      feed_graph_row_expr(h, e.children.at(1));
      return;
    case K::IsNull:
    case K::IsNotNull: feed_graph_row_expr(h, e.children.at(0)); return;
    case K::MapEntry:
      h.feed_string(e.key);
      feed_graph_row_expr(h, e.children.at(0));
      return;
    case K::Case: {
      size_t i = 0;
      // The two marks give the children their roles. Three children can be an operand and one
      // branch, or one branch and an ELSE; without the marks, equal children would feed the same
      // in both cases.
      h.feed_present(e.has_operand);
      if (e.has_operand) feed_graph_row_expr(h, e.children.at(i++));
      const size_t end = e.children.size() - (e.has_else ? 1 : 0);
      // Feeds the number of branches, not of children: without an operand, two branches and an
      // ELSE make 5 children, so end is 4, i is 0 and the count is 2.
      h.feed_u64((end - i) / 2);
      for (; i + 2 <= end; i += 2) {
        feed_graph_row_expr(h, e.children[i]);
        feed_graph_row_expr(h, e.children[i + 1]);
      }
      h.feed_present(e.has_else);
      if (e.has_else) feed_graph_row_expr(h, e.children.back());
      return;
    }
    case K::AggregateCall:
      h.feed_byte(e.code);
      h.feed_byte(e.distinct);
      // A call without an argument feeds only the absent mark, which keeps it apart from a call
      // with one.
      h.feed_present(!e.children.empty());
      if (!e.children.empty()) feed_graph_row_expr(h, e.children[0]);
      return;
    case K::ExistsSubquery:
      // Graph-row lowering refuses EXISTS, so no lowered query holds one; a pipeline's feed
      // supplies the stages.
      if (h.subquery_feed != nullptr && e.subquery) h.subquery_feed(h, *e.subquery);
      return;
  }
}

void feed_graph_node_pattern(Fnv128Hasher& h, const GraphNodePattern& p) {
  h.feed_string(p.alias);
  // A pattern without a label filter differs from one whose filter has an empty label list.
  h.feed_present(p.label_filter.has_value());
  if (p.label_filter) {
    h.feed_byte(static_cast<uint8_t>(p.label_filter->mode));
    feed_strings(h, p.label_filter->labels);
  }
  // Ids and keys are fed as they stand in the pattern, without sorting or removing duplicates, so
  // the same ids in another order give another fingerprint.
  h.feed_u64(p.ids.size());
  for (uint64_t id : p.ids) h.feed_u64(id);
  h.feed_u64(p.keys.size());
  for (const auto& k : p.keys) {
    h.feed_string(k.label);
    h.feed_string(k.key);
  }
  feed_opt_filter(h, p.filter);
}

void feed_graph_pattern_piece(Fnv128Hasher& h, const GraphPatternPiece& piece) {
  // The tag is the position in the variant of pieces, so that order must stay fixed too.
  h.feed_tag(static_cast<uint8_t>(piece.piece.index()));
  if (const auto* e = piece.edge()) {
    feed_opt_string(h, e->alias);
    h.feed_string(e->from_alias);
    h.feed_string(e->to_alias);
    h.feed_byte(static_cast<uint8_t>(e->direction));
    feed_strings(h, e->label_filter);
    feed_opt_filter(h, e->filter);
  } else if (const auto* g = piece.optional()) {
    // The count tells how many of the pieces that follow belong to the group; nested groups come
    // back through this function.
    h.feed_u64(g->pieces.size());
    for (const auto& p : g->pieces) feed_graph_pattern_piece(h, p);
    feed_opt_expr(h, g->where_);
  } else {
    // Neither an edge nor an optional group, so the piece is taken to be variable-length and the
    // pointer is used unchecked. A further piece kind needs its own branch before this one.
    const auto& v = *piece.variable_length();
    feed_opt_string(h, v.path_alias);
    feed_opt_string(h, v.edge_alias);
    h.feed_string(v.from_alias);
    h.feed_string(v.to_alias);
    h.feed_byte(static_cast<uint8_t>(v.direction));
    feed_strings(h, v.label_filter);
    feed_opt_filter(h, v.filter);
    h.feed_byte(v.min_hops);
    h.feed_byte(v.max_hops);
  }
}

void feed_graph_project_item(Fnv128Hasher& h, const GraphProjectItem& item) {
  feed_graph_row_expr(h, item.expr);
  // The alias counts as well: renaming a returned item changes the output fingerprint even if its
  // expression stays the same.
  feed_opt_string(h, item.alias);
  feed_projection(h, item.projection);
}

void feed_graph_order_item(Fnv128Hasher& h, const GraphOrderItem& item) {
  feed_graph_row_expr(h, item.expr);
  h.feed_byte(static_cast<uint8_t>(item.direction));
}

// Splitting the query into four lets a difference be placed: reversing a sort direction changes
// order and leaves query, output and params as they were.
GraphRowFingerprints compute_graph_row_fingerprints(const LoweredGraphRowQuery& q, int64_t effective_at_epoch,
                                                    uint64_t original_skip) {
  GraphRowFingerprints out;
  {
    Fnv128Hasher h(kQueryStart);
    // The epoch and the skip come from the arguments and not from q, so the same lowered query at
    // another epoch gets another query fingerprint.
    h.feed_i64(effective_at_epoch);
    h.feed_u64(original_skip);
    // No limit and a limit of 0 must differ, hence the mark before the number.
    h.feed_present(q.row_limit.has_value());
    if (q.row_limit) h.feed_u64(*q.row_limit);
    h.feed_u64(q.nodes.size());
    for (const auto& n : q.nodes) feed_graph_node_pattern(h, n);
    // As requested: a changed parameter inside an optional group's predicate is the params
    // fingerprint's difference, not the query's.
    h.feed_u64(q.requested_pieces.size());
    for (const auto& p : q.requested_pieces) feed_graph_pattern_piece(h, p);
    h.feed_u64(q.fixed_paths.size());
    for (const auto& fp : q.fixed_paths) feed_fixed_path(h, fp);
    h.feed_u64(q.edge_ids_by_alias.size());
    for (const auto& [name, ids] : q.edge_ids_by_alias) {
      h.feed_string(name);
      // The count separates the ids of one alias from the name of the next.
      h.feed_u64(ids.size());
      for (uint64_t id : ids) h.feed_u64(id);
    }
    feed_opt_expr(h, q.where_);
    out.query = h.value();
  }
  {
    Fnv128Hasher h(kOrderStart);
    h.feed_u64(q.order_by.size());
    for (const auto& item : q.order_by) feed_graph_order_item(h, item);
    out.order = h.value();
  }
  {
    Fnv128Hasher h(kOutputStart);
    // When no return items were requested only the absent mark goes in; the column names below are
    // fed in both cases.
    h.feed_present(q.requested_return_items.has_value());
    if (q.requested_return_items) {
      h.feed_u64(q.requested_return_items->size());
      for (const auto& item : *q.requested_return_items) feed_graph_project_item(h, item);
    }
    feed_strings(h, q.column_names);
    h.feed_byte(static_cast<uint8_t>(q.output.mode));
    h.feed_byte(q.output.include_vectors);
    out.output = h.value();
  }
  {
    Fnv128Hasher h(kParamsStart);
    // Parameter values enter here, while a parameter reference inside an expression feeds just its
    // name.
    feed_graph_params(h, q.params);
    out.params = h.value();
  }
  return out;
}

}  // namespace quarvelle
