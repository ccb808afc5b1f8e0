// The syntax tree of one GQL statement: what was written, with a span on every node so that later
// stages report errors at the right line and column. Every node, list and text of a tree lives in
// the arena its GqlStatement owns, so a node is valid while its statement is. Copying a
// GqlStatement copies the whole tree into a new arena; copying a single node shares its children
// with the original, and gql_clone makes an independent copy of it in a given arena.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/engine_error.h"
#include "gql/arena.h"

namespace quarvelle {

struct GqlExpr;
struct GqlQueryBody;

// A name with its place: aliases, labels, relationship types, property and map keys, function
// names. Stored as written.
struct GqlIdent {
  std::string_view name;
  SourceSpan span;
};

struct GqlLiteral {
  struct Null {};
  std::variant<Null, bool, int64_t, double, std::string_view> value;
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
  GqlList<GqlMapEntry> entries;
  SourceSpan span;
};

struct GqlCaseBranch;

struct GqlExpr {
  struct Literal {
    GqlLiteral value;
  };
  struct Parameter {
    std::string_view name;  // without the "$"
  };
  struct Variable {
    std::string_view name;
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
    GqlList<GqlExpr> arguments;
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
    GqlList<GqlCaseBranch> branches;
    std::optional<GqlBox<GqlExpr>> else_;
  };
  struct List {
    GqlList<GqlExpr> items;
  };
  struct Map {
    GqlMapLiteral map;
  };

  using Node = std::variant<Literal, Parameter, Variable, Property, Unary, Binary, IsNull,
                            FunctionCall, Aggregate, Exists, Case, List, Map>;
  Node node;
  SourceSpan span;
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
  GqlList<GqlIdent> labels;
  std::optional<GqlMapLiteral> properties;
  SourceSpan span;
};

struct GqlRelationshipPattern {
  GqlDirection direction = GqlDirection::Outgoing;
  std::optional<GqlIdent> alias;
  GqlList<GqlIdent> types;  // empty: any type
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
  GqlList<GqlPatternStep> steps;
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
    GqlList<GqlProjectionItem> items;
    SourceSpan star_span;
  };
  struct Items {
    GqlList<GqlProjectionItem> items;  // never empty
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
  GqlList<GqlOrderItem> order_by;
  std::optional<GqlExpr> skip;  // SKIP or OFFSET
  std::optional<GqlExpr> limit;
  SourceSpan span;
};

// Read queries.

struct GqlMatchClause {
  bool optional = false;
  GqlList<GqlPattern> patterns;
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
    GqlList<GqlMatchClause> clauses;
  };
  using ShortestPathMatch = GqlShortestPathMatch;
  using CallSubquery = GqlCallSubquery;
  using Projection = GqlProjection;
  std::variant<MatchClauses, ShortestPathMatch, CallSubquery, Projection> value;
};

// The span of a stage's content; for a MATCH group, that of its first clause.
SourceSpan gql_stage_span(const GqlStage& stage);

struct GqlUnionBranch {
  GqlList<GqlStage> stages;
  bool all = false;
  SourceSpan union_span;
  SourceSpan span;
};

struct GqlQueryBody {
  GqlList<GqlStage> stages;  // ends with the first branch's RETURN
  GqlList<GqlUnionBranch> unions;
  SourceSpan span;
};

struct GqlReadQuery {
  GqlQueryBody body;
  GqlList<GqlMatchClause> leading_matches;
  // Copies of the first branch's final RETURN, for consumers that need the output shape.
  bool distinct = false;
  std::optional<SourceSpan> distinct_span;
  GqlProjectionItems items;
  SourceSpan return_span;
  GqlList<GqlOrderItem> order_by;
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
  GqlList<GqlSetItem> items;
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
    GqlList<GqlPattern> patterns;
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
    GqlList<GqlRemoveItem> items;
    SourceSpan span;
  };
  struct Delete {
    bool detach = false;
    GqlList<GqlExpr> expressions;
    SourceSpan span;
  };
  std::variant<Create, Merge, Set, Remove, Delete> value;
};

struct GqlReturnTail {
  bool distinct = false;
  std::optional<SourceSpan> distinct_span;
  GqlProjectionItems items;
  GqlList<GqlOrderItem> order_by;
  std::optional<GqlExpr> skip;
  std::optional<GqlExpr> limit;
  SourceSpan span;
};

struct GqlMutationStatement {
  GqlList<GqlMatchClause> read_prefix_matches;
  std::optional<GqlQueryBody> read_prefix;
  GqlList<GqlMutationClause> clauses;  // never empty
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
  // Holds every node, list and text of the tree above.
  std::unique_ptr<GqlArena> arena;

  GqlStatement();
  explicit GqlStatement(std::unique_ptr<GqlArena> storage);
  // A copy of the whole tree in an arena of its own.
  GqlStatement(const GqlStatement& other);
  GqlStatement& operator=(const GqlStatement& other);
  GqlStatement(GqlStatement&&) noexcept = default;
  GqlStatement& operator=(GqlStatement&&) noexcept = default;
  ~GqlStatement();
};

// Independent copies, placed in `arena`: lists and children are copied, so changing the copy
// leaves the original as it was. Texts are immutable and owned by the arena they are in; they are
// shared when the copy goes into the arena of the original (`same_arena`) and copied otherwise.
GqlExpr gql_clone(GqlArena& arena, const GqlExpr& expr, bool same_arena);
GqlMatchClause gql_clone(GqlArena& arena, const GqlMatchClause& clause, bool same_arena);
GqlProjection gql_clone(GqlArena& arena, const GqlProjection& projection, bool same_arena);
GqlQueryBody gql_clone(GqlArena& arena, const GqlQueryBody& body, bool same_arena);

// Every node type lives in the arena, which never runs destructors.
static_assert(std::is_trivially_destructible_v<GqlExpr>);
static_assert(std::is_trivially_copyable_v<GqlExpr>);
static_assert(std::is_trivially_copyable_v<GqlStage>);
static_assert(std::is_trivially_copyable_v<GqlMutationStatement>);
static_assert(std::is_trivially_copyable_v<GqlReadQuery>);

}  // namespace quarvelle
