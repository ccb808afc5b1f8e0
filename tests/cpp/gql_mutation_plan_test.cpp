// Mutation lowering: the plan a statement becomes (expression ids, operations, the hidden
// columns of the read prefix and the read statement that projects them, the RETURN summary) as
// golden texts, and the errors it passes on from the steps it calls, in their order.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/overloaded.h"
#include "gql/parser.h"
#include "gql_sema/expression_check.h"
#include "gql_sema/mutation_plan.h"
#include "gql_sema_test_support.h"

namespace quarvelle {
namespace {

using test_support::SemaRefusal;

// What the read-lowering stand-in saw of the generated read statement.
struct ReadCapture {
  // Lets a test tell whether read lowering ran: the plan cases expect 1 with a read prefix and 0
  // without, and the refusal tests expect 0 because the error has to come first.
  int calls = 0;
  std::vector<std::string> items;  // "name=expression text"
  // Stays 0 until read lowering is called; after that it holds the row limit passed with the
  // generated read statement.
  uint64_t max_rows = 0;
};

// Read lowering stands in here: expressions become a string literal of their display text (so
// the plan shows which expression went where), and the read target records what it was given.
// The text an expression was written as; a generated call shows its name around its argument.
std::string written(const std::string& text, const GqlExpr& e) {
  // A call typed in the statement has a name span shorter than the whole call, since the
  // parentheses lie outside the name. Equal spans therefore mark a generated call, whose text is
  // not in the statement and has to be rebuilt, as in id(a) for a plain alias a. The first
  // argument is read unchecked, so a generated call must have at least one.
  if (const auto* f = std::get_if<GqlExpr::FunctionCall>(&e.node); f != nullptr && f->name.span == e.span) {
    return fmt::format("{}({})", f->name.name, written(text, f->arguments[0]));
  }
  // Without this check substr would clip a span that runs past the end, or throw if it starts
  // there; "?" makes the wrong span show up in the golden text instead.
  if (e.span.offset + e.span.length > text.size()) return "?";
  return text.substr(e.span.offset, e.span.length);
}

// The returned callbacks copy the statement and warnings but hold the capture by reference, so the
// capture must outlive the services and every lowering that uses them.
GqlMutationLoweringServices fake_services(ReadCapture& capture, const std::string& statement,
                                          std::vector<std::string> warnings = {}) {
  GqlMutationLoweringServices s;
  s.lower_expression = [statement](const GqlExpr& e, const GqlAliasKindMap&) {
    const std::string text = written(statement, e);
    // The quotes belong to the compared text, so a test triggers this failure by writing the
    // string literal 'unlowerable' as a value. The error carries that expression's span, which
    // lets a refusal case check where it points.
    if (text == "'unlowerable'") {
      throw EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression, "cannot lower this", e.span);
    }
    return GraphRowExpr::string(text);
  };
  s.lower_read = [&capture, warnings, statement](GqlReadAnalysis a, const GqlParamMap&, uint64_t max_rows) {
    ++capture.calls;
    capture.max_rows = max_rows;
    // The generated read statement must list its outputs explicitly; with any other form of
    // outputs std::get throws std::bad_variant_access and the test fails.
    const auto& items = std::get<GqlProjectionOutputs::Items>(a.return_outputs.value).items;
    for (const GqlCheckedItem& i : items) {
      capture.items.push_back(fmt::format("{}={}", i.name, written(statement, i.expression)));
    }
    // The target holds an empty query, as these tests look at what went into read lowering and not
    // at a query coming out. The warnings go back exactly as given, so any ordering or removal of
    // duplicates happens in the mutation lowering.
    return MutationReadTarget{GraphRowQuery{}, warnings, nullptr};
  };
  return s;
}

// Keys appear left of the arrow in list order with repeats kept, and the map's surviving ids
// appear right of it in key order. For {key: 'k', x: 1, x: 2} this gives "key,x,x -> key#0 x#2".
// With no keys the result is " ->", and its leading blank joins the caller's own, which explains
// the double blank in goldens such as "USE NODE b []  ->".
std::string ids_text(const std::vector<std::string>& keys, const std::map<std::string, uint64_t, std::less<>>& props) {
  std::string out;
  for (const std::string& k : keys) out += fmt::format("{}{}", out.empty() ? "" : ",", k);
  out += " ->";
  for (const auto& [k, id] : props) out += fmt::format(" {}#{}", k, id);
  return out;
}

std::string kind_text(GqlAliasKind k) { return std::string(gql_alias_kind_name(k)); }

// Shared by plain SET and by both action lists of MERGE, so the callers add their own prefix. A
// label action has no value and hence no expression id. A new alternative in the variant needs its
// own lambda here or the visit does not compile.
std::string set_action_text(const MutationSetAction& a) {
  return std::visit(Overloaded{
                        [](const MutationSetAction::Property& p) {
                          return fmt::format("SET PROPERTY {}.{}=#{} {}", p.alias, p.key, p.expr, kind_text(p.target_kind));
                        },
                        [](const MutationSetAction::MapMerge& m) {
                          return fmt::format("SET MAP MERGE {}+=#{} {}", m.alias, m.expr, kind_text(m.target_kind));
                        },
                        [](const MutationSetAction::Label& l) { return fmt::format("SET NODE LABEL {}:{}", l.alias, l.label); },
                    },
                    a.value);
}

// One line per expression, operation item, hidden column and RETURN summary.
std::string describe(const GqlMutationPlan& p) {
  // The goldens compare the joined text exactly, so the order of the sections and every blank in
  // the formats matter: expressions, operations, read prefix, then RETURN.
  std::vector<std::string> lines;
  for (const MutationExpressionColumn& c : p.expression_columns) {
    // "runtime" marks a value that reads an alias the statement itself binds. In the case with
    // m.count + x, m comes from the MERGE, so expression #1 is marked and gets no hidden column,
    // while #0, the plain x, gets _gql_mut_expr_0.
    lines.push_back(fmt::format("expr #{} {}{}", c.index, c.lowered.text, c.reads_statement_alias ? " runtime" : ""));
  }
  for (const MutationOperation& op : p.operations) {
    std::visit(Overloaded{
                   [&](const MutationOperation::Create& c) {
                     for (const MutationCreatePattern& pat : c.patterns) {
                       // Nodes are printed before the relationships of the same pattern, whatever
                       // their order in the text.
                       for (const MutationCreateNode& n : pat.nodes) {
                         lines.push_back(fmt::format("{} {} [{}] {}", n.creates_new ? "CREATE NODE" : "USE NODE", n.alias,
                                                     fmt::join(n.labels, ","), ids_text(n.property_keys, n.properties)));
                       }
                       for (const MutationCreateRelationship& r : pat.relationships) {
                         // The ends follow the arrow and not the writing order: (b)<-[:R]-(a)
                         // prints a-[:R]->b. An unnamed relationship has no alias and leaves the
                         // place before the colon empty, whereas an unnamed node shows a generated
                         // name such as __gql_create_node_0.
                         lines.push_back(fmt::format("CREATE EDGE {}-[{}:{}]->{} {}", r.from_alias, r.alias.value_or(""),
                                                     r.rel_type, r.to_alias, ids_text(r.property_keys, r.properties)));
                       }
                     }
                   },
                   [&](const MutationMerge& m) {
                     if (const auto* n = std::get_if<MutationMergeTarget::Node>(&m.target.value)) {
                       lines.push_back(fmt::format("MERGE NODE {}:{} key=#{}", n->alias, n->label, n->key_expr));
                     } else {
                       const auto& r = std::get<MutationMergeTarget::Relationship>(m.target.value);
                       lines.push_back(fmt::format("MERGE EDGE {}-[{}:{}]->{}", r.from_alias, r.alias, r.rel_type, r.to_alias));
                     }
                     // Create actions are printed before match actions because they are separate
                     // lists; the order in which the two clauses were written is not visible here.
                     for (const MutationSetAction& a : m.on_create) lines.push_back("on create " + set_action_text(a));
                     for (const MutationSetAction& a : m.on_match) lines.push_back("on match " + set_action_text(a));
                   },
                   [&](const MutationOperation::Set& s) {
                     for (const MutationSetAction& a : s.items) lines.push_back(set_action_text(a));
                   },
                   [&](const MutationOperation::Remove& r) {
                     for (const MutationRemoveAction& a : r.items) {
                       if (const auto* pr = std::get_if<MutationRemoveAction::Property>(&a.value)) {
                         lines.push_back(fmt::format("REMOVE PROPERTY {}.{} {}", pr->alias, pr->key, kind_text(pr->target_kind)));
                       } else {
                         const auto& l = std::get<MutationRemoveAction::Label>(a.value);
                         lines.push_back(fmt::format("REMOVE NODE LABEL {}:{}", l.alias, l.label));
                       }
                     }
                   },
                   [&](const MutationOperation::Delete& d) {
                     for (const MutationDeleteTarget& t : d.targets) {
                       lines.push_back(fmt::format("{} {} {}", d.detach ? "DETACH DELETE" : "DELETE", t.alias, kind_text(t.kind)));
                     }
                   },
               },
               op.value);
  }
  if (p.read_prefix) {
    lines.push_back(fmt::format("columns {}", fmt::join(mutation_internal_column_names(p.read_prefix->internal_columns), " ")));
    // Expression and scalar columns get a detail line, since their names do not tell which value
    // they hold. Other kinds, such as ids and path columns, appear by name in the line above.
    for (const MutationInternalColumn& c : p.read_prefix->internal_columns) {
      if (const auto* e = std::get_if<MutationInternalColumn::ExprValue>(&c.value)) {
        lines.push_back(fmt::format("expr value #{} {}", e->index, e->lowered.text));
      }
      if (const auto* s = std::get_if<MutationInternalColumn::ScalarValue>(&c.value)) {
        lines.push_back(fmt::format("scalar value {} = binding {}", s->alias, s->value.text));
      }
    }
  } else {
    lines.push_back("no read prefix");
  }
  if (p.return_plan) {
    const MutationReturnPlan& r = *p.return_plan;
    // ORDER BY contributes just its item count, so a golden does not notice a change in what is
    // sorted by; SKIP and LIMIT are printed as expressions.
    lines.push_back(fmt::format("return [{}] order {}{}{}{}", fmt::join(r.columns, ", "), r.order_item_count,
                                r.distinct ? " distinct" : "", r.skip ? " skip " + format_gql_projection_name(*r.skip) : "",
                                r.limit ? " limit " + format_gql_projection_name(*r.limit) : ""));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

GqlParamMap test_params() { return {{"v", PropValue::integer(7)}, {"k", PropValue::string("a")}}; }

// The same text goes to the parser and to the fake services because expression spans are offsets
// into it; a different string would make the captured texts wrong.
GqlMutationPlan lower(const std::string& text, ReadCapture& capture, GqlMutationLoweringOptions options = {},
                      std::vector<std::string> warnings = {}) {
  const GqlParamMap params = test_params();
  return lower_gql_mutation(validate_gql_mutation(parse_gql(text, {}), params), params, options,
                            fake_services(capture, text, std::move(warnings)));
}

struct PlanCase {
  // Becomes the test's name suffix through sema_case_name, and gtest needs the results to be
  // distinct within the suite.
  std::string name;
  std::string text;
  std::string plan;
  std::vector<std::string> read_items;  // the generated RETURN of the read statement
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of PlanCase;
// failures then print the statement instead of the raw bytes of the struct.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.text; }

class MutationPlanGolden : public testing::TestWithParam<PlanCase> {};

TEST_P(MutationPlanGolden, LowersToThePlan) {
  const PlanCase& c = GetParam();
  ReadCapture capture;
  const GqlMutationPlan plan = lower(c.text, capture);
  EXPECT_EQ(describe(plan), c.plan) << c.text;
  EXPECT_EQ(capture.items, c.read_items);
  EXPECT_EQ(capture.calls, plan.read_prefix ? 1 : 0);
  // Operations refer to expressions by id, so each id must equal its position in the table.
  for (size_t i = 0; i < plan.expression_columns.size(); ++i) EXPECT_EQ(plan.expression_columns[i].index, i);
}

// Ids are handed out over a pattern's nodes first and its relationships after. In the repeated key
// case 'm' gets #3 although w's value 3 is written before it and gets #4. Constants and parameters
// get no expression column, but a value read from a matched alias does. A read that needs no
// column at all still projects _gql_mut_row.
const PlanCase kPlans[] = {
    {"create only", "CREATE (a:L {key: 1})", "expr #0 1\nCREATE NODE a [L] key -> key#0\nno read prefix", {}},
    {"row column when nothing is needed", "MATCH (n) CREATE (:L {key: 'x'})",
     "expr #0 'x'\nCREATE NODE __gql_create_node_0 [L] key -> key#0\ncolumns _gql_mut_row",
     {"_gql_mut_row=MATCH (n) CREATE (:L {key: 'x'})"}},  // the literal 1 at the statement span
    {"created value from a read alias", "MATCH (a) CREATE (b:L {key: a.k})",
     "expr #0 a.k\nCREATE NODE b [L] key -> key#0\ncolumns _gql_mut_expr_0\nexpr value #0 a.k",
     {"_gql_mut_expr_0=a.k"}},
    {"reused nodes in binding order", "MATCH (a) MATCH (b) CREATE (b)<-[:R]-(a)",
     "USE NODE b []  ->\nUSE NODE a []  ->\nCREATE EDGE a-[:R]->b  ->\ncolumns _gql_mut_id_a _gql_mut_id_b",
     {"_gql_mut_id_a=id(a)", "_gql_mut_id_b=id(b)"}},
    {"edge delete needs only the edge", "MATCH p = (a)-[r]->(b) DELETE r",
     "DELETE r Edge\ncolumns _gql_mut_id_r", {"_gql_mut_id_r=id(r)"}},
    {"path in RETURN", "MATCH p = (a)-[r]->(b) SET a.x = 1 RETURN p",
     "expr #0 1\nSET PROPERTY a.x=#0 Node\ncolumns _gql_mut_path_nodes_p _gql_mut_path_edges_p _gql_mut_id_a\nreturn [p] order 0",
     {"_gql_mut_path_nodes_p=node_ids(p)", "_gql_mut_path_edges_p=edge_ids(p)", "_gql_mut_id_a=id(a)"}},
    {"parameter value gets no column", "MATCH (n) SET n.x = $v",
     "expr #0 $v\nSET PROPERTY n.x=#0 Node\ncolumns _gql_mut_id_n", {"_gql_mut_id_n=id(n)"}},
    {"constant value", "MATCH (n) MATCH (m) SET n.x = 1", "expr #0 1\nSET PROPERTY n.x=#0 Node\ncolumns _gql_mut_id_n",
     {"_gql_mut_id_n=id(n)"}},
    {"value from another alias", "MATCH (n) MATCH (m) SET n.x = m.y",
     "expr #0 m.y\nSET PROPERTY n.x=#0 Node\ncolumns _gql_mut_id_n _gql_mut_id_m _gql_mut_expr_0\nexpr value #0 m.y",
     {"_gql_mut_id_n=id(n)", "_gql_mut_id_m=id(m)", "_gql_mut_expr_0=m.y"}},
    {"merge on a scalar, action reads the merged alias",
     "MATCH (s) WITH s.v AS x MERGE (m:L {key: x}) ON MATCH SET m.count = m.count + x",
     "expr #0 x\nexpr #1 m.count + x runtime\nMERGE NODE m:L key=#0\non match SET PROPERTY m.count=#1 Node\n"
     "columns _gql_mut_scalar_x _gql_mut_expr_0\nscalar value x = binding x\nexpr value #0 x",
     {"_gql_mut_scalar_x=x", "_gql_mut_expr_0=x"}},
    {"repeated create key takes the later id", "CREATE (a:L {key: 'k', x: 1, x: 2})-[r:R {w: 3}]->(b:M {key: 'm'})",
     "expr #0 'k'\nexpr #1 1\nexpr #2 2\nexpr #3 'm'\nexpr #4 3\nCREATE NODE a [L] key,x,x -> key#0 x#2\n"
     "CREATE NODE b [M] key -> key#3\nCREATE EDGE a-[r:R]->b w -> w#4\nno read prefix",
     {}},
    {"clause order, labels, remove and detach",
     "MATCH (n:A) SET n:B, n += {y: 1} REMOVE n.z, n:A DETACH DELETE n",
     "expr #0 {y: 1}\nSET NODE LABEL n:B\nSET MAP MERGE n+=#0 Node\nREMOVE PROPERTY n.z Node\nREMOVE NODE LABEL n:A\n"
     "DETACH DELETE n Node\ncolumns _gql_mut_id_n",
     {"_gql_mut_id_n=id(n)"}},
    {"relationship merge and its endpoints", "MATCH (a) MATCH (b) MERGE (a)-[r:R]->(b) ON CREATE SET r.w = 1",
     "expr #0 1\nMERGE EDGE a-[r:R]->b\non create SET PROPERTY r.w=#0 Edge\ncolumns _gql_mut_id_a _gql_mut_id_b",
     {"_gql_mut_id_a=id(a)", "_gql_mut_id_b=id(b)"}},
    {"return columns, order, skip and limit", "MATCH (n) SET n.x = 1 RETURN DISTINCT n.x, n AS m ORDER BY n.y SKIP 1 LIMIT 2",
     "expr #0 1\nSET PROPERTY n.x=#0 Node\ncolumns _gql_mut_id_n\nreturn [n.x, m] order 1 distinct skip 1 limit 2",
     {"_gql_mut_id_n=id(n)"}},
    {"return star of read and created aliases", "MATCH (n) CREATE (c:L {key: 'k'}) RETURN *",
     "expr #0 'k'\nCREATE NODE c [L] key -> key#0\ncolumns _gql_mut_id_n\nreturn [n, c] order 0",
     {"_gql_mut_id_n=id(n)"}},
};

INSTANTIATE_TEST_SUITE_P(Plans, MutationPlanGolden, testing::ValuesIn(kPlans),
                         [](const testing::TestParamInfo<PlanCase>& i) { return test_support::sema_case_name(i.param.name); });

TEST(MutationPlan, DerivedTablesAndWarnings) {
  ReadCapture capture;
  // The warnings arrive unsorted and with w2 twice, so the next check covers both sorting and the
  // removal of duplicates.
  const GqlMutationPlan plan =
      lower("MATCH (a) CREATE (a)-[r:R]->(b:L {key: 'k'})", capture, {}, {"w2", "w1", "w2"});
  EXPECT_EQ(plan.warnings, (std::vector<std::string>{"w1", "w2"}));
  ASSERT_TRUE(plan.read_prefix);
  EXPECT_TRUE(plan.read_prefix->graph_row_target.has_value());
  EXPECT_EQ(plan.alias_kinds.at("a"), GqlAliasKind::Node);
  EXPECT_EQ(plan.alias_kinds.at("r"), GqlAliasKind::Edge);
  // MATCH binds a, so CREATE reuses it even though it appears in the created pattern; b and r
  // first appear there and count as created.
  EXPECT_FALSE(plan.target_aliases.at("a").created);
  EXPECT_TRUE(plan.target_aliases.at("b").created);
  EXPECT_TRUE(plan.target_aliases.at("r").created);
  // Default options are in use here, so changing the default mutation row limit changes this
  // number as well.
  EXPECT_EQ(capture.max_rows, 10001u);
}

TEST(MutationPlan, ReadPrefixRowLimitSaturates) {
  // The read limit is one above the mutation limit, so 0 gives 1. At the largest uint64_t the
  // addition would wrap to 0, hence the limit stays at the maximum.
  EXPECT_EQ(mutation_read_max_rows(0), 1u);
  EXPECT_EQ(mutation_read_max_rows(std::numeric_limits<uint64_t>::max()), std::numeric_limits<uint64_t>::max());
  ReadCapture capture;
  GqlMutationLoweringOptions options;
  options.max_mutation_rows = std::numeric_limits<uint64_t>::max();
  // The plan is dropped on purpose: this checks that the saturated limit also reaches read
  // lowering through the options.
  lower("MATCH (n) SET n.x = 1", capture, options);
  EXPECT_EQ(capture.max_rows, std::numeric_limits<uint64_t>::max());
}

// The lowering has no checks of its own: these are the errors of the steps it calls, expression
// lowering before the read statement's analysis and parameter checks.
class MutationLoweringRefusal : public testing::TestWithParam<SemaRefusal> {};

TEST_P(MutationLoweringRefusal, PassesTheErrorOn) {
  const SemaRefusal& c = GetParam();
  const GqlParamMap params{{"big", PropValue::string(std::string(64, 'x'))}};
  // Validation runs outside the refusal check, so a case must pass parsing and validation and fail
  // in the lowering itself.
  ValidatedMutationStatement st = validate_gql_mutation(parse_gql(c.text, {}), params);
  ReadCapture capture;
  GqlMutationLoweringOptions options;
  // The 64-byte value of $big exceeds this budget, which gives a statement using it a second error
  // to compete with the expression error.
  options.param_budget.max_param_bytes = 16;
  // The statement is moved into the lowering, so the lambda can be run once.
  test_support::expect_refusal(c, [&] { lower_gql_mutation(std::move(st), params, options, fake_services(capture, c.text)); });
  EXPECT_EQ(capture.calls, 0);
}

// The second case holds two errors, an oversized $big in WHERE and a value that cannot be lowered
// in SET. Expecting the latter pins the order in which the steps run.
const SemaRefusal kRefusals[] = {
    {"failing value without read prefix", "CREATE (a:L {key: 1, x: 'unlowerable'})", EngineErrorKind::GqlSemantic,
     GqlSemanticCode::InvalidReturnExpression, "", "cannot lower this", "'unlowerable'"},
    {"expression error before prefix error", "MATCH (n) WHERE n.x = $big SET n.y = 'unlowerable'",
     EngineErrorKind::GqlSemantic, GqlSemanticCode::InvalidReturnExpression, "", "cannot lower this", "'unlowerable'"},
};

INSTANTIATE_TEST_SUITE_P(Refusals, MutationLoweringRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<SemaRefusal>& i) { return test_support::sema_case_name(i.param.name); });

// Counterpart of the "expression error before prefix error" case: the SET value is now a plain 1,
// so expression lowering succeeds and the parameter error comes through.
TEST(MutationPlan, ReadPrefixParameterBudgetIsChecked) {
  const std::string text = "MATCH (n) WHERE n.x = $big SET n.y = 1";
  const GqlParamMap params{{"big", PropValue::string(std::string(64, 'x'))}};
  ValidatedMutationStatement st = validate_gql_mutation(parse_gql(text, {}), params);
  ReadCapture capture;
  GqlMutationLoweringOptions options;
  options.param_budget.max_param_bytes = 16;
  try {
    lower_gql_mutation(std::move(st), params, options, fake_services(capture, text));
    // Reached when nothing was thrown; without it an accepted statement would skip the checks in
    // the handler and could pass.
    ADD_FAILURE() << "accepted";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineErrorKind::GqlParameter) << e.display();
    // Stops the test before the next line dereferences an empty optional.
    ASSERT_TRUE(e.span().has_value());
    // The error must point at the parameter in WHERE, four characters including the dollar sign.
    EXPECT_EQ(*e.span(), SourceSpan::locate(text, text.find("$big"), 4));
  }
  // The budget check has to come before read lowering, so the callback must not have run.
  EXPECT_EQ(capture.calls, 0);
}

}  // namespace
}  // namespace quarvelle
