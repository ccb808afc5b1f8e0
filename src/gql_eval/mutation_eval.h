// The mutation-row GQL evaluator: expressions of CREATE, MERGE, SET, REMOVE and DELETE statements
// and of their RETURN, against one mutation row, which binds the read prefix's aliases and knows
// the elements the statement staged itself. Unlike the read evaluator it materialises element
// values (from the transaction snapshot, from records fetched after the commit, or from the staged
// record), so a bare alias is a value. Operators and scalar functions go through the same
// graph-row core and conversions as the read evaluator; the documented differences are:
//   - an alias missing from the alias table is Null, not an error; id() of a path or scalar is Null;
//   - on an edge, "id", "type" and "label" are fields; a path has "length", "node_ids", "edge_ids";
//   - ten element functions (id, labels, type, length, node_ids, edge_ids, nodes, relationships,
//     start_node, end_node), looking only at the first argument;
//   - a property of a scalar alias reads the entry of a map value, Null otherwise;
//   - equality involving elements compares numbers by value at any depth, elements by id, paths
//     by their id lists, maps by key lookup;
//   - property access on a non-map is InvalidPropertyAccess; the unary, function-input, aggregate
//     and EXISTS refusals have their own texts.
//
// The transaction types live above this folder, so the context carries its own small mirrors of
// what it reads of them: a local reference (GqlLocalRef ~ TxnLocalRef), an endpoint reference
// (GqlEndpointRef ~ TxnNodeRef) and the commit's ids by local (GqlCommitIds ~ TxnCommitResult).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>

#include "core/engine_error.h"
#include "core/prop_value.h"
#include "core/records.h"
#include "gql/ast.h"
#include "gql_eval/gql_eval.h"
#include "gql_eval/gql_value.h"
#include "gql_sema/alias_scope.h"
#include "graph_row/row_value.h"

namespace quarvelle {

// The local an element was staged under: a slot number, or the alias of its upsert. Every slot
// orders before every alias; slots by number, aliases by bytes.
struct GqlLocalRef {
  enum class Kind : uint8_t { Slot, Alias };
  Kind kind = Kind::Slot;
  uint32_t slot = 0;
  std::string alias;

  static GqlLocalRef of_slot(uint32_t n) { return {Kind::Slot, n, {}}; }
  static GqlLocalRef of_alias(std::string a) { return {Kind::Alias, 0, std::move(a)}; }
  bool operator==(const GqlLocalRef& o) const {
    return kind == o.kind && (kind == Kind::Slot ? slot == o.slot : alias == o.alias);
  }
};

// An edge endpoint as staged: by id, by label and key, or by the local of a staged node.
struct GqlEndpointRef {
  enum class Kind : uint8_t { Id, Key, Local };
  Kind kind = Kind::Id;
  uint64_t id = 0;
  GqlLocalRef local;

  static GqlEndpointRef of_id(uint64_t n) { return {Kind::Id, n, {}}; }
  static GqlEndpointRef of_key() { return {Kind::Key, 0, {}}; }
  static GqlEndpointRef of_local(GqlLocalRef r) { return {Kind::Local, 0, std::move(r)}; }
};

// The ids a commit gave the transaction's locals: alias locals by alias bytes, slot locals by
// number, each list sorted ascending without repeats (as the commit result holds them).
struct GqlCommitIds {
  std::vector<std::pair<std::string, uint64_t>> node_aliases;
  std::vector<std::pair<std::string, uint64_t>> edge_aliases;
  std::vector<std::pair<uint32_t, uint64_t>> node_slots;
  std::vector<std::pair<uint32_t, uint64_t>> edge_slots;

