// Validation of one GQL mutation statement: the read prefix analysed as a read query, then CREATE,
// MERGE, SET, REMOVE and DELETE clause by clause against one mutation alias scope, then the
// RETURN tail. Nothing is planned or written here; the validated statement is what mutation
// lowering consumes.
//
// Validated records hold syntax-tree nodes by value, which share their children with the tree of
// the statement the validated statement owns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gql/ast.h"
#include "gql_sema/alias_scope.h"
#include "gql_sema/read_analysis.h"

namespace quarvelle {

// Where a mutation alias came from. Created and merged aliases get their ids and commit-assigned
// metadata only at the commit.
enum class GqlBindingOrigin : uint8_t { Read, Created, Merged };

struct GqlMutationBinding {
  std::string name;
  SourceSpan span;
  bool optional = false;  // bound by an OPTIONAL MATCH of the read prefix
  GqlBindingOrigin origin = GqlBindingOrigin::Read;
  GqlAliasKind kind = GqlAliasKind::Node;

  bool operator==(const GqlMutationBinding&) const = default;
};

using GqlMutationBindingMap = absl::btree_map<std::string, GqlMutationBinding, std::less<>>;

// The state of one validation; it only grows while the clauses are walked.
struct GqlMutationScope {
  std::vector<std::string> alias_names;  // binding order
  const GqlParamMap* params = nullptr;
  GqlMutationBindingMap bindings;
  uint64_t hidden_name_counter = 0;  // unaliased CREATE nodes, shared by every CREATE clause
  GqlNameSet deleted_aliases;
  absl::btree_map<std::string, GqlNameSet, std::less<>> incident_relationships;  // node -> relationships
  GqlNameSet referenced_params;
  GqlParamSpans param_spans;
};

// Adds relationship `r` to the incident sets of nodes `a` and `b` (once for a self-loop).
void record_incident_relationship(GqlMutationScope& scope, std::string_view a, std::string_view b, std::string_view r);

struct ValidatedSetItem {
  struct Property {
    std::string alias;
    std::string key;
    SourceSpan key_span;
    GqlExpr value;
    SourceSpan span;
    GqlAliasKind target_kind;
  };
  struct MapMerge {
    std::string alias;
    GqlExpr value;
    SourceSpan span;
    GqlAliasKind target_kind;
  };
  struct Label {
    std::string alias;
    std::string label;
    SourceSpan label_span;
    SourceSpan span;
  };
  std::variant<Property, MapMerge, Label> value;
};

struct ValidatedSetItems {
  std::vector<ValidatedSetItem> items;
  SourceSpan span;
};

struct ValidatedCreateNode {
  std::string alias;  // the user alias or the hidden name of an unaliased node
  GqlList<GqlIdent> labels;  // empty for a reused node
  std::optional<GqlMapLiteral> properties;  // absent for a reused node
  SourceSpan span;
  bool creates_new = true;
};

struct ValidatedCreateRelationship {
  std::string from_alias;
  std::string to_alias;
  std::string rel_type;
  SourceSpan rel_type_span;
  std::optional<std::string> alias;
  std::optional<GqlMapLiteral> properties;
  SourceSpan span;
};

struct ValidatedCreatePattern {
  std::vector<ValidatedCreateNode> nodes;  // one more than the relationships
  std::vector<ValidatedCreateRelationship> relationships;
  SourceSpan span;
};

struct MergeNodeTarget {
  std::string alias;
  std::string label;
  GqlExpr key;  // with its span
};

struct MergeRelationshipTarget {
  std::string alias;
  std::string from_alias;
  std::string to_alias;
  std::string rel_type;
};

struct ValidatedMerge {
  std::vector<ValidatedSetItem> on_create;
  std::vector<ValidatedSetItem> on_match;
  std::variant<MergeNodeTarget, MergeRelationshipTarget> target;
};

struct ValidatedRemoveItem {
  struct Property {
    std::string alias;
    std::string key;
    GqlAliasKind target_kind;
    SourceSpan key_span;
    SourceSpan span;
  };
  struct Label {
    std::string alias;
    std::string label;
    SourceSpan label_span;
    SourceSpan span;
  };
  std::variant<Property, Label> value;
};

struct ValidatedDeleteTarget {
  std::string alias;
  SourceSpan span;
  GqlAliasKind kind;
};

struct ValidatedMutationClause {
  struct Create {
    std::vector<ValidatedCreatePattern> patterns;
  };
  struct Merge {
    ValidatedMerge merge;
  };
  struct Set {
    ValidatedSetItems items;
  };
  struct Remove {
    std::vector<ValidatedRemoveItem> items;
  };
  struct Delete {
    std::vector<ValidatedDeleteTarget> targets;
    bool detach = false;
  };
  std::variant<Create, Merge, Set, Remove, Delete> value;
  SourceSpan span;
};

struct ValidatedReturnItem {
  std::string name;
  std::optional<GqlIdent> alias;
  GqlExpr expression;
  SourceSpan span;
};

struct ValidatedReturn {
  struct None {};
  struct Star {
    std::vector<std::string> names;
    SourceSpan star_span;
  };
  struct Items {
    std::vector<ValidatedReturnItem> items;
  };
  std::variant<None, Star, Items> value;
};

struct ValidatedMutationStatement {
  GqlStatement statement;
  std::optional<GqlReadAnalysis> read_prefix;
  std::vector<std::string> alias_names;
  GqlMutationBindingMap bindings;
  std::vector<ValidatedMutationClause> clauses;
  ValidatedReturn returns;
  std::vector<std::string> referenced_params;  // ascending byte order
  GqlParamSpans param_spans;
};

// Validates a parsed mutation statement with the statement's parameters. Throws the first error;
// a read statement is refused with InvalidOperation.
ValidatedMutationStatement validate_gql_mutation(GqlStatement statement, const GqlParamMap& params);
// The read prefix of `m` as a read query of its own (cloned into `arena`), closed by a RETURN of
// `items` at the statement span.
GqlReadQuery mutation_prefix_query(GqlArena& arena, const GqlMutationStatement& m, GqlProjectionItems items);

// The clause checks, for mutation lowering and the tests.
std::vector<ValidatedCreatePattern> validate_gql_create(GqlMutationScope& scope, const GqlList<GqlPattern>& patterns);
ValidatedMerge validate_gql_merge(GqlMutationScope& scope, const GqlMutationClause::Merge& merge);
ValidatedSetItems validate_set_items(GqlMutationScope& scope, const GqlSetClause& clause, bool merge_action);
std::vector<ValidatedRemoveItem> validate_gql_remove(GqlMutationScope& scope, const GqlList<GqlRemoveItem>& items);
std::vector<ValidatedReturnItem> validate_mutation_return(GqlMutationScope& scope,
                                                          const GqlList<GqlProjectionItem>& items);
const GqlMutationBinding& check_mutation_target_alias(const GqlMutationScope& scope, const GqlIdent& alias);

// Expression checks of mutation values: aliases the statement creates or merges may be read only
// where `allow_created_merged` says so; stored values may not be graph elements.
void check_mutation_expression(GqlMutationScope& scope, const GqlExpr& expr, const GqlNameSet* extra_names,
                               bool allow_created_merged);
void check_property_value_expression(const GqlMutationScope& scope, const GqlExpr& expr);
void check_merge_action_reads(const GqlMutationScope& scope, const GqlExpr& expr);

}  // namespace quarvelle
