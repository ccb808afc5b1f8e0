/*
 * Tests the GQL parser mostly through text: GqlTreeForm walks a parsed statement and writes one
 * compact string, which table rows compare with the string they expect. Error tables go through
 * expect_errors, which compares kind, feature, message, line and column. The later tests cover
 * what the string leaves out: size, depth and literal limits, the fixed nesting bound, source
 * spans, the independence of copied trees, and the list of parameter names a statement refers to.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gql/parser.h"

// A compact text form of a GQL syntax tree, so that tests compare whole trees as one string.
// Expressions are prefix forms in parentheses: (+ 1 2), (NOT x), (IS NOT NULL x); property access
// is base.key; calls are name(args); aggregates are agg:count(DISTINCT x); floats end in "f".
#include <fmt/format.h>

namespace quarvelle::test_support {

// Each of() call makes a fresh object whose private methods append to out_ in the order they run,
// so a method must write its prefix before it descends into a child. Spans are not written, so two
// trees that differ only in position give the same string. Where a chain of get_if tests ends in
// std::get, an alternative that no branch handles throws std::bad_variant_access instead of
// printing something misleading.
class GqlTreeForm {
 public:
  static std::string of(const GqlStatement& st) {
    GqlTreeForm f;
    // The variant alone decides the form. The separate is_mutation flag is not read here, which is
    // why MutationTrees checks it on its own.
    if (const auto* q = std::get_if<GqlStatement::Query>(&st.value)) {
      f.query(q->query);
    } else {
      f.mutation(std::get<GqlStatement::Mutation>(st.value).statement);
    }
    return f.out_;
  }

  // Renders a lone expression, for parts that the statement form does not print, such as the limit
  // kept on a read query.
  static std::string of(const GqlExpr& e) {
    GqlTreeForm f;
    f.expr(e);
    return f.out_;
  }

 private:
  void put(std::string_view s) { out_ += s; }

  // Writes only the separators and leaves each item to fn. An empty sequence writes nothing and a
  // single item gets no separator, so callers need no special case for either.
  template <typename Seq, typename Fn>
  void list(const Seq& seq, std::string_view sep, Fn fn) {
    bool first = true;
    for (const auto& item : seq) {
      if (!first) put(sep);
      first = false;
      fn(item);
    }
  }

  void query(const GqlReadQuery& q) {
    // Only the number of leading MATCH clauses is shown, because the clauses themselves appear in
    // the first stage of the body. A query that opens with CALL or a shortest-path MATCH has none
    // and gets no prefix. The other fields kept on the query, such as skip and limit, are not
    // printed.
    if (!q.leading_matches.empty()) put(fmt::format("leading={} ", q.leading_matches.size()));
    body(q.body);
  }

  // The first branch lives in b.stages and the later ones in b.unions. Each later branch carries
  // its own flag, so UNION and UNION ALL can be told apart within one chain.
  void body(const GqlQueryBody& b) {
    stages(b.stages);
    for (const GqlUnionBranch& u : b.unions) {
      put(u.all ? " UNION ALL " : " UNION ");
      stages(u.stages);
    }
  }

  void stages(const GqlList<GqlStage>& s) {
    list(s, " | ", [&](const GqlStage& st) { stage(st); });
  }

  // The brackets and separators make the grouping visible: "; " divides clauses inside one
  // MATCHES[...] stage, while " | " divides stages. A shortest-path MATCH is a stage of its own
  // and gets no brackets, so a clause placed in the wrong group changes the string.
  void stage(const GqlStage& s) {
    if (const auto* m = std::get_if<GqlStage::MatchClauses>(&s.value)) {
      put("MATCHES[");
      list(m->clauses, "; ", [&](const GqlMatchClause& c) { match(c); });
      put("]");
    } else if (const auto* sp = std::get_if<GqlShortestPathMatch>(&s.value)) {
      put(fmt::format("{}MATCH {} = {}(", sp->optional ? "OPTIONAL " : "", sp->alias.name,
                      sp->all ? "allShortestPaths" : "shortestPath"));
      pattern(sp->pattern);
      put(")");
    } else if (const auto* c = std::get_if<GqlCallSubquery>(&s.value)) {
      put("CALL {");
      // A subquery body has the same shape as a top-level one, so this recurses through body() and
      // prints nested CALL blocks and their unions with no further code.
      body(*c->body);
      put("}");
    } else {
      projection(std::get<GqlProjection>(s.value));
    }
  }

  void match(const GqlMatchClause& c) {
    put(c.optional ? "OPTIONAL MATCH " : "MATCH ");
    list(c.patterns, ", ", [&](const GqlPattern& p) { pattern(p); });
    // The WHERE belongs to the clause as a whole, after all of its comma-separated patterns, not
    // to the last pattern.
    if (c.where) {
      put(" WHERE ");
      expr(*c.where);
    }
  }

  // Writes the pattern in a normalised arrow notation, so different spellings of one pattern share
  // a form: "-->" and "-[]->" both print as "-[]->".
  void pattern(const GqlPattern& p) {
    if (p.path_alias) put(fmt::format("{} = ", p.path_alias->name));
    node(p.start);
    for (const GqlPatternStep& s : p.steps) {
      const GqlRelationshipPattern& r = s.relationship;
      // The two ends of the arrow are chosen separately. Incoming gives "<-[" and "]-", Outgoing
      // gives "-[" and "]->", and a relationship that is neither takes the plain ending on both
      // sides.
      put(r.direction == GqlDirection::Incoming ? "<-[" : "-[");
      if (r.alias) put(r.alias->name);
      if (!r.types.empty()) {
        put(":");
        list(r.types, "|", [&](const GqlIdent& t) { put(t.name); });
      }
      // Both bounds are always printed, which shows how the parser fills in the short forms: "*2"
      // becomes "*2..2" and "*..3" becomes "*0..3".
      if (r.hops) put(fmt::format("*{}..{}", r.hops->min, r.hops->max));
      // Unlike node(), this writes the space even when nothing precedes the map, so a relationship
      // with only properties reads "-[ {w: 1}]-".
      if (r.properties) {
        put(" ");
        map(*r.properties);
      }
      put(r.direction == GqlDirection::Outgoing ? "]->" : "]-");
      node(s.node);
    }
  }

  void node(const GqlNodePattern& n) {
    put("(");
    if (n.alias) put(n.alias->name);
    // Labels keep their source order and repeats: (a:A:B:A) prints all three.
    for (const GqlIdent& l : n.labels) put(fmt::format(":{}", l.name));
    // An empty map is still a present map, so "(n {})" prints "(n {})" and differs from "(n)". The
    // space is added only after an alias or label, which keeps a bare map as "({k: 1})".
    if (n.properties) {
      if (n.alias || !n.labels.empty()) put(" ");
      map(*n.properties);
    }
    put(")");
  }

  // Keys are written as plain names, so the quoted key 'x y' prints without its quotes. Entries
  // stay in source order and a repeated key is printed twice, which shows that the parser does not
  // merge duplicates.
  void map(const GqlMapLiteral& m) {
    put("{");
    list(m.entries, ", ", [&](const GqlMapEntry& e) {
      put(fmt::format("{}: ", e.key.name));
      expr(e.value);
    });
    put("}");
  }

  // Keeps the three shapes apart: a lone star, a star followed by items, and items only. The item
  // lambda is shared by the last two.
  void items(const GqlProjectionItems& it) {
    auto item = [&](const GqlProjectionItem& i) {
      expr(i.expression);
      // An alias is printed only if the tree holds one, so "RETURN n" stays without AS and an
      // alias invented by the parser would show up as a difference.
      if (i.alias) put(fmt::format(" AS {}", i.alias->name));
    };
    if (std::holds_alternative<GqlProjectionItems::Star>(it.value)) {
      put("*");
    } else if (const auto* s = std::get_if<GqlProjectionItems::StarAndItems>(&it.value)) {
      put("*, ");
      list(s->items, ", ", item);
    } else {
      list(std::get<GqlProjectionItems::Items>(it.value).items, ", ", item);
    }
  }

  // Shared by WITH and RETURN projections and by the RETURN tail of a mutation. These are
  // different types with the same fields, so the fields are passed one by one. OFFSET has no mark
  // of its own and prints as SKIP.
  void tail(bool distinct, const GqlProjectionItems& it, const GqlList<GqlOrderItem>& order,
            const std::optional<GqlExpr>& skip, const std::optional<GqlExpr>& limit) {
    if (distinct) put("DISTINCT ");
    items(it);
    if (!order.empty()) {
      put(" ORDER BY ");
      list(order, ", ", [&](const GqlOrderItem& o) {
        expr(o.expression);
        // Only DESC is marked. An explicit ASC and no direction at all give the same form, so "n
        // ASC" is expected as "n".
        if (o.descending) put(" DESC");
      });
    }
    if (skip) {
      put(" SKIP ");
      expr(*skip);
    }
    if (limit) {
      put(" LIMIT ");
      expr(*limit);
    }
  }

  void projection(const GqlProjection& p) {
    put(p.is_return ? "RETURN " : "WITH ");
    tail(p.distinct, p.items, p.order_by, p.skip, p.limit);
    // The filter comes after LIMIT, as in the expected form "WITH DISTINCT n ORDER BY n.a SKIP $s
    // LIMIT (+ 1 2) WHERE (> n.x 1)".
    if (p.where) {
      put(" WHERE ");
      expr(*p.where);
    }
  }

  // Serves the SET clause and both MERGE actions. The three item kinds stay distinct by their
  // sign: "n.x = 1" sets a property, "n += {a: 2}" merges a map and "n:Person" adds a label.
  void set_clause(const GqlSetClause& c) {
    put("SET ");
    list(c.items, ", ", [&](const GqlSetItem& item) {
      if (const auto* p = std::get_if<GqlSetItem::Property>(&item.value)) {
        put(fmt::format("{}.{} = ", p->alias.name, p->key.name));
        expr(p->value);
      } else if (const auto* m = std::get_if<GqlSetItem::MergeProperties>(&item.value)) {
        put(fmt::format("{} += ", m->alias.name));
        expr(m->value);
      } else {
        const auto& l = std::get<GqlSetItem::Label>(item.value);
        put(fmt::format("{}:{}", l.alias.name, l.label.name));
      }
    });
  }

  void mutation(const GqlMutationStatement& m) {
    // The prefix is stored in two ways, and both are printed. A prefix of plain MATCH clauses
    // fills read_prefix_matches as well as read_prefix, so its clauses appear twice. Once a WITH,
    // CALL or shortest-path MATCH takes part, the expected forms have only the "prefix{...}" part.
    if (!m.read_prefix_matches.empty()) {
      put("prefix_matches[");
      list(m.read_prefix_matches, "; ", [&](const GqlMatchClause& c) { match(c); });
      put("] ");
    }
    if (m.read_prefix) {
      put("prefix{");
      body(*m.read_prefix);
      put("} ");
    }
    // The separator here has a space on both sides, " ; ", unlike the "; " between MATCH clauses,
    // so the two kinds of list can be told apart in one string.
    list(m.clauses, " ; ", [&](const GqlMutationClause& clause) {
      if (const auto* c = std::get_if<GqlMutationClause::Create>(&clause.value)) {
        put("CREATE ");
        list(c->patterns, ", ", [&](const GqlPattern& p) { pattern(p); });
      } else if (const auto* mg = std::get_if<GqlMutationClause::Merge>(&clause.value)) {
        put("MERGE ");
        pattern(mg->pattern);
        // The two actions sit in separate optional fields, so the order in which they were written
        // is lost. ON CREATE is printed first, even for a source that puts ON MATCH first.
        if (mg->on_create) {
          put(" ON CREATE ");
          set_clause(*mg->on_create);
        }
        if (mg->on_match) {
          put(" ON MATCH ");
          set_clause(*mg->on_match);
        }
      } else if (const auto* s = std::get_if<GqlSetClause>(&clause.value)) {
        set_clause(*s);
      } else if (const auto* r = std::get_if<GqlMutationClause::Remove>(&clause.value)) {
        put("REMOVE ");
        list(r->items, ", ", [&](const GqlRemoveItem& item) {
          if (const auto* p = std::get_if<GqlRemoveItem::Property>(&item.value)) {
            put(fmt::format("{}.{}", p->alias.name, p->key.name));
          } else {
            const auto& l = std::get<GqlRemoveItem::Label>(item.value);
            put(fmt::format("{}:{}", l.alias.name, l.label.name));
          }
        });
      } else {
        const auto& d = std::get<GqlMutationClause::Delete>(clause.value);
        // DELETE takes full expressions, not just aliases, so "DELETE a.x, [a]" has to go through
        // expr().
        put(d.detach ? "DETACH DELETE " : "DELETE ");
        list(d.expressions, ", ", [&](const GqlExpr& e) { expr(e); });
      }
    });
    if (m.return_tail) {
      const GqlReturnTail& t = *m.return_tail;
      put(" RETURN ");
      tail(t.distinct, t.items, t.order_by, t.skip, t.limit);
    }
  }

  // Picks the node_expr overload by the type of the node. A new expression kind without an
  // overload fails to compile here, so it cannot be left out by accident. The recursion goes as
  // deep as the tree, which stays harmless because the parser bounds the depth of every tree it
  // returns.
  void expr(const GqlExpr& e) {
    std::visit([&](const auto& n) { node_expr(n); }, e.node);
  }

  // The literal's type is tested at compile time by exact match, so a bool cannot slip into the
  // integer branch. Whatever is left after the four tests is handled as text.
  void node_expr(const GqlExpr::Literal& l) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, GqlLiteral::Null>) {
            put("null");
          } else if constexpr (std::is_same_v<V, bool>) {
            put(v ? "true" : "false");
          } else if constexpr (std::is_same_v<V, int64_t>) {
            put(fmt::format("{}", v));
          } else if constexpr (std::is_same_v<V, double>) {
            // The suffix is needed because fmt prints a whole double without a decimal point: 1e3
            // gives "1000", and only the "f" shows that it is not the integer 1000.
            put(fmt::format("{}f", v));
          } else {
            // The text is written as stored, with nothing escaped again. The source 'a\nb' with a
            // backslash therefore appears in the expected form with a real line break, which
            // proves that the escape was decoded.
            put(fmt::format("'{}'", v));
          }
        },
        l.value.value);
  }
  // The name is joined straight to the sign, so the source "$ Limit" prints as "$Limit". Its
  // letter case is kept.
  void node_expr(const GqlExpr::Parameter& p) { put(fmt::format("${}", p.name)); }
  void node_expr(const GqlExpr::Variable& v) { put(v.name); }
  // The base gets no parentheses of its own, so "(n).y" prints as "n.y". A base that is an
  // operator or CASE brings its own parentheses, as in "(CASE WHEN a THEN b END).x".
  void node_expr(const GqlExpr::Property& p) {
    expr(*p.base);
    put(fmt::format(".{}", p.key.name));
  }
  void node_expr(const GqlExpr::Unary& u) {
    // Unary and binary minus share a sign and are told apart by the number of operands: "(- 2)"
    // against "(- 1 2)".
    put(u.op == GqlUnaryOp::Not ? "(NOT " : "(- ");
    expr(*u.operand);
    put(")");
  }
  // Each binary node gets its own parentheses, so precedence and associativity can be read off
  // directly: "1 - 2 - 3" must give "(- (- 1 2) 3)". The operator text comes from the enum, so
  // "!=" and "<>" print alike.
  void node_expr(const GqlExpr::Binary& b) {
    put(fmt::format("({} ", gql_binary_op_text(b.op)));
    expr(*b.left);
    put(" ");
    expr(*b.right);
    put(")");
  }
  // Written as a prefix although the source has it after the operand, which keeps chains readable:
  // "x IS NULL IS NULL" becomes "(IS NULL (IS NULL x))".
  void node_expr(const GqlExpr::IsNull& n) {
    put(n.negated ? "(IS NOT NULL " : "(IS NULL ");
    expr(*n.operand);
    put(")");
  }
  void node_expr(const GqlExpr::FunctionCall& f) {
    // The name is printed as the tree holds it, so "Labels(n)" keeps its capital. Aggregates
    // differ: their name comes from the kind, and COUNT prints as "agg:count".
    put(fmt::format("{}(", f.name.name));
    list(f.arguments, ", ", [&](const GqlExpr& a) { expr(a); });
    put(")");
  }
  void node_expr(const GqlExpr::Aggregate& a) {
    put(fmt::format("agg:{}(", gql_aggregate_name(a.kind)));
    if (a.distinct) put("DISTINCT ");
    // An absent argument stands for the star, as in count(*). Where there is one, the first *
    // opens the optional and the second reaches the child expression.
    if (a.argument) {
      expr(**a.argument);
    } else {
      put("*");
    }
    put(")");
  }
  void node_expr(const GqlExpr::Exists& x) {
    put("EXISTS {");
    body(*x.subquery);
    put("}");
  }
  // Covers both forms of CASE. With an operand, the form starts "(CASE n.x WHEN"; without one,
  // WHEN follows at once. A CASE with no ELSE prints none, so an implied null branch in the tree
  // would be noticed.
  void node_expr(const GqlExpr::Case& c) {
    put("(CASE");
    if (c.operand) {
      put(" ");
      expr(**c.operand);
    }
    for (const GqlCaseBranch& b : c.branches) {
      put(" WHEN ");
      expr(b.when);
      put(" THEN ");
      expr(b.then);
    }
    if (c.else_) {
      put(" ELSE ");
      expr(**c.else_);
    }
    put(" END)");
  }
  void node_expr(const GqlExpr::List& l) {
    put("[");
    list(l.items, ", ", [&](const GqlExpr& i) { expr(i); });
    put("]");
  }
  // This map() is the member function that also prints pattern properties, so map literals look
  // the same in expressions and in patterns.
  void node_expr(const GqlExpr::Map& m) { map(m.map); }

  // Collects the output of one of() call. It is never cleared, which is fine because no object is
  // used for a second tree.
  std::string out_;
};

}  // namespace quarvelle::test_support

namespace quarvelle {
namespace {

using test_support::GqlTreeForm;

// Parses with the default limits unless a caller passes others. A parse error leaves as an
// EngineError, so the table loops catch it themselves.
std::string form(std::string_view text, const GqlParseLimits& limits = {}) {
  return GqlTreeForm::of(parse_gql(text, limits));
}

// Source text and the form expected for it. The views point at string literals, which live as long
// as the program.
struct TreeCase {
  std::string_view text;
  std::string_view tree;
};

// Read statements: stage grouping, leading MATCH clauses, subqueries, UNION and projections.
TEST(GqlParser, ReadQueryTrees) {
  // The leading count stops at the first stage that is not a group of MATCH clauses. "MATCH (a)
  // MATCH p = shortestPath(...) MATCH (c)" has leading=1, because the path closes the group and
  // (c) starts a new one that is no longer leading. OPTIONAL MATCH stays in the group and is
  // counted, so "MATCH (a) OPTIONAL MATCH ... MATCH (c)" gives 3.
  const TreeCase cases[] = {
      {"MATCH (n) RETURN n", "leading=1 MATCHES[MATCH (n)] | RETURN n"},
      {"MATCH (a) MATCH (b) RETURN a, b", "leading=2 MATCHES[MATCH (a); MATCH (b)] | RETURN a, b"},
      {"MATCH (a), (b) WHERE a.x = b.x RETURN a",
       "leading=1 MATCHES[MATCH (a), (b) WHERE (= a.x b.x)] | RETURN a"},
      {"MATCH (a) OPTIONAL MATCH (a)-->(b) MATCH (c) RETURN a",
       "leading=3 MATCHES[MATCH (a); OPTIONAL MATCH (a)-[]->(b); MATCH (c)] | RETURN a"},
      {"MATCH (a) MATCH p = shortestPath((a)-[*1..3]->(b)) MATCH (c) RETURN p",
       "leading=1 MATCHES[MATCH (a)] | MATCH p = shortestPath((a)-[*1..3]->(b)) | MATCHES[MATCH (c)] "
       "| RETURN p"},
      {"OPTIONAL MATCH p = allShortestPaths((a:L {k: 1})-[:T*0..4]-(b)) RETURN p",
       "OPTIONAL MATCH p = allShortestPaths((a:L {k: 1})-[:T*0..4]-(b)) | RETURN p"},
      {"MATCH (a:Person {key: $k}) OPTIONAL MATCH (a)-[:KNOWS]->(b) WITH a, count(b) AS n "
       "CALL { MATCH (c) RETURN c } RETURN a, n UNION MATCH (x) RETURN x, 0",
       "leading=2 MATCHES[MATCH (a:Person {key: $k}); OPTIONAL MATCH (a)-[:KNOWS]->(b)] | "
       "WITH a, agg:count(b) AS n | CALL {MATCHES[MATCH (c)] | RETURN c} | RETURN a, n "
       "UNION MATCHES[MATCH (x)] | RETURN x, 0"},
      {"MATCH (a) RETURN a UNION ALL MATCH (b) RETURN b UNION all MATCH (c) RETURN c",
       "leading=1 MATCHES[MATCH (a)] | RETURN a UNION ALL MATCHES[MATCH (b)] | RETURN b "
       "UNION ALL MATCHES[MATCH (c)] | RETURN c"},
      {"CALL { WITH a MATCH (a)-->(b) RETURN b } RETURN a, b",
       "CALL {WITH a | MATCHES[MATCH (a)-[]->(b)] | RETURN b} | RETURN a, b"},
      {"CALL { RETURN 1 AS x UNION ALL CALL { RETURN 2 AS x } RETURN x } RETURN x",
       "CALL {RETURN 1 AS x UNION ALL CALL {RETURN 2 AS x} | RETURN x} | RETURN x"},
      {"MATCH (a) RETURN a;", "leading=1 MATCHES[MATCH (a)] | RETURN a"},
      {"MATCH (n) WITH *, n.x AS y RETURN DISTINCT * ORDER BY y DESC, n ASC SKIP 1 LIMIT 2",
       "leading=1 MATCHES[MATCH (n)] | WITH *, n.x AS y | RETURN DISTINCT * ORDER BY y DESC, n "
       "SKIP 1 LIMIT 2"},
      {"MATCH (n) WITH DISTINCT n ORDER BY n.a OFFSET $s LIMIT 1 + 2 WHERE n.x > 1 RETURN n AS total",
       "leading=1 MATCHES[MATCH (n)] | WITH DISTINCT n ORDER BY n.a SKIP $s LIMIT (+ 1 2) "
       "WHERE (> n.x 1) | RETURN n AS total"},
      {"MATCH (n) WHERE EXISTS { MATCH (n)-->(m) RETURN m } RETURN n",
       "leading=1 MATCHES[MATCH (n) WHERE EXISTS {MATCHES[MATCH (n)-[]->(m)] | RETURN m}] | RETURN n"},
      {"match (n) return n", "leading=1 MATCHES[MATCH (n)] | RETURN n"},
      // A CALL or a WITH closes a MATCH group as a shortest-path MATCH does.
      {"OPTIONAL MATCH (a) WHERE a.x = 1 MATCH (a)-[:T]-(b) CALL { RETURN 1 AS x } MATCH (c) "
       "WITH a MATCH (d) RETURN a",
       "leading=2 MATCHES[OPTIONAL MATCH (a) WHERE (= a.x 1); MATCH (a)-[:T]-(b)] | "
       "CALL {RETURN 1 AS x} | MATCHES[MATCH (c)] | WITH a | MATCHES[MATCH (d)] | RETURN a"},
      {"MATCH (a) RETURN a UNION OPTIONAL MATCH (b) RETURN b UNION MATCH p = "
       "shortestPath((a)-[*1..2]->(b)) RETURN p",
       "leading=1 MATCHES[MATCH (a)] | RETURN a UNION MATCHES[OPTIONAL MATCH (b)] | RETURN b "
       "UNION MATCH p = shortestPath((a)-[*1..2]->(b)) | RETURN p"},
      {"CALL { MATCH p = shortestPath((a)-[*1..2]-(b)) RETURN p } RETURN p",
       "CALL {MATCH p = shortestPath((a)-[*1..2]-(b)) | RETURN p} | RETURN p"},
      {"MATCH (n) WHERE NOT EXISTS { MATCH (m) RETURN m UNION RETURN 1 AS m } RETURN n",
       "leading=1 MATCHES[MATCH (n) WHERE (NOT EXISTS {MATCHES[MATCH (m)] | RETURN m UNION "
       "RETURN 1 AS m})] | RETURN n"},
  };
  for (const TreeCase& c : cases) {
    // The try sits inside the loop, so a row that throws is reported with its text and the rows
    // after it still run.
    try {
      EXPECT_EQ(form(c.text), c.tree) << c.text;
    } catch (const EngineError& e) {
      ADD_FAILURE() << c.text << ": " << e.what();
    }
  }
}

// Patterns and every expression form.
TEST(GqlParser, PatternAndExpressionTrees) {
  // Some of these trees surprise readers used to other query languages. NOT binds tighter than
  // comparison, so "NOT a = b" is "(= (NOT a) b)" and negating the comparison needs parentheses. A
  // minus sign is always a node of its own: "-2 * 3" is "(* (- 2) 3)", not a product with a
  // negative literal. Keywords are accepted as property names, map keys and parameter names, as in
  // n.order, {Order: null} and $match.
  const TreeCase cases[] = {
      {"MATCH p = (a:A:B:A {k: 1, 'x y': 'v', Order: null})<-[r:T|U|V*2 {w: 1.5}]-()-[*..3]-(:L)"
       "<--(b)--(c) RETURN p",
       "leading=1 MATCHES[MATCH p = (a:A:B:A {k: 1, x y: 'v', Order: null})<-[r:T|U|V*2..2 "
       "{w: 1.5f}]-()-[*0..3]-(:L)<-[]-(b)-[]-(c)] | RETURN p"},
      {"MATCH (a)-[*0..0]-(a), (x)-[e * 1 .. 255]->(y) RETURN 1",
       "leading=1 MATCHES[MATCH (a)-[*0..0]-(a), (x)-[e*1..255]->(y)] | RETURN 1"},
      {"MATCH (n) RETURN a OR b AND c, a AND b OR c, NOT a = b, NOT (a = b), -2 * 3, 1 - -2, "
       "1 - 2 - 3, (1 + 2) * 3, NOT NOT x, - - 1",
       "leading=1 MATCHES[MATCH (n)] | RETURN (OR a (AND b c)), (OR (AND a b) c), (= (NOT a) b), "
       "(NOT (= a b)), (* (- 2) 3), (- 1 (- 2)), (- (- 1 2) 3), (* (+ 1 2) 3), (NOT (NOT x)), "
       "(- (- 1))"},
      {"MATCH (n) RETURN a = b = c, x IN a + b, a STARTS WITH 'x', a ENDS WITH b, a CONTAINS b, "
       "x IS NULL IS NULL, x IS NOT NULL, a = b IS NULL, a <> b, a != b, a < b, a <= b, a > b, "
       "a >= b, a / b",
       "leading=1 MATCHES[MATCH (n)] | RETURN (= (= a b) c), (IN x (+ a b)), (STARTS WITH a 'x'), "
       "(ENDS WITH a b), (CONTAINS a b), (IS NULL (IS NULL x)), (IS NOT NULL x), "
       "(IS NULL (= a b)), (<> a b), (<> a b), (< a b), (<= a b), (> a b), (>= a b), (/ a b)"},
      {"MATCH (n) RETURN null, true, FALSE, 1.5, 'x', $p, $ Limit, $match, n.order, n.Order, "
       "$p.name, n.a.b, [], [1, [2]], {}, {a: {b: 1}}.a, size, Labels(n), coalesce(a, b, 1), "
       "id(n).x, (n).y, abs()",
       "leading=1 MATCHES[MATCH (n)] | RETURN null, true, false, 1.5f, 'x', $p, $Limit, $match, "
       "n.order, n.Order, $p.name, n.a.b, [], [1, [2]], {}, {a: {b: 1}}.a, size, Labels(n), "
       "coalesce(a, b, 1), id(n).x, n.y, abs()"},
      {"MATCH (n) RETURN count(*), COUNT(*), Count(DISTINCT n), sum(n.x), avg(1), min(1), max(1), "
       "collect(DISTINCT n.k)",
       "leading=1 MATCHES[MATCH (n)] | RETURN agg:count(*), agg:count(*), agg:count(DISTINCT n), "
       "agg:sum(n.x), agg:avg(1), agg:min(1), agg:max(1), agg:collect(DISTINCT n.k)"},
      {"MATCH (n) RETURN CASE WHEN a THEN 1 ELSE 2 END, CASE n.x WHEN 1 THEN 'a' WHEN 2 THEN 'b' END",
       "leading=1 MATCHES[MATCH (n)] | RETURN (CASE WHEN a THEN 1 ELSE 2 END), "
       "(CASE n.x WHEN 1 THEN 'a' WHEN 2 THEN 'b' END)"},
      {"MATCH (n) RETURN {a: 1, a: 2}, EXISTS { RETURN 1 }",
       "leading=1 MATCHES[MATCH (n)] | RETURN {a: 1, a: 2}, EXISTS {RETURN 1}"},
      // Precedence and grouping across the levels: multiplicative over additive, both
      // left-associative; prefix NOT and minus above every binary operator, property access
      // above the prefixes; IS NULL a postfix of the comparison level.
      {"MATCH (n) RETURN 1 + 2 * 3, a * b / c, 1 - 2 + 3, a OR b OR c, a AND NOT b, NOT x IS NULL, "
       "-a.b, x IN [1, 2] AND y, a IS NULL = true, a + b IS NULL, CASE WHEN a THEN b END.x, "
       "'a\\nb', 1e3",
       "leading=1 MATCHES[MATCH (n)] | RETURN (+ 1 (* 2 3)), (/ (* a b) c), (+ (- 1 2) 3), "
       "(OR (OR a b) c), (AND a (NOT b)), (IS NULL (NOT x)), (- a.b), (AND (IN x [1, 2]) y), "
       "(= (IS NULL a) true), (IS NULL (+ a b)), (CASE WHEN a THEN b END).x, 'a\nb', 1000f"},
  };
  for (const TreeCase& c : cases) {
    try {
      EXPECT_EQ(form(c.text), c.tree) << c.text;
    } catch (const EngineError& e) {
      ADD_FAILURE() << c.text << ": " << e.what();
    }
  }
}

TEST(GqlParser, MutationTrees) {
  // A mutation may start with read stages, and these rows show where the prefix ends and the write
  // clauses begin. "MATCH (a) WITH a CREATE (b)" has its whole read part in "prefix{...}", while
  // "MATCH (a) MATCH (b) CREATE ..." lists its clauses in "prefix_matches[...]" too. A statement
  // that starts with CREATE, MERGE or SET has neither part.
  const TreeCase cases[] = {
      {"CREATE (a), (b)", "CREATE (a), (b)"},
      {"CREATE (idx:L)-[:R {w: 2}]->(m);", "CREATE (idx:L)-[:R {w: 2}]->(m)"},
      {"MATCH (a) MATCH (b) CREATE (a)-[:R]->(b)",
       "prefix_matches[MATCH (a); MATCH (b)] prefix{MATCHES[MATCH (a); MATCH (b)]} "
       "CREATE (a)-[:R]->(b)"},
      {"MATCH (a) WITH a CREATE (b)", "prefix{MATCHES[MATCH (a)] | WITH a} CREATE (b)"},
      {"WITH 1 AS x CREATE (n {v: x})", "prefix{WITH 1 AS x} CREATE (n {v: x})"},
      {"WITH n MATCH (m) SET m.x = 1", "prefix{WITH n | MATCHES[MATCH (m)]} SET m.x = 1"},
      {"MERGE (n:L {k: 1}) ON MATCH SET n.seen = true ON CREATE SET n.created = true",
       "MERGE (n:L {k: 1}) ON CREATE SET n.created = true ON MATCH SET n.seen = true"},
      {"MATCH (n) SET n.x = 1, n:Person, n += {a: 2}, n.order = $v REMOVE n.limit, n:Tmp "
       "DETACH DELETE n, r DELETE n CREATE (x) RETURN n LIMIT 5",
       "prefix_matches[MATCH (n)] prefix{MATCHES[MATCH (n)]} SET n.x = 1, n:Person, n += {a: 2}, "
       "n.order = $v ; REMOVE n.limit, n:Tmp ; DETACH DELETE n, r ; DELETE n ; CREATE (x) "
       "RETURN n LIMIT 5"},
      {"MATCH (n) CALL { MATCH (m) RETURN m } SET n.x = 1 RETURN DISTINCT n.x AS v ORDER BY v SKIP 1",
       "prefix{MATCHES[MATCH (n)] | CALL {MATCHES[MATCH (m)] | RETURN m}} SET n.x = 1 "
       "RETURN DISTINCT n.x AS v ORDER BY v SKIP 1"},
      {"MATCH (a) MATCH p = shortestPath((a)-[*1..2]-(b)) DELETE p",
       "prefix{MATCHES[MATCH (a)] | MATCH p = shortestPath((a)-[*1..2]-(b))} DELETE p"},
      {"SET n += $props, n.x = n.y + 1", "SET n += $props, n.x = (+ n.y 1)"},
      {"CREATE (n) RETURN *", "CREATE (n) RETURN *"},
      // Clauses come in any order and number; MERGE may have no action.
      {"CREATE (n) DELETE n MERGE (m) CREATE (o) SET o.x = 1 MERGE (p) ON CREATE SET p.a = 1, p:L",
       "CREATE (n) ; DELETE n ; MERGE (m) ; CREATE (o) ; SET o.x = 1 ; MERGE (p) ON CREATE SET "
       "p.a = 1, p:L"},
      {"OPTIONAL MATCH (a) DELETE a.x, [a] RETURN DISTINCT * ORDER BY a DESC SKIP 1 LIMIT 2",
       "prefix_matches[OPTIONAL MATCH (a)] prefix{MATCHES[OPTIONAL MATCH (a)]} DELETE a.x, [a] "
       "RETURN DISTINCT * ORDER BY a DESC SKIP 1 LIMIT 2"},
  };
  for (const TreeCase& c : cases) {
    try {
      // Parsed here instead of through form(), because the statement itself is needed for the
      // is_mutation flag, which the printed form does not depend on.
      const GqlStatement st = parse_gql(c.text, {});
      EXPECT_TRUE(st.is_mutation) << c.text;
      EXPECT_EQ(GqlTreeForm::of(st), c.tree) << c.text;
    } catch (const EngineError& e) {
      ADD_FAILURE() << c.text << ": " << e.what();
    }
  }
}

// One statement that must be refused, and where. An empty feature asks for the GqlParse kind; any
// other text asks for GqlUnsupported and must equal the error's subject.
struct ErrorCase {
  std::string_view text;
  std::string_view feature;  // empty for GqlParse
  std::string_view message;
  uint32_t line;
  // Columns start at 1 and count characters, not bytes. An error at the end of the input sits one
  // past the last character: "MATCH (n)" has nine, so its error is at column 10.
  uint32_t column;
};

// Runs the rows under one set of limits. A row that parses without error is reported and the loop
// goes on to the next.
void expect_errors(const std::vector<ErrorCase>& cases, const GqlParseLimits& limits = {}) {
  for (const ErrorCase& c : cases) {
    try {
      parse_gql(c.text, limits);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const EngineError& e) {
      const bool parse = c.feature.empty();
      EXPECT_EQ(e.kind(), parse ? EngineErrorKind::GqlParse : EngineErrorKind::GqlUnsupported)
          << c.text << ": " << e.what();
      // The subject is compared only for unsupported features, since a plain parse error has no
      // feature to name in the table.
      if (!parse) {
        EXPECT_EQ(e.subject(), c.feature) << c.text;
      }
      EXPECT_EQ(e.message(), c.message) << c.text;
      // This must be an ASSERT, because the lines below dereference the span. On failure it leaves
      // the whole helper, so the rows after this one are not run.
      ASSERT_TRUE(e.span().has_value());
      EXPECT_EQ(e.span()->line, c.line) << c.text;
      EXPECT_EQ(e.span()->column, c.column) << c.text;
    }
  }
}

// Message texts shared by several rows. The rows still name their feature themselves, since
// message and feature are compared separately.
constexpr std::string_view kDdl = "schema and DDL statements are not supported in Phase 31";
constexpr std::string_view kWrite = "write clauses are not supported in read-only GQL queries";
constexpr std::string_view kCatalog =
    "graph catalog and session selection syntax is not supported in Phase 31";
constexpr std::string_view kRaw =
    "MATCH, WITH, CALL, UNION, and subquery read stages must appear before mutation clauses";

// Covers statements refused by their overall shape: unknown openings, schema and catalog commands,
// several statements in one text, write clauses in the wrong place, and faulty projections, SET
// items and subqueries.
TEST(GqlParser, StatementAndClauseErrors) {
  // One closing ";" is accepted, but when anything follows it the error points at the first ";"
  // itself: column 19 in "MATCH (n) RETURN n; CREATE (m)". Where a write clause stands also
  // decides the message. "MATCH (n) RETURN n SET n.x = 1" is a read query with a forbidden write
  // at column 20, while "CREATE (a) MATCH (b)" is a mutation with a read clause too late, at
  // column 12. A second SKIP or OFFSET is refused in any mix, and the second keyword is the one
  // reported.
  expect_errors({
      {"", "", "expected MATCH clause", 1, 1},
      {"RETURN 1", "", "expected MATCH clause", 1, 1},
      {"OPTIONAL (n)", "", "expected MATCH clause", 1, 1},
      {"UNWIND [1] AS x RETURN x", "UNWIND", "UNWIND is not supported in Phase 31", 1, 1},
      {"WITH 1 AS x RETURN x", "WITH", "WITH is not supported in Phase 31", 1, 1},
      {"CREATE INDEX idx FOR (n:L) ON (n.p)", "schema/DDL", kDdl, 1, 1},
      {"CREATE GRAPH g", "schema/DDL", kDdl, 1, 1},
      {"CREATE OR REPLACE INDEX x", "schema/DDL", kDdl, 1, 1},
      {"CREATE database d", "schema/DDL", kDdl, 1, 1},
      // The schema look-ahead reads at most five tokens after CREATE.
      {"CREATE a b c d INDEX", "schema/DDL", kDdl, 1, 1},
      {"CREATE a b c d e INDEX", "", "expected '(' to start node pattern", 1, 8},
      {"DROP INDEX x", "schema/DDL", "schema and catalog statements are not supported in Phase 31", 1, 1},
      {"SHOW INDEXES", "schema/DDL", "schema and catalog statements are not supported in Phase 31", 1, 1},
      {"USE g MATCH (n) RETURN n", "graph catalog/session selection syntax", kCatalog, 1, 1},
      {"FROM GRAPH g MATCH (n) RETURN n", "graph catalog/session selection syntax", kCatalog, 1, 1},
      {"CALL db.labels()", "CALL", "CALL/procedure syntax is not supported in Phase 31", 1, 1},
      {"LOAD CSV", "write clauses", kWrite, 1, 1},
      {"MATCH (n) RETURN n; CREATE (m)", "", "multiple statements are not supported", 1, 19},
      {"MATCH (a) RETURN a;;", "", "multiple statements are not supported", 1, 19},
      {"ALTER INDEX x", "schema/DDL", "schema and catalog statements are not supported in Phase 31", 1, 1},
      {"MATCH (n) RETURN From Graph", "graph catalog/session selection syntax", kCatalog, 1, 18},
      // A closing bracket never takes the depth of the statement-kind scan below 0, so SET
      // still counts as standing at depth 0 here.
      {"MATCH (n)) SET n.x = 1", "", "expected mutation clause after read prefix", 1, 10},
      {"MATCH (n) RETURN n SET n.x = 1", "write clauses", kWrite, 1, 20},
      // Lexer errors come through the parse entry unchanged, located on their line.
      {"MATCH (n)\nRETURN 'abc", "", "unterminated string literal", 2, 8},
      {"MATCH (n) /* x\n RETURN n", "", "unterminated block comment", 1, 11},
      {"MATCH (n)\n  RETURN '\\q'", "", "unsupported string escape '\\q'", 2, 12},
      {"MATCH (n) RETURN '\\u12'", "", "invalid unicode escape", 1, 23},
      {"MATCH (n) RETURN 99999999999999999999", "", "invalid integer literal '99999999999999999999'", 1, 18},
      {"MATCH (n) RETURN 1e+x", "", "expected exponent digits", 1, 18},
      {"MATCH (n) RETURN n % 2", "", "unexpected character '%'", 1, 20},
      {"MATCH (n) RETURN n ! 2", "", "expected '=' after '!'", 1, 20},
      // mutations
      {"MATCH (a), (b) CREATE (a)-[:R]->(b)", "comma-separated mutation read-prefix pattern lists",
       "mutation read-prefix MATCH clauses support exactly one pattern; use repeated MATCH clauses "
       "instead", 1, 1},
      {"MATCH (a) UNION MATCH (b) CREATE (c)", "", "expected mutation clause after read prefix", 1, 11},
      {"MATCH (n) CREATE INDEX i FOR (m:L) ON (m.p)", "", "expected mutation clause after read prefix", 1, 11},
      {"CREATE (a) MATCH (b)", "read-after-write clauses", kRaw, 1, 12},
      {"CREATE (a) RETURN a MATCH (b)", "read-after-write clauses", kRaw, 1, 21},
      {"CREATE (a) WITH a", "read-after-write clauses", kRaw, 1, 12},
      {"CREATE (a) CALL { RETURN 1 }", "read-after-write clauses", kRaw, 1, 12},
      {"CREATE (a) RETURN a WITH a", "WITH", "WITH is not supported in Phase 31", 1, 21},
      {"MERGE (a), (b)", "", "unexpected token after mutation statement", 1, 10},
      {"MERGE (n) ON MATCH SET n.a = 1 ON MATCH SET n.b = 2", "",
       "MERGE supports at most one ON MATCH SET action", 1, 32},
      {"MERGE (n) ON CREATE SET n.a = 1 ON CREATE SET n.b = 2", "",
       "MERGE supports at most one ON CREATE SET action", 1, 33},
      {"MERGE (n) ON DELETE", "", "expected CREATE or MATCH after ON", 1, 14},
      {"MERGE (n) ON CREATE n.x = 1", "", "expected SET clause", 1, 21},
      {"DETACH n", "", "expected DELETE after DETACH", 1, 8},
      {"MATCH (n) SET n.x = 1 LIMIT 5", "mutation row operations without RETURN",
       "mutation ORDER BY, SKIP/OFFSET, and LIMIT require a RETURN tail", 1, 23},
      {"CREATE (a) ORDER BY a", "mutation row operations without RETURN",
       "mutation ORDER BY, SKIP/OFFSET, and LIMIT require a RETURN tail", 1, 12},
      {"CREATE (a) OFFSET 1", "mutation row operations without RETURN",
       "mutation ORDER BY, SKIP/OFFSET, and LIMIT require a RETURN tail", 1, 12},
      {"CREATE (a) UNION MATCH (b) RETURN b", "read-after-write clauses", kRaw, 1, 12},
      {"MERGE (n) ON", "", "expected CREATE or MATCH after ON", 1, 13},
      {"CREATE (n); CREATE (m)", "", "multiple statements are not supported", 1, 11},
      {"CREATE (n) UNWIND [1] AS x", "UNWIND", "UNWIND is not supported in Phase 31", 1, 12},
      {"CREATE (n) FOREACH", "write clauses", kWrite, 1, 12},
      {"CREATE (n) RETURN n RETURN n", "", "unexpected token after mutation statement", 1, 21},
      {"SET n:A:B", "", "unexpected token after mutation statement", 1, 8},
      {"CREATE (n) RETURN n SET n.x = 1", "write clauses", kWrite, 1, 21},
      {"CREATE (n) CREATE INDEX i", "schema/DDL", kDdl, 1, 12},
      {"CREATE (n) RETURN n WHERE n.x = 1", "", "unexpected token after mutation statement", 1, 21},
      // projections
      {"MATCH (n) RETURN *, n", "RETURN * with additional projection items",
       "RETURN * with additional projection items is deferred until a later phase", 1, 18},
      {"MATCH (n) RETURN n AS order", "", "expected alias after AS", 1, 23},
      {"MATCH (n) RETURN n ORDER n.x", "", "expected BY after ORDER", 1, 26},
      {"MATCH (n) RETURN n SKIP 1 OFFSET 2", "", "SKIP and OFFSET cannot both be specified", 1, 27},
      {"MATCH (n) RETURN n OFFSET 1 OFFSET 2", "", "SKIP and OFFSET cannot both be specified", 1, 29},
      {"MATCH (n) RETURN n SKIP 1 SKIP 2", "", "SKIP and OFFSET cannot both be specified", 1, 27},
      {"MATCH (n) RETURN n LIMIT 2 SKIP 1", "", "unexpected token after query", 1, 28},
      {"MATCH (n) RETURN n WHERE n.x = 1", "", "unexpected token after query", 1, 20},
      {"MATCH (a) RETURN a ORDER BY a.x WITH a", "WITH", "WITH is not supported in Phase 31", 1, 33},
      {"MATCH (n)", "", "expected RETURN clause", 1, 10},
      {"MATCH (n) UNWIND n AS x RETURN x", "UNWIND", "UNWIND is not supported in Phase 31", 1, 11},
      // SET and REMOVE items
      {"SET n = {a: 1}", "", "expected '.', ':', or '+=' in SET item", 1, 7},
      {"SET n.x 1", "", "expected '=' in SET property item", 1, 9},
      {"SET n:Order", "", "expected node label after ':'", 1, 7},
      {"SET n:$label", "dynamic labels", "dynamic node labels are not supported", 1, 7},
      {"REMOVE n:$label", "dynamic labels", "dynamic node labels are not supported", 1, 10},
      {"SET 1.x = 2", "", "expected alias in SET item", 1, 5},
      {"REMOVE n", "", "expected '.' or ':' in REMOVE item", 1, 9},
      {"REMOVE 1", "", "expected alias in REMOVE item", 1, 8},
      {"REMOVE n.", "", "expected property name after '.'", 1, 10},
      // read queries
      {"MATCH (a) RETURN a UNION CALL { RETURN 1 AS a } RETURN a", "", "expected MATCH after UNION", 1, 26},
      {"MATCH (a) RETURN a UNION WITH a RETURN a", "WITH", "WITH is not supported in Phase 31", 1, 26},
      {"MATCH (a) RETURN a UNION ALL RETURN 1", "", "expected MATCH after UNION", 1, 30},
      {"CALL { MATCH (n) }", "", "expected RETURN clause", 1, 18},
      {"CALL { MATCH (n) RETURN n RETURN 1", "", "expected '}' to close CALL subquery", 1, 27},
      {"MATCH (n) WHERE EXISTS { CREATE (m) } RETURN n", "write clauses", kWrite, 1, 26},
  });
}

TEST(GqlParser, ShortestPathAndPatternErrors) {
  // Feature names that recur in the rows below. expect_errors compares them with the error's
  // subject, so they must match the parser's wording exactly.
  const std::string_view sp = "shortest-path syntax";
  const std::string_view vlp = "variable-length relationship syntax";
  const std::string_view gp2 = "Graph Pattern v2";
  // Shortest-path patterns are stricter than ordinary ones. "*2" and "*..2" are valid hop bounds
  // in a plain MATCH, but inside shortestPath both ends must be written, as in "*1..2". The call
  // must also be the only pattern of its MATCH: after a comma it is refused at the function name.
  // Hop bounds must fit in 8 bits, so 256 fails where the pattern table accepts 255. A reversed
  // range such as "*3..1" is reported at the star, but a bound that is too large is reported at
  // the number.
  expect_errors({
      {"MATCH shortestPath((a)-[*1..2]->(b)) RETURN 1", "",
       "shortest-path MATCH requires a path alias before '='", 1, 7},
      {"MATCH p = shortestPath((a)-[r*1..2]->(b)) RETURN p", "shortest-path relationship alias",
       "relationship aliases are not supported inside shortest-path MATCH", 1, 29},
      {"MATCH p = shortestPath((a)-[*1..2 {w: 1}]->(b)) RETURN p", "weighted GQL shortest path syntax",
       "relationship properties and weighted shortest-path syntax are not supported in GQL", 1, 27},
      {"MATCH p = shortestPath((a)-[:KNOWS]->(b)) RETURN p", "",
       "shortest-path relationship patterns require '*min..max' hop bounds", 1, 27},
      {"MATCH p = shortestPath((a)-->(b)) RETURN p", "",
       "shortest-path relationship patterns require '*min..max' hop bounds", 1, 27},
      {"MATCH p = shortestPath((a)-[*2]->(b)) RETURN p", "",
       "shortest-path relationship patterns require both min and max hop bounds", 1, 29},
      {"MATCH p = shortestPath((a)-[*..2]->(b)) RETURN p", "",
       "shortest-path relationship patterns require both min and max hop bounds", 1, 29},
      {"MATCH p = shortestPath((a)-[* ..2]->(b)) RETURN p", "",
       "shortest-path relationship patterns require both min and max hop bounds", 1, 29},
      {"MATCH p = shortestPath((a)-[*1..2]->(b)-[*1..2]->(c)) RETURN p", sp,
       "shortest-path MATCH supports exactly one relationship pattern", 1, 24},
      {"MATCH p = shortestPath((a)) RETURN p", sp,
       "shortest-path MATCH supports exactly one relationship pattern", 1, 24},
      {"MATCH p = shortestPath(q = (a)-[*1..2]->(b)) RETURN p", sp,
       "shortest-path MATCH uses the alias before '='; nested path aliases are not supported", 1, 24},
      {"MATCH p = shortest_path((a)-[*1..2]->(b)) RETURN p", sp,
       "shortest-path function 'shortest_path' is not supported in the current GQL subset", 1, 11},
      {"MATCH p = AnyShortestPath((a)-[*1..2]->(b)) RETURN p", sp,
       "shortest-path function 'AnyShortestPath' is not supported in the current GQL subset", 1, 11},
      {"MATCH p = shortestPath x", "", "expected '(' after shortest-path function", 1, 24},
      {"MATCH p = shortestPath((a)-[*1..2]->(b) RETURN p", "",
       "expected ')' after shortest-path pattern", 1, 41},
      {"MATCH shortest = (a) RETURN a", sp, "shortest-path pattern syntax is not supported in Phase 31", 1, 7},
      {"MATCH ANY SHORTEST (a)-->(b) RETURN a", sp,
       "shortest-path pattern syntax is not supported in Phase 31", 1, 7},
      {"MATCH p = ALL SHORTEST (a)-->(b) RETURN a", sp,
       "shortest-path pattern syntax is not supported in Phase 31", 1, 11},
      {"MATCH (x), p = shortestPath((a)-[*1..2]->(b)) RETURN p", sp,
       "shortest-path pattern syntax is not supported in Phase 31", 1, 16},
      {"CREATE p = shortestPath((a)-[*1..2]->(b))", sp,
       "shortest-path pattern syntax is not supported in Phase 31", 1, 12},
      {"MATCH (a)<-[r]->(b) RETURN a", "", "expected '-' after reverse relationship pattern", 1, 15},
      {"MATCH (a)-(b) RETURN a", "", "expected '-' or '->' after relationship pattern", 1, 11},
      {"MATCH (a)->(b) RETURN a", "", "expected RETURN clause", 1, 10},
      {"MATCH (a)-[*256]->(b) RETURN a", "", "relationship hop bound must fit in u8", 1, 13},
      {"MATCH (a)-[*1..300]->(b) RETURN a", "", "relationship hop bound must fit in u8", 1, 16},
      {"MATCH (a)-[*3..1]->(b) RETURN a", "", "relationship quantifier lower bound 3 exceeds upper bound 1", 1, 12},
      {"MATCH (a)-[*]->(b) RETURN a", "unbounded VLP",
       "unbounded variable-length relationship patterns require a finite upper bound", 1, 12},
      {"MATCH (a)-[*2..]->(b) RETURN a", "unbounded VLP",
       "variable-length relationship patterns must include a finite upper bound", 1, 12},
      {"MATCH (a)-[*..]->(b) RETURN a", "unbounded VLP",
       "variable-length relationship patterns must include a finite upper bound", 1, 12},
      {"MATCH (a)-[*1.5]->(b) RETURN a", "", "expected finite lower hop bound after '*'", 1, 13},
      {"MATCH (a)-[*$n]->(b) RETURN a", "", "expected finite lower hop bound after '*'", 1, 13},
      {"MATCH (a)-[*1..x]->(b) RETURN a", "", "expected finite upper hop bound after '..'", 1, 16},
      {"MATCH (a)-*2->(b) RETURN a", vlp, "variable-length relationship patterns are not supported in Phase 31", 1, 11},
      {"MATCH (a)-[r]*2->(b) RETURN a", vlp, "variable-length relationship patterns are not supported in Phase 31", 1, 14},
      {"MATCH (a)<-*2-(b) RETURN a", "", "expected '-' after reverse relationship pattern", 1, 12},
      {"MATCH (a){2} RETURN a", gp2, "pattern quantifiers are not supported in Phase 31", 1, 10},
      {"MATCH (a)-[r]->{2}(b) RETURN a", vlp, "relationship quantifiers are not supported in Phase 31", 1, 16},
      {"MATCH (a)-[r]->(b){2} RETURN a", gp2, "path quantifiers are not supported in Phase 31", 1, 19},
      {"MATCH (a)-[:$t]->(b) RETURN a", "dynamic relationship types",
       "dynamic relationship labels are not supported in Phase 31", 1, 13},
      {"MATCH (a)-[:A|$t]->(b) RETURN a", "dynamic relationship types",
       "dynamic relationship labels are not supported in Phase 31", 1, 15},
      {"MATCH (a)-[:A|:$t]->(b) RETURN a", "dynamic relationship types",
       "dynamic relationship labels are not supported in Phase 31", 1, 15},
      {"MATCH (a)-[:A|:B]->(b) RETURN a", "", "expected relationship label after '|'", 1, 15},
      {"MATCH (a)-[:1]->(b) RETURN a", "", "expected relationship label after ':'", 1, 13},
      {"MATCH (:$l) RETURN 1", "dynamic labels", "dynamic node labels are not supported in Phase 31", 1, 9},
      {"MATCH (n:Order) RETURN n", "", "expected node label after ':'", 1, 10},
      {"MATCH (a {k: 1}:L) RETURN a", "", "expected ')' to close node pattern", 1, 16},
      {"MATCH (a:L|M) RETURN a", "", "expected ')' to close node pattern", 1, 11},
      {"MATCH (a WHERE a.x = 1) RETURN a", gp2, "pattern-local predicates are not supported in Phase 31", 1, 10},
      {"MATCH (a)-[r WHERE r.x = 1]->(b) RETURN a", gp2,
       "pattern-local predicates are not supported in Phase 31", 1, 14},
      {"MATCH (a)-[r {w: 1} *2]->(b) RETURN a", "", "expected ']' to close relationship pattern", 1, 21},
      {"MATCH (a)-->", "", "expected '(' to start node pattern", 1, 13},
      {"MATCH (a)-", "", "expected '-' or '->' after relationship pattern", 1, 11},
      // CREATE (index ...) is a mutation, but INDEX is a keyword and never an alias.
      {"CREATE (index:L)", "", "expected ')' to close node pattern", 1, 9},
      {"MATCH", "", "expected '(' to start node pattern", 1, 6},
  });
}

TEST(GqlParser, ExpressionErrors) {
  // A comma must be followed by another item: "[1, 2,]" fails at the "]" in column 24, where an
  // expression was due. There is no unary plus and no "NOT IN". "a<-1" is not read as a comparison
  // with minus one; parsing stops at the "<" in column 19. count(*) is valid, but count(DISTINCT
  // *) and sum over a star are not. EXISTS before "(" names an unsupported feature, while EXISTS
  // with nothing after it is a plain parse error.
  expect_errors({
      {"MATCH (n) RETURN +1", "", "expected expression", 1, 18},
      {"MATCH (n) RETURN x NOT IN list", "", "unexpected token after query", 1, 20},
      {"MATCH (n) RETURN x IS TRUE", "", "expected NULL after IS", 1, 23},
      {"MATCH (n) RETURN x IS NOT 1", "", "expected NULL after IS", 1, 27},
      {"MATCH (n) RETURN a STARTS b", "", "expected WITH after STARTS", 1, 27},
      {"MATCH (n) RETURN a ENDS b", "", "expected WITH after ENDS", 1, 25},
      {"MATCH (n) RETURN a AND", "", "expected expression", 1, 23},
      {"MATCH (n) RETURN [1, 2,]", "", "expected expression", 1, 24},
      {"MATCH (n) RETURN {a: 1,}", "", "expected map key", 1, 24},
      {"MATCH (n) RETURN {1: 2}", "", "expected map key", 1, 19},
      {"MATCH (n) RETURN {a 1}", "", "expected ':' after map key", 1, 21},
      {"MATCH (n) RETURN [1", "", "expected ']' to close list literal", 1, 20},
      {"MATCH (n) RETURN {a: 1", "", "expected '}' to close map literal", 1, 23},
      {"MATCH (n) RETURN (1", "", "expected ')' to close expression", 1, 20},
      {"MATCH (n) RETURN abs(1,)", "", "expected expression", 1, 24},
      {"MATCH (n) RETURN abs(1", "", "expected ')' after function arguments", 1, 23},
      {"MATCH (n) RETURN count(a, b)", "", "expected ')' after aggregate arguments", 1, 25},
      {"MATCH (n) RETURN count(* 1)", "", "expected ')' after aggregate arguments", 1, 26},
      {"MATCH (n) RETURN sum(DISTINCT *)", "", "aggregate function 'sum' does not accept '*'", 1, 31},
      {"MATCH (n) RETURN count(DISTINCT *)", "", "count(DISTINCT *) is not supported", 1, 24},
      {"MATCH (n) RETURN count()", "", "aggregate function 'count' expects an argument", 1, 18},
      {"MATCH (n) RETURN Count(DISTINCT)", "", "aggregate function 'Count' expects an argument", 1, 18},
      {"MATCH (n) RETURN foo(1)", "function foo", "function 'foo' is not supported in the current GQL subset", 1, 18},
      {"MATCH (n) RETURN counts(1)", "function counts",
       "function 'counts' is not supported in the current GQL subset", 1, 18},
      {"MATCH (n) RETURN n (1)", "function n", "function 'n' is not supported in the current GQL subset", 1, 18},
      {"MATCH (n) RETURN ShortestPath(p)", "shortest-path syntax",
       "shortest-path functions are only supported in MATCH path clauses", 1, 18},
      {"MATCH (n) RETURN stDev(n.x)", "aggregation", "aggregation function 'stDev' is not supported", 1, 18},
      {"MATCH (n) RETURN percentileCont(n.x)", "aggregation",
       "aggregation function 'percentileCont' is not supported", 1, 18},
      {"MATCH (n) RETURN $1", "", "expected parameter name after '$'", 1, 19},
      {"MATCH (n) RETURN n.1", "", "expected property name after '.'", 1, 20},
      {"MATCH (n) RETURN CASE x END", "", "CASE requires at least one WHEN branch", 1, 18},
      {"MATCH (n) RETURN CASE END", "", "expected expression", 1, 23},
      {"MATCH (n) RETURN CASE WHEN a THEN b", "", "expected END to close CASE expression", 1, 36},
      {"MATCH (n) RETURN CASE WHEN a b END", "", "expected THEN after CASE WHEN expression", 1, 30},
      {"MATCH (n) RETURN EXISTS (n.x)", "EXISTS", "EXISTS predicate syntax is not supported in Phase 31", 1, 18},
      {"MATCH (n) RETURN EXISTS", "", "expected expression", 1, 18},
      {"MATCH (n) RETURN EXISTS { MATCH (m) RETURN m", "", "expected '}' to close EXISTS subquery", 1, 45},
      {"MATCH (n) RETURN a<-1", "", "unexpected token after query", 1, 19},
      {"MATCH (n) RETURN a + WITH", "WITH", "WITH is not supported in Phase 31", 1, 22},
      {"MATCH (n) RETURN DISTINCT DISTINCT n", "DISTINCT", "DISTINCT is not supported in Phase 31", 1, 27},
      {"MATCH (n) RETURN graph", "graph catalog/session selection syntax", kCatalog, 1, 18},
      {"MATCH (n) RETURN n.x\n  + ORDER", "", "expected expression", 2, 5},
  });
}

TEST(GqlParser, SizeDepthAndLiteralLimits) {
  // Returns the error by value so that callers can look at several of its fields. If the text
  // parses after all, the runtime_error leaves the test body and GoogleTest reports it with the
  // text.
  auto error_of = [](std::string_view text, const GqlParseLimits& limits) -> EngineError {
    try {
      parse_gql(text, limits);
    } catch (const EngineError& e) {
      return e;
    }
    throw std::runtime_error(fmt::format("no error for {}", text));
  };
  // The order is query bytes, AST depth, literal items. Each check below tightens one limit and
  // gives the others enough room, except where the order of two checks is the point.
  auto limits = [](uint64_t bytes, uint64_t depth, uint64_t items) {
    return GqlParseLimits{bytes, depth, items};
  };

  // max_ast_depth 0 is refused first, spanning the first character.
  for (const auto& [text, width] : {std::pair<std::string_view, uint64_t>{"MATCH (n) RETURN n", 1},
                                    {"\xc3\xa9", 2}, {"", 0}}) {
    // The byte limit is 0 as well, and the two texts that are not empty exceed it, so the depth
    // message proves which check runs first. Widths are in bytes: the two-byte character gives
    // length 2, and an empty query gives 0.
    const EngineError e = error_of(text, limits(0, 0, 10));
    EXPECT_EQ(e.message(), "max_ast_depth must be at least 1");
    EXPECT_EQ(e.span(), (SourceSpan{0, width, 1, 1}));
  }

  // The size check comes before lexing and locates the first character at or after the limit.
  const std::string q = "MATCH (n)\nRETURN n";
  // A query of exactly max_query_bytes bytes is accepted; the limit is the last allowed size.
  EXPECT_NO_THROW(parse_gql(q, limits(q.size(), 256, 10)));
  {
    // The query has 18 bytes, so with a limit of 17 only the final "n" is over, at offset 17 and
    // column 8 of the second line.
    const EngineError e = error_of(q, limits(q.size() - 1, 256, 10));
    EXPECT_EQ(e.message(), fmt::format("query exceeds max_query_bytes of {} bytes", q.size() - 1));
    EXPECT_EQ(e.span(), (SourceSpan{q.size() - 1, 1, 2, 8}));
    const EngineError f = error_of(q, limits(12, 256, 10));
    EXPECT_EQ(f.span(), (SourceSpan{12, 6, 2, 3}));
    const EngineError g = error_of("#", limits(0, 256, 10));
    EXPECT_EQ(g.message(), "query exceeds max_query_bytes of 0 bytes");
    EXPECT_EQ(g.span(), (SourceSpan{0, 1, 1, 1}));
    // Inside a two-byte character, the place is that of the next character.
    const EngineError h = error_of("'\xc3\xa9x'", limits(2, 256, 10));
    // The opening quote is byte 0 and the two-byte character takes bytes 1 and 2, so the limit
    // falls in its middle. The offset stays at 2 and the length of 3 runs to the end, but the
    // column is 3, that of the "x".
    EXPECT_EQ(h.span(), (SourceSpan{2, 3, 1, 3}));
  }

  struct DepthCase {
    std::string_view text;
    uint64_t depth;
    SourceSpan span;  // of the error; length 0 and line 0 mean "parses"
  };
  // Two different checks show up here. One measures the height of a finished node and spans all of
  // it: "1 + 2" has height 2, so it fails at depth 1 with a span of 5 bytes. The other counts
  // nesting on the way down and points at the token that goes too deep. Parentheses add no node
  // but do count as nesting: "(((1)))" passes at 3, and a fourth pair fails at its opening
  // parenthesis, offset 20.
  const DepthCase depth_cases[] = {
      {"MATCH (n) RETURN 1 + 2", 1, {17, 5, 1, 18}},
      {"MATCH (n) RETURN -1", 1, {17, 2, 1, 18}},
      {"MATCH (n) RETURN NOT x", 1, {17, 5, 1, 18}},
      {"MATCH (n) RETURN x IS NULL", 1, {17, 9, 1, 18}},
      {"MATCH (n) RETURN n.a", 1, {17, 3, 1, 18}},
      {"MATCH (n) RETURN NOT x", 2, {0, 0, 0, 0}},
      {"MATCH (n) RETURN NOT NOT x", 2, {17, 9, 1, 18}},
      {"MATCH (n) RETURN NOT NOT NOT x", 2, {25, 3, 1, 26}},  // nesting check at the third NOT
      {"MATCH (n) RETURN (((1)))", 3, {0, 0, 0, 0}},
      {"MATCH (n) RETURN ((((1))))", 3, {20, 1, 1, 21}},
      {"MATCH (n) RETURN [[[1]]]", 3, {17, 1, 1, 18}},
      {"MATCH (n) RETURN {a: {b: {c: 1}}}", 3, {17, 1, 1, 18}},
      {"MATCH (n) RETURN abs(abs(1))", 1, {21, 3, 1, 22}},
      {"MATCH (n) RETURN abs(abs(1))", 2, {17, 11, 1, 18}},
      {"MATCH (n) RETURN count(count(1))", 2, {17, 15, 1, 18}},
      {"MATCH (n) RETURN CASE WHEN 1 THEN 2 END", 1, {17, 22, 1, 18}},
      {"MATCH (n) RETURN CASE WHEN CASE WHEN 1 THEN 2 END THEN 2 END", 1, {27, 4, 1, 28}},
      {"MATCH (n) RETURN CASE WHEN a.b THEN 2 END", 2, {17, 24, 1, 18}},
      {"MATCH (n) RETURN 1 + 2", 2, {0, 0, 0, 0}},
      // EXISTS counts 1, and its body starts again at depth 0.
      {"MATCH (n) RETURN EXISTS { RETURN 1 + 2 }", 2, {0, 0, 0, 0}},
  };
  for (const DepthCase& c : depth_cases) {
    if (c.span.line == 0) {
      EXPECT_NO_THROW(parse_gql(c.text, limits(1 << 20, c.depth, 10))) << c.text;
      continue;
    }
    const EngineError e = error_of(c.text, limits(1 << 20, c.depth, 10));
    EXPECT_EQ(e.message(), fmt::format("AST depth exceeds max_ast_depth of {}", c.depth)) << c.text;
    EXPECT_EQ(e.span(), c.span) << c.text;
  }

  // A chain of n terms has height n: 256 pass the default limit, 257 fail spanning all terms.
  auto chain = [](int terms) {
    // Starts with one term and adds terms - 1 more. Addition groups to the left, so each further
    // term puts one more node on top and the height equals the number of terms.
    std::string s = "MATCH (n) RETURN 1";
    for (int i = 1; i < terms; ++i) s += " + 1";
    return s;
  };
  EXPECT_NO_THROW(parse_gql(chain(256), {}));
  {
    const std::string text = chain(257);
    const EngineError e = error_of(text, {});
    EXPECT_EQ(e.message(), "AST depth exceeds max_ast_depth of 256");
    // The whole chain is blamed, from its first term at offset 17 to the end of the text.
    EXPECT_EQ(e.span(), (SourceSpan{17, text.size() - 17, 1, 18}));
  }

  // Literal item limits count one literal's own items.
  EXPECT_NO_THROW(parse_gql("MATCH (n) RETURN [[1, 2], [3, 4]], {a: 1, b: 2}", limits(1 << 20, 256, 2)));
  // A limit of 0 still allows empty literals, among them an empty property map in a pattern.
  EXPECT_NO_THROW(parse_gql("MATCH (n {}) RETURN [], {}", limits(1 << 20, 256, 0)));
  // The error points at the first item over the limit, not at the literal: the 3 in column 25, or
  // the key c in column 31. The third row shows that property maps in patterns obey the same limit
  // as map literals.
  expect_errors(
      {
          {"MATCH (n) RETURN [1, 2, 3]", "", "list literal exceeds max_literal_items of 2", 1, 25},
          {"MATCH (n) RETURN {a: 1, b: 2, c: 3}", "", "map literal exceeds max_literal_items of 2", 1, 31},
          {"MATCH (n {a: 1, b: 2, c: 3}) RETURN n", "", "map literal exceeds max_literal_items of 2", 1, 23},
      },
      limits(1 << 20, 256, 2));
  expect_errors({{"MATCH (n) RETURN [1]", "", "list literal exceeds max_literal_items of 0", 1, 19}},
                limits(1 << 20, 256, 0));
}

// Whatever max_ast_depth says, no statement builds a tree deeper than the fixed bound, so neither
// the parser nor any recursive walk of its tree can exhaust the stack.
TEST(GqlParser, NestingIsBoundedWhateverTheLimits) {
  // Opens every configurable limit far beyond what these texts need, so that only the parser's
  // fixed bound can stop them.
  const GqlParseLimits huge{1 << 22, std::numeric_limits<uint64_t>::max(), 1 << 20};
  // Built from the constant, so a new bound does not make the expected message stale.
  const std::string tree_error =
      fmt::format("query nesting exceeds the supported depth of {}", kGqlMaxTreeDepth);
  // Checks kind and message but not the position. Failures print only the first 60 characters, as
  // the texts run to hundreds of thousands.
  auto expect_tree_error = [&](const std::string& text, const GqlParseLimits& limits) {
    try {
      parse_gql(text, limits);
      ADD_FAILURE() << "no error for " << text.substr(0, 60);
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineErrorKind::GqlParse);
      EXPECT_EQ(e.message(), tree_error) << text.substr(0, 60);
    }
  };
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Far more levels than a recursive parser could be trusted to survive without a bound, yet short
  // enough as text to stay under the byte limits.
  const int n = 100000;
  expect_tree_error("MATCH (n) RETURN " + repeat("(", n) + "1" + repeat(")", n), huge);
  // The innermost list is empty, so the text is nothing but nesting, and no list has more than one
  // item to set against the item limit.
  expect_tree_error("MATCH (n) RETURN " + repeat("[", n) + repeat("]", n), huge);
  expect_tree_error("MATCH (n) RETURN " + repeat("NOT ", n) + "x", huge);
  expect_tree_error("MATCH (n) RETURN " + repeat("- ", n) + "x", huge);
  expect_tree_error("MATCH (n) RETURN " + repeat("abs(", n) + repeat(")", n), huge);
  // This chain and the next two open no bracket. They grow to the left, with each new term
  // wrapping everything before it, so the tree gets as deep as it does with brackets and needs the
  // same bound.
  expect_tree_error("MATCH (n) RETURN 1" + repeat(" + 1", n), huge);
  expect_tree_error("MATCH (n) RETURN n" + repeat(".a", n), huge);
  expect_tree_error("MATCH (n) RETURN x" + repeat(" IS NULL", n), huge);
  // Subquery bodies restart the expression depth, so only the fixed bound stops these.
  const GqlParseLimits big{1 << 24, 256, 10000};
  expect_tree_error("MATCH (n) RETURN " + repeat("EXISTS { RETURN ", n) + "1" + repeat(" }", n), big);
  // CALL bodies nest stages, not expressions, so this shows that the bound covers both kinds of
  // subquery.
  expect_tree_error(repeat("CALL { ", n) + "RETURN 1" + repeat(" } RETURN 1", n), big);
  // Here the nesting runs through the WHERE of a MATCH inside each body, a different path into the
  // expression parser from the RETURN items above.
  expect_tree_error("MATCH (n) WHERE " + repeat("EXISTS { MATCH (m) WHERE ", n) + "true" +
                        repeat(" RETURN m }", n) + " RETURN n",
                    big);
  // Chains inside nested EXISTS bodies, each within max_ast_depth, add up.
  const std::string chain_tail = repeat(" + 1", 200);
  // Each chain adds 200 terms, which is under the expression limit of 256. Three of them stacked
  // through EXISTS come to about 600 levels and are refused, while two, about 400, are accepted
  // below. Changing kGqlMaxTreeDepth can move either case to the other side.
  expect_tree_error("MATCH (n) RETURN " + repeat("EXISTS { RETURN ", 3) + "1" +
                        repeat(" }" + chain_tail, 3),
                    big);
  EXPECT_NO_THROW(parse_gql("MATCH (n) RETURN " + repeat("EXISTS { RETURN ", 2) + "1" +
                                repeat(" }" + chain_tail, 2),
                            big));
  // Well within the bound, the same shapes parse.
  EXPECT_NO_THROW(parse_gql("MATCH (n) RETURN " + repeat("(", 500) + "1" + repeat(")", 500),
                            GqlParseLimits{1 << 20, 1000, 10}));
  // 256 pairs is exactly what the default max_ast_depth allows, the same edge as three pairs at
  // depth 3.
  EXPECT_NO_THROW(parse_gql("MATCH (n) RETURN " + repeat("(", 256) + "1" + repeat(")", 256), {}));
  // Forty nested subqueries pass under default limits, since expression depth does not build up
  // through CALL bodies.
  EXPECT_NO_THROW(parse_gql(repeat("CALL { ", 40) + "RETURN 1" + repeat(" } RETURN 1", 40), {}));
}

// Spans are written as offset, length, line and column, with the first two in bytes from 0 and the
// last two from 1. The exact ends matter here, because some spans stop at their own last token and
// others take in the token that follows.
TEST(GqlParser, SpansOfNodes) {
  {
    const GqlStatement st = parse_gql("MATCH (a) RETURN a UNION MATCH (b) RETURN b UNION MATCH (c) RETURN c ;", {});
    const GqlReadQuery& q = std::get<GqlStatement::Query>(st.value).query;
    // 70 is the length of the whole text, so the query's span includes the space and ";" at its
    // end.
    EXPECT_EQ(q.span, (SourceSpan{0, 70, 1, 1}));
    EXPECT_EQ(q.body.span, q.span);
    // With several branches, this is the RETURN of the first one: offset 10, not that of the last
    // branch.
    EXPECT_EQ(q.return_span, (SourceSpan{10, 8, 1, 11}));
    // A branch runs through the token that follows it: the next UNION, or the ";".
    EXPECT_EQ(q.body.unions[0].span, (SourceSpan{25, 24, 1, 26}));
    // Covers just the word UNION. The branch's own span starts later, at its MATCH in offset 25.
    EXPECT_EQ(q.body.unions[0].union_span, (SourceSpan{19, 5, 1, 20}));
    EXPECT_EQ(q.body.unions[1].span, (SourceSpan{50, 20, 1, 51}));
  }
  {
    const GqlStatement st = parse_gql("MATCH p = (a)<-[r:T*1..2]-(b) WHERE (a.x + 1) IS NULL RETURN n SKIP 1", {});
    const GqlReadQuery& q = std::get<GqlStatement::Query>(st.value).query;
    const GqlMatchClause& m = q.leading_matches.at(0);
    // The clause's span includes its WHERE: the condition starts at offset 36 and is 17 long,
    // which ends at 53.
    EXPECT_EQ(m.span, (SourceSpan{0, 53, 1, 1}));
    const GqlPattern& p = m.patterns.at(0);
    EXPECT_EQ(p.span, (SourceSpan{6, 23, 1, 7}));
    EXPECT_EQ(p.start.span, (SourceSpan{10, 3, 1, 11}));
    // A step is a relationship plus the node it leads to: 13 bytes of arrow and 3 of "(b)" make
    // 16.
    EXPECT_EQ(p.steps[0].span, (SourceSpan{13, 16, 1, 14}));
    EXPECT_EQ(p.steps[0].relationship.span, (SourceSpan{13, 13, 1, 14}));
    // "*1..2" is five characters, but the span is six long: it runs through the closing "]".
    EXPECT_EQ(p.steps[0].relationship.hops->span, (SourceSpan{19, 6, 1, 20}));
    const GqlExpr& where = *m.where;
    EXPECT_EQ(where.span, (SourceSpan{36, 17, 1, 37}));
    const GqlExpr& inner = *std::get<GqlExpr::IsNull>(where.node).operand;
    EXPECT_EQ(inner.span, (SourceSpan{36, 9, 1, 37}));  // widened to the parentheses
    const GqlProjection& ret = std::get<GqlProjection>(q.body.stages.back().value);
    // The projection reaches to the end of its last part, here "SKIP 1", and not just to its
    // items.
    EXPECT_EQ(ret.span, (SourceSpan{54, 15, 1, 55}));
  }
  {
    const GqlStatement st =
        parse_gql("MATCH (n)\nSET n.x = 1, n += {a: 2}\nRETURN n.x AS v ORDER BY v DESC;", {});
    const auto& mut = std::get<GqlStatement::Mutation>(st.value);
    EXPECT_EQ(mut.span, (SourceSpan{0, 67, 1, 1}));
    EXPECT_EQ(mut.statement.span, mut.span);
    // The prefix "MATCH (n)" is 9 bytes long, but its span runs through the next token: SET starts
    // at offset 10 and ends at 13.
    EXPECT_EQ(mut.statement.read_prefix->span, (SourceSpan{0, 13, 1, 1}));
    const GqlSetClause& set = std::get<GqlSetClause>(mut.statement.clauses[0].value);
    // In contrast to the prefix, a SET clause ends with its own last item. Offset 34 is the line
    // break and is left out.
    EXPECT_EQ(set.span, (SourceSpan{10, 24, 2, 1}));
    const auto& merge = std::get<GqlSetItem::MergeProperties>(set.items[1].value);
    EXPECT_EQ(merge.span, (SourceSpan{23, 11, 2, 14}));
    const GqlReturnTail& tail = *mut.statement.return_tail;
    // The tail stops at offset 66, before the ";", although the statement's span of 67 includes
    // it.
    EXPECT_EQ(tail.span, (SourceSpan{35, 31, 3, 1}));
    // The direction belongs to the order item: "v DESC" is 6 bytes long.
    EXPECT_EQ(tail.order_by[0].span, (SourceSpan{60, 6, 3, 26}));
    const auto& items = std::get<GqlProjectionItems::Items>(tail.items.value).items;
    EXPECT_EQ(items[0].span, (SourceSpan{42, 8, 3, 8}));
  }
  {
    const GqlStatement st = parse_gql("MATCH (n) RETURN $ p, {k: count(*)}, n.order", {});
    const auto& items =
        std::get<GqlProjectionItems::Items>(std::get<GqlStatement::Query>(st.value).query.items.value).items;
    // The span covers the source as written, space included, so "$ p" has length 3 although the
    // name is a single letter.
    EXPECT_EQ(items[0].expression.span, (SourceSpan{17, 3, 1, 18}));
    const auto& map = std::get<GqlExpr::Map>(items[1].expression.node).map;
    EXPECT_EQ(map.span, (SourceSpan{22, 13, 1, 23}));
    EXPECT_EQ(map.entries[0].span, (SourceSpan{23, 11, 1, 24}));
    const auto& agg = std::get<GqlExpr::Aggregate>(map.entries[0].value.node);
    // Only the word "count" is covered, without the parentheses and the argument.
    EXPECT_EQ(agg.name_span, (SourceSpan{26, 5, 1, 27}));
    const auto& prop = std::get<GqlExpr::Property>(items[2].expression.node);
    EXPECT_EQ(prop.key.name, "order");
    // A keyword used as a property name is kept as plain text, and the span covers the base as
    // well as the key.
    EXPECT_EQ(items[2].expression.span, (SourceSpan{37, 7, 1, 38}));
  }
}

TEST(GqlParser, ReadQueryCopiesTheFinalReturnAndDeepCopies) {
  const GqlStatement st =
      parse_gql("MATCH (a) MATCH (b) RETURN DISTINCT a.x AS v ORDER BY v DESC SKIP 2 LIMIT $l", {});
  ASSERT_FALSE(st.is_mutation);
  const GqlReadQuery& q = std::get<GqlStatement::Query>(st.value).query;
  ASSERT_EQ(q.leading_matches.size(), 2u);
  // The leading clauses and the first stage hold the same MATCH clauses, so count and spans must
  // agree. The same goes for the RETURN fields on the query and the last stage.
  const auto& group = std::get<GqlStage::MatchClauses>(q.body.stages[0].value);
  ASSERT_EQ(group.clauses.size(), 2u);
  EXPECT_EQ(group.clauses[1].span, q.leading_matches[1].span);
  const GqlProjection& ret = std::get<GqlProjection>(q.body.stages.back().value);
  EXPECT_TRUE(q.distinct);
  EXPECT_EQ(q.distinct_span, ret.distinct_span);
  EXPECT_EQ(q.return_span, ret.span);
  EXPECT_EQ(GqlTreeForm::of(*q.skip), "2");
  EXPECT_EQ(GqlTreeForm::of(*q.limit), "$l");
  EXPECT_EQ(q.order_by.at(0).descending, true);

  // A copy shares nothing: changing it leaves the original as it was.
  GqlStatement copy = st;
  EXPECT_EQ(GqlTreeForm::of(copy), GqlTreeForm::of(st));
  auto& cq = std::get<GqlStatement::Query>(copy.value).query;
  // Changes one node deep inside a stage and, on the next line, one field kept on the query
  // itself, so both places where a copy could share data are tried.
  std::get<GqlStage::MatchClauses>(cq.body.stages[0].value).clauses[0].patterns[0].start.alias->name = "z";
  std::get<GqlExpr::Parameter>(cq.limit->node).name = "other";
  // q and st belong to the original, so the old alias and parameter must still be there.
  EXPECT_EQ(GqlTreeForm::of(st),
            "leading=2 MATCHES[MATCH (a); MATCH (b)] | RETURN DISTINCT a.x AS v ORDER BY v DESC SKIP 2 "
            "LIMIT $l");
  // Checked separately because the statement's form prints the limit of the last stage, not the
  // one kept on the query.
  EXPECT_EQ(GqlTreeForm::of(*q.limit), "$l");
}

// The tree lives in the statement's arena: a copied statement owns all of its nodes and texts, and
// the copies a read query keeps of its leading MATCH clauses and final RETURN share no list or
// child with the stages they were taken from.
TEST(GqlParser, CopiesOwnTheirNodes) {
  const std::string text =
      "MATCH (a:L {k: 'x\\ty', n: [1, {m: $p}]})-[r:T*1..2]->(b) WHERE a.v IN [1, 2] "
      "RETURN a, CASE WHEN b.x THEN count(DISTINCT b) ELSE 0 END AS c ORDER BY c SKIP $s";
  // Held by pointer so that the original can be destroyed while the copy lives on. The form is
  // taken before that, as an independent string.
  auto original = std::make_unique<GqlStatement>(parse_gql(text, {}));
  const std::string form = GqlTreeForm::of(*original);
  GqlStatement copy = *original;
  original.reset();  // a copy that still pointed into the original would now read freed memory
  EXPECT_EQ(GqlTreeForm::of(copy), form);

  GqlStatement st = parse_gql(text, {});
  auto& q = std::get<GqlStatement::Query>(st.value).query;
  auto& stage_clause = std::get<GqlStage::MatchClauses>(q.body.stages[0].value).clauses[0];
  // Edits the query's own list of leading clauses. The stage must keep the label "L", or the two
  // would share a node.
  q.leading_matches[0].patterns[0].start.labels[0].name = "Changed";
  EXPECT_EQ(stage_clause.patterns[0].start.labels[0].name, "L");
  auto& ret = std::get<GqlProjection>(q.body.stages.back().value);
  // The same test for the items of the final RETURN: the alias is changed on the query and must
  // still be "c" in the last stage.
  std::get<GqlProjectionItems::Items>(q.items.value).items[1].alias->name = "changed";
  EXPECT_EQ(std::get<GqlProjectionItems::Items>(ret.items.value).items[1].alias->name, "c");
  // Goes one level further, into the branch of a CASE expression. If the branches were shared, the
  // stage's copy would have lost the offset of "b.x" as well.
  std::get<GqlExpr::Case>(std::get<GqlProjectionItems::Items>(q.items.value).items[1].expression.node)
      .branches[0]
      .when.span = SourceSpan{};
  EXPECT_EQ(std::get<GqlExpr::Case>(std::get<GqlProjectionItems::Items>(ret.items.value).items[1].expression.node)
                .branches[0]
                .when.span.offset,
            text.find("b.x"));
}

TEST(GqlParser, ParameterReferences) {
  struct Case {
    std::string_view text;
    // Names without the "$", each once, in byte order. Vectors are compared element by element, so
    // a wrong order fails too.
    std::vector<std::string> names;
  };
  // Between them the rows put a parameter in each place the collector has to reach: pattern
  // properties, WHERE, subqueries, UNION branches, CASE parts, lists, maps, aggregates, ORDER BY,
  // SKIP, LIMIT and the mutation clauses. Upper case sorts before lower case in byte order, so
  // $name and $Name are two entries and "Name" comes first.
  const Case cases[] = {
      {"MATCH (n) WHERE n.a = $x AND n.b = $x RETURN n, $y", {"x", "y"}},
      {"MATCH (n) WHERE n.k = $a SET n.v = $b", {"a", "b"}},
      {"MATCH (n) RETURN $name, $Name", {"Name", "name"}},
      {"MATCH (a) RETURN a.x AS v UNION MATCH (b) WHERE b.y = $p RETURN b.x AS v", {"p"}},
      {"MATCH (n {k: $k})-[r {w: $w}]->(m) WHERE EXISTS { MATCH (x) RETURN x UNION MATCH (y) "
       "RETURN $u } RETURN CASE $c WHEN $d THEN $e ELSE $f END, [$g], {a: $h}, count(DISTINCT $i), "
       "abs(-$j).z, $l IS NULL ORDER BY $o SKIP $s LIMIT $t",
       {"c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "o", "s", "t", "u", "w"}},
      {"CALL { WITH $a AS a RETURN a UNION RETURN $b AS a } WITH * ORDER BY $d WHERE $c RETURN 1",
       {"a", "b", "c", "d"}},
      {"MATCH p = shortestPath((a {k: $k})-[*1..2]->(b)) RETURN p", {"k"}},
      {"MERGE (n {k: $k}) ON CREATE SET n.a = $a ON MATCH SET n += $m REMOVE n.x DELETE $d "
       "CREATE (x {v: $v}) RETURN $r ORDER BY $o SKIP $s LIMIT $l",
       {"a", "d", "k", "l", "m", "o", "r", "s", "v"}},
      {"MATCH (a {k: $k}) CALL { RETURN $c AS c } CREATE (b)", {"c", "k"}},
      {"MATCH (n) RETURN n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collect_gql_param_refs(c.text, {}), c.names) << c.text;
  }
  // The collector parses the text itself, so a "$" without a name must surface as an error, not as
  // an empty list.
  EXPECT_THROW(collect_gql_param_refs("MATCH (n) RETURN $", {}), EngineError);
}

}  // namespace
}  // namespace quarvelle
