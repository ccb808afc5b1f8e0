/*
 * Makes deep copies of syntax trees into an arena, and gives operators, aggregates and stages
 * their printed names or spans. A Cloner walks the source with methods that follow the node types
 * and call each other downwards, taking storage for lists and children from the target arena.
 * Expressions are copied as raw bytes and then repaired in place, while other nodes are rebuilt
 * field by field. The GqlStatement copy constructor runs a Cloner into a fresh arena; gql_clone
 * runs one on part of a tree, into an arena the caller picks.
 */
#include "gql/ast.h"

#include <cstring>

namespace quarvelle {
namespace {

// Deep copies into one arena. Recursion follows the tree, whose height the parser bounds.
class Cloner {
 public:
  // Pass same_arena as true only if the source's texts live in `arena` itself. Otherwise the copy
  // would keep views into storage that can be freed before it.
  Cloner(GqlArena& arena, bool same_arena) : arena_(arena), same_arena_(same_arena) {}

  // Every name and string of a copy has to pass through here; a view taken straight from the
  // source would tie the copy to the source's arena.
  std::string_view text(std::string_view t) { return same_arena_ ? t : arena_.copy_text(t); }
  GqlIdent ident(const GqlIdent& i) { return GqlIdent{text(i.name), i.span}; }
  std::optional<GqlIdent> ident(const std::optional<GqlIdent>& i) {
    if (!i) return std::nullopt;
    return ident(*i);
  }

  template <typename T, typename Fn>
  GqlList<T> list(const GqlList<T>& from, Fn&& fn) {
    GqlList<T> to;
    // The elements hold no value until the loop assigns them, so `fn` must not look at `to`. An
    // empty source skips the loop and gives an empty list.
    to.resize_uninitialized(arena_, from.size());
    for (size_t i = 0; i < from.size(); ++i) to[i] = fn(from[i]);
    return to;
  }
  GqlList<GqlIdent> list(const GqlList<GqlIdent>& from) {
    // The lambda picks the overload: `ident` alone names two methods, and the template could not
    // deduce which one is meant.
    return list(from, [&](const GqlIdent& i) { return ident(i); });
  }
  GqlList<GqlExpr> list(const GqlList<GqlExpr>& from) {
    return list(from, [&](const GqlExpr& e) { return expr(e); });
  }

  GqlBox<GqlExpr> box(const GqlExpr& e) {
    auto* to = static_cast<GqlExpr*>(arena_.allocate(sizeof(GqlExpr), alignof(GqlExpr)));
    // Writing straight into the arena slot spares a temporary GqlExpr for each child.
    copy_into(to, e);
    return GqlBox<GqlExpr>(to);
  }
  std::optional<GqlBox<GqlExpr>> box(const std::optional<GqlBox<GqlExpr>>& e) {
    if (!e) return std::nullopt;
    // The first star opens the optional, the second the box.
    return box(**e);
  }
  std::optional<GqlExpr> expr(const std::optional<GqlExpr>& e) {
    if (!e) return std::nullopt;
    return expr(*e);
  }

  // The root comes back by value and is not itself in the arena; only what it points to is. Lists
  // and aggregates that hold expressions by value use this form, and child pointers use box.
  GqlExpr expr(const GqlExpr& e) {
    GqlExpr out;
    copy_into(&out, e);
    return out;
  }

