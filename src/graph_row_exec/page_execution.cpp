#include "graph_row_exec/page_execution.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <limits>
#include <ranges>
#include <utility>

#include <fmt/format.h>

#include "core/bounds.h"
#include "graph_row/cursor_check.h"
#include "graph_row/eval.h"
#include "graph_row/projection.h"
#include "graph_row/sort_atom.h"
#include "graph_row_exec/anchor_check.h"
#include "graph_row_exec/exec_context.h"
#include "graph_row_exec/fixed_path_executor.h"
#include "graph_row_exec/frontier_expansion.h"
#include "graph_row_exec/hydration.h"
#include "graph_row_ir/bound_pattern.h"
#include "graph_row_ir/fingerprints.h"
#include "graph_row_plan/physical_plan.h"
#include "graph_row_plan/prepare.h"
#include "graph_row_plan/segment_plan.h"
#include "plan/node_executor.h"
#include "plan/node_planner.h"
#include "read/prune_cutoff.h"

namespace quarvelle {

namespace {

uint64_t emitted_after(const CheckedGraphRowCursor& cursor, uint64_t page_rows) {
  if (cursor.rows_emitted_after_skip > kMaxU64 - page_rows) {
    throw EngineError::invalid_operation("graph row cursor emitted row count overflowed");
  }
  return cursor.rows_emitted_after_skip + page_rows;
}

bool logical_limit_reached(const LoweredGraphRowQuery& query, uint64_t emitted) {
  return query.row_limit && emitted >= *query.row_limit;
}

// Sets the page's next cursor, and the fields it was made from when they decode from it as they are.
void set_next_cursor(GraphRowPageResult& out, const LoweredGraphRowQuery& query, const CheckedGraphRowCursor& cursor,
                     const GraphRowFingerprints& fp, uint64_t emitted, std::vector<SortAtom> order,
                     std::vector<SortAtom> logical) {
  GraphRowCursor next;
  next.query_fingerprint = fp.query;
  next.order_fingerprint = fp.order;
  next.output_fingerprint = fp.output;
  next.params_fingerprint = fp.params;
  next.effective_at_epoch = cursor.effective_at_epoch;
  next.original_skip = cursor.original_skip;
  next.page_sequence = !cursor.cursor ? 1
                       : cursor.cursor->page_sequence == kMaxU64 ? kMaxU64
                                                                 : cursor.cursor->page_sequence + 1;
  next.rows_emitted_after_skip = emitted;
  next.order_atoms = std::move(order);
  next.logical_row_key = std::move(logical);
  out.next_cursor = encode_graph_row_cursor(next, query.options.max_cursor_bytes);
  if (decodes_as_encoded(next)) out.next_cursor_fields = std::move(next);
}

std::vector<BoundProjectItem> projection_items(const LoweredGraphRowQuery& query) {
  std::vector<BoundProjectItem> items;
  items.reserve(query.bound_return_items.size());
  for (const BoundReturnItem& item : query.bound_return_items) items.push_back({item.expr, item.projection});
  return items;
}

// Appends the page's rows to `out`, which may hold the rows of earlier pieces of the same page
// (and room for those to come).
// The projection of `count` rows, row_at(i) giving the i-th, loaded already.
template <typename RowAt>
void project_loaded_rows(const LoweredGraphRowQuery& query, std::span<const BoundProjectItem> items, size_t count,
                         RowAt&& row_at, GraphRowPageResult& out) {
  if (query.flat_rows) {
    out.flat_row_count += count;
    out.flat_rows.reserve(out.flat_rows.size() + count * items.size());
    for (size_t i = 0; i < count; ++i) project_output_row_into(row_at(i).view(), items, query.output, out.flat_rows);
    return;
  }
  out.rows.reserve(out.rows.size() + count);
  for (size_t i = 0; i < count; ++i) out.rows.push_back(project_output_row(row_at(i).view(), items, query.output));
}

void project_page(const ReadView& view, const LoweredGraphRowQuery& query, std::span<const BoundProjectItem> items,
                  std::vector<BindingRow>& page, const ProjectionNeedSet& needs, GraphRowPageResult& out) {
  hydrate_binding_rows(view, page, query.schema, needs);
  project_loaded_rows(query, items, page.size(), [&](size_t i) -> const BindingRow& { return page[i]; }, out);
}

// The binding rows a node-only page holds at once.
constexpr size_t kNodeOnlyPieceRows = 512;

// The node-only page: its ids (read_node_only_page_ids), then its rows.
void run_node_only_page(const ReadView& view, const LoweredGraphRowQuery& query, const CheckedGraphRowCursor& cursor,
                        const GraphRowFingerprints& fp, const BoundGraphPattern& bound, const GraphRowPageBounds& b,
                        PruneCutoffs cutoffs, GraphRowPageResult& out) {
  const NormalizedNodePattern& node = bound.nodes[0];
  NodeOnlyPageIds read = read_node_only_page_ids(view, query, cursor, node, b, cutoffs);
  out.index_state_reports = std::move(read.index_state_reports);
  const std::vector<uint64_t>& ids = read.ids;
  const size_t after_skip = read.after_skip;
  const size_t page_len = read.page_len;
  if (read.continues) {
    set_next_cursor(out, query, cursor, fp, read.emitted, {}, {SortAtom::node_id(ids[b.skip + page_len - 1])});
  }
  // The rows are made, hydrated and projected a piece at a time in one buffer: a page of many
  // ids never holds a binding row for each of them at once.
  if (query.flat_rows) {
    out.flat_rows.reserve(page_len * query.bound_return_items.size());
  } else {
    out.rows.reserve(page_len);
  }
  const std::vector<BoundProjectItem> items = projection_items(query);
  std::vector<BindingRow> rows;
  rows.reserve(std::min(page_len, kNodeOnlyPieceRows));
  for (size_t begin = 0; begin < page_len; begin += kNodeOnlyPieceRows) {
    rows.clear();
    for (size_t i = begin; i < std::min(page_len, begin + kNodeOnlyPieceRows); ++i) {
      BindingRow& row = rows.emplace_back(query.schema.counts());
      bind_node_slot(row.nodes, node.slot.slot_index, node.slot.kind, BoundNode::id_only(ids[b.skip + i]));
    }
    project_page(view, query, items, rows, query.projection_needs.output, out);
  }
  out.stats.rows_returned = page_len;
  out.stats.rows_after_filter = ids.size();
  out.stats.intermediate_bindings_peak = ids.size();
  out.stats.rows_seen_for_page = after_skip;
}

bool node_only_shape(const LoweredGraphRowQuery& query, const BoundGraphPattern& bound,
                     const CheckedGraphRowCursor& cursor) {
  if (!query.pieces.empty() || bound.nodes.size() != 1 || !query.bound_order_items.empty() || query.bound_where) {
    return false;
  }
  if (!cursor.cursor) return true;
  const std::vector<SortAtom>& key = cursor.cursor->logical_row_key;
  if (key.size() != 1) return false;
  if (key[0].is_null()) throw EngineError::invalid_cursor("node-only cursor logical row key cannot be null");
  return key[0].kind() == SortAtomKind::NodeId;
}

// The most row keys a page reserves room for before its rows come.
constexpr uint64_t kMaxReservedKeys = 4096;

// The most node visibilities the pages of one request keep between them.
constexpr size_t kMaxKeptVisibility = size_t{1} << 17;

struct OrderedAnchor {
  uint64_t node = 0;  // node pattern index
  uint64_t from = 0;  // the first anchor id that can reach the page
};

// The node slot an order key reads when it orders rows as that node's id does: the node binding
// itself (its atom is the node id) or id() of it (a number). Both order ascending ids alike.
std::optional<BindingSlot> node_id_order_slot(const BoundGraphRowExpr& e) {
  const BoundGraphRowExpr* at = &e;
  if (at->kind == BoundGraphRowExpr::Kind::Function && at->code == static_cast<uint8_t>(GraphRowFunction::Id) &&
      at->children.size() == 1) {
    at = &at->children[0];
  }
  if (at->kind != BoundGraphRowExpr::Kind::Binding || at->slot.kind != BindingSlotKind::Node) return std::nullopt;
  return at->slot;
}

// The first node id whose order key is at or past the cursor's leading atom `leading`: the id
// itself for a node atom, and for the number an id() key gives (`numeric`) the least id whose
// number is not below it. Absent for an atom of any other kind, and for a number past every id.
std::optional<uint64_t> first_anchor_at(const SortAtom& leading, bool numeric) {
  if (!numeric) {
    if (leading.kind() != SortAtomKind::NodeId) return std::nullopt;
    return std::get<NodeIdRef>(leading.storage).id;
  }
  if (leading.kind() != SortAtomKind::Numeric) return std::nullopt;
  const NumericRangeSortKey& want = std::get<NumericRangeSortKey>(leading.storage);
  const auto key_of = [](uint64_t id) {
    return std::get<NumericRangeSortKey>(value_to_order_atom(GraphExprValue::uinteger(id)).storage);
  };
  uint64_t lo = 0;
  uint64_t hi = std::numeric_limits<uint64_t>::max();
  if (key_of(hi) < want) return std::nullopt;
  // Keys ascend with ids: bisect for the least id whose key is not below `want`.
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (key_of(mid) < want) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Whether the rows can be produced anchor by anchor and cut early: the first required segment
// starts from a node anchor, no optional group or variable-length piece can reorder or multiply
// rows out of anchor order, and the anchor's id leads the row order ascending (the first ORDER BY
// item is the anchor itself, or there is none and the anchor is the first schema entry). Not with
// a plan recorder, whose runtime items describe one whole run.
std::optional<OrderedAnchor> ordered_anchor(const LoweredGraphRowQuery& query, const BoundGraphPattern& bound,
                                            const GraphRowSegmentPlan& plan, const CheckedGraphRowCursor& cursor,
                                            bool recording) {
  if (recording || bound.steps.empty()) return std::nullopt;
  for (const BindingStep& step : bound.steps) {
    if (!std::holds_alternative<BindingStep::Segment>(step.step) && !std::holds_alternative<BoundFixedPath>(step.step)) {
      return std::nullopt;
    }
  }
  const auto* first = std::get_if<BindingStep::Segment>(&bound.steps.front().step);
  if (!first) return std::nullopt;
  const auto segment = std::find_if(plan.required_segments.begin(), plan.required_segments.end(),
                                    [&](const GraphRowRequiredSegment& s) { return s.segment == first->segment; });
  if (segment == plan.required_segments.end() ||
      segment->initial_driver.kind != GraphRowInitialDriver::Kind::NodeAnchor ||
      segment->initial_driver.index >= bound.nodes.size()) {
    return std::nullopt;
  }
  const uint64_t index = segment->initial_driver.index;
  const BindingSlot slot = bound.nodes[index].slot;
  const SortAtom* leading = nullptr;
  bool numeric = false;
  if (!query.bound_order_items.empty()) {
    const BoundOrderItem& item = query.bound_order_items.front();
    if (item.descending || node_id_order_slot(item.expr) != slot) return std::nullopt;
    numeric = item.expr.kind == BoundGraphRowExpr::Kind::Function;
    if (cursor.cursor && !cursor.cursor->order_atoms.empty()) leading = &cursor.cursor->order_atoms.front();
  } else {
    const std::vector<BindingSlotEntry>& entries = query.schema.entries();
    if (entries.empty() || entries.front().kind != slot.kind || entries.front().slot_index != slot.slot_index) {
      return std::nullopt;
    }
    if (cursor.cursor && !cursor.cursor->logical_row_key.empty()) leading = &cursor.cursor->logical_row_key.front();
  }
  OrderedAnchor out{index, 0};
  if (cursor.cursor) {
    const std::optional<uint64_t> from = leading ? first_anchor_at(*leading, numeric) : std::nullopt;
    if (!from) return std::nullopt;
    out.from = *from;
  }
  return out;
}

// The anchor ids of an ordered run, ascending from `from`, handed out in chunks. Explicit ids
// are verified a chunk at a time, so that a page that stops early never reads the anchors after
// it; that is safe only while the explicit ids alone fit max_intermediate_bindings, since a
// larger list must fail the cap as the whole driver does. Any other anchor is read whole.
class AnchorFeed {
 public:
  // `verdicts`, when given, holds what earlier pages over the same view learnt of each explicit
  // id (see GraphRowPagePlan::anchor_verdicts).
  AnchorFeed(const GraphRowExecContext& ctx, const NormalizedNodePattern& node, std::optional<uint64_t> after,
             uint64_t from, AnchorVerdicts* verdicts) {
    const std::vector<uint64_t>& explicit_ids = node.query.ids;
    if (!explicit_ids.empty() && explicit_ids.size() <= ctx.options().max_intermediate_bindings) {
      // The normalised list is ascending without repeats: it is read from the cursor on in place.
      pending_ = std::span<const uint64_t>(explicit_ids);
      check_.emplace(ctx.view, node, ctx.cutoffs, ctx.reports, verdicts, kMaxKeptVisibility);
    } else {
      read_ = run_node_source_driver(ctx, ctx.options().max_intermediate_bindings, node, false, after);
      pending_ = std::span<const uint64_t>(read_);
    }
    at_ = static_cast<size_t>(std::lower_bound(pending_.begin(), pending_.end(), from) - pending_.begin());
  }

  // Whether the anchors are the pattern's explicit ids, read in place by position.
  bool explicit_ids() const { return check_.has_value(); }
  // The position of the next anchor to hand out.
  size_t position() const { return at_; }
  // Starts at the first position of the block of `block` positions that holds the next anchor.
  void align(size_t block) { at_ -= at_ % block; }

  // The ids the next `n` positions of explicit ids keep into `out` (perhaps none); false once no
  // position is left.
  bool next_positions(size_t n, std::vector<uint64_t>& out) {
    out.clear();
    if (at_ >= pending_.size()) return false;
    const size_t take = std::min(n, pending_.size() - at_);
    check_->keep(at_, take, out);
    at_ += take;
    return true;
  }

  // The next at most `n` anchor ids into `out`; false once none is left.
  bool next(size_t n, std::vector<uint64_t>& out) {
    out.clear();
    while (out.size() < n && at_ < pending_.size()) {
      const size_t take = std::min(n - out.size(), pending_.size() - at_);
      if (check_) {
        check_->keep(at_, take, out);
      } else {
        const std::span<const uint64_t> part = pending_.subspan(at_, take);
        out.insert(out.end(), part.begin(), part.end());
      }
      at_ += take;
    }
    return !out.empty();
  }

 private:
  // The anchor ids still to hand out from `at_` on: the pattern's explicit ids (checked by
  // `check_`), or the ids `read_` holds.
  std::span<const uint64_t> pending_;
  std::vector<uint64_t> read_;
  std::optional<ExplicitAnchorCheck> check_;
  size_t at_ = 0;
};

// `project_as_they_come`: whether the page may project its rows as they come (see below).
GraphRowPageResult run_graph_row_page(const ReadView& view, const LoweredGraphRowQuery& query,
                                      const CheckedGraphRowCursor& cursor, std::optional<GraphRowPagePlan>* prepared,
                                      bool project_as_they_come) {
  const auto started = std::chrono::steady_clock::now();
  const GraphRowPagePlan::Fingerprints* const kept_fp =
      prepared && *prepared && (*prepared)->fingerprints ? &*(*prepared)->fingerprints : nullptr;
  const GraphRowFingerprints fp =
      kept_fp && kept_fp->epoch == cursor.effective_at_epoch && kept_fp->skip == cursor.original_skip
          ? kept_fp->value
          : compute_graph_row_fingerprints(query, cursor.effective_at_epoch, cursor.original_skip);
  if (cursor.cursor) {
    check_cursor_fingerprints(cursor, fp);
    validate_cursor_sort_keys(CursorQueryShape{query.schema, query.bound_order_items, query.row_limit},
                              *cursor.cursor);
  }
  const GraphRowPageBounds b = graph_row_page_bounds(query, cursor);
  std::optional<GraphRowPagePlan> own;
  std::optional<GraphRowPagePlan>& derived = prepared ? *prepared : own;
  if (!derived) {
    derived.emplace();
    derived->bound = normalize_graph_row_query(view, query);
  }
  derived->fingerprints = GraphRowPagePlan::Fingerprints{cursor.effective_at_epoch, cursor.original_skip, fp};
  const BoundGraphPattern& bound = derived->bound;
  const GraphRowPlanSettings settings = plan_settings_of(query);

  const ViewPruneCutoffs view_cutoffs(view);
  const PruneCutoffs cutoffs = view_cutoffs.cutoffs();

  GraphRowPageResult out;
  std::optional<GraphRowExplainBuilder> builder;
  const bool node_only = node_only_shape(query, bound, cursor);
  if ((!node_only || query.options.include_plan) && !derived->plan) {
    derived->pattern = planner_pattern_of(view, settings, bound);
    derived->plan = plan_required_segments(view, settings, *derived->pattern);
  }
  std::optional<PlannerPattern>& pattern = derived->pattern;
  const std::optional<GraphRowSegmentPlan>& plan = derived->plan;
  if (query.options.include_plan) {
    builder.emplace();
    for (const PlanWarning w : bound.warnings) push_explain_warning(*builder, plan_warning_name(w));
    explain_query_pieces(view, query, bound, *builder);
    build_graph_row_physical_plan(view, settings, plan_shape_of(query), cursor, *pattern, *plan, *builder);
  }

  if (node_only) {
    run_node_only_page(view, query, cursor, fp, bound, b, cutoffs, out);
  } else {
    GraphRowExecStats stats;
    std::optional<NodeRecordMemo> node_records =
        query.bound_where ? residual_node_record_memo(query.schema, query.projection_needs.residual, *query.bound_where)
                          : std::nullopt;
    const uint64_t cap = query.options.max_order_materialization;
    const ProjectionNeeds& needs = query.projection_needs;
    // `survivors` counts every row WHERE kept.
    uint64_t survivors = 0;
    const auto count_survivor = [&] {
      if (survivors >= cap) throw graph_row_cap_error("max_order_materialization", cap);
      ++survivors;
    };
    // A WHERE served by the record memo, with nothing loaded for the order, is asked by the last
    // step before its rows are made (see GraphRowSlotWhere).
    std::optional<GraphRowSlotWhere> slot_where;
    if (node_records && !builder && needs.order.empty()) {
      const BindingSlotEntry* entry = query.schema.entry_for(BindingSlotKind::Node, node_records->node_slot);
      if (entry && entry->alias) {
        if (const auto need = needs.residual.nodes.find(*entry->alias); need != needs.residual.nodes.end()) {
          slot_where.emplace();
          slot_where->node_slot = node_records->node_slot;
          slot_where->where = &*query.bound_where;
          slot_where->need = &need->second;
          slot_where->max_rows = cap;
          slot_where->on_kept = count_survivor;
          // With no order loaded, only the output reads the slot's fields after the WHERE.
          slot_where->bind_values = needs.output.nodes.contains(*entry->alias);
        }
      }
    }
    const std::optional<OrderedAnchor> anchor = ordered_anchor(query, bound, *plan, cursor, builder.has_value());
    // Without a WHERE every row the last step makes enters the selection, unless it lies at or
    // before the cursor: its rows can come in their lean form and be made only where the page
    // can hold them (see absorb_lean).
    std::optional<GraphRowLeanJoin> lean;
    if (anchor && !query.bound_where) lean.emplace();
    // The first page of a query without WHERE and ORDER BY, loading nothing to key its rows,
    // keys them by the logical row key alone and reads nothing of the rows outside its
    // selection: a variable-length last step may count those instead of making them.
    std::optional<GraphRowPathSelection> selection;
    if (!builder && !cursor.cursor && !query.bound_where && query.bound_order_items.empty() &&
        needs.residual.empty() && needs.order.empty() && b.bound > 0) {
      selection.emplace();
      selection->bound = b.bound;
    }
    // A recorded run reads as a fresh one; otherwise what earlier pages read of the view serves.
    const bool reuse = prepared && !builder;
    if (derived->visible_nodes.size() > kMaxKeptVisibility) derived->visible_nodes.clear();
    // The chunks of an ordered run take their anchors from the explicit ids, when the feed reads
    // them in place: the edge source choice over all of those serves every chunk.
    AnchorSourceChoices own_choices;
    AnchorSourceChoices* source_choices = nullptr;
    if (anchor) {
      const std::vector<uint64_t>& explicit_ids = bound.nodes[anchor->node].query.ids;
      if (!explicit_ids.empty() && explicit_ids.size() <= query.options.max_intermediate_bindings) {
        source_choices = reuse ? &derived->anchor_source_choices : &own_choices;
        source_choices->anchor_ids = std::span<const uint64_t>(explicit_ids);
      }
    }
    const GraphRowExecContext ctx{view,
                                  query,
                                  cursor.effective_at_epoch,
                                  cutoffs,
                                  out.index_state_reports,
                                  stats,
                                  builder ? &*builder : nullptr,
                                  nullptr,
                                  nullptr,
                                  node_records ? &*node_records : nullptr,
                                  reuse && !cutoffs ? &derived->visible_nodes : nullptr,
                                  reuse ? &derived->edge_source_costs : nullptr,
                                  slot_where ? &*slot_where : nullptr,
                                  lean ? &*lean : nullptr,
                                  source_choices,
                                  reuse && !cutoffs ? &derived->adjacency_walks : nullptr,
                                  &derived->walk_scratch,
                                  &derived->join_scratch,
                                  selection ? &*selection : nullptr};
    if (!derived->query_needs) {
      GraphRowPagePlan::QueryNeeds made{needs.residual, {}, projection_items(query),
                                        order_directions(query.bound_order_items)};
      merge_projection_needs(made.working, needs.order, NeedClass::Order);
      made.output_loading = subtract_projection_needs(needs.output, made.working);
      derived->query_needs = std::move(made);
    }
    const ProjectionNeedSet& working = derived->query_needs->working;
    const std::vector<BoundProjectItem>& output_items = derived->query_needs->output_items;
    // Taken for the page and handed back after it (a page that fails leaves the next to make its own).
    GraphRowPagePlan::KeyRoom room = reuse ? std::exchange(derived->key_room, {}) : GraphRowPagePlan::KeyRoom{};
    const std::vector<uint8_t>& directions = derived->query_needs->directions;
    std::string& resume = room.resume;
    resume.clear();
    if (cursor.cursor) {
      sort_bytes::append_row(resume, cursor.cursor->order_atoms, cursor.cursor->logical_row_key, directions);
    }
    const std::span<const BindingSlotEntry> entries = query.schema.entries();

    // The rows past the cursor, with their sort bytes.
    std::vector<BindingRow> kept = reuse ? derived->rows.take() : std::vector<BindingRow>();
    // A page that skips no row, whose rows go out flat and need nothing loaded, projects the rows
    // of its lean joins as they come, each made in `scratch` alone, while they come in row order
    // (each key above the one before, the first above the cursor's): the page is then the first
    // of them, and no binding row is kept for any (see absorb_lean). It ends once rows are made
    // the other way first. A page whose rows turn out otherwise (out of order, a projection that
    // fails, rows of a join after made ones or before them) runs again without, so that it gives
    // what that run gives.
    const ProjectionNeedSet& output_loading = derived->query_needs->output_loading;
    bool direct = project_as_they_come && query.flat_rows && lean && !builder && b.skip == 0 &&
                  needs.residual.empty() && needs.order.empty() && output_loading.empty();
    bool direct_failed = false;
    uint64_t direct_rows = 0;
    std::string& last_key = room.last_key;
    last_key.clear();
    // The order and logical keys of the page's last row, for its cursor.
    std::optional<std::pair<std::vector<SortAtom>, std::vector<SortAtom>>> last_page_keys;
    const std::span<const BoundProjectItem> direct_items = output_items;
    BindingRow scratch;  // the row being projected
    // Room for `more` rows, growing geometrically: the rows come in many runs, and a move of a
    // row copies its inline slots.
    const auto reserve_kept = [&](size_t more) {
      if (kept.capacity() - kept.size() < more) kept.reserve(std::max(kept.size() + more, 2 * kept.capacity()));
    };
    RowSortKeys& keys = room.keys;
    keys.clear();
    std::string& row_key = room.row_key;
    // Room for the keys the page can hold, sized by its first (in `row_key`): growing it a key
    // at a time reallocates and copies every key written so far several times over on each page.
    const auto reserve_keys = [&] {
      if (keys.size() == 0) keys.reserve(std::min<uint64_t>(b.bound, kMaxReservedKeys), row_key.size());
    };
    // Rows past the cursor that entered the selection: those kept, and those counted without
    // being made because the selection was full before their anchor came (see absorb_lean).
    uint64_t entered = 0;
    const auto count_seen = [&](uint64_t n) {
      out.stats.rows_seen_for_page = out.stats.rows_seen_for_page > kMaxU64 - n ? kMaxU64 : out.stats.rows_seen_for_page + n;
      entered += n;
    };
    // Keys the rows, in order, and keeps those past the cursor.
    const auto key_rows = [&](std::vector<BindingRow>& passed) {
      // Without a cursor every row is kept: the first run's rows are taken as their vector,
      // since moving a row moves each of its inline slots.
      const bool keep_all = !cursor.cursor;
      // Made rows: a page projecting its rows as they come stops doing so before its first, or
      // runs again.
      if (direct && direct_rows > 0) {
        direct_failed = true;
      } else {
        direct = false;
      }
      for (BindingRow& row : passed) {
        const RowView v = row.view();
        row_key.clear();
        append_order_sort_bytes(row_key, query.bound_order_items, v);
        append_logical_row_sort_bytes(row_key, v, entries);
        if (cursor.cursor && sort_bytes::compare(row_key, resume) <= 0) continue;
        reserve_keys();
        keys.bytes() += row_key;
        keys.end_row();
        if (!keep_all) kept.push_back(std::move(row));
        count_seen(1);
      }
      if (!keep_all) return;
      if (kept.empty()) {
        kept = std::move(passed);
      } else {
        reserve_kept(passed.size());
        for (BindingRow& row : passed) kept.push_back(std::move(row));
      }
      passed.clear();
    };
    // The sort bytes of a row, in `row_key`.
    const auto write_row_key = [&](const RowView& v) {
      row_key.clear();
      append_order_sort_bytes(row_key, query.bound_order_items, v);
      append_logical_row_sort_bytes(row_key, v, entries);
    };
    // Keys a row past the cursor.
    const auto key_row_past_cursor = [&](const RowView& v) {
      write_row_key(v);
      assert(!cursor.cursor || sort_bytes::compare(row_key, resume) > 0);
      reserve_keys();
      keys.bytes() += row_key;
      keys.end_row();
      count_seen(1);
    };
    auto absorb = [&](std::vector<BindingRow> rows) {
      // Rows the last step filtered reached the WHERE in their number before it.
      const bool filtered = slot_where && slot_where->applied;
      const uint64_t reaching = filtered ? slot_where->rows_before : rows.size();
      if (reaching > cap && !needs.residual.empty()) throw graph_row_cap_error("max_order_materialization", cap);
      const bool order_loaded = reaching <= cap;
      const ProjectionNeedSet& loading = order_loaded ? working : needs.residual;
      std::vector<BindingRow> passed;
      if (filtered) {
        passed = std::move(rows);
        rows.clear();
      } else if (query.bound_where) {
        if (auto kept = filter_rows_reading_one_slot(view, rows, query.schema, loading, *query.bound_where, nullptr,
                                                     count_survivor, node_records ? &*node_records : nullptr)) {
          passed = std::move(*kept);
        }
      }
      // The records serve the rows of this run alone: the next run reads its own.
      if (node_records) node_records->clear();
      if (!rows.empty()) {
        hydrate_binding_rows(view, rows, query.schema, loading);
        if (!query.bound_where && passed.empty()) {
          // Every row passes: the vector is taken whole rather than row by row.
          for (size_t i = 0; i < rows.size(); ++i) count_survivor();
          passed = std::move(rows);
        } else {
          passed.reserve(std::min<size_t>(rows.size(), cap));
          for (BindingRow& row : rows) {
            if (query.bound_where && !eval_where_filter(*query.bound_where, row.view())) continue;
            count_survivor();
            passed.push_back(std::move(row));
          }
        }
        rows.clear();
      }
      if (!order_loaded) hydrate_binding_rows(view, passed, query.schema, subtract_projection_needs(needs.order, loading));
      key_rows(passed);
    };

    // Rows the last step counted instead of making them (see GraphRowPathSelection): with no
    // WHERE and no cursor each would have passed the filter and entered the selection. Counted
    // before the rows made with them, as the filter counts every row before any is keyed.
    const auto absorb_unmade = [&](uint64_t n) {
      if (n == 0) return;
      if (n > cap - survivors) throw graph_row_cap_error("max_order_materialization", cap);
      survivors += n;
      count_seen(n);
    };

    // The rows of a lean join, grouped by anchor id ascending (the anchor leads the row order):
    // the cursor's anchor's rows are made and tested against the cursor, then whole anchors are
    // made while the selection is short of `bound`; the rows of the anchors after that are
    // greater than every row held, so they are counted as seen and never made. Each row is
    // counted as the page's filter counts it, since no WHERE can drop one.
    // The lean row the page's last row was, while it came from the chunk being absorbed.
    std::optional<size_t> last_page_row;
    // `grouped_from`: the first row from which the rows are known to come grouped (see below),
    // raised or set by the call.
    const auto absorb_lean = [&](const GraphRowLeanJoin& rows, uint64_t anchor_slot, uint64_t from,
                                 std::optional<size_t> resume_hint, std::optional<size_t>& grouped_from) {
      const size_t n = rows.size();
      const auto anchor_of = [&](size_t i) { return rows.node_id(i, anchor_slot); };
      // A chunk on the grid of explicit ids may start with anchors before the cursor's: their
      // rows lie before the cursor, and are passed over as rows of anchors not run.
      const auto before_cursor = [&](size_t i) {
        const auto [state, id] = anchor_of(i);
        return cursor.cursor && state == SlotState::Bound && id < from;
      };
      size_t lead = 0;
      while (lead < n && before_cursor(lead)) ++lead;
      // Whether every row binds the anchor and the rows come grouped by anchor ascending;
      // otherwise all of them are made, as a plain run would.
      // Rows found so from an earlier row on (by the page that kept the chunk) are so from any
      // later one: the chunk a page resumes is not walked again.
      bool grouped = true;
      if (!grouped_from || lead < *grouped_from) {
        uint64_t previous = 0;
        for (size_t i = lead; grouped && i < n; ++i) {
          const auto [state, id] = anchor_of(i);
          grouped = state == SlotState::Bound && (i == lead || previous <= id);
          previous = id;
        }
        if (grouped) grouped_from = lead;
      }
      // Grouped rows from `lead` on have anchors at or past the first, which is not before the
      // cursor: all of them reach the page.
      uint64_t reaching = grouped ? n - lead : 0;
      if (!grouped) {
        for (size_t k = lead; k < n; ++k) reaching += before_cursor(k) ? 0 : 1;
      }
      if (reaching > cap && !needs.residual.empty()) throw graph_row_cap_error("max_order_materialization", cap);
      const bool order_loaded = reaching <= cap;
      const ProjectionNeedSet& loading = order_loaded ? working : needs.residual;
      // The end of the run of rows sharing row i's anchor, or n when the rows are not grouped.
      // Grouped anchors ascend: the end is found by doubling steps and then bisection, so that
      // the many rows of one anchor, which each page of it starts from, are not walked.
      const auto group_end = [&](size_t i) {
        if (!grouped) return n;
        const uint64_t at = anchor_of(i).second;
        const auto shares = [&](size_t k) { return anchor_of(k).second == at; };
        size_t lo = i + 1;  // rows before lo share the anchor
        size_t step = 1;
        while (lo < n && shares(std::min(n - 1, lo + step - 1))) {
          lo = std::min(n, lo + step);
          step *= 2;
        }
        // A row before lo + step has another anchor, or lo + step is past n.
        return *std::ranges::partition_point(std::views::iota(lo, std::min(n, lo + step)), shares);
      };
      const auto make = [&](std::span<const std::pair<size_t, size_t>> ranges) {
        std::vector<BindingRow> made;
        size_t count = 0;
        for (const auto& [begin, end] : ranges) count += end - begin;
        made.reserve(count);
        for (const auto& [begin, end] : ranges) {
          for (size_t i = begin; i < end; ++i) append_lean_join_row(rows, i, made);
        }
        if (!made.empty()) {
          hydrate_binding_rows(view, made, query.schema, loading);
          if (!order_loaded) hydrate_binding_rows(view, made, query.schema, subtract_projection_needs(needs.order, loading));
        }
        return made;
      };
      // As many calls of count_survivor would: the cap fails once it would be passed.
      if (reaching > cap - survivors) throw graph_row_cap_error("max_order_materialization", cap);
      survivors += reaching;
      // The rows of one input row differ only in the far end and the edge, and come in their
      // occurrence order: far end, then edge id. Where the row order reads nothing else of them
      // (ORDER BY the anchor and perhaps the far node ascending, the far node's entry before the
      // edge's) and needs no loading to be keyed, such a run of rows is in row order already:
      // the cursor is found in it by bisection and the rows past the page's bound are not made.
      const BindingSlot far = rows.slots.from_slot.slot_index == anchor_slot ? rows.slots.to_slot : rows.slots.from_slot;
      const auto position = [&](BindingSlotKind kind, uint64_t index) -> std::optional<size_t> {
        const BindingSlotEntry* e = query.schema.entry_for(kind, index);
        if (!e) return std::nullopt;
        return static_cast<size_t>(e - entries.data());
      };
      const std::optional<size_t> far_at = position(BindingSlotKind::Node, far.slot_index);
      const auto after_far = [&](const std::optional<BindingSlot>& slot) {
        if (!slot) return true;
        const std::optional<size_t> at = position(slot->kind, slot->slot_index);
        return far_at && at && *far_at < *at;
      };
      const std::vector<BoundOrderItem>& order_items = query.bound_order_items;
      const bool order_fits =
          order_items.size() < 2 ||
          (order_items.size() == 2 && !order_items[1].descending &&
           node_id_order_slot(order_items[1].expr) == far);
      const bool runs_ordered = needs.residual.empty() && needs.order.empty() && far.slot_index != anchor_slot &&
                                far_at && order_fits && after_far(rows.slots.edge_slot) &&
                                after_far(rows.slots.hidden_slot);
      // A run of one input row that binds the near end and leaves the far end to the step.
      const BindingSlot near = far == rows.slots.to_slot ? rows.slots.from_slot : rows.slots.to_slot;
      const auto in_order = [&](size_t begin, size_t end) {
        if (!runs_ordered || !grouped || rows.parent_of[begin] != rows.parent_of[end - 1]) return false;
        const BindingRow& parent = rows.parents[rows.parent_of[begin]];
        return parent.nodes[near.slot_index].state == SlotState::Bound &&
               parent.nodes[far.slot_index].state == SlotState::Unbound;
      };
      // The row ranges to make, in row order, and how many of their rows are past the cursor.
      std::vector<std::pair<size_t, size_t>>& ranges = room.ranges;
      ranges.clear();
      uint64_t held = entered;
      size_t i = lead;
      if (cursor.cursor && lead < n && anchor_of(lead) == std::pair{SlotState::Bound, from}) {
        const size_t end = group_end(lead);
        if (in_order(lead, end)) {
          const auto past_cursor = [&](size_t i) {
            const BindingRow probe = lean_join_row(rows, i);
            row_key.clear();
            append_order_sort_bytes(row_key, order_items, probe.view());
            append_logical_row_sort_bytes(row_key, probe.view(), entries);
            return sort_bytes::compare(row_key, resume) > 0;
          };
          // Rows before `lo` lie at or before the cursor, rows from `hi` on past it.
          size_t lo = lead;
          size_t hi = end;
          // The run's rows ascend: when the row before the hint is not past the cursor, neither
          // is any before it, and the row at the hint, past it as the next page's first row
          // usually is, ends the search there (the row the last page ended with, which a page
          // read in order resumes from, would otherwise be sought by several probes each page).
          if (resume_hint && lead < *resume_hint && *resume_hint <= end && !past_cursor(*resume_hint - 1)) {
            lo = *resume_hint;
            if (lo < hi && past_cursor(lo)) hi = lo;
          }
          while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            if (past_cursor(mid)) {
              hi = mid;
            } else {
              lo = mid + 1;
            }
          }
          // As for the anchors after it, the rows past the first `bound` past the cursor are
          // not made: an anchor of many rows read in short pages would otherwise make all of
          // its rows after the cursor on every page.
          const size_t cut = lo + static_cast<size_t>(std::min<uint64_t>(end - lo, b.bound > held ? b.bound - held : 0));
          ranges.emplace_back(lo, cut);
          held += cut - lo;
          i = cut;
        } else {
          const std::pair<size_t, size_t> whole{lead, end};
          std::vector<BindingRow> first = make(std::span(&whole, 1));
          key_rows(first);
          held = entered;
          i = end;
        }
      }
      // Rows of a later anchor than the cursor's are past it.
      size_t made_end = i;
      while (made_end < n && held < b.bound) {
        const size_t end = group_end(made_end);
        if (in_order(made_end, end) && held + (end - made_end) > b.bound) {
          // The rest of the run lies after `bound` rows past the cursor.
          const size_t cut = made_end + static_cast<size_t>(b.bound - held);
          ranges.emplace_back(made_end, cut);
          held = b.bound;
          made_end = cut;
          break;
        }
        ranges.emplace_back(made_end, end);
        held += end - made_end;
        made_end = end;
      }
      // Rows that may come out of order are made from the first.
      if (direct && direct_rows == 0 && !(runs_ordered && grouped)) direct = false;
      if (direct) {
        // Within a run of one input row (see in_order) the row order is the order of the far
        // end, then of the edge where the logical key holds it: two rows of the run compare as
        // those ids do, with the same outcome their sort bytes would give. The sort bytes of
        // such a run are written for its first row, compared with the row before, and for its
        // last, which the next run's first is compared with; the rows between are compared by
        // their ids alone. (The order reads node ids alone, so no key written here can fail.)
        const bool edge_keyed = rows.slots.edge_slot.has_value() || rows.slots.hidden_slot.has_value();
        const bool far_is_to = far == rows.slots.to_slot;
        const auto follows = [&](size_t before, size_t i) {
          const uint64_t a = far_is_to ? rows.end_of[before] : rows.start_of[before];
          const uint64_t z = far_is_to ? rows.end_of[i] : rows.start_of[i];
          return a < z || (edge_keyed && a == z &&
                           rows.occurrences[rows.occurrence_of[before]].edge.edge_id <
                               rows.occurrences[rows.occurrence_of[i]].edge.edge_id);
        };
        // The row being projected is its input row with the occurrence bound: a row of the same
        // input row as the one before has only the occurrence's slots written back first.
        const bool slots_fit = edge_pattern_slots_fit(rows.slots, query.schema.counts());
        std::optional<uint32_t> scratch_parent;
        for (const auto& [begin, end] : ranges) {
          const bool one_input_row = begin < end && in_order(begin, end);
          for (size_t i = begin; i < end; ++i) {
            const uint32_t parent = rows.parent_of[i];
            if (slots_fit && scratch_parent == parent) {
              reset_edge_pattern_slots(rows.slots, rows.parents[parent], scratch);
            } else {
              scratch = rows.parents[parent];
              scratch_parent = parent;
            }
            bind_edge_occurrence(rows.slots, rows.occurrences[rows.occurrence_of[i]], scratch);
            const RowView v = scratch.view();
            // The rows enter in row order, each as the last of the selection: its keys are
            // compared with the one before and counted, never sorted. Rows that come out of
            // order, or a first row not past the cursor, end it.
            count_seen(1);
            if (one_input_row && i > begin) {
              if (!follows(i - 1, i)) direct_failed = true;
              if (i + 1 == end) {
                write_row_key(v);
                last_key.assign(row_key);
              }
            } else {
              write_row_key(v);
              if (direct_rows > 0 ? sort_bytes::compare(last_key, row_key) >= 0
                                  : cursor.cursor && sort_bytes::compare(row_key, resume) <= 0) {
                direct_failed = true;
              }
              last_key.assign(row_key);
            }
            if (direct_rows == 0) {
              // Room for the rows the page can hold, sized as the keys' room is.
              out.flat_rows.reserve(static_cast<size_t>(std::min<uint64_t>(b.take, kMaxReservedKeys)) *
                                    direct_items.size());
            }
            if (!direct_failed && direct_rows < b.take) {
              try {
                project_output_row_into(v, direct_items, query.output, out.flat_rows);
                if (direct_rows + 1 == b.take) {
                  last_page_keys.emplace(eval_order_keys(query.bound_order_items, v), build_logical_row_key(v, entries));
                  last_page_row = i;
                }
              } catch (const EngineError&) {
                direct_failed = true;
              }
            }
            ++direct_rows;
          }
        }
      } else if (needs.residual.empty() && needs.order.empty() && reaching == n - lead) {
        // Nothing to load, and every row of the ranges lies past the cursor (the cursor's
        // anchor's rows at or before it were cut off or keyed above; later anchors' rows follow
        // it): the rows are made where they stay.
        const size_t from = kept.size();
        size_t count = 0;
        for (const auto& [begin, end] : ranges) count += end - begin;
        reserve_kept(count);
        for (const auto& [begin, end] : ranges) {
          for (size_t i = begin; i < end; ++i) append_lean_join_row(rows, i, kept);
        }
        for (size_t i = from; i < kept.size(); ++i) key_row_past_cursor(kept[i].view());
      } else {
        std::vector<BindingRow> rest = make(ranges);
        key_rows(rest);
      }
      count_seen(n - made_end);
    };

    if (anchor) {
      // Rows come out grouped by anchor id ascending, and the anchor id leads the row order: once
      // the selection holds `bound` rows past the cursor, no row of a later anchor can enter it.
      const NormalizedNodePattern& node = bound.nodes[anchor->node];
      // Anchors below the cursor's cannot reach the page; its own anchor can (a later binding).
      const std::optional<uint64_t> after =
          anchor->from > 0 ? std::optional<uint64_t>(anchor->from - 1) : std::nullopt;
      AnchorFeed feed(ctx, node, after, anchor->from, reuse && !cutoffs ? &derived->anchor_verdicts : nullptr);
      // Explicit ids of a page without a WHERE run in chunks on a grid of `block` positions of
      // the list, fixed by the page bound alone (see anchor_block): a page starts at the block
      // that holds the cursor's anchor, the rows of the anchors before it falling before the
      // cursor, and the block it ends in runs as a chunk of its own, whose run is kept for the
      // next page over the same view, which starts with it. Other anchors run from the cursor's on.
      const size_t block = feed.explicit_ids() ? anchor_block(b.bound) : 0;
      if (block > 0) feed.align(block);
      // Without a WHERE, whose run reads and counts as it goes, the run of a chunk is all it gives.
      const bool carries = reuse && block > 0 && lean.has_value();
      std::optional<CarriedAnchorChunk<GraphRowAnchorRun>>& kept_run = derived->carried;
      std::optional<CarriedAnchorChunk<GraphRowAnchorRun>> carry;
      size_t chunk = block > 0 ? block : kFirstAnchorChunk;
      uint64_t anchors_run = 0;
      // The rows the chunks gave, before and past the cursor alike: with `anchors_run`, the rows
      // an anchor gives.
      uint64_t rows_run = 0;
      const BindingRow empty(query.schema.counts());
      std::vector<uint64_t>& ids = room.anchor_ids;
      while (entered < b.bound) {
        const size_t begin = feed.position();
        if (!(block > 0 ? feed.next_positions(chunk, ids) : feed.next(chunk, ids))) break;
        const size_t end = feed.position();
        anchors_run += ids.size();
        std::vector<BindingRow> made;
        // Rows of the chunk the last step left unmade; a run that has some is not carried.
        uint64_t unmade = 0;
        GraphRowAnchorRun taken;
        const bool carried = carries && kept_run && kept_run->holds(begin, end, cursor.effective_at_epoch);
        last_page_row.reset();
        std::optional<size_t> resume_hint;
        std::optional<size_t> grouped_from;
        if (carried) {
          resume_hint = kept_run->run.resume_hint;
          grouped_from = kept_run->run.grouped_from;
          taken = std::move(kept_run->run);
          kept_run.reset();
          stats.intermediate_bindings_peak =
              std::max(stats.intermediate_bindings_peak, taken.stats.intermediate_bindings_peak);
          stats.frontier_peak = std::max(stats.frontier_peak, taken.stats.frontier_peak);
          stats.paths_enumerated = saturating_add(stats.paths_enumerated, taken.stats.paths_enumerated);
          for (const IndexStateReport& r : taken.reports) out.index_state_reports.push_back(r);
          if (taken.lean) {
            *lean = std::move(*taken.lean);
          } else {
            lean->applied = false;
            made = std::move(taken.rows);
          }
        } else if (!ids.empty()) {
          // The last chunk's lean join is done with its input rows: their vector serves again, so
          // that the chunks of a long run do not each fault in fresh pages for theirs.
          std::vector<BindingRow> rows;
          if (lean && lean->applied) {
            rows = std::move(lean->parents);
            rows.clear();
          }
          rows.reserve(ids.size());
          // Made where they stay: moving a row copies its inline slots.
          for (const uint64_t id : ids) {
            BindingRow& row = rows.emplace_back(empty);
            bind_node_slot(row.nodes, node.slot.slot_index, node.slot.kind, BoundNode::id_only(id));
          }
          // The chunk's own statistics, for its run to be kept whole.
          const GraphRowExecStats before = std::exchange(stats, GraphRowExecStats{});
          const size_t reports_before = out.index_state_reports.size();
          // The feed's node query read every anchor it hands out.
          made = execute_graph_row_plan(ctx, bound, *plan, std::move(rows), false, true);
          if (selection) unmade = selection->omitted;
          taken.stats = stats;
          stats.intermediate_bindings_peak = std::max(before.intermediate_bindings_peak, stats.intermediate_bindings_peak);
          stats.frontier_peak = std::max(before.frontier_peak, stats.frontier_peak);
          stats.paths_enumerated = saturating_add(before.paths_enumerated, stats.paths_enumerated);
          if (carries) {
            taken.reports.assign(out.index_state_reports.begin() + static_cast<ptrdiff_t>(reports_before),
                                 out.index_state_reports.end());
          }
        } else {
          // No anchor of the chunk is kept: it gives no row.
          chunk = next_anchor_chunk(chunk, entered, b.bound, rows_run, anchors_run, block);
          continue;
        }
        if (lean && lean->applied) {
          rows_run += lean->size();
          absorb_lean(*lean, node.slot.slot_index, anchor->from, resume_hint, grouped_from);
        } else {
          rows_run += made.size() + unmade;
          // A chunk that can fill the page may be the one it ends in: its rows are kept as they came.
          if (carries && unmade == 0 && entered + made.size() >= b.bound) taken.rows = made;
          // The rows of the anchors before the cursor's lie before the cursor: they are passed
          // over as rows of anchors not run, and those a WHERE kept as they came are not counted.
          if (block > 0 && cursor.cursor) {
            const size_t given = made.size();
            std::erase_if(made, [&](const BindingRow& row) {
              const RowNodeSlot& a = row.nodes[node.slot.slot_index];
              return a.state == SlotState::Bound && a.value.id < anchor->from;
            });
            if (slot_where && slot_where->applied) survivors -= given - made.size();
          }
          absorb_unmade(unmade);
          absorb(std::move(made));
        }
        // The chunk the page ends in, for the next page.
        carry.reset();
        if (carries && entered >= b.bound && unmade == 0) {
          taken.resume_hint = lean->applied && last_page_row ? std::optional<size_t>(*last_page_row + 1) : std::nullopt;
          taken.grouped_from = lean->applied ? grouped_from : std::nullopt;
          if (lean->applied) taken.lean = std::move(*lean);
          carry.emplace(CarriedAnchorChunk<GraphRowAnchorRun>{begin, end, cursor.effective_at_epoch, std::move(taken)});
        }
        chunk = next_anchor_chunk(chunk, entered, b.bound, block > 0 ? rows_run : entered, anchors_run, block);
      }
      if (carries) kept_run = std::move(carry);
    } else {
      std::vector<BindingRow> made = execute_graph_row_plan(ctx, bound, *plan, std::nullopt, false);
      if (selection) absorb_unmade(selection->omitted);
      absorb(std::move(made));
    }
    out.stats.intermediate_bindings_peak = stats.intermediate_bindings_peak;
    out.stats.frontier_peak = stats.frontier_peak;
    out.stats.paths_enumerated = stats.paths_enumerated;
    out.stats.rows_after_filter = survivors;

    // The bounded selection: the `bound` smallest rows in row order, of which the page is a window.
    std::vector<uint32_t>& order = room.order;
    // Rows projected as they came were never keyed: they entered in row order.
    if (!direct) keys.sorted_order(order);
    const size_t held = std::min<uint64_t>(direct ? direct_rows : order.size(), b.bound);
    const uint64_t window_end = b.skip > kMaxU64 - b.take ? kMaxU64 : b.skip + b.take;
    if (direct) {
      if (direct_failed) return run_graph_row_page(view, query, cursor, prepared, false);
      // In row order from the first: the page is the rows projected, the first min(held, take).
      const uint64_t page_rows = std::min<uint64_t>(held, window_end);
      assert(out.flat_rows.size() == page_rows * direct_items.size());
      const uint64_t emitted = emitted_after(cursor, page_rows);
      if (!logical_limit_reached(query, emitted) && window_end < held && page_rows > 0) {
        set_next_cursor(out, query, cursor, fp, emitted, std::move(last_page_keys->first),
                        std::move(last_page_keys->second));
      }
      out.stats.rows_returned = page_rows;
      out.flat_row_count += page_rows;
      // The room taken for rows this page never made serves the next.
      if (reuse) derived->rows.give(kept);
    } else {
      // The page is kept[order[i]] for i in [first, end).
      const size_t first = std::min<size_t>(b.skip, held);
      const size_t end = b.skip < held ? std::min<uint64_t>(held, window_end) : first;
      const uint64_t emitted = emitted_after(cursor, end - first);
      if (!logical_limit_reached(query, emitted) && window_end < held && end > first) {
        const RowView last = kept[order[end - 1]].view();
        set_next_cursor(out, query, cursor, fp, emitted, eval_order_keys(query.bound_order_items, last),
                        build_logical_row_key(last, entries));
      }
      out.stats.rows_returned = end - first;
      if (output_loading.empty()) {
        // Nothing to load for the output: the rows are projected where they lie, none moved.
        project_loaded_rows(
            query, output_items, end - first, [&](size_t i) -> const BindingRow& { return kept[order[first + i]]; },
            out);
        if (reuse) derived->rows.give(kept);
      } else {
        std::vector<BindingRow> page;
        // Rows mostly come in row order already: a page that starts at the first row and holds
        // them in their order is the kept vector cut short, taken whole.
        bool in_order = first == 0;
        for (size_t i = 0; in_order && i < end; ++i) in_order = order[i] == i;
        if (in_order) {
          kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(end), kept.end());
          page = std::move(kept);
        } else {
          page.reserve(end - first);
          for (size_t i = first; i < end; ++i) page.push_back(std::move(kept[order[i]]));
        }
        kept.clear();
        project_page(view, query, output_items, page, output_loading, out);
        if (reuse) {
          derived->rows.give(page);
          derived->rows.give(kept);
        }
      }
    }
    // A room sized for a page of thousands of rows is not kept, as PageRowBuffer keeps no such rows.
    if (reuse && b.bound <= PageRowBuffer::kMaxRows && room.order.capacity() <= PageRowBuffer::kMaxRows &&
        room.ranges.capacity() <= PageRowBuffer::kMaxRows) {
      derived->key_room = std::move(room);
    }
  }

