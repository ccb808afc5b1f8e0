/*
 * Validates one GQL expression by a recursive walk that resolves names against the alias scope,
 * notes parameters there and throws at the first broken rule. ExprChecker carries the walk: each
 * visit overload calls check again on the children, handing down the position they inherit, and an
 * EXISTS body goes to analyze_gql_subquery. The other walks only read the tree: one builds the
 * text of an unnamed projection column, the rest look for an aggregate through expressions, stages
 * and query bodies that call each other. Star expansion and the binding of WITH outputs move
 * aliases from one scope to the next.
 */
#include "gql_sema/expression_check.h"

#include <array>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "gql_sema/read_analysis.h"

namespace quarvelle {
namespace {

// Entries are lower case, so callers lower-case the written name first. A name added here falls
// under the one-argument rule of check_gql_function_arity unless that function gets a branch for
// it.
constexpr std::array<std::string_view, 15> kScalarFunctions = {
    "abs",  "ceil",  "floor", "round",    "trim",      "size",       "head",     "last",
    "lower", "upper", "to_float", "to_string", "to_integer", "substring", "coalesce"};

// A name added here also needs a branch in check_gql_graph_argument_kind, or a place in
// is_path_function if it takes a path; without one, an alias of any kind is accepted as its
// argument.
constexpr std::array<std::string_view, 10> kGraphFunctions = {
    "id", "type", "labels", "nodes", "relationships", "length", "start_node", "end_node", "node_ids", "edge_ids"};

// These are the kGraphFunctions entries left after id, type and labels, which have branches of
// their own below.
bool is_path_function(std::string_view lower) {
  return lower == "nodes" || lower == "relationships" || lower == "length" || lower == "start_node" ||
         lower == "end_node" || lower == "node_ids" || lower == "edge_ids";
}

// Callers count on control not coming back: the FunctionCall visit, for one, dereferences a
// pointer right after the branch that calls this when it is null.
[[noreturn]] void fail(GqlSemanticCode code, std::string message, const SourceSpan& span) {
  throw_gql_semantic(code, std::move(message), span);
}

}  // namespace

// A name that matches no branch is accepted silently, so the caller must already know that `lower`
// is a graph function. The path message keeps the written spelling: `Length(n)` with n a node
// gives "Length() expects a path alias".
void check_gql_graph_argument_kind(std::string_view lower, std::string_view written, GqlAliasKind kind,
                                   const SourceSpan& arg_span) {
  using K = GqlAliasKind;
  const auto bad = [&](std::string message) {
    fail(GqlSemanticCode::InvalidReturnExpression, std::move(message), arg_span);
  };
  if (lower == "id") {
    if (kind != K::Node && kind != K::Edge) bad("id() expects a node or edge alias");
  } else if (lower == "type") {
    if (kind != K::Edge) bad("type() expects an edge alias");
  } else if (lower == "labels") {
    if (kind != K::Node) bad("labels() expects a node alias");
  } else if (is_path_function(lower)) {
    if (kind != K::Path) bad(fmt::format("{}() expects a path alias", written));
  }
}

namespace {

// One checker serves one query level. The walk changes scope_ only by adding parameter references,
// and a visit that needs other rules for its children copies the position first, so siblings still
// see the old one.
class ExprChecker {
 public:
  explicit ExprChecker(GqlAliasScope& scope) : scope_(scope) {}

  // The nesting guard, not `depth`, bounds the recursion: an EXISTS body's expressions are
  // checked by a new checker, and their depth adds to that of the expression holding it.
  void check(const GqlExpr& e, const GqlExprPosition& pos, uint32_t depth) {
    // The guard lives until this node's children are done and is released on a throw too, so
    // siblings do not add up: `(a + b) + c` holds at most three frames, for the root, the inner
    // sum and one variable.
    GqlSemaNestingGuard guard;
    // Overload resolution picks the rule, so an expression kind added to the variant does not
    // build until it has a visit overload.
    std::visit([&](const auto& n) { visit(e, n, pos, depth + 1); }, e.node);
  }

 private:
  void visit(const GqlExpr&, const GqlExpr::Literal&, const GqlExprPosition&, uint32_t) {}