  // The node is copied byte for byte into `to`, then every child and list it holds is replaced by
  // a copy, so the copy is written once, in place.
  void copy_into(GqlExpr* to, const GqlExpr& e) {
    // A byte copy is allowed because ast.h asserts that GqlExpr is trivially copyable. It also
    // carries over the span, the operators, the flags and the variant's active alternative, so the
    // branches below deal only with members that refer to arena storage.
    std::memcpy(static_cast<void*>(to), static_cast<const void*>(&e), sizeof(GqlExpr));
    GqlExpr& out = *to;
    // The visit runs on the copy, whose pointers still lead into the source at this point. For `a
    // + 1`, n.left first points to the source's `a`; box reads it through that pointer, and the
    // assignment then puts the new child in its place.
    std::visit(
        [&](auto& n) {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, GqlExpr::Literal>) {
            // The null, boolean and numeric alternatives are complete after the byte copy; a
            // string alone refers to outside storage.
            if (auto* s = std::get_if<std::string_view>(&n.value.value)) *s = text(*s);
          } else if constexpr (std::is_same_v<N, GqlExpr::Parameter> || std::is_same_v<N, GqlExpr::Variable>) {
            n.name = text(n.name);
          } else if constexpr (std::is_same_v<N, GqlExpr::Property>) {
            n.base = box(*n.base);
            n.key.name = text(n.key.name);
          } else if constexpr (std::is_same_v<N, GqlExpr::Unary> || std::is_same_v<N, GqlExpr::IsNull>) {
            n.operand = box(*n.operand);
          } else if constexpr (std::is_same_v<N, GqlExpr::Binary>) {
            n.left = box(*n.left);
            n.right = box(*n.right);
          } else if constexpr (std::is_same_v<N, GqlExpr::FunctionCall>) {
            n.name.name = text(n.name.name);
            n.arguments = list(n.arguments);
          } else if constexpr (std::is_same_v<N, GqlExpr::Aggregate>) {
            n.argument = box(n.argument);
          } else if constexpr (std::is_same_v<N, GqlExpr::Exists>) {
            // A subquery is a whole query body, so the recursion leaves the expressions here and
            // may come back to them through the WHERE clauses and projections inside it.
            n.subquery = GqlBox<GqlQueryBody>(arena_.make<GqlQueryBody>(body(*n.subquery)));
          } else if constexpr (std::is_same_v<N, GqlExpr::Case>) {
            n.operand = box(n.operand);
            // Branches store their two expressions by value inside the list, hence expr and not
            // box.
            n.branches = list(n.branches, [&](const GqlCaseBranch& b) { return GqlCaseBranch{expr(b.when), expr(b.then)}; });
            n.else_ = box(n.else_);
          } else if constexpr (std::is_same_v<N, GqlExpr::List>) {
            n.items = list(n.items);
          } else {
            // An alternative added to GqlExpr::Node without a branch above stops the build here,
            // instead of leaving a copy that points into the source.
            static_assert(std::is_same_v<N, GqlExpr::Map>);
            n.map = map(n.map);
          }
        },
        out.node);
  }

  GqlMapLiteral map(const GqlMapLiteral& m) {
    return GqlMapLiteral{
        list(m.entries, [&](const GqlMapEntry& e) { return GqlMapEntry{ident(e.key), expr(e.value), e.span}; }),
        m.span};
  }
  std::optional<GqlMapLiteral> map(const std::optional<GqlMapLiteral>& m) {
    if (!m) return std::nullopt;
    return map(*m);
  }

  GqlNodePattern node(const GqlNodePattern& n) {
    // The nodes here are built with positional initializers, so the values must follow the
    // declaration order in ast.h. A field appended to a struct there has to be added here too, or
    // copies would silently get its default.
    return GqlNodePattern{ident(n.alias), list(n.labels), map(n.properties), n.span};
  }

  GqlPattern pattern(const GqlPattern& p) {
    GqlPattern out{ident(p.path_alias), node(p.start), {}, p.span};
    // The steps are filled in afterwards, in source order; a pattern of a single node leaves the
    // list empty.
    out.steps = list(p.steps, [&](const GqlPatternStep& s) {
      const GqlRelationshipPattern& r = s.relationship;
      // The direction and the hop range hold plain numbers and a span, so they are taken over as
      // they are.
      GqlRelationshipPattern rel{r.direction, ident(r.alias), list(r.types), map(r.properties), r.hops, r.span};
      return GqlPatternStep{rel, node(s.node), s.span};
    });
    return out;
  }
  GqlList<GqlPattern> patterns(const GqlList<GqlPattern>& from) {
    return list(from, [&](const GqlPattern& p) { return pattern(p); });
  }

