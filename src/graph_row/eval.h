// The slot-bound evaluator: a bound expression over one binding row, or a WHERE over a whole
// batch. Evaluation is pure (it reads the expression and the row only), so any number of
// threads may evaluate one expression over different rows.
//
// Bound expressions come from bind_graph_row_expr, which refuses nesting beyond
// kMaxGraphExprDepth; one built by hand must pass check_bound_graph_row_expr_depth first, since
// evaluation recurses once per level.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "core/node_filter.h"
#include "graph_row/binding.h"
#include "graph_row/expr.h"
#include "graph_row/row_value.h"
#include "graph_row/sort_atom.h"

namespace quarvelle {

GraphExprValue eval_row_expression(const BoundGraphRowExpr& expr, const RowView& row);
// Bool gives itself, Null drops the row, anything else fails.
bool eval_where_filter(const BoundGraphRowExpr& expr, const RowView& row);
// keep[r] = 1 for the rows of `batch` the WHERE keeps, 0 for the others; the first failing
// row's error ends the call.
void eval_where_batch(const BoundGraphRowExpr& expr, const BindingBatch& batch,
                      std::vector<uint8_t>& keep);
// A WHERE that reads nothing but literals and properties of one node slot (comparisons, AND, OR
// and NOT over them), judged from the values of those properties alone, without a node value:
// the verdict, and the failure, eval_where_filter gives for a row binding that slot to a live
// node whose loaded properties are those values. A node pattern's property filter is judged the
// same way, from the same values, by the same program.
class NodePropertyWhere {
 public:
  // Absent when the WHERE reads anything else, or a key not among `keys`.
  static std::optional<NodePropertyWhere> plan(const BoundGraphRowExpr& where, uint64_t node_slot,
                                               std::span<const std::string> keys);
  // The verdict filter_matches_lookup gives a live node whose properties of `keys` (ascending)
  // are the values judged. Absent when the filter reads the update time, a key not among `keys`,
  // or nests deeper than the program holds.
  static std::optional<NodePropertyWhere> plan(const NormalizedNodeFilter& filter, std::span<const std::string> keys);
  // values[i] holds the node's value of keys[i] (none when it has none). Absent when a value the
  // WHERE reads is bytes, a list or a map: the row is then asked as usual. A filter's program
  // always decides.
  std::optional<bool> judge(std::span<const std::optional<PropValue>> values) const;

 private:
  NodePropertyWhere() = default;
  const BoundGraphRowExpr* where_ = nullptr;
  // Each property the WHERE reads, with the position of its key in `keys`.
  std::vector<std::pair<const BoundGraphRowExpr*, uint32_t>> reads_;
  // The WHERE compiled once, when it is comparisons of a property with a number or string
  // literal joined by AND, OR and NOT: a postfix program run straight on the values. A value of
  // another kind than its literal's leaves the verdict to the walk above. A filter's leaves are
  // its own tests, which take values of any kind.
  struct Step {
    enum class Kind : uint8_t { Compare, And, Or, Not, Leaf };
    Kind kind = Kind::Compare;
    // Compare: values[key] op literal (the literal on the right).
    GraphRowBinaryOp op = GraphRowBinaryOp::Eq;
    uint32_t key = 0;
    const GraphExprValue* literal = nullptr;
    // Leaf: the filter leaf's test on values[key].
    const NormalizedNodeFilter* leaf = nullptr;
  };
  std::vector<Step> program_;
  // The branches a filter's AND and OR nodes join, counted as steps of the caller's loop per judgement.
  size_t branches_ = 0;
};

GraphExprValue eval_binding_reference(const RowView& row, uint64_t slot_index, BindingSlotKind kind);
// The id of the node or edge (`kind`) eval_binding_reference gives for the slot, none for a null
// slot, with its checks and errors: a reference projected as ids, without copying the element.
std::optional<uint64_t> eval_binding_element_id(const RowView& row, uint64_t slot_index, BindingSlotKind kind);
// The entry `key` of a map value; null for any other value (null included) and for a missing key.
GraphExprValue map_entry_value(const GraphExprValue& value, std::string_view key);

struct BoundOrderItem {
  BoundGraphRowExpr expr;
  bool descending = false;
};

// One atom per ORDER BY item, in item order; the first failure ends the key.
std::vector<SortAtom> eval_order_keys(std::span<const BoundOrderItem> items, const RowView& row);
std::vector<uint8_t> order_directions(std::span<const BoundOrderItem> items);
// The same key as sort bytes (sort_bytes::append_row's order part, with its end), with the same
// errors; no atom is built.
void append_order_sort_bytes(std::string& out, std::span<const BoundOrderItem> items, const RowView& row);

}  // namespace quarvelle