  void visit(const GqlExpr& e, const GqlExpr::Parameter& n, const GqlExprPosition&, uint32_t) {
    // Only the presence of the parameter is tested, not the kind of its value. The test comes
    // before the note, so a missing parameter leaves no reference behind.
    if (!scope_.params().contains(n.name)) {
      throw EngineError::gql_parameter(std::string(n.name), "GqlParamValue",
                                       fmt::format("missing parameter '${}'", n.name), e.span);
    }
    scope_.note_param(n.name, e.span);
  }

  void visit(const GqlExpr& e, const GqlExpr::Variable& n, const GqlExprPosition& pos, uint32_t) {
    if (scope_.is_bound(n.name)) return;
    // Extra names are consulted only after the scope, and they carry no alias kind; the kind tests
    // further down therefore have to work from a scope binding.
    if (pos.extra_names != nullptr && pos.extra_names->contains(n.name)) return;
    fail(GqlSemanticCode::UnknownVariable, fmt::format("unknown variable '{}'", n.name), e.span);
  }

  void visit(const GqlExpr&, const GqlExpr::Property& n, const GqlExprPosition& pos, uint32_t depth) {
    // The base goes first, so `x.y` with x unknown is reported as an unknown variable and not as a
    // bad property.
    check(*n.base, pos, depth);
    if (const auto* v = std::get_if<GqlExpr::Variable>(&n.base->node)) {
      const GqlAliasBinding* b = scope_.find(v->name);
      // The binding is null when the base name came from extra_names, and then there is no kind to
      // test. With p bound as a path, `p.length` passes and `p.name` fails at the key.
      if (b != nullptr && b->kind == GqlAliasKind::Path && !is_gql_path_property(n.key.name)) {
        fail(GqlSemanticCode::InvalidPropertyAccess,
             fmt::format("unsupported path property '{}'", n.key.name), n.key.span);
      }
    }
  }

  void visit(const GqlExpr&, const GqlExpr::Unary& n, const GqlExprPosition& pos, uint32_t depth) {
    // The operand inherits the position unchanged, so an EXISTS below a unary operator is accepted
    // wherever a bare EXISTS would be.
    check(*n.operand, pos, depth);
  }
  void visit(const GqlExpr&, const GqlExpr::IsNull& n, const GqlExprPosition& pos, uint32_t depth) {
    check(*n.operand, pos, depth);
  }
  void visit(const GqlExpr&, const GqlExpr::Binary& n, const GqlExprPosition& pos, uint32_t depth) {
    // Left before right settles which error is thrown when both sides are wrong.
    check(*n.left, pos, depth);
    check(*n.right, pos, depth);
  }

  void visit(const GqlExpr&, const GqlExpr::FunctionCall& n, const GqlExprPosition& pos, uint32_t depth) {
    // Function names match without regard to ASCII case; the messages still print the name as
    // written.
    const std::string lower = gql_lower_name(n.name.name);
    if (is_gql_graph_function(lower)) {
      if (n.arguments.size() != 1) {
        fail(GqlSemanticCode::InvalidReturnExpression,
             fmt::format("function '{}' expects exactly one argument", n.name.name), n.name.span);
      }
      const GqlExpr& arg = n.arguments[0];
      GqlExprPosition inner = pos;
      // Extra names are switched off because the function needs the kind of its argument, which
      // only a scope binding has. A name known only through extra_names thus fails here as an
      // unknown variable.
      inner.extra_names = nullptr;
      check(arg, inner, depth);
      const auto* v = std::get_if<GqlExpr::Variable>(&arg.node);
      // This comes after the argument's own check, so `id(x.y)` with x unknown reports the
      // variable, while with x bound as a node it reports that an alias is expected.
      if (v == nullptr) {
        fail(GqlSemanticCode::InvalidReturnExpression,
             fmt::format("function '{}' expects a bound alias argument", n.name.name), arg.span);
      }
      const GqlAliasBinding* b = scope_.find(v->name);
      // The argument was checked without extra names, so it is bound.
      check_gql_graph_argument_kind(lower, n.name.name, b->kind, arg.span);
      return;
    }
    // The parser admits only the two tables; a name from neither is checked as a scalar call
    // that takes any arguments.
    if (is_gql_scalar_function(lower)) {
      check_gql_function_arity(lower, n.name.name, n.name.span, n.arguments.size());
    }
    for (const GqlExpr& a : n.arguments) check(a, pos, depth);
  }