  GqlMatchClause match(const GqlMatchClause& c) {
    return GqlMatchClause{c.optional, patterns(c.patterns), expr(c.where), c.span};
  }
  GqlList<GqlMatchClause> matches(const GqlList<GqlMatchClause>& from) {
    return list(from, [&](const GqlMatchClause& c) { return match(c); });
  }

  GqlList<GqlProjectionItem> projection_items(const GqlList<GqlProjectionItem>& from) {
    return list(from, [&](const GqlProjectionItem& i) {
      return GqlProjectionItem{expr(i.expression), ident(i.alias), i.span};
    });
  }
  GqlProjectionItems items(const GqlProjectionItems& it) {
    GqlProjectionItems out;
    if (const auto* s = std::get_if<GqlProjectionItems::StarAndItems>(&it.value)) {
      out.value = GqlProjectionItems::StarAndItems{projection_items(s->items), s->star_span};
    } else if (const auto* i = std::get_if<GqlProjectionItems::Items>(&it.value)) {
      out.value = GqlProjectionItems::Items{projection_items(i->items)};
    } else {
      // What remains is the bare star, which holds a span and nothing in the arena, so plain
      // assignment is a full copy.
      out.value = it.value;
    }
    return out;
  }
  GqlList<GqlOrderItem> order(const GqlList<GqlOrderItem>& from) {
    return list(from, [&](const GqlOrderItem& o) { return GqlOrderItem{expr(o.expression), o.descending, o.span}; });
  }

  GqlProjection projection(const GqlProjection& p) {
    return GqlProjection{p.is_return, p.distinct, p.distinct_span, items(p.items), expr(p.where),
                         order(p.order_by), expr(p.skip), expr(p.limit), p.span};
  }

  GqlList<GqlStage> stages(const GqlList<GqlStage>& from) {
    return list(from, [&](const GqlStage& s) {
      GqlStage out;
      if (const auto* m = std::get_if<GqlStage::MatchClauses>(&s.value)) {
        out.value = GqlStage::MatchClauses{matches(m->clauses)};
      } else if (const auto* sp = std::get_if<GqlShortestPathMatch>(&s.value)) {
        out.value = GqlShortestPathMatch{sp->optional, sp->all, ident(sp->alias), pattern(sp->pattern), sp->span};
      } else if (const auto* c = std::get_if<GqlCallSubquery>(&s.value)) {
        // The inner body is cloned first and then stored in the arena, as for EXISTS, so nested
        // CALL blocks are copied from the inside out.
        out.value = GqlCallSubquery{GqlBox<GqlQueryBody>(arena_.make<GqlQueryBody>(body(*c->body))), c->span};
      } else {
        // std::get throws if the stage holds some other alternative, so a new kind of stage needs
        // its own branch before this one.
        out.value = projection(std::get<GqlProjection>(s.value));
      }
      return out;
    });
  }

  GqlQueryBody body(const GqlQueryBody& b) {
    return GqlQueryBody{stages(b.stages), list(b.unions, [&](const GqlUnionBranch& u) {
                          return GqlUnionBranch{stages(u.stages), u.all, u.union_span, u.span};
                        }),
                        b.span};
  }

  // The output-shape fields are cloned separately from the body, so in the copy they share no
  // lists or child nodes with the RETURN stage inside `body`. Changing one of the two does not
  // change the other.
  GqlReadQuery query(const GqlReadQuery& q) {
    return GqlReadQuery{body(q.body),     matches(q.leading_matches), q.distinct,  q.distinct_span,
                        items(q.items),   q.return_span,              order(q.order_by), expr(q.skip),
                        expr(q.limit),    q.span};
  }