  std::vector<std::string> warnings;
  for (const PlanWarning w : bound.warnings) warnings.emplace_back(plan_warning_name(w));
  std::sort(warnings.begin(), warnings.end());
  warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());
  out.warnings = std::move(warnings);
  out.columns = query.column_names;
  out.effective_at_epoch = cursor.effective_at_epoch;
  if (builder) {
    GraphRowExplainInputs in = explain_inputs_of(query);
    in.fingerprint = fp.query;
    const GraphRowExecutionProfile profile{out.stats.rows_returned,  out.stats.rows_after_filter,
                                           out.stats.rows_seen_for_page, out.stats.intermediate_bindings_peak,
                                           out.stats.frontier_peak,  out.stats.paths_enumerated,
                                           out.next_cursor.has_value()};
    out.plan = build_graph_row_explain(in, cursor.effective_at_epoch, cursor, &*builder, &profile);
  }
  if (query.options.profile) {
    out.stats.elapsed_us = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
  }
  return out;
}

}  // namespace

GraphRowPageBounds graph_row_page_bounds(const LoweredGraphRowQuery& query, const CheckedGraphRowCursor& cursor) {
  GraphRowPageBounds b;
  b.skip = cursor.cursor ? 0 : query.page.skip;
  const uint64_t limit = query.page.limit;
  uint64_t lookahead = 1;
  b.take = limit;
  if (query.row_limit) {
    const uint64_t emitted = cursor.rows_emitted_after_skip;
    const uint64_t remaining = *query.row_limit > emitted ? *query.row_limit - emitted : 0;
    b.take = std::min(remaining, limit);
    lookahead = remaining > limit ? 1 : 0;
  }
  const auto overflow = [] {
    return EngineError::invalid_operation("graph row page skip and limit overflow order materialization bounds");
  };
  if (b.skip > kMaxU64 - b.take) throw overflow();
  const uint64_t window = b.skip + b.take;
  if (window > kMaxU64 - lookahead) throw overflow();
  b.bound = window + lookahead;
  if (b.bound > query.options.max_order_materialization) {
    throw graph_row_cap_error("max_order_materialization", query.options.max_order_materialization);
  }
  return b;
}

