// The steps behind the three RETURN entry points of mutation_return.h: the static checks, the
// ordering, the element fetch, the identity collector and DISTINCT. Declared here for the tests
// and for the mutation explain; the statement executor needs only mutation_return.h.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/range_key.h"
#include "gql_eval/order_keys.h"
#include "gql_mutation/mutation_return.h"

namespace quarvelle {

inline constexpr std::string_view kMutationReturnAggregateMessage =
    "aggregate functions are not supported in mutation RETURN";
inline constexpr std::string_view kMutationReturnSubqueryMessage =
    "GQL mutation RETURN does not support subquery expressions";
inline constexpr std::string_view kMutationOrderAtomMessage =
    "ORDER BY keys must be null or supported graph-row order atoms; lists, maps, and non-finite floats are not "
    "orderable";
inline constexpr std::string_view kMutationReturnMetadataMessage =
    "commit-assigned created alias metadata cannot be used inside rich mutation RETURN expressions";

// GqlSemantic InvalidReturnExpression with `message` at `span`.
EngineError mutation_return_error(std::string_view message, const SourceSpan& span);

// --- Static checks (before the transaction begins) ---

// id(a) of a created node or edge alias; a.id, a.created_at, a.updated_at of a created node;
// a.id, a.from, a.to, a.created_at, a.updated_at of a created edge.
bool is_commit_assigned_metadata_ref(const GqlMutationPlan& plan, const GqlExpr& expr);
// The column rules: aliases must be bound, functions must fit their alias, no aggregates or
// subqueries, property access only on bound aliases and map literals.
void check_mutation_return_expr(const GqlMutationPlan& plan, const GqlExpr& expr);
// Aggregates, subqueries and commit-assigned metadata (the latter only as a whole top-level column).
void check_mutation_return_aggregates(const GqlMutationPlan& plan, const GqlExpr& expr, bool top_level);
// Whether an ORDER BY key can only yield an order atom.
void check_mutation_order_atoms(const GqlMutationPlan& plan, const GqlExpr& key, const SourceSpan& item_span);
EngineError unknown_mutation_return_alias_error(const SourceSpan& span);
// Output alias to its item's expression (item-list form only).
GqlReturnAliasMap build_mutation_return_alias_map(const GqlMutationPlan& plan);
// A copy of `expr` in `arena` with RETURN aliases that no statement alias shadows replaced by their
// items' expressions; aggregates and subqueries are refused on the way.
GqlExpr resolve_mutation_return_aliases(const GqlExpr& expr, const GqlReturnAliasMap& return_aliases,
                                        const GqlMutationPlan& plan, GqlArena& arena);

// --- Evaluation over the statement's rows ---

// The evaluator's view of the execution, converted once per statement; rows convert on first use.
class MutationReturnEvaluator {
 public:
  MutationReturnEvaluator(const GqlMutationPlan& plan, const MutationExecution& execution, const GqlParamMap& params,
                          bool include_vectors);
  // After the commit: created aliases resolve to the ids the commit assigned, through an index
  // built here once.
  void set_commit(const TxnCommitResult& commit);

  GqlMutationEvalContext context(uint64_t row, const MutationReturnElements& elements, bool element_ids_only = false);
  GqlValue eval(const GqlExpr& expr, uint64_t row, const MutationReturnElements& elements,
                bool element_ids_only = false);
  const GqlParamMap& params() const { return params_; }
  uint64_t row_count() const { return execution_.rows.size(); }
  const GqlMutationPlan& plan() const { return plan_; }
  const MutationExecution& execution() const { return execution_; }
  const std::vector<GqlCreatedNode>& created_nodes() const { return created_nodes_; }
  const std::vector<GqlCreatedEdge>& created_edges() const { return created_edges_; }
  const std::optional<GqlCommitIds>& commit_ids() const { return commit_; }

 private:
  const GqlMutationRow& row(uint64_t index);