  GqlSetClause set_clause(const GqlSetClause& c) {
    return GqlSetClause{list(c.items,
                             [&](const GqlSetItem& item) {
                               GqlSetItem out;
                               if (const auto* p = std::get_if<GqlSetItem::Property>(&item.value)) {
                                 out.value = GqlSetItem::Property{ident(p->alias), ident(p->key), expr(p->value), p->span};
                               } else if (const auto* m = std::get_if<GqlSetItem::MergeProperties>(&item.value)) {
                                 out.value = GqlSetItem::MergeProperties{ident(m->alias), expr(m->value), m->span};
                               } else {
                                 // Label is the last of the three alternatives; std::get would
                                 // throw for a fourth one that has no branch above.
                                 const auto& l = std::get<GqlSetItem::Label>(item.value);
                                 out.value = GqlSetItem::Label{ident(l.alias), ident(l.label), l.span};
                               }
                               return out;
                             }),
                        c.span};
  }
  std::optional<GqlSetClause> set_clause(const std::optional<GqlSetClause>& c) {
    if (!c) return std::nullopt;
    return set_clause(*c);
  }

  // Parts are assigned one at a time, so each field of GqlMutationStatement needs its own line
  // here, the span included. An absent read prefix or return tail stays absent in the copy.
  GqlMutationStatement mutation(const GqlMutationStatement& m) {
    GqlMutationStatement out;
    out.read_prefix_matches = matches(m.read_prefix_matches);
    if (m.read_prefix) out.read_prefix = body(*m.read_prefix);
    out.clauses = list(m.clauses, [&](const GqlMutationClause& clause) {
      GqlMutationClause c;
      if (const auto* cr = std::get_if<GqlMutationClause::Create>(&clause.value)) {
        c.value = GqlMutationClause::Create{patterns(cr->patterns), cr->span};
      } else if (const auto* mg = std::get_if<GqlMutationClause::Merge>(&clause.value)) {
        // Both SET parts go through the optional overload, so a MERGE without ON CREATE or ON
        // MATCH keeps that part absent and does not gain an empty clause.
        c.value = GqlMutationClause::Merge{pattern(mg->pattern), set_clause(mg->on_create),
                                           set_clause(mg->on_match), mg->span};
      } else if (const auto* s = std::get_if<GqlSetClause>(&clause.value)) {
        c.value = set_clause(*s);
      } else if (const auto* r = std::get_if<GqlMutationClause::Remove>(&clause.value)) {
        c.value = GqlMutationClause::Remove{list(r->items,
                                                 [&](const GqlRemoveItem& item) {
                                                   GqlRemoveItem o;
                                                   if (const auto* p = std::get_if<GqlRemoveItem::Property>(&item.value)) {
                                                     o.value = GqlRemoveItem::Property{ident(p->alias), ident(p->key), p->span};
                                                   } else {
                                                     const auto& l = std::get<GqlRemoveItem::Label>(item.value);
                                                     o.value = GqlRemoveItem::Label{ident(l.alias), ident(l.label), l.span};
                                                   }
                                                   return o;
                                                 }),
                                            r->span};
      } else {
        const auto& d = std::get<GqlMutationClause::Delete>(clause.value);
        c.value = GqlMutationClause::Delete{d.detach, list(d.expressions), d.span};
      }
      return c;
    });
    if (m.return_tail) {
      const GqlReturnTail& t = *m.return_tail;
      out.return_tail = GqlReturnTail{t.distinct,     t.distinct_span, items(t.items), order(t.order_by),
                                      expr(t.skip),   expr(t.limit),   t.span};
    }
    out.span = m.span;
    return out;
  }

 private:
  GqlArena& arena_;
  bool same_arena_;
};

}  // namespace

// The arena sits behind a pointer, so moving a statement leaves the addresses of its nodes
// unchanged.
GqlStatement::GqlStatement() : arena(std::make_unique<GqlArena>()) {}

GqlStatement::GqlStatement(std::unique_ptr<GqlArena> storage) : arena(std::move(storage)) {}

