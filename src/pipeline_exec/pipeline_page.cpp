// Paging resolution, run fingerprints, cursor checks and the final page of a native run.
#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/bounds.h"
#include "core/engine_error.h"
#include "graph_row/cursor_check.h"
#include "graph_row/projection.h"
#include "graph_row/sort_atom.h"
#include "graph_row_exec/frontier_expansion.h"
#include "graph_row_exec/hydration.h"
#include "pipeline_exec/pipeline_explain.h"
#include "graph_row_ir/return_items.h"
#include "pipeline_exec/pipeline_run.h"
#include "pipeline_exec/pipeline_subquery.h"
#include "pipeline_exec/pipeline_union.h"
#include "pipeline_ir/stage_schema.h"

namespace quarvelle {

namespace {

// The fixed starting state of every run digest.
constexpr u128 kRunDigestStart = (static_cast<u128>(0x7069706531726e66) << 64) | 0x6c62272e07bb0145;

// Faults found in a cursor's own content leave through here as invalid_cursor, while exceeded
// limits and broken internal agreements in this code throw other errors, so a caller can tell a
// bad cursor from a failed run.
[[noreturn]] void bad_cursor(std::string message) { throw EngineError::invalid_cursor(std::move(message)); }

bool listed(const std::vector<BindingSlot>& slots, BindingSlot slot) {
  return std::find(slots.begin(), slots.end(), slot) != slots.end();
}

// A path atom read from a cursor carries its hop count and both id lists separately, so they can
// disagree. A path of 2 hops must have 2 edge ids and 3 node ids; a path of 0 hops still has one
// node. Atoms of other kinds pass untouched.
void check_path_atom(const SortAtom& atom) {
  if (atom.kind() != SortAtomKind::Path) return;
  const PathAtom& p = *std::get<Box<PathAtom>>(atom.storage);
  if (p.hop_count != p.edge_ids.size()) bad_cursor("cursor path sort atom hop count does not match edge count");
  if (p.node_ids.size() != p.hop_count + 1) bad_cursor("cursor path sort atom node count must equal edge count plus one");
}

// Tells whether an atom of this kind could stand for a value of the slot. `element_scalar` marks a
// scalar column that may hold nodes, edges or paths: there a NodeId atom fits, while in a plain
// scalar column it is refused.
bool logical_atom_fits(const SortAtom& atom, const BindingSlotEntry& e, bool element_scalar) {
  switch (atom.kind()) {
    // A null carries no kind of its own, so the slot's nullability alone decides, whatever the
    // slot kind.
    case SortAtomKind::Null:
      return e.nullable;
    case SortAtomKind::Bool:
    case SortAtomKind::Numeric:
    case SortAtomKind::String:
    case SortAtomKind::Bytes:
    case SortAtomKind::List:
    case SortAtomKind::Map:
      return e.kind == BindingSlotKind::Scalar;
    case SortAtomKind::NodeId:
      return e.kind == BindingSlotKind::Node || (e.kind == BindingSlotKind::Scalar && element_scalar);
    case SortAtomKind::EdgeId:
      // A hidden occurrence slot may stand for an edge or, in the Path case below, a path, but not
      // for a node.
      return e.kind == BindingSlotKind::Edge || e.kind == BindingSlotKind::HiddenOccurrence ||
             (e.kind == BindingSlotKind::Scalar && element_scalar);
    case SortAtomKind::Path:
      return e.kind == BindingSlotKind::Path || e.kind == BindingSlotKind::HiddenOccurrence ||
             (e.kind == BindingSlotKind::Scalar && element_scalar);
  }
  return false;
}

// Keeps the order of `return_items`: project_rows_by_sidecar replaces projections in this list by
// position.
std::vector<BoundProjectItem> output_items(const ValidatedGraphPipeline& pipeline) {
  std::vector<BoundProjectItem> items;
  items.reserve(pipeline.return_items.size());
  for (const BoundReturnItem& item : pipeline.return_items) items.push_back({item.expr, item.projection});
  return items;
}

// Walks every node and edge inside a value (lists, maps and paths included) with an explicit
// stack, so that any nesting is walked safely.
template <class OnNode, class OnEdge>
void for_each_element(GraphExprValue& root, OnNode&& on_node, OnEdge&& on_edge) {
  // The stack points into the value itself, so the callbacks may fill in an element but must not
  // add or remove list or map entries. Entries pushed last are visited first; neither caller here
  // depends on the order.
  std::vector<GraphExprValue*> stack{&root};
  while (!stack.empty()) {
    GraphExprValue* v = stack.back();
    stack.pop_back();
    switch (v->kind()) {
      case ExprKind::List:
        // The alternatives are taken by number, so 7 to 11 must keep matching the order of the
        // value's variant; std::get throws when the numbered alternative is not the active one.
        for (GraphExprValue& e : std::get<7>(v->storage)) stack.push_back(&e);
        break;
      case ExprKind::Map:
        for (auto& entry : std::get<8>(v->storage)) stack.push_back(&entry.second);
        break;
      case ExprKind::Node:
        on_node(std::get<9>(v->storage));
        break;
      case ExprKind::Edge:
        on_edge(std::get<10>(v->storage));
        break;
      case ExprKind::Path: {
        // Nodes and edges of a path are handed over directly rather than pushed, since they are
        // elements and not expression values.
        BoundPath& path = *std::get<11>(v->storage);
        for (BoundNode& n : path.nodes) on_node(n);
        for (BoundEdge& e : path.edges) on_edge(e);
        break;
      }
      default:
        break;
    }
  }
}

// Nodes, edges and paths that reach the output through scalar columns (computed items,
// collected lists) carry ids only: they are loaded here, each element once for the page, with
// every field an element output can show.
// `shown`: some row shows its elements whatever the output mode (a union branch's element or
// selected projection of such a column).
void hydrate_scalar_elements(const ReadView& view, const ValidatedGraphPipeline& pipeline,
                             std::vector<BindingRow>& page, bool shown = false) {
  // In Ids mode the ids already present are enough, so nothing is loaded unless a branch
  // projection shows more.
  if (pipeline.element_scalar_slots.empty() || (pipeline.output.mode == GraphOutputMode::Ids && !shown)) return;
  std::vector<uint64_t> node_ids, edge_ids;
  for (BindingRow& row : page) {
    for (const BindingSlot& s : pipeline.element_scalar_slots) {
      if (s.kind != BindingSlotKind::Scalar || s.slot_index >= row.scalars.size()) continue;
      RowScalarSlot& slot = row.scalars[s.slot_index];
      if (slot.state != SlotState::Bound) continue;
      // First of two walks: it gathers the ids of elements that have no loaded value yet. Elements
      // already loaded are left alone here and in the second walk.
      for_each_element(
          slot.value, [&](BoundNode& n) { if (!n.value) node_ids.push_back(n.id); },
          [&](BoundEdge& e) { if (!e.value) edge_ids.push_back(e.id); });
    }
  }
  if (node_ids.empty() && edge_ids.empty()) return;
  // Sorting and removing repeats gives one load per element and also the order the binary searches
  // below need. Ids 7, 3, 7 become 3, 7, and the element with id 7 is then found at index 1.
  for (std::vector<uint64_t>* ids : {&node_ids, &edge_ids}) {
    std::sort(ids->begin(), ids->end());
    ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  }
  // Edges are loaded through ordinary row hydration, which needs a schema: one edge slot, one row
  // per id. The alias "e" must be the same one `edge_needs` is keyed by below.
  BindingSchema edges_schema;
  assign_binding_slot(edges_schema, "e", BindingSlotKind::Edge, false);
  std::vector<BindingRow> edge_rows;
  edge_rows.reserve(edge_ids.size());
  // Row i carries edge id i of the sorted list; `loaded_edge` depends on that pairing.
  for (uint64_t id : edge_ids) {
    BindingRow r(edges_schema.counts());
    bind_edge_slot(r.edges, 0, BindingSlotKind::Edge, BoundEdge::id_only(id));
    edge_rows.push_back(std::move(r));
  }
  // Whole elements are requested because the final projection picks the fields later. Vectors are
  // the exception and are loaded only when the output options include them.
  NodeNeed nn;
  nn.props = PropertySelection::all();
  nn.key = true;
  nn.created_at = true;
  nn.vectors = pipeline.output.include_vectors ? VectorSelection::Both : VectorSelection::None;
  const std::vector<BindingRow> node_rows = load_node_rows(view, node_ids, nn);
  ProjectionNeedSet edge_needs;
  EdgeNeed& en = edge_needs.edges["e"];
  en.props = PropertySelection::all();
  en.created_at = true;
  if (!edge_rows.empty()) hydrate_binding_rows(view, edge_rows, edges_schema, edge_needs);
  // The position of an id in the sorted list is also its row in `node_rows`. An id that was not
  // gathered gives null.
  const auto loaded_node = [&](uint64_t id) -> const BoundNode* {
    const auto it = std::lower_bound(node_ids.begin(), node_ids.end(), id);
    return it == node_ids.end() || *it != id ? nullptr : &node_rows[it - node_ids.begin()].nodes[0].value;
  };
  const auto loaded_edge = [&](uint64_t id) -> const BoundEdge* {
    const auto it = std::lower_bound(edge_ids.begin(), edge_ids.end(), id);
    return it == edge_ids.end() || *it != id ? nullptr : &edge_rows[it - edge_ids.begin()].edges[0].value;
  };
  // Second walk, over the same slots under the same conditions as the first, so each gathered id
  // meets its loaded element.
  for (BindingRow& row : page) {
    for (const BindingSlot& s : pipeline.element_scalar_slots) {
      if (s.kind != BindingSlotKind::Scalar || s.slot_index >= row.scalars.size()) continue;
      RowScalarSlot& slot = row.scalars[s.slot_index];
      if (slot.state != SlotState::Bound) continue;
      for_each_element(
          slot.value,
          [&](BoundNode& n) {
            // An element whose load produced no value keeps its bare id rather than failing the
            // page.
            if (const BoundNode* l = n.value ? nullptr : loaded_node(n.id); l && l->value) n.value = l->value;
          },
          [&](BoundEdge& e) {
            if (const BoundEdge* l = e.value ? nullptr : loaded_edge(e.id); l && l->value) e.value = l->value;
          });
    }
  }
}

// The rows of a union keep the output projections of the branch each came from: the page loads
// every element once with what any of its rows shows of it, then projects each row by its own
// branch's projections.
void project_rows_by_sidecar(const ReadView& view, const ValidatedGraphPipeline& pipeline, std::vector<BindingRow>& page,
                             const std::vector<RowProjectionSidecar>& sidecars,
                             std::vector<std::vector<GraphRowValue>>& out) {
  const size_t items = pipeline.return_items.size();
  std::vector<const std::vector<GraphProjectionMode>*> shapes;
  bool plain = false;
  // A null sidecar means the row uses the pipeline's own projections; any other names the
  // projection list of its branch.
  for (const RowProjectionSidecar& sidecar : sidecars) {
    if (!sidecar) {
      plain = true;
      continue;
    }
    // The lists are indexed by return item further down, so a length mismatch has to stop the run
    // here.
    if (sidecar->size() != items) {
      throw EngineError::invalid_operation(fmt::format(
          "graph pipeline row projection sidecar has {} projection(s), expected {}", sidecar->size(), items));
    }
    // Lists are told apart by address, not by content: rows pointing to one list add one shape,
    // and two equal lists at different addresses are handled as two.
    if (std::find(shapes.begin(), shapes.end(), sidecar.get()) == shapes.end()) shapes.push_back(sidecar.get());
  }
  ProjectionNeedSet needs;
  // The pipeline's own needs count only when some row on the page is projected by them.
  if (plain) merge_projection_needs(needs, pipeline.output_needs, NeedClass::Output);
  bool scalar_elements_shown = false;
  for (const std::vector<GraphProjectionMode>* shape : shapes) {
    // Needs are collected afresh for each shape and finalized before they join the common set.
    ProjectionNeedSet fresh;
    for (size_t i = 0; i < items && i < pipeline.return_item_requests.size(); ++i) {
      const GraphProjectionMode& mode = (*shape)[i];
      const BoundGraphRowExpr& expr = pipeline.return_items[i].expr;
      if (expr.kind == BoundGraphRowExpr::Kind::Binding && expr.slot.kind == BindingSlotKind::Scalar) {
        // Elements in scalar columns are loaded whole, below.
        scalar_elements_shown = scalar_elements_shown || mode.kind == GraphProjectionMode::Kind::Element ||
                                mode.kind == GraphProjectionMode::Kind::Selected;
        // A scalar slot has no element alias to hydrate, so it adds no need here; the flag instead
        // makes hydrate_scalar_elements load its contents even in Ids mode.
        continue;
      }
      return_item_output_needs(pipeline.terminal_schema, pipeline.return_item_requests[i].expr, mode,
                               pipeline.output.include_vectors, pipeline.output.mode, fresh);
    }
    merge_projection_needs(needs, finalize_need_set(std::move(fresh), NeedClass::Output), NeedClass::Output);
  }
  // Hydration runs once with the merged needs. If one branch shows a node whole and another only
  // its id, the node is loaded whole, and each row's projection then limits what it shows.
  hydrate_binding_rows(view, page, pipeline.terminal_schema, needs);
  hydrate_scalar_elements(view, pipeline, page, scalar_elements_shown);
  // `own` serves rows without a sidecar; `by_shape[i]` is the same list with the projections of
  // `shapes[i]`. The expressions stay shared, as the branches fill the same terminal schema.
  const std::vector<BoundProjectItem> own = output_items(pipeline);
  std::vector<std::vector<BoundProjectItem>> by_shape;
  by_shape.reserve(shapes.size());
  for (const std::vector<GraphProjectionMode>* shape : shapes) {
    std::vector<BoundProjectItem> shaped = own;
    for (size_t i = 0; i < shaped.size(); ++i) shaped[i].projection = (*shape)[i];
    by_shape.push_back(std::move(shaped));
  }
  out.reserve(page.size());
  for (size_t r = 0; r < page.size(); ++r) {
    const std::vector<BoundProjectItem>* use = &own;
    // The search cannot miss, because `shapes` was gathered from these same sidecars. `sidecars`
    // must be as long as `page`.
    if (sidecars[r]) {
      use = &by_shape[std::find(shapes.begin(), shapes.end(), sidecars[r].get()) - shapes.begin()];
    }
    out.push_back(project_output_row(page[r].view(), *use, pipeline.output));
  }
}

}  // namespace

// Settles the epoch and skip of a run before any stage executes. With a cursor, its stored values
// win and the request may only repeat them: for an original skip of 20, a page skip of 0 (taken as
// not given) or 20 passes, and 10 is refused.
PipelinePageState check_pipeline_cursor_paging(std::optional<GraphPipelineCursor> cursor, uint64_t page_skip,
                                               std::optional<int64_t> at_epoch, uint64_t max_skip,
                                               int64_t now_ms) {
  PipelinePageState state;
  if (cursor) {
    if (at_epoch && *at_epoch != cursor->effective_at_epoch) {
      bad_cursor(fmt::format("explicit at_epoch {} does not match cursor epoch {}", *at_epoch,
                             cursor->effective_at_epoch));
    }
    if (page_skip != 0 && page_skip != cursor->original_skip) {
      bad_cursor(fmt::format("cursor page skip {} does not match original skip {}", page_skip, cursor->original_skip));
    }
    state.effective_at_epoch = cursor->effective_at_epoch;
    state.skip = cursor->original_skip;
    state.rows_emitted_after_skip = cursor->rows_emitted_after_skip;
  } else {
    // Without an explicit epoch the clock is used, raised to 0 if negative; an explicit epoch is
    // taken as it is.
    state.effective_at_epoch = at_epoch ? *at_epoch : std::max<int64_t>(now_ms, 0);
    state.skip = page_skip;
  }
  // Applies to a skip taken from a cursor as well as to one from the request.
  if (state.skip > max_skip) {
    throw EngineError::invalid_operation(
        fmt::format("graph pipeline cursor original skip {} exceeds max_skip {}", state.skip, max_skip));
  }
  // Moved last, since the checks above still read the cursor.
  state.cursor = std::move(cursor);
  return state;
}

// Mixes epoch and skip into the query digest, so a cursor carried over to another epoch or skip
// fails the query comparison. The order, output and params digests pass through unchanged. The
// order of the fed values and the starting state are part of the cursor's contract: changing
// either makes cursors already handed out mismatch.
PipelineFingerprints pipeline_run_fingerprints(const ValidatedGraphPipeline& pipeline, int64_t effective_at_epoch,
                                               uint64_t skip) {
  Fnv128Hasher h(kRunDigestStart);
  h.feed_i64(effective_at_epoch);
  h.feed_u64(skip);
  h.feed_u64(static_cast<uint64_t>(pipeline.fingerprints.query >> 64));
  h.feed_u64(static_cast<uint64_t>(pipeline.fingerprints.query));
  PipelineFingerprints out = pipeline.fingerprints;
  out.query = h.value();
  return out;
}

// Compares against the digests of pipeline_run_fingerprints, not the pipeline's own, because the
// query digest stored in a cursor already includes epoch and skip.
void check_pipeline_cursor_fingerprints(const GraphPipelineCursor& cursor, const PipelineFingerprints& run) {
  if (cursor.query_fingerprint != run.query) bad_cursor("graph pipeline cursor query fingerprint mismatch");
  if (cursor.order_fingerprint != run.order) bad_cursor("graph pipeline cursor order fingerprint mismatch");
  if (cursor.output_fingerprint != run.output) bad_cursor("graph pipeline cursor output fingerprint mismatch");
  if (cursor.params_fingerprint != run.params) bad_cursor("graph pipeline cursor params fingerprint mismatch");
}

// Matching fingerprints do not prove that the key atoms are well formed, so their count and kinds
// are checked here before they are encoded as the resume position. The key has two layouts: a
// single position atom, or one atom per terminal schema entry.
void check_pipeline_resume_keys(const ValidatedGraphPipeline& pipeline, const GraphPipelineCursor& cursor) {
  const size_t items = pipeline.order_items.size();
  if (cursor.order_atoms.size() != items) {
    bad_cursor(fmt::format("graph pipeline cursor sort key has {} atom(s), expected {}", cursor.order_atoms.size(), items));
  }
  // This condition has to agree with the choice finish_pipeline_page makes when it writes a
  // positional key, or the next page would be refused.
  if (items == 0 && pipeline.has_call_stage) {
    if (cursor.logical_row_key.size() != 1) {
      bad_cursor(fmt::format("graph pipeline cursor logical row key has {} atom(s), expected 1 pipeline-order atom",
                             cursor.logical_row_key.size()));
    }
    const SortAtom& a = cursor.logical_row_key[0];
    if (a.kind() != SortAtomKind::Bytes || std::get<AtomBytes>(a.storage).bytes.size() != 8) {
      bad_cursor("graph pipeline cursor logical row key does not contain a pipeline-order atom");
    }
    // No order atoms remain to check: their count was found equal to `items`, which is 0 here.
    return;
  }
  const std::vector<BindingSlotEntry>& entries = pipeline.terminal_schema.entries();
  // Must hold before the loop, which pairs atom i with entry i.
  if (cursor.logical_row_key.size() != entries.size()) {
    bad_cursor(fmt::format("graph pipeline cursor logical row key has {} atom(s), expected {}",
                           cursor.logical_row_key.size(), entries.size()));
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const BindingSlotEntry& e = entries[i];
    const SortAtom& atom = cursor.logical_row_key[i];
    // Internal key columns hold bytes whatever their slot says, so they bypass the slot kind and
    // nullability test.
    if (is_cursor_key_column(e)) {
      if (atom.kind() != SortAtomKind::Bytes) {
        bad_cursor(fmt::format("graph pipeline cursor internal cursor key atom does not match slot '{}'", e.label));
      }
      continue;
    }
    const bool element_scalar = listed(pipeline.element_scalar_slots, BindingSlot{e.slot_index, e.kind});
    if (!logical_atom_fits(atom, e, element_scalar)) {
      bad_cursor(fmt::format("graph pipeline cursor logical row key atom does not match slot '{}'", e.label));
    }
    check_path_atom(atom);
  }
  for (size_t i = 0; i < items; ++i) {
    const BoundGraphRowExpr& expr = pipeline.order_items[i].expr;
    StaticResultKind kind;
    // A column that can hold elements has no single static result kind, so its order atom is
    // checked against Any; other expressions are typed from the schema.
    if (expr.kind == BoundGraphRowExpr::Kind::Binding && listed(pipeline.element_scalar_slots, expr.slot)) {
      kind.kind = StaticResultKind::Kind::Any;
    } else {
      kind = check_cursor_order_slot(expr, pipeline.terminal_schema);
    }
    if (!cursor_atom_matches_slot_kind(cursor.order_atoms[i].kind(), kind)) {
      bad_cursor(fmt::format("graph pipeline cursor order key atom {} does not match order expression result kind", i + 1));
    }
    check_path_atom(cursor.order_atoms[i]);
  }
}

// Runs the pipeline and cuts one page from it: check the cursor, execute the stages, order row
// indexes, take the page, write the next cursor, then hydrate and project. Element fields for the
// output are loaded after the cut, so their cost follows the page size and not the result size.
PipelinePageResult finish_pipeline_page(const ReadView& view, const ValidatedGraphPipeline& pipeline,
                                        PipelinePageState state, AnchorPlanMemo* memo) {
  const auto started = std::chrono::steady_clock::now();
  const GraphPipelineOptions& options = pipeline.options;
  // Uses the original skip even on a resumed page, so all pages of one result share the same
  // digests.
  const PipelineFingerprints fp = pipeline_run_fingerprints(pipeline, state.effective_at_epoch, state.skip);
  if (state.cursor) {
    // The digests come first: the key check reads the atoms by this pipeline's schema, which means
    // little for a cursor of another query.
    check_pipeline_cursor_fingerprints(*state.cursor, fp);
    check_pipeline_resume_keys(pipeline, *state.cursor);
  }
  const std::vector<uint8_t> directions = order_directions(pipeline.order_items);
  std::optional<std::string> resume;
  if (state.cursor) {
    // The last emitted row's order atoms and logical key become one byte string, encoded with the
    // sort directions, to be compared with the keys of the rows.
    resume.emplace();
    sort_bytes::append_row(*resume, state.cursor->order_atoms, state.cursor->logical_row_key, directions);
  }
  // The first page already consumed the skip; rows past the cursor lie beyond it, and skipping
  // again would lose rows.
  const uint64_t skip = state.cursor ? 0 : state.skip;
  const uint64_t page_size = std::min(options.max_rows, pipeline.page.limit);
  // Only the rows up to the end of the page, and one more to tell whether more remain, are ordered.
  const uint64_t bound = saturating_add(saturating_add(skip, page_size), 1);
  // Where the page order follows the first Match stage's anchors, only the anchors that can reach
  // the page are run, and only the rows past the cursor come back.
  // A run that reports its plan runs whole, so that each stage is described once.
  std::optional<PipelineStagesResult> from_anchor;
  if (!options.include_plan) {
    // An empty result means this route does not apply, and the whole pipeline runs below instead.
    from_anchor = execute_pipeline_stages_from_anchor(view, pipeline, state.effective_at_epoch,
                                                      state.cursor ? &*state.cursor : nullptr, resume, bound, memo);
  }
  const bool past_cursor = from_anchor.has_value();
  PipelineStagesResult run;
  if (from_anchor) {
    run = std::move(*from_anchor);
  } else {
    // One empty row of the input scope starts the run, giving the first stage a left row to
    // extend.
    std::vector<BindingRow> initial;
    initial.emplace_back(pipeline.input_scope.counts());
    run = execute_pipeline_stages(view, pipeline, state.effective_at_epoch, std::move(initial));
  }

  PipelinePageResult out;
  out.index_state_reports = std::move(run.index_state_reports);
  GraphPipelineStats& stats = run.stats;
  std::vector<BindingRow>& rows = run.rows;
  // Tests the rows held before ordering, whatever the page size.
  if (rows.size() > options.max_order_materialization) {
    throw graph_row_cap_error("max_order_materialization", options.max_order_materialization);
  }
  if (run.sidecars && run.sidecars->size() != rows.size()) {
    throw EngineError::invalid_operation(
        fmt::format("graph pipeline row projection sidecar length {} does not match row length {}",
                    run.sidecars->size(), rows.size()));
  }
  uint64_t after_cursor = 0;
  // The rows of a final Union come in their page order already. A CALL stage repeats its input
  // rows once per inner row: without ORDER BY the rows are told apart, and resumed, by their
  // position.
  const bool positional = has_positional_row_keys(pipeline);
  std::vector<uint32_t> order;
  // `order` receives indexes into `rows`, and the rows themselves stay in place. `after_cursor`
  // counts the rows past the cursor, which can exceed the length of `order` because ordering is
  // bounded.
  if (run.sidecars) {
    order = order_union_rows(rows, pipeline.terminal_schema.entries(), resume, bound, after_cursor);
  } else if (run.row_keys && !positional && run.row_keys->size() == rows.size()) {
    // The rows past the cursor, with the keys that placed them there.
    order = order_keyed_rows(*run.row_keys, bound);
    // order_keyed_rows reports no count, so it is formed here from the rows returned plus those
    // the run counted without returning.
    after_cursor = saturating_add(rows.size(), run.rows_counted_past);
  } else {
    // Rows from the anchor route are already past the cursor, so no resume key is applied a second
    // time.
    order = order_rows_bounded(rows, pipeline.order_items, pipeline.terminal_schema.entries(),
                               past_cursor ? std::nullopt : resume, bound, after_cursor, positional);
  }
  stats.pipeline_rows_materialized = std::max<uint64_t>(stats.pipeline_rows_materialized, after_cursor);
  if (skip > options.max_skip) {
    throw EngineError::invalid_operation(
        fmt::format("graph pipeline page skip {} exceeds max_skip {}", skip, options.max_skip));
  }
  // Both ends are clamped to the ordered rows: a skip of 10 over 4 rows gives 4 and 4, an empty
  // page.
  const size_t begin = std::min<uint64_t>(skip, order.size());
  const size_t end = std::min<uint64_t>(saturating_add(skip, page_size), order.size());
  // With skip 10 and page size 5, up to 16 rows are ordered; a count of 16 means another page
  // exists, a count of 15 does not.
  const bool more = after_cursor > saturating_add(skip, page_size);
  std::vector<BindingRow> page;
  // A page of consecutive rows (a union's, or rows already in page order) is the run's own list
  // cut to it: its rows are moved to the front where they do not stand there already, and no
  // second list of whole rows is made.
  const bool consecutive = begin < end && std::all_of(order.begin() + begin, order.begin() + end,
                                                      [first = order[begin], i = uint32_t{0}](uint32_t at) mutable {
                                                        return at == first + i++;
                                                      });
  if (consecutive) {
    const size_t first = order[begin];
    // For indexes 5, 6, 7 the rows move to 0, 1, 2 and the list is cut to 3. Moving towards the
    // front is valid for overlapping ranges; a start of 0 is skipped so that no row is moved onto
    // itself.
    if (first != 0) std::move(rows.begin() + first, rows.begin() + first + (end - begin), rows.begin());
    rows.resize(end - begin);
    page = std::move(rows);
  } else {
    page.reserve(end - begin);
    // Rows are moved out, so an index must not occur twice in `order`.
    for (size_t i = begin; i < end; ++i) page.push_back(std::move(rows[order[i]]));
  }
  // Drops rows outside the page and leaves the list definitely empty after a move, before it is
  // given to the memo.
  rows.clear();
  std::vector<RowProjectionSidecar> page_sidecars;
  if (run.sidecars) {
    page_sidecars.reserve(end - begin);
    // `order` still refers to positions in the full result, which the sidecars kept, so they are
    // picked by it even when the rows were shifted to the front.
    for (size_t i = begin; i < end; ++i) page_sidecars.push_back(std::move((*run.sidecars)[order[i]]));
    run.sidecars.reset();
  }

  if (more) {
    // Reached with a page size of 0 while rows remain: there is no last row for a cursor to point
    // at.
    if (page.empty()) throw EngineError::invalid_operation("graph pipeline cannot emit a cursor without a final row");
    const RowView last = page.back().view();
    GraphPipelineCursor next;
    next.query_fingerprint = fp.query;
    next.order_fingerprint = fp.order;
    next.output_fingerprint = fp.output;
    next.params_fingerprint = fp.params;
    next.effective_at_epoch = state.effective_at_epoch;
    // Stores `state.skip`, not the local `skip`, which is 0 on a resumed page; otherwise the third
    // page would fail the skip and digest checks.
    next.original_skip = state.skip;
    // Runs on across pages: 10 rows emitted before and 10 on this page give 20.
    next.rows_emitted_after_skip = saturating_add(state.rows_emitted_after_skip, page.size());
    next.order_atoms = eval_order_keys(pipeline.order_items, last);
    // The positional key is the last row's index in the run's list, not its place on the page.
    next.logical_row_key = positional ? positional_row_key(order[end - 1])
                                      : build_logical_row_key(last, pipeline.terminal_schema.entries());
    out.next_cursor = encode_logical_pipeline_cursor(next, options.max_cursor_bytes);
    // Moved after encoding, which still needs the fields. They are passed on beside the text only
    // when they equal what decoding it would give.
    if (decodes_as_encoded(next)) out.next_cursor_fields = std::move(next);
  }

  // An empty union page has no sidecars and takes the plain branch, which then yields no rows.
  if (!page_sidecars.empty()) {
    project_rows_by_sidecar(view, pipeline, page, page_sidecars, out.rows);
  } else {
    hydrate_binding_rows(view, page, pipeline.terminal_schema, pipeline.output_needs);
    hydrate_scalar_elements(view, pipeline, page);
    const std::vector<BoundProjectItem> items = output_items(pipeline);
    out.rows.reserve(page.size());
    for (const BindingRow& row : page) out.rows.push_back(project_output_row(row.view(), items, pipeline.output));
  }
  // Comes after projection, the last use of these rows.
  if (memo) {
    memo->rows.give(page);
    memo->rows.give(rows);
  }

  stats.rows_returned = out.rows.size();
  stats.rows_after_filter = after_cursor;
  // Covers the time from entry through projection, without assembling the plan.
  if (options.profile) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    stats.elapsed_us = static_cast<uint64_t>(elapsed.count());
  }
  stats.warnings = std::move(run.warnings);
  if (options.include_plan) {
    // The plan receives the stats and warnings here, so this must stay ahead of the move of
    // `stats` into the result.
    out.plan = assemble_pipeline_plan(pipeline, std::move(run.stage_profiles), stats, fp, stats.warnings);
  }
  out.stats = std::move(stats);
  out.columns = pipeline.output_columns;
  return out;
}

}  // namespace quarvelle