  void visit(const GqlExpr&, const GqlExpr::Aggregate& n, const GqlExprPosition& pos, uint32_t depth) {
    // Placement is tested before nesting, so an aggregate where none is allowed gets this message
    // whatever surrounds it.
    if (!pos.allow_aggregates) {
      fail(GqlSemanticCode::InvalidReturnExpression,
           "aggregate calls are only valid in WITH/RETURN projections and projection ORDER BY", n.name_span);
    }
    if (pos.in_aggregate) {
      fail(GqlSemanticCode::InvalidReturnExpression, "nested aggregate calls are not supported", n.name_span);
    }
    // An aggregate without an argument has nothing to walk; append_projection_name prints that
    // form with `*`.
    if (n.argument) {
      GqlExprPosition inner = pos;
      inner.allow_aggregates = true;
      // Aggregates stay allowed inside the argument so that an inner one reaches the in_aggregate
      // test and is reported as nested, not as misplaced. Clearing predicate_position refuses an
      // EXISTS inside an aggregate even where the aggregate itself stands in a predicate.
      inner.in_aggregate = true;
      inner.predicate_position = false;
      check(**n.argument, inner, depth);
    }
  }

  void visit(const GqlExpr& e, const GqlExpr::Exists& n, const GqlExprPosition& pos, uint32_t depth) {
    if (!pos.predicate_position) {
      fail(GqlSemanticCode::InvalidReturnExpression, "EXISTS subqueries are supported only in predicate positions",
           e.span);
    }
    (void)depth;
    const GqlSubqueryAnalysis sub = analyze_gql_subquery(*n.subquery, scope_);
    // Without this merge, a parameter used only inside the EXISTS body would not count as
    // referenced by the enclosing level.
    scope_.merge_params(sub.referenced_params, sub.param_spans);
  }

  void visit(const GqlExpr&, const GqlExpr::Case& n, const GqlExprPosition& pos, uint32_t depth) {
    // Operand, conditions, results and else part all inherit the same position, so aggregates and
    // EXISTS are allowed in each of them or in none.
    if (n.operand) check(**n.operand, pos, depth);
    for (const GqlCaseBranch& b : n.branches) {
      check(b.when, pos, depth);
      check(b.then, pos, depth);
    }
    if (n.else_) check(**n.else_, pos, depth);
  }

  void visit(const GqlExpr&, const GqlExpr::List& n, const GqlExprPosition& pos, uint32_t depth) {
    for (const GqlExpr& i : n.items) check(i, pos, depth);
  }
  void visit(const GqlExpr&, const GqlExpr::Map& n, const GqlExprPosition& pos, uint32_t depth) {
    for (const GqlMapEntry& en : n.map.entries) check(en.value, pos, depth);
  }