// `value` starts as an empty Query and is replaced in the body, once the arena exists to clone
// into. The new arena is given the source's used byte count, or 0 if the source has no arena, as
// after a move.
GqlStatement::GqlStatement(const GqlStatement& other)
    : is_mutation(other.is_mutation), arena(std::make_unique<GqlArena>(other.arena ? other.arena->bytes_used() : 0)) {
  Cloner c(*arena, false);
  // The alternative held in `value` decides what is cloned; is_mutation is only carried along.
  if (const auto* q = std::get_if<Query>(&other.value)) {
    value = Query{c.query(q->query)};
  } else {
    const auto& m = std::get<Mutation>(other.value);
    value = Mutation{c.mutation(m.statement), m.span};
  }
}

GqlStatement& GqlStatement::operator=(const GqlStatement& other) {
  // The full copy is built before this statement is touched, so an exception during cloning leaves
  // it as it was. The move then replaces `value` before `arena`, following the member order, and
  // the old arena is freed last. Self-assignment skips the needless copy.
  if (this != &other) *this = GqlStatement(other);
  return *this;
}

GqlStatement::~GqlStatement() = default;

// The result is valid only while `arena` lives, although its root node is returned by value. The
// same holds for the three overloads below.
GqlExpr gql_clone(GqlArena& arena, const GqlExpr& expr, bool same_arena) {
  return Cloner(arena, same_arena).expr(expr);
}
GqlMatchClause gql_clone(GqlArena& arena, const GqlMatchClause& clause, bool same_arena) {
  return Cloner(arena, same_arena).match(clause);
}
GqlProjection gql_clone(GqlArena& arena, const GqlProjection& projection, bool same_arena) {
  return Cloner(arena, same_arena).projection(projection);
}
GqlQueryBody gql_clone(GqlArena& arena, const GqlQueryBody& body, bool same_arena) {
  return Cloner(arena, same_arena).body(body);
}

// The views refer to string literals, so they stay valid for the whole program. The switch has no
// default, which lets a compiler warn about an operator without a text; "?" is returned only for a
// value outside the listed ones.
std::string_view gql_binary_op_text(GqlBinaryOp op) {
  switch (op) {
    case GqlBinaryOp::Or: return "OR";
    case GqlBinaryOp::And: return "AND";
    case GqlBinaryOp::Add: return "+";
    case GqlBinaryOp::Sub: return "-";
    case GqlBinaryOp::Mul: return "*";
    case GqlBinaryOp::Div: return "/";
    case GqlBinaryOp::Eq: return "=";
    case GqlBinaryOp::Neq: return "<>";
    case GqlBinaryOp::Lt: return "<";
    case GqlBinaryOp::Le: return "<=";
    case GqlBinaryOp::Gt: return ">";
    case GqlBinaryOp::Ge: return ">=";
    case GqlBinaryOp::In: return "IN";
    case GqlBinaryOp::StartsWith: return "STARTS WITH";
    case GqlBinaryOp::EndsWith: return "ENDS WITH";
    case GqlBinaryOp::Contains: return "CONTAINS";
  }
  return "?";
}

std::string_view gql_aggregate_name(GqlAggregateKind kind) {
  switch (kind) {
    case GqlAggregateKind::Count: return "count";
    case GqlAggregateKind::Sum: return "sum";
    case GqlAggregateKind::Avg: return "avg";
    case GqlAggregateKind::Min: return "min";
    case GqlAggregateKind::Max: return "max";
    case GqlAggregateKind::Collect: return "collect";
  }
  return "?";
}

SourceSpan gql_stage_span(const GqlStage& stage) {
  struct Visitor {
    SourceSpan operator()(const GqlStage::MatchClauses& m) const {
      // A group of MATCH clauses has no span of its own, and an empty group yields a default span,
      // as front() needs at least one element.
      return m.clauses.empty() ? SourceSpan{} : m.clauses.front().span;
    }
    SourceSpan operator()(const GqlShortestPathMatch& s) const { return s.span; }
    SourceSpan operator()(const GqlCallSubquery& c) const { return c.span; }
    SourceSpan operator()(const GqlProjection& p) const { return p.span; }
  };
  // Each stage type needs an overload in Visitor, or this call does not compile.
  return std::visit(Visitor{}, stage.value);
}

}  // namespace quarvelle