  const GqlMutationPlan& plan_;
  const MutationExecution& execution_;
  const GqlParamMap& params_;
  bool include_vectors_;
  std::vector<GqlCreatedNode> created_nodes_;
  std::vector<GqlCreatedEdge> created_edges_;
  GqlMutationNodeRecords working_nodes_;
  GqlMutationEdgeRecords working_edges_;
  std::vector<std::optional<GqlMutationRow>> rows_;
  std::optional<GqlCommitIds> commit_;
  absl::flat_hash_map<uint64_t, size_t> created_node_by_id_;
  absl::flat_hash_map<uint64_t, size_t> created_edge_by_id_;
};

// --- Ordering ---

struct MutationPathAtom {
  std::vector<uint64_t> node_ids;
  std::vector<uint64_t> edge_ids;
  uint64_t hops = 0;
};

struct MutationOrderKey {
  struct Null {};
  // Variant order is the order between kinds (Null is placed last by the comparison).
  std::variant<Null, bool, NumericRangeSortKey, std::string, std::vector<uint8_t>, MutationPathAtom> atom;
  bool descending = false;
};

struct MutationSortEntry {
  std::vector<MutationOrderKey> keys;
  uint64_t row_index = 0;
};

// Whether the statement changes a stored element that `alias` binds in some row (float fields
// compared by bits, so a stored NaN left alone is no change).
bool mutation_alias_changed(const MutationExecution& execution, std::string_view alias, MutationAliasKind kind);
// Refuses keys that read what only the commit assigns.
void check_mutation_order_key_precommit(const GqlMutationPlan& plan, const MutationExecution& execution,
                                        const GqlExpr& key, const SourceSpan& item_span);
MutationOrderKey mutation_order_key_of(const GqlValue& value, bool descending, const SourceSpan& item_span);
std::vector<MutationSortEntry> compute_mutation_sort_entries(std::span<const uint64_t> rows,
                                                             std::span<const MutationOrderItem> items,
                                                             MutationReturnEvaluator& evaluator,
                                                             const MutationReturnElements& elements);
// Nulls last in both directions, then kind order, then value; ties by row index.
bool mutation_sort_entry_before(const MutationSortEntry& a, const MutationSortEntry& b);

// --- Element fetch and identity collector ---

MutationReturnElements fetch_mutation_return_elements(const ReadView& view, const MutationReturnFetch& fetch);

enum class MutationCollectMode : uint8_t { OrderBy, Return };
// Refuses, before the commit, a RETURN that would read an element the statement itself deletes
// (directly, or an edge through the deletion of one of its nodes): after the commit that element is
// gone from the view, and the statement would fail with its writes already committed. The message
// is the one the projection would give. `loaded` holds the stored elements of `fetch`.
void check_mutation_return_not_deleted(const MutationExecution& execution, const MutationReturnFetch& fetch,
                                       const MutationReturnElements& loaded);

void collect_mutation_return_identities(const GqlMutationPlan& plan, const MutationExecution& execution,
                                        const GqlExpr& expr, std::span<const uint64_t> rows, MutationCollectMode mode,
                                        MutationReturnFetch& fetch, MutationReturnReadSet& read_set);

// --- DISTINCT ---

struct PrecommitIdentity {
  enum class Kind : uint8_t { Existing, Created };
  Kind kind = Kind::Existing;
  uint64_t value = 0;
  auto operator<=>(const PrecommitIdentity&) const = default;
};

struct DistinctKeyPart {
  enum class Kind : uint8_t { ScalarKey, NodeKey, EdgeKey, PathKey, ListKey, MapKey };
  Kind kind = Kind::ScalarKey;
  std::string scalar;  // the canonical key bytes
  PrecommitIdentity identity;
  std::vector<PrecommitIdentity> path_nodes;
  std::vector<PrecommitIdentity> path_edges;
  std::vector<DistinctKeyPart> items;
  std::vector<std::pair<std::string, DistinctKeyPart>> entries;  // ascending key bytes, unique

  static DistinctKeyPart null_key();
};

std::weak_ordering compare_distinct_key_parts(const DistinctKeyPart& a, const DistinctKeyPart& b);
DistinctKeyPart mutation_distinct_key(const GqlValue& value, const SourceSpan& span);
DistinctKeyPart distinct_key_of_return_item(const GqlExpr& expr, uint64_t row, MutationReturnEvaluator& evaluator,
                                            const MutationReturnElements& elements);
void check_mutation_distinct_column(const GqlMutationPlan& plan, const MutationExecution& execution,
                                    const GqlExpr& expr);
std::vector<uint64_t> dedup_mutation_return_rows(std::span<const MutationReturnColumn> columns,
                                                 std::span<const uint64_t> selected,
                                                 MutationReturnEvaluator& evaluator,
                                                 const MutationReturnElements& elements, uint64_t max_groups);

}  // namespace quarvelle