  std::optional<uint64_t> node_id(const GqlLocalRef& local) const;
  std::optional<uint64_t> edge_id(const GqlLocalRef& local) const;
};

struct GqlPathIds {
  std::vector<uint64_t> node_ids;
  std::vector<uint64_t> edge_ids;
};

// A node or edge staged by the statement's CREATE or MERGE: the fields the evaluator reads.
struct GqlCreatedNode {
  std::vector<std::string> labels;  // staging order
  std::string key;
  GqlLocalRef local;
  PropertyMap props;
  float weight = 1.0f;
};

struct GqlCreatedEdge {
  std::optional<int64_t> valid_from;
  std::optional<int64_t> valid_to;
  std::string label;
  std::optional<GqlLocalRef> local;
  GqlEndpointRef from;
  GqlEndpointRef to;
  PropertyMap props;
  float weight = 1.0f;
};

// A node or edge read from the transaction snapshot, or fetched after the commit.
struct GqlMutationNodeRecord {
  std::string key;
  std::vector<std::string> labels;  // in the record's label-set order
  PropertyMap props;
  float weight = 1.0f;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<DenseVector> dense_vector;
  std::optional<SparseVector> sparse_vector;
};

struct GqlMutationEdgeRecord {
  uint64_t from = 0;
  uint64_t to = 0;
  std::string label;
  PropertyMap props;
  float weight = 1.0f;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
};

using GqlMutationNodeRecords = absl::btree_map<uint64_t, GqlMutationNodeRecord>;
using GqlMutationEdgeRecords = absl::btree_map<uint64_t, GqlMutationEdgeRecord>;

template <class V>
using GqlAliasMap = absl::btree_map<std::string, V, std::less<>>;

// One row of a mutation statement, as the evaluator reads it.
struct GqlMutationRow {
  GqlAliasMap<std::optional<uint64_t>> bound_nodes;  // no id: bound to null
  GqlAliasMap<std::optional<uint64_t>> bound_edges;
  GqlAliasMap<std::optional<GqlPathIds>> bound_paths;
  GqlAliasMap<GraphRowValue> scalar_bindings;  // as the read prefix produced them
  GqlAliasMap<size_t> created_nodes;           // index into the context's created_nodes
  GqlAliasMap<size_t> created_edges;
};

// What one evaluation borrows; a null pointer reads as empty.
struct GqlMutationEvalContext {
  std::span<const GqlCreatedNode> created_nodes;
  std::span<const GqlCreatedEdge> created_edges;
  const GqlCommitIds* commit = nullptr;  // absent before the commit
  const GqlAliasKinds* alias_kinds = nullptr;  // the mutation plan's alias table
  const GqlMutationRow* row = nullptr;
  const GqlMutationNodeRecords* snapshot_nodes = nullptr;
  const GqlMutationEdgeRecords* snapshot_edges = nullptr;
  const GqlMutationNodeRecords* hydrated_nodes = nullptr;  // empty before the commit
  const GqlMutationEdgeRecords* hydrated_edges = nullptr;
  bool include_vectors = false;
  bool element_ids_only = false;  // only while the ORDER BY keys of a mutation RETURN are evaluated
  // Optional, built once per statement after the commit (index_created_elements): committed id
  // to the first staged record holding it, so that a lookup is no pass over every record.
  const absl::flat_hash_map<uint64_t, size_t>* created_node_by_id = nullptr;
  const absl::flat_hash_map<uint64_t, size_t>* created_edge_by_id = nullptr;
};

// Committed id -> index of the first staged record the commit gave that id.
absl::flat_hash_map<uint64_t, size_t> index_created_nodes(std::span<const GqlCreatedNode> nodes,
                                                          const GqlCommitIds& commit);
absl::flat_hash_map<uint64_t, size_t> index_created_edges(std::span<const GqlCreatedEdge> edges,
                                                          const GqlCommitIds& commit);

// --- Evaluation ---

GqlValue eval_mutation_expr(const GqlExpr& expr, const GqlParamMap& params,
                            const GqlMutationEvalContext& ctx);
GqlValue eval_mutation_binary_expr(GqlBinaryOp op, const GqlExpr& left, const GqlExpr& right,
                                   const GqlParamMap& params, const GqlMutationEvalContext& ctx);
GqlTruth eval_mutation_boolean_operand(const GqlExpr& expr, const GqlParamMap& params,
                                       const GqlMutationEvalContext& ctx);
// =, <>, <, <=, >, >=, IN of two values of which one has no graph-row form: Null or Bool.
GqlValue eval_mutation_equality(GqlBinaryOp op, GqlValue left, GqlValue right);
bool mutation_values_equal(const GqlValue& a, const GqlValue& b);
// The expression a CASE evaluates to for this row: the first matching branch's, else its ELSE,
// else none (null).
const GqlExpr* select_mutation_case_branch(const GqlExpr::Case& expr, const GqlParamMap& params,
                                           const GqlMutationEvalContext& ctx, const SourceSpan& span);
GqlValue eval_mutation_case(const GqlExpr::Case& expr, const GqlParamMap& params,
                            const GqlMutationEvalContext& ctx, const SourceSpan& span);
GqlValue eval_mutation_function_call(GraphRowFunction function, std::string_view name_as_written,
                                     const GqlList<GqlExpr>& args, const GqlParamMap& params,
                                     const GqlMutationEvalContext& ctx, const SourceSpan& span);
// The arity rule of a scalar function (lookup_gql_scalar_function gave it a code): "function
// '{}' expects {}" with the name as written, at `span`.
void check_mutation_return_function_call(std::string_view lower_name, std::string_view name_as_written,
                                         size_t arg_count, const SourceSpan& span);

// --- Alias, element and property access ---

GqlValue eval_mutation_alias(std::string_view alias, const GqlMutationEvalContext& ctx);
GqlValue eval_mutation_alias_property(std::string_view alias, std::string_view key,
                                      const GqlMutationEvalContext& ctx);
GqlValue eval_mutation_element_function(std::string_view name_as_written, std::string_view alias,
                                        const GqlMutationEvalContext& ctx, const SourceSpan& span);

// The node (edge) id an alias resolves to: a staged element first (its committed id, none before
// the commit), else the read prefix's binding.
std::optional<uint64_t> lookup_mutation_alias_value(std::string_view alias, const GqlMutationRow& row,
                                                    std::span<const GqlCreatedNode> created,
                                                    const GqlCommitIds* commit);
std::optional<uint64_t> lookup_mutation_alias_value_b(std::string_view alias, const GqlMutationRow& row,
                                                      std::span<const GqlCreatedEdge> created,
                                                      const GqlCommitIds* commit);
GqlValue convert_mutation_return_row(std::string_view alias, const GqlMutationRow& row);

// "GQL mutation RETURN node {} was not hydrated" (InvalidOperation) when no source has the id.
GqlNodeValue build_mutation_node_value(const GqlMutationEvalContext& ctx, uint64_t id);
GqlEdgeValue build_mutation_edge_value(const GqlMutationEvalContext& ctx, uint64_t id);
GqlNodeValue created_node_value(const GqlCreatedNode& record, const GqlCommitIds* commit);
GqlEdgeValue created_edge_value(const GqlCreatedEdge& record, const GqlCommitIds* commit);
GqlNodeValue snapshot_node_value(uint64_t id, const GqlMutationNodeRecord& record, bool include_vectors);
GqlEdgeValue snapshot_edge_value(uint64_t id, const GqlMutationEdgeRecord& record);
GqlValue node_value_field(GqlNodeValue value, std::string_view key);
GqlValue edge_value_field(GqlEdgeValue value, std::string_view key);
const GqlPathIds* find_mutation_path_binding(const GqlMutationRow& row, std::string_view alias);
GqlValue eval_bound_node_labels(std::string_view alias, const GqlMutationEvalContext& ctx);
GqlValue eval_bound_edge_type(std::string_view alias, const GqlMutationEvalContext& ctx);

}  // namespace quarvelle