  GqlAliasScope& scope_;
};

// Function names and property keys keep their written case: `Size(n.tags)` becomes "Size(n.tags)".
// The walk does not enter subqueries, so the explicit depth is enough to bound it.
void append_projection_name(std::string& out, const GqlExpr& e, uint32_t depth) {
  check_gql_sema_depth(depth);
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, GqlExpr::Literal>) {
          std::visit(
              [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, GqlLiteral::Null>) {
                  out += "null";
                } else if constexpr (std::is_same_v<V, bool>) {
                  out += v ? "true" : "false";
                } else if constexpr (std::is_same_v<V, int64_t>) {
                  out += fmt::format("{}", v);
                } else if constexpr (std::is_same_v<V, double>) {
                  out += format_gql_float(v);
                } else {
                  // Text is appended bare, with no quotes put around it.
                  out += v;
                }
              },
              n.value.value);
        } else if constexpr (std::is_same_v<N, GqlExpr::Parameter>) {
          out += '$';
          out += n.name;
        } else if constexpr (std::is_same_v<N, GqlExpr::Variable>) {
          out += n.name;
        } else if constexpr (std::is_same_v<N, GqlExpr::Property>) {
          append_projection_name(out, *n.base, depth + 1);
          out += '.';
          out += n.key.name;
        } else if constexpr (std::is_same_v<N, GqlExpr::FunctionCall>) {
          out += n.name.name;
          out += '(';
          for (size_t i = 0; i < n.arguments.size(); ++i) {
            if (i != 0) out += ", ";
            append_projection_name(out, n.arguments[i], depth + 1);
          }
          out += ')';
        } else if constexpr (std::is_same_v<N, GqlExpr::Aggregate>) {
          out += gql_aggregate_name(n.kind);
          out += '(';
          if (n.distinct) out += "DISTINCT ";
          if (n.argument) {
            append_projection_name(out, **n.argument, depth + 1);
          } else {
            out += '*';
          }
          out += ')';
        } else if constexpr (std::is_same_v<N, GqlExpr::List>) {
          out += "list";
        } else if constexpr (std::is_same_v<N, GqlExpr::Map>) {
          out += "map";
        } else {
          // Operators, null tests, CASE and EXISTS all share this one name. Two such items without
          // AS in one projection therefore collide, and check_projection_aliases refuses the
          // second as a duplicate of "expr".
          out += "expr";
        }
      },
      e.node);
}

// Declared ahead because the search is mutually recursive: an expression can hold an EXISTS body,
// a body holds stages, and stages hold expressions.
bool contains_aggregate(const GqlExpr& e, uint32_t depth);

bool body_contains_aggregate(const GqlQueryBody& body, uint32_t depth);

// An aggregate can sit in the WHERE or in an inline property map of the start node, a relationship
// or a step's node. All three kinds of map are searched, and an absent map counts as having none.
bool match_clause_contains_aggregate(const GqlMatchClause& c, uint32_t depth) {
  if (c.where && contains_aggregate(*c.where, depth)) return true;
  const auto map_has = [&](const std::optional<GqlMapLiteral>& m) {
    if (!m) return false;
    for (const GqlMapEntry& en : m->entries) {
      if (contains_aggregate(en.value, depth)) return true;
    }
    return false;
  };
  for (const GqlPattern& p : c.patterns) {
    if (map_has(p.start.properties)) return true;
    for (const GqlPatternStep& s : p.steps) {
      if (map_has(s.relationship.properties) || map_has(s.node.properties)) return true;
    }
  }
  return false;
}

bool stage_has_aggregate(const GqlStage& stage, uint32_t depth) {
  check_gql_sema_depth(depth);
  if (const auto* m = std::get_if<GqlStage::MatchClauses>(&stage.value)) {
    for (const GqlMatchClause& c : m->clauses) {
      if (match_clause_contains_aggregate(c, depth + 1)) return true;
    }
    return false;
  }
  if (const auto* c = std::get_if<GqlCallSubquery>(&stage.value)) return body_contains_aggregate(*c->body, depth + 1);
  if (const auto* p = std::get_if<GqlProjection>(&stage.value)) {
    // The pointer stays null when the projection has no explicit items; WHERE, ORDER BY, SKIP and
    // LIMIT are searched all the same.
    const GqlList<GqlProjectionItem>* items = nullptr;
    if (const auto* si = std::get_if<GqlProjectionItems::StarAndItems>(&p->items.value)) items = &si->items;
    if (const auto* it = std::get_if<GqlProjectionItems::Items>(&p->items.value)) items = &it->items;
    if (items != nullptr) {
      for (const GqlProjectionItem& i : *items) {
        if (contains_aggregate(i.expression, depth + 1)) return true;
      }
    }
    if (p->where && contains_aggregate(*p->where, depth + 1)) return true;
    for (const GqlOrderItem& o : p->order_by) {
      if (contains_aggregate(o.expression, depth + 1)) return true;
    }
    if (p->skip && contains_aggregate(*p->skip, depth + 1)) return true;
    if (p->limit && contains_aggregate(*p->limit, depth + 1)) return true;
  }
  return false;  // a shortest-path stage holds no expression
}