NodeOnlyPageIds read_node_only_page_ids(const ReadView& view, const LoweredGraphRowQuery& query,
                                        const CheckedGraphRowCursor& cursor, const NormalizedNodePattern& node,
                                        const GraphRowPageBounds& b, PruneCutoffs cutoffs) {
  NodeOnlyPageIds out;
  bool has_more = false;
  if (b.bound > 0) {
    NormalizedNodeQuery q = node_query_from_pattern(node);
    q.limit = b.bound;
    if (cursor.cursor) q.after = std::get<NodeIdRef>(cursor.cursor->logical_row_key[0].storage).id;
    const NodeQueryPlan plan = plan_node_query(view, q);
    NodeQueryPage page = execute_node_query(view, q, plan, false, cutoffs);
    out.index_state_reports = std::move(page.index_state_reports);
    out.ids = std::move(page.ids);
    has_more = page.has_more;
  }
  out.after_skip = out.ids.size() > b.skip ? out.ids.size() - b.skip : 0;
  out.page_len = std::min<uint64_t>(out.after_skip, b.take);
  out.emitted = emitted_after(cursor, out.page_len);
  out.continues = !logical_limit_reached(query, out.emitted) && out.page_len > 0 &&
                  (has_more || out.after_skip > b.take);
  return out;
}

GraphRowPageResult execute_graph_row_page(const ReadView& view, const LoweredGraphRowQuery& query,
                                          const CheckedGraphRowCursor& cursor,
                                          std::optional<GraphRowPagePlan>* prepared) {
  return run_graph_row_page(view, query, cursor, prepared, true);
}

}  // namespace quarvelle
