// Loading what later steps read of the elements bound in binding rows: per needed alias, the ids
// bound over all rows are read in one batch (only the fields the needs name) and the values are
// merged into the slots. Rows are never filtered, reordered or rebound; no prune policy or
// validity window applies, and an element without a visible record stays id-only.
#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "access/read_snapshot.h"
#include "graph_row_exec/exec_context.h"
#include "graph_row/binding.h"
#include "graph_row/expr.h"
#include "graph_row/row_value.h"
#include "graph_row_ir/projection_needs.h"
#include "read/batch_reads.h"

namespace quarvelle {

void hydrate_binding_rows(const ReadView& view, std::vector<BindingRow>& rows, const BindingSchema& schema,
                          const ProjectionNeedSet& needs);
// As above; an edge needing no properties or creation time is taken from `resolved` when it is
// there, without a read.
void hydrate_binding_rows(const ReadView& view, std::vector<BindingRow>& rows, const BindingSchema& schema,
                          const ProjectionNeedSet& needs, const ResolvedEdgeMemo* resolved);

// The rows a WHERE keeps, in order, when it reads one node or edge slot alone and `needs` name
// nothing but that alias: the slot's elements are loaded once for all rows as
// hydrate_binding_rows loads them, the WHERE is evaluated once per distinct element (with its
// value in the slot) and once per row leaving the slot unbound or null, and only the rows kept
// receive the values. `on_kept` runs for each kept row before the next row is judged, so that a
// failure of either surfaces at the row where a filter row by row would raise it. Nothing (and
// `rows` untouched) when the WHERE or the needs read more, or a row's slot already holds a value.
// A node slot's records are taken from `memo`, when given, where it holds them for the same fields.
std::optional<std::vector<BindingRow>> filter_rows_reading_one_slot(const ReadView& view, std::vector<BindingRow>& rows,
                                                                    const BindingSchema& schema,
                                                                    const ProjectionNeedSet& needs,
                                                                    const BoundGraphRowExpr& where,
                                                                    const ResolvedEdgeMemo* resolved,
                                                                    const std::function<void()>& on_kept,
                                                                    const NodeRecordMemo* memo = nullptr);

// The WHERE of filter_rows_reading_one_slot over a node slot, asked before the rows exist: a step
// about to bind the slot in every row it makes hands over the ascending, distinct ids it will bind
// there. The records are read (from `memo` where it holds them for the same fields) and their
// label names resolved at construction, in id order, as the filter reads them. pass() asks the
// WHERE once per element, at its first ask, with the element's value in the slot (the WHERE reads
// no other); count_kept() and then bind() give each kept row the element's value as the filter
// does, made at its first kept row and moved into its last. value() gives any expression reading
// the slot alone its value over an element the same way (a grouping's argument, read once per
// node rather than once per row).
class NodeSlotWhere {
 public:
  NodeSlotWhere(const ReadView& view, const BindingSchema& schema, BindingSlot slot, const NodeNeed& need,
                const BoundGraphRowExpr& where, const NodeRecordMemo* memo, std::vector<uint64_t> ids);
  ~NodeSlotWhere();
  NodeSlotWhere(const NodeSlotWhere&) = delete;
  NodeSlotWhere& operator=(const NodeSlotWhere&) = delete;

  const std::vector<uint64_t>& ids() const;
  bool pass(uint32_t element);
  GraphExprValue value(uint32_t element, const BoundGraphRowExpr& expr);
  void count_kept(uint32_t element);
  void bind(BindingRow& row, uint32_t element);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The edge slot of filter_rows_reading_one_slot's WHERE when the filter reads that slot's edges
// on their metadata alone (the WHERE reads the slot alone, and `needs` name its alias, without
// properties or creation time, and nothing else), and whether the WHERE may read the edges'
// update time (it reads more of the slot than fields other than that one); nothing otherwise.
struct EdgeMetadataWhere {
  BindingSlot slot;
  bool reads_update_time = true;
};
std::optional<EdgeMetadataWhere> edge_metadata_where(const BindingSchema& schema, const ProjectionNeedSet& needs,
                                                     const BoundGraphRowExpr& where);

// The WHERE of filter_rows_reading_one_slot over such an edge slot, asked of the edges a step
// resolved before it makes the rows: the value the filter gives an edge is its metadata.
// named() tells whether the edge's label has a name (the filter fails on the first edge without
// one, before it asks the WHERE); pass() asks the WHERE with the edge's value in the slot (the
// WHERE reads no other), the edge's update time as the resolved edge holds it; bind() gives the
// kept rows the values the filter gives them, read from the view: kept[i] binds the edge of
// `keys[i]` (below `key_count`; the caller's position of the edge, one edge per key), so that
// each distinct edge is read and made into a value once, whatever the number of its rows.
class EdgeSlotWhere {
 public:
  EdgeSlotWhere(const ReadView& view, const BindingSchema& schema, BindingSlot slot, const BoundGraphRowExpr& where);
  ~EdgeSlotWhere();
  EdgeSlotWhere(const EdgeSlotWhere&) = delete;
  EdgeSlotWhere& operator=(const EdgeSlotWhere&) = delete;

  bool named(const ExpandedEdge& edge);
  bool pass(const ExpandedEdge& edge) {
    // A step asks this of every edge it walks: the common WHERE, the weight against a finite
    // literal, is answered here, without a row or the evaluator.
    if (weight_test_ && std::isfinite(edge.weight)) {
      const double weight = edge.weight;
      const int order = weight < weight_test_->literal ? 0 : weight == weight_test_->literal ? 1 : 2;
      return (weight_test_->holds >> order) & 1;
    }
    return pass_asking_where(edge);
  }
  void bind(std::vector<BindingRow>& kept, std::span<const uint32_t> keys, size_t key_count);

  // A WHERE comparing the slot's weight with a finite float literal: the literal, and whether the
  // comparison holds for a weight below, equal to or above it (bits 0, 1 and 2).
  struct WeightTest {
    double literal = 0.0;
    uint8_t holds = 0;
  };

 private:
  bool pass_asking_where(const ExpandedEdge& edge);

  struct State;
  std::unique_ptr<State> state_;
  std::optional<WeightTest> weight_test_;
};

// The memo an execution fills for filter_rows_reading_one_slot when `where` reads one node alias
// alone and `needs` name that alias and nothing else; nothing otherwise.
std::optional<NodeRecordMemo> residual_node_record_memo(const BindingSchema& schema, const ProjectionNeedSet& needs,
                                                        const BoundGraphRowExpr& where);

// The edge value of a loaded record, its label token named by the view's registry:
// InvalidOperation "edge record {} references missing edge-label label_id {}" without a name.
GraphEdgeValue resolve_label_names_for_hydration(uint64_t edge_id, const HydratedEdge& record,
                                                 const LabelCatalog& labels, bool with_props);

}  // namespace quarvelle