bool body_contains_aggregate(const GqlQueryBody& body, uint32_t depth) {
  check_gql_sema_depth(depth);
  for (const GqlStage& s : body.stages) {
    if (stage_has_aggregate(s, depth + 1)) return true;
  }
  for (const GqlUnionBranch& u : body.unions) {
    for (const GqlStage& s : u.stages) {
      if (stage_has_aggregate(s, depth + 1)) return true;
    }
  }
  return false;
}

// Answers by short circuit, but throws when it descends past the depth limit before finding an
// aggregate. A node kind added to the variant falls into the last branch and counts as holding
// none, so its children would go unsearched until it gets a branch.
bool contains_aggregate(const GqlExpr& e, uint32_t depth) {
  check_gql_sema_depth(depth);
  const uint32_t d = depth + 1;
  return std::visit(
      [&](const auto& n) -> bool {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, GqlExpr::Aggregate>) {
          // The argument need not be searched, since one aggregate settles the answer.
          return true;
        } else if constexpr (std::is_same_v<N, GqlExpr::Property>) {
          return contains_aggregate(*n.base, d);
        } else if constexpr (std::is_same_v<N, GqlExpr::Unary> || std::is_same_v<N, GqlExpr::IsNull>) {
          return contains_aggregate(*n.operand, d);
        } else if constexpr (std::is_same_v<N, GqlExpr::Binary>) {
          return contains_aggregate(*n.left, d) || contains_aggregate(*n.right, d);
        } else if constexpr (std::is_same_v<N, GqlExpr::FunctionCall>) {
          for (const GqlExpr& a : n.arguments) {
            if (contains_aggregate(a, d)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<N, GqlExpr::Exists>) {
          // The depth runs on through the body: an expression at depth 0 puts the body at 1, its
          // stages at 2 and a WHERE inside them at 3. Each nested EXISTS thus uses three of the
          // levels that kGqlSemaMaxDepth grants.
          return body_contains_aggregate(*n.subquery, d);
        } else if constexpr (std::is_same_v<N, GqlExpr::Case>) {
          if (n.operand && contains_aggregate(**n.operand, d)) return true;
          for (const GqlCaseBranch& b : n.branches) {
            if (contains_aggregate(b.when, d) || contains_aggregate(b.then, d)) return true;
          }
          return n.else_ && contains_aggregate(**n.else_, d);
        } else if constexpr (std::is_same_v<N, GqlExpr::List>) {
          for (const GqlExpr& i : n.items) {
            if (contains_aggregate(i, d)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<N, GqlExpr::Map>) {
          for (const GqlMapEntry& en : n.map.entries) {
            if (contains_aggregate(en.value, d)) return true;
          }
          return false;
        } else {
          return false;  // literal, parameter, variable
        }
      },
      e.node);
}

}  // namespace

std::string gql_lower_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Setting bit 0x20 maps 'A' (0x41) to 'a' (0x61). The range test leaves digits, underscores
    // and the bytes of non-ASCII characters alone, and no locale is involved.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  }
  return out;
}

bool is_gql_scalar_function(std::string_view lower_name) {
  for (std::string_view f : kScalarFunctions) {
    if (f == lower_name) return true;
  }
  return false;
}

bool is_gql_graph_function(std::string_view lower_name) {
  for (std::string_view f : kGraphFunctions) {
    if (f == lower_name) return true;
  }
  return false;
}

bool is_gql_path_property(std::string_view name) {
  return name == "length" || name == "node_ids" || name == "edge_ids";
}

// Each branch returns when the count fits, so reaching the end means failure with the phrase
// chosen on the way: `substring(s)` gives "function 'substring' expects two or three arguments".
void check_gql_function_arity(std::string_view lower_name, std::string_view written, const SourceSpan& name_span,
                              size_t argument_count) {
  std::string_view expects;
  if (lower_name == "coalesce") {
    if (argument_count >= 1) return;
    expects = "at least one argument";
  } else if (lower_name == "substring") {
    if (argument_count == 2 || argument_count == 3) return;
    expects = "two or three arguments";
  } else {
    if (argument_count == 1) return;
    expects = "exactly one argument";
  }
  fail(GqlSemanticCode::InvalidReturnExpression, fmt::format("function '{}' expects {}", written, expects),
       name_span);
}

// When this throws, parameters noted before the error stay in the scope.
void check_gql_expression(GqlAliasScope& scope, const GqlExpr& expr, const GqlExprPosition& position) {
  ExprChecker(scope).check(expr, position, 0);
}

std::string format_gql_float(double value) {
  // Shortest round-trip digits, then laid out without an exponent.
  char buf[64];
  // The shortest form of a double needs at most 24 characters, so the buffer cannot overflow and
  // the error code goes unread. Infinities and NaN contain no 'e' and are returned as printed.
  const auto res = std::to_chars(buf, buf + sizeof(buf), value);
  std::string s(buf, res.ptr);
  const size_t e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mantissa = s.substr(0, e);
  // The exponent text has a sign and may have a leading zero, as in "+05"; atoi reads that as 5.
  const int exp = std::atoi(s.c_str() + e + 1);
  std::string sign;
  if (!mantissa.empty() && mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  int point = 0;  // digits before the decimal point in the mantissa
  const size_t dot = mantissa.find('.');
  if (dot == std::string::npos) {
    digits = mantissa;
    point = static_cast<int>(mantissa.size());
  } else {
    digits = mantissa.substr(0, dot) + mantissa.substr(dot + 1);
    point = static_cast<int>(dot);
  }
  // From here `point` is the place of the decimal point within `digits`, and it may lie before the
  // first digit or past the last. For 1e+05 it is 1 + 5 = 6 with one digit, so five zeros follow
  // and the result is "100000".
  point += exp;
  std::string out = sign;
  if (point <= 0) {
    out += "0.";
    // For 1.5e-07 the digits are "15" and point is 1 - 7 = -6, so six zeros go in between, giving
    // "0.00000015".
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string format_gql_projection_name(const GqlExpr& expr) {
  std::string out;
  append_projection_name(out, expr, 0);
  return out;
}

std::vector<GqlCheckedItem> expand_projection_star(const GqlAliasScope& scope, const SourceSpan& span) {
  std::vector<GqlCheckedItem> out;
  for (const std::string& name : scope.alias_names()) {
    const GqlAliasBinding* b = scope.find(name);
    if (b == nullptr || !b->visible) continue;
    // The variable node keeps a view of its name, and the list from alias_names() dies with this
    // function, so the text must live in the arena.
    const std::string_view text = scope.arena().copy_text(name);
    GqlExpr var{GqlExpr::Node(std::in_place_type<GqlExpr::Variable>, GqlExpr::Variable{text}), span};
    out.push_back(GqlCheckedItem{name, GqlIdent{text, span}, var, span});
  }
  return out;
}

// Both refusals come before `next` or `columns` is touched, so a rejected name leaves them as they
// were. The names and bindings filled here have the shape GqlAliasScope::replace takes.
void check_projection_aliases(GqlNextScope& next, std::vector<GqlOutputColumn>& columns, GqlNameSet& projection_names,
                              const std::string& name, GqlAliasKind kind, const SourceSpan& span) {
  if (is_reserved_gql_alias(name)) {
    fail(GqlSemanticCode::DuplicateAlias, fmt::format("'{}' is reserved for internal GQL projection", name), span);
  }
  if (!projection_names.insert(name).second) {
    fail(GqlSemanticCode::DuplicateAlias, fmt::format("duplicate projection alias '{}'", name), span);
  }
  // Assignment makes this output's span and kind win over a binding `next` may already hold under
  // the name; duplicates among the outputs were refused above.
  next.bindings.insert_or_assign(name, GqlAliasBinding{name, span, true, kind});
  next.names.push_back(name);
  columns.push_back(GqlOutputColumn{name, span, kind});
}

bool expression_contains_aggregate(const GqlExpr& expr) { return contains_aggregate(expr, 0); }

bool stage_contains_aggregate(const GqlStage& stage) { return stage_has_aggregate(stage, 0); }

}  // namespace quarvelle
