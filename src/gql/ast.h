// The syntax tree of one GQL statement: what was written, with a span on every node so that later
// stages report errors at the right line and column. Ownership is by containment only; every node
// copies deeply, so consumers that need a changed tree work on copies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/engine_error.h"

namespace quarvelle {

// A single owned child held indirectly, for types that contain themselves. Copying copies the
// child; a box is never empty once built (moved-from boxes are only destroyed or assigned).
template <typename T>
class GqlBox {
 public:
  GqlBox(T&& value) : ptr_(std::make_unique<T>(std::move(value))) {}
  GqlBox(const T& value) : ptr_(std::make_unique<T>(value)) {}
  GqlBox(const GqlBox& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  GqlBox(GqlBox&&) noexcept = default;
  GqlBox& operator=(const GqlBox& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  GqlBox& operator=(GqlBox&&) noexcept = default;
  ~GqlBox() = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};

struct GqlExpr;
struct GqlQueryBody;

// A name with its place: aliases, labels, relationship types, property and map keys, function
// names. Stored as written.
struct GqlIdent {
  std::string name;
  SourceSpan span;
};

struct GqlLiteral {
  struct Null {};
  std::variant<Null, bool, int64_t, double, std::string> value;
};

enum class GqlUnaryOp : uint8_t { Not, Neg };

enum class GqlBinaryOp : uint8_t {
  Or,
  And,
  Add,
  Sub,
  Mul,
  Div,
  Eq,
  Neq,
  Lt,
  Le,
  Gt,
  Ge,
  In,
  StartsWith,
  EndsWith,
  Contains,
};
// "OR", "<>", "STARTS WITH", ...
std::string_view gql_binary_op_text(GqlBinaryOp op);

enum class GqlAggregateKind : uint8_t { Count, Sum, Avg, Min, Max, Collect };
// "count", "sum", ...
std::string_view gql_aggregate_name(GqlAggregateKind kind);

struct GqlMapEntry;

struct GqlMapLiteral {
  std::vector<GqlMapEntry> entries;
  SourceSpan span;
};

struct GqlCaseBranch;

struct GqlExpr {
  struct Literal {
    GqlLiteral value;
  };
  struct Parameter {
    std::string name;  // without the "$"
  };
  struct Variable {
    std::string name;
  };
  struct Property {
    GqlBox<GqlExpr> base;
    GqlIdent key;
  };
  struct Unary {
    GqlUnaryOp op;
    GqlBox<GqlExpr> operand;
  };
  struct Binary {
    GqlBinaryOp op;
    GqlBox<GqlExpr> left;
    GqlBox<GqlExpr> right;
  };
  struct IsNull {
    GqlBox<GqlExpr> operand;
    bool negated = false;
  };
  struct FunctionCall {
    GqlIdent name;
    std::vector<GqlExpr> arguments;
  };
  struct Aggregate {
    GqlAggregateKind kind;
    bool distinct = false;
    std::optional<GqlBox<GqlExpr>> argument;  // absent for count(*)
    SourceSpan name_span;
  };
  struct Exists {
    GqlBox<GqlQueryBody> subquery;
  };
  struct Case {
    std::optional<GqlBox<GqlExpr>> operand;  // the simple form CASE x WHEN ...
    std::vector<GqlCaseBranch> branches;
    std::optional<GqlBox<GqlExpr>> else_;
  };
  struct List {
    std::vector<GqlExpr> items;
  };
  struct Map {
    GqlMapLiteral map;
  };

  using Node = std::variant<Literal, Parameter, Variable, Property, Unary, Binary, IsNull,
                            FunctionCall, Aggregate, Exists, Case, List, Map>;
  Node node;
  SourceSpan span;

  // Expression nodes are the tree's most frequent allocation (every boxed child is one), so
  // freed nodes are kept per thread for the next tree instead of going back to malloc.
  static void* operator new(size_t size);
  static void operator delete(void* ptr, size_t size) noexcept;
};

struct GqlCaseBranch {
  GqlExpr when;
  GqlExpr then;
};

struct GqlMapEntry {
  GqlIdent key;
  GqlExpr value;
  SourceSpan span;
};

// Patterns.

enum class GqlDirection : uint8_t { Outgoing, Incoming, Undirected };

struct GqlHopRange {
  uint8_t min = 1;
  uint8_t max = 1;
  SourceSpan span;
};

struct GqlNodePattern {
  std::optional<GqlIdent> alias;
  std::vector<GqlIdent> labels;
  std::optional<GqlMapLiteral> properties;
  SourceSpan span;
};

struct GqlRelationshipPattern {
  GqlDirection direction = GqlDirection::Outgoing;
  std::optional<GqlIdent> alias;
  std::vector<GqlIdent> types;  // empty: any type
  std::optional<GqlMapLiteral> properties;
  std::optional<GqlHopRange> hops;  // absent: exactly one hop
  SourceSpan span;
};

struct GqlPatternStep {
  GqlRelationshipPattern relationship;
  GqlNodePattern node;
  SourceSpan span;
};

struct GqlPattern {
  std::optional<GqlIdent> path_alias;
  GqlNodePattern start;
  std::vector<GqlPatternStep> steps;
  SourceSpan span;
};

// Projections.

struct GqlProjectionItem {
  GqlExpr expression;
  std::optional<GqlIdent> alias;
  SourceSpan span;
};

struct GqlProjectionItems {
  struct Star {
    SourceSpan star_span;
  };
  struct StarAndItems {  // WITH only
    std::vector<GqlProjectionItem> items;
    SourceSpan star_span;
  };
  struct Items {
    std::vector<GqlProjectionItem> items;  // never empty
  };
  std::variant<Star, StarAndItems, Items> value;
};

struct GqlOrderItem {
  GqlExpr expression;
  bool descending = false;
  SourceSpan span;
};

struct GqlProjection {
  bool is_return = false;
  bool distinct = false;
  std::optional<SourceSpan> distinct_span;
  GqlProjectionItems items;
  std::optional<GqlExpr> where;  // WITH only
  std::vector<GqlOrderItem> order_by;
  std::optional<GqlExpr> skip;  // SKIP or OFFSET
  std::optional<GqlExpr> limit;
  SourceSpan span;
};

// Read queries.

struct GqlMatchClause {
  bool optional = false;
  std::vector<GqlPattern> patterns;
  std::optional<GqlExpr> where;
  SourceSpan span;
};

struct GqlShortestPathMatch {
  bool optional = false;
  bool all = false;
  GqlIdent alias;
  GqlPattern pattern;
  SourceSpan span;
};

struct GqlCallSubquery {
  GqlBox<GqlQueryBody> body;
  SourceSpan span;
};

struct GqlStage {
  struct MatchClauses {
    std::vector<GqlMatchClause> clauses;
  };
  using ShortestPathMatch = GqlShortestPathMatch;
  using CallSubquery = GqlCallSubquery;
  using Projection = GqlProjection;
  std::variant<MatchClauses, ShortestPathMatch, CallSubquery, Projection> value;
};

// The span of a stage's content; for a MATCH group, that of its first clause.
SourceSpan gql_stage_span(const GqlStage& stage);

struct GqlUnionBranch {
  std::vector<GqlStage> stages;
  bool all = false;
  SourceSpan union_span;
  SourceSpan span;
};

struct GqlQueryBody {
  std::vector<GqlStage> stages;  // ends with the first branch's RETURN
  std::vector<GqlUnionBranch> unions;
  SourceSpan span;
};

struct GqlReadQuery {
  GqlQueryBody body;
  std::vector<GqlMatchClause> leading_matches;
  // Copies of the first branch's final RETURN, for consumers that need the output shape.
  bool distinct = false;
  std::optional<SourceSpan> distinct_span;
  GqlProjectionItems items;
  SourceSpan return_span;
  std::vector<GqlOrderItem> order_by;
  std::optional<GqlExpr> skip;
  std::optional<GqlExpr> limit;
  SourceSpan span;
};

// Mutations.

struct GqlSetItem {
  struct Property {
    GqlIdent alias;
    GqlIdent key;
    GqlExpr value;
    SourceSpan span;
  };
  struct MergeProperties {
    GqlIdent alias;
    GqlExpr value;
    SourceSpan span;
  };
  struct Label {
    GqlIdent alias;
    GqlIdent label;
    SourceSpan span;
  };
  std::variant<Property, MergeProperties, Label> value;
};

struct GqlSetClause {
  std::vector<GqlSetItem> items;
  SourceSpan span;
};

struct GqlRemoveItem {
  struct Property {
    GqlIdent alias;
    GqlIdent key;
    SourceSpan span;
  };
  struct Label {
    GqlIdent alias;
    GqlIdent label;
    SourceSpan span;
  };
  std::variant<Property, Label> value;
};

struct GqlMutationClause {
  struct Create {
    std::vector<GqlPattern> patterns;
    SourceSpan span;
  };
  struct Merge {
    GqlPattern pattern;
    std::optional<GqlSetClause> on_create;
    std::optional<GqlSetClause> on_match;
    SourceSpan span;
  };
  using Set = GqlSetClause;
  struct Remove {
    std::vector<GqlRemoveItem> items;
    SourceSpan span;
  };
  struct Delete {
    bool detach = false;
    std::vector<GqlExpr> expressions;
    SourceSpan span;
  };
  std::variant<Create, Merge, Set, Remove, Delete> value;
};

struct GqlReturnTail {
  bool distinct = false;
  std::optional<SourceSpan> distinct_span;
  GqlProjectionItems items;
  std::vector<GqlOrderItem> order_by;
  std::optional<GqlExpr> skip;
  std::optional<GqlExpr> limit;
  SourceSpan span;
};

struct GqlMutationStatement {
  std::vector<GqlMatchClause> read_prefix_matches;
  std::optional<GqlQueryBody> read_prefix;
  std::vector<GqlMutationClause> clauses;  // never empty
  std::optional<GqlReturnTail> return_tail;
  SourceSpan span;
};

struct GqlStatement {
  struct Query {
    GqlReadQuery query;
  };
  struct Mutation {
    GqlMutationStatement statement;
    SourceSpan span;
  };
  std::variant<Query, Mutation> value;
  bool is_mutation = false;
};

}  // namespace quarvelle
