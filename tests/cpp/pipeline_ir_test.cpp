// Graph pipeline validation: request checks and their order, terminal stages, parameter budget,
// stage compilation (Match, ShortestPath, Call, Union), Project lowering with and without
// aggregates, fingerprints, the graph-row-backed shape and the nesting bound.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine_error.h"
#include "pipeline_ir/expr_rules.h"
#include "pipeline_ir/pipeline_fingerprints.h"
#include "pipeline_ir/pipeline_params.h"
#include "pipeline_ir/pipeline_shape.h"
#include "pipeline_ir/pipeline_text.h"
#include "pipeline_ir/stage_schema.h"
#include "pipeline_ir/validate.h"

namespace quarvelle {
namespace {

using E = GraphRowExpr;
using Fn = GraphRowAggregateFunction;

E B(std::string name) { return E::binding(std::move(name)); }
E P(std::string alias, std::string key) { return E::property(std::move(alias), std::move(key)); }
// A missing arg stands for the call without an argument, which is count(*) for Count.
// AggregateCallRules shows that sum and collect refuse it. Note that E::aggregate takes distinct
// before the argument, the other way round from this helper.
E agg(Fn fn, std::optional<E> arg, bool distinct = false) { return E::aggregate(fn, distinct, std::move(arg)); }
E count_star() { return agg(Fn::Count, std::nullopt); }

// Without an alias the column is named after the expression where that is possible: n for a
// binding and n.age for a property. A complex expression must be given an alias.
GraphProjectItem item(E expr, std::optional<std::string> alias = std::nullopt) {
  return GraphProjectItem{std::move(expr), std::move(alias), GraphProjectionMode{}};
}

// Builds one node pattern per alias and no edges. More than one alias that is new to the scope
// makes the stage invalid, because unconnected nodes may introduce only one.
GraphPipelineStage match(std::vector<std::string> aliases) {
  GraphPipelineMatchStage m;
  for (auto& a : aliases) {
    GraphNodePattern n;
    n.alias = std::move(a);
    m.nodes.push_back(std::move(n));
  }
  return m;
}

// Declares only the target node. The source alias has to come from an earlier stage, and
// validation then adds its node pattern from the incoming scope.
GraphPipelineStage match_edge(std::string from, std::string to, std::optional<std::string> alias) {
  GraphPipelineMatchStage m;
  GraphEdgePattern e;
  e.from_alias = std::move(from);
  e.to_alias = std::move(to);
  e.alias = std::move(alias);
  GraphNodePattern n;
  // Copied while e still holds the name, because e is moved into pieces two lines further down.
  n.alias = e.to_alias;
  m.nodes.push_back(std::move(n));
  m.pieces.emplace_back(std::move(e));
  return m;
}

GraphProjectStage project(GraphProjectKind kind, std::vector<GraphProjectItem> items,
                          std::vector<GraphOrderItem> order = {}) {
  GraphProjectStage p;
  p.kind = kind;
  p.items.kind = GraphProjectItems::Kind::Items;
  p.items.items = std::move(items);
  p.order_by = std::move(order);
  return p;
}
GraphProjectStage ret(std::vector<GraphProjectItem> items, std::vector<GraphOrderItem> order = {}) {
  return project(GraphProjectKind::Return, std::move(items), std::move(order));
}
GraphProjectStage with(std::vector<GraphProjectItem> items) { return project(GraphProjectKind::With, std::move(items)); }
// Leaves the items at their default, which is the * projection. A project built from an empty item
// list is a different thing and is refused.
GraphProjectStage star(GraphProjectKind kind) {
  GraphProjectStage p;
  p.kind = kind;
  return p;
}

// Leaves the page and all options other than allow_full_scan at their defaults, so the tests meet
// the default limits: 10000 rows, a skip of 100000 and a subquery depth of 2.
GraphPipelineQuery pipeline(std::vector<GraphPipelineStage> stages) {
  GraphPipelineQuery q;
  q.stages = std::move(stages);
  q.options.allow_full_scan = true;
  return q;
}

// The message of the InvalidOperation `f` throws, or "" when it succeeds.
std::string failure(const std::function<void()>& f) {
  // The kind is checked without ending the test, so the text is still returned and compared.
  // message() comes without the "invalid operation: " prefix that what() adds, which is why the
  // expected texts in these tests start directly with the statement.
  try {
    f();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineErrorKind::InvalidOperation) << e.what();
    return e.message();
  }
  return "";
}

// Validates as a top-level request: nothing is in scope yet and the subquery depth is 0. Tests
// that need another depth call validate_graph_pipeline themselves.
ValidatedGraphPipeline validate(const GraphPipelineQuery& q) { return validate_graph_pipeline(q, BindingSchema{}, 0); }
std::string validation_failure(const GraphPipelineQuery& q) {
  return failure([&] { validate(q); });
}

// The reference points into v, so v must be a named object that outlives it; a temporary would
// leave it dangling. std::get throws if the last stage is not a Project, as with a final Union.
const LoweredProjectStage& last_project(const ValidatedGraphPipeline& v) {
  return std::get<LoweredProjectStage>(v.stages.back().stage);
}

// Lists the labels in slot order and includes internal columns. That is why the cursor key shows
// up in the expected lists.
std::vector<std::string> labels(const BindingSchema& schema) {
  std::vector<std::string> out;
  for (const auto& e : schema.entries()) out.push_back(e.label);
  return out;
}

// --- request checks and terminal stages ---

struct RequestCase {
  const char* name;
  // Changes a valid two-stage query, Match n and RETURN n, into the one under test. What it
  // touches is therefore the only possible cause of a failure.
  std::function<void(GraphPipelineQuery&)> change;
  // The subquery depth the request is validated at; 0 is the top level.
  uint64_t depth;
  std::string message;
};

class RequestChecks : public testing::TestWithParam<RequestCase> {};

// Several cases carry more than one fault. The expected message then fixes which check comes
// first, so reordering the checks in the validator breaks these cases even if each check still
// works.
TEST_P(RequestChecks, FirstFailureInOrder) {
  GraphPipelineQuery q = pipeline({match({"n"}), ret({item(B("n"))})});
  GetParam().change(q);
  EXPECT_EQ(failure([&] { validate_graph_pipeline(q, BindingSchema{}, GetParam().depth); }), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Pipeline, RequestChecks,
    testing::Values(
        RequestCase{"EmptyStagesWinOverBadPage",
                    [](auto& q) {
                      // Four things are wrong at once: no stages, limit 0, a skip of 2^30 and a
                      // zero cap. Only the missing stages may be reported.
                      q.stages.clear();
                      q.page.limit = 0;
                      q.page.skip = 1u << 30;
                      q.options.max_groups = 0;
                    },
                    0, "graph pipeline requires at least one stage"},
        RequestCase{"ZeroLimitWhateverSkip",
                    [](auto& q) {
                      // The skip is far above max_skip too, so the limit has to be checked before
                      // it.
                      q.page.limit = 0;
                      q.page.skip = 1u << 30;
                    },
                    0, "graph pipeline page limit must be greater than zero"},
        RequestCase{"LimitAboveMaxRows", [](auto& q) { q.page.limit = 10001; }, 0,
                    "graph pipeline page limit 10001 exceeds max_rows 10000"},
        RequestCase{"SkipAboveMaxSkip", [](auto& q) { q.page.skip = 100001; }, 0,
                    "graph pipeline page skip 100001 exceeds max_skip 100000"},
        RequestCase{"ZeroCap", [](auto& q) { q.options.max_paths_per_start = 0; }, 0,
                    "graph pipeline row, group, and path caps must be greater than zero"},
        RequestCase{"DepthAboveMax", [](auto&) {}, 3, "graph pipeline subquery depth 3 exceeds max_subquery_depth 2"},
        RequestCase{"MissingParamSortsFirst",
                    [](auto& q) {
                      // The query mentions zeta first, yet alpha is reported. Missing names are
                      // reported in sorted order and not in the order of use.
                      q.stages[1] = ret({item(E::param("zeta"), "z"), item(E::param("alpha"), "a")});
                    },
                    0, "graph pipeline expression references missing param 'alpha'"},
        RequestCase{"MissingParamBeatsBudget",
                    [](auto& q) {
                      // The ten bytes of 'big' would break the one-byte budget, but a missing
                      // parameter is found before any budget is counted.
                      q.stages[1] = ret({item(E::param("big"), "a"), item(E::param("nope"), "b")});
                      q.params.insert_or_assign("big", PropValue::string(std::string(10, 'x')));
                      q.options.max_param_bytes = 1;
                    },
                    0, "graph pipeline expression references missing param 'nope'"},
        RequestCase{"ParamInsideExistsMustExist",
                    [](auto& q) {
                      // The parameter is used only inside an EXISTS in the WHERE of the last
                      // stage. The search for references therefore has to go into subqueries, and
                      // it looks the name up among the parameters of the outer query.
                      GraphSubqueryStage sq;
                      sq.query = DeepBox<GraphPipelineQuery>(
                          pipeline({match({"m"}), ret({item(E::param("inner"), "x")})}));
                      auto s = ret({item(B("n"))});
                      s.where_ = E::exists(std::make_shared<const GraphSubqueryStage>(std::move(sq)));
                      q.stages[1] = std::move(s);
                    },
                    0, "graph pipeline expression references missing param 'inner'"},
        RequestCase{"EndsWithMatch", [](auto& q) { q.stages.pop_back(); }, 0,
                    "graph pipeline requires a terminal Project(Return) stage"},
        RequestCase{"EndsWithWith", [](auto& q) { q.stages[1] = with({item(B("n"))}); }, 0,
                    "graph pipeline requires a terminal Project(Return) stage"},
        RequestCase{"ReturnNotLast", [](auto& q) { q.stages.push_back(match({"m"})); }, 0,
                    "terminal Project(Return) must be the final graph pipeline stage"},
        RequestCase{"UnionNotLast",
                    [](auto& q) {
                      GraphUnionStage u;
                      u.branches = {pipeline({match({"a"}), ret({item(B("a"))})}),
                                    pipeline({match({"a"}), ret({item(B("a"))})})};
                      // Both branches are valid by themselves, and the union goes between Match
                      // and RETURN, so its position is the only fault.
                      q.stages.insert(q.stages.begin() + 1, std::move(u));
                    },
                    0, "GraphUnionStage must be the final graph pipeline stage"}),
    [](const auto& info) { return info.param.name; });

TEST(PipelineValidation, LimitsAtTheirBoundsPassAndCollectZeroIsAccepted) {
  GraphPipelineQuery q = pipeline({match({"n"}), ret({item(B("n"))})});
  // Limit and skip sit exactly on their maximum, and depth 2 equals the default
  // max_subquery_depth, so all three bounds are inclusive. max_collect_items is not one of the
  // caps that must be above zero.
  q.page.limit = q.options.max_rows;
  q.page.skip = q.options.max_skip;
  q.options.max_collect_items = 0;
  const ValidatedGraphPipeline v = validate_graph_pipeline(q, BindingSchema{}, 2);
  EXPECT_EQ(v.output_columns, std::vector<std::string>{"n"});
  EXPECT_EQ(v.return_items.size(), 1u);
  EXPECT_FALSE(v.has_call_stage);
}

// --- parameter budget ---

struct BudgetCase {
  const char* name;
  // Checked in this order against shared totals, so an earlier parameter can use up the budget of
  // a later one.
  std::vector<std::pair<std::string, PropValue>> params;
  // Lowers the default options for one case; nullptr keeps the defaults.
  std::function<void(GraphPipelineOptions&)> limits;
  std::string message;
};

// An array of n copies of item. Wrapping one list_of in another array gives the nested values for
// the depth and item counts.
PropValue list_of(size_t n, PropValue item = PropValue::integer(1)) { return PropValue::array(PropArray(n, item)); }
PropValue map_of(std::vector<std::pair<std::string, PropValue>> entries) {
  PropertyMap m;
  for (auto& [k, v] : entries) m.insert_or_assign(k, std::move(v));
  return PropValue::map(std::move(m));
}

class ParamBudget : public testing::TestWithParam<BudgetCase> {};

TEST_P(ParamBudget, FirstViolationOrNone) {
  GraphPipelineOptions o;
  // Calling an empty std::function throws, and some cases pass nullptr here.
  if (GetParam().limits) GetParam().limits(o);
  EXPECT_EQ(failure([&] {
              // The totals start from zero for each case and then run on across its parameters,
              // which is what lets two values that fit separately exceed the limit together.
              ParamBudgetTotals totals;
              for (const auto& [name, value] : GetParam().params) check_param_budget(name, value, o, totals);
            }),
            GetParam().message);
}

// Some of the numbers: 16 bytes fill a budget of 16, and the next single byte makes 17. Two lists
// of three inside a list count 2 + 3 + 3 = 8 items against 7. A list of scalars has depth 1 and a
// list inside it depth 2. With a limit of 8, both map values of 9 and 10 bytes are too long, and
// the message names the 10 of key "b", so the last key is visited first.
INSTANTIATE_TEST_SUITE_P(
    Pipeline, ParamBudget,
    testing::Values(
        BudgetCase{"ExactBytesThenRunningTotal",
                   {{"a", PropValue::string(std::string(16, 'x'))}, {"b", PropValue::string("y")}},
                   [](auto& o) { o.max_param_bytes = 16; },
                   "referenced graph pipeline parameters contain more than max_param_bytes=16 total "
                   "string/bytes/map-key bytes"},
        BudgetCase{"SingleValueTooLong", {{"a", PropValue::bytes(PropBytes(17, 0))}},
                   [](auto& o) { o.max_param_bytes = 16; },
                   "graph pipeline parameter 'a' bytes is 17 bytes, exceeding max_param_bytes 16"},
        BudgetCase{"DepthOneListOfScalars", {{"a", list_of(3)}}, [](auto& o) { o.max_ast_depth = 1; }, ""},
        BudgetCase{"DepthOneListOfList", {{"a", PropValue::array({list_of(1)})}},
                   [](auto& o) { o.max_ast_depth = 1; },
                   "graph pipeline parameter 'a' nested list/map depth exceeds max_ast_depth 1"},
        BudgetCase{"DepthZeroScalarPasses", {{"a", PropValue::integer(5)}}, [](auto& o) { o.max_ast_depth = 0; }, ""},
        BudgetCase{"MapValuesVisitedInReverseKeyOrder",
                   {{"m", map_of({{"a", PropValue::string(std::string(9, 'x'))},
                                  {"b", PropValue::string(std::string(10, 'y'))}})}},
                   [](auto& o) { o.max_param_bytes = 8; },
                   "graph pipeline parameter 'm' string is 10 bytes, exceeding max_param_bytes 8"},
        BudgetCase{"MapKeyBeforeValues",
                   {{"m", map_of({{std::string(9, 'k'), PropValue::string(std::string(20, 'v'))}})}},
                   [](auto& o) { o.max_param_bytes = 8; },
                   "graph pipeline parameter 'm' map key is 9 bytes, exceeding max_param_bytes 8"},
        BudgetCase{"FullListThenRunningItems", {{"a", list_of(10000)}, {"b", list_of(1)}}, nullptr,
                   "referenced graph pipeline parameters contain more than max_literal_items=10000 total list/map "
                   "items"},
        BudgetCase{"ListTooLong", {{"a", list_of(10001)}}, nullptr,
                   "graph pipeline parameter 'a' list contains 10001 items, exceeding max_literal_items 10000"},
        BudgetCase{"NestedItemsCount", {{"a", PropValue::array({list_of(3), list_of(3)})}},
                   [](auto& o) { o.max_literal_items = 7; },
                   "referenced graph pipeline parameters contain more than max_literal_items=7 total list/map "
                   "items"}),
    [](const auto& info) { return info.param.name; });

TEST(PipelineValidation, UnreferencedParametersAreNeverExamined) {
  GraphPipelineQuery q = pipeline({match({"n"}), ret({item(E::param("small"), "s")})});
  q.params.insert_or_assign("small", PropValue::integer(1));
  // A 10 MiB string that no expression refers to. It passes because the budget covers only the
  // parameters the query uses.
  q.params.insert_or_assign("huge", PropValue::string(std::string(10u << 20, 'x')));
  EXPECT_EQ(validation_failure(q), "");
}

// --- stage compilation ---

TEST(PipelineStages, MatchStageCarriesScopeAndCursorKey) {
  GraphPipelineQuery q = pipeline({match({"n"}), match_edge("n", "m", "r"), ret({item(B("n")), item(B("r"))})});
  // The two limits differ so that the assertions below can tell which one each derived value comes
  // from.
  q.options.max_intermediate_bindings = 100;
  q.options.max_pipeline_rows = 50;
  const ValidatedGraphPipeline v = validate(q);
  const auto& second = std::get<ValidatedMatchStage>(v.stages[1].stage);
  // The second Match declares n from the scope and keeps the cursor key of the first.
  ASSERT_EQ(second.query.nodes.size(), 2u);
  // The stage's own pattern m stays at index 0, and the node taken over from the scope is appended
  // after it.
  EXPECT_EQ(second.query.nodes[1].alias, "n");
  // The page limit is max_intermediate_bindings less one, 100 - 1 = 99. The stage's own binding
  // cap becomes 50, the lower of the two options set above.
  EXPECT_EQ(second.query.page.limit, 99u);
  EXPECT_EQ(second.query.options.max_intermediate_bindings, 50u);
  EXPECT_EQ(second.query.options.max_page_limit, 10000u);
  EXPECT_TRUE(has_cursor_key_column(second.output_schema));
  EXPECT_EQ(second.scope_carry.size(), 2u);  // n and the cursor key
  // The cursor key keeps the first column up to the terminal schema, although RETURN names only n
  // and r.
  EXPECT_EQ(labels(v.terminal_schema), (std::vector<std::string>{"__qv_pipeline_cursor_key", "n", "r"}));
}

TEST(PipelineStages, MatchRules) {
  // Two new, unconnected nodes would form a cross product. In the next check a is already in
  // scope, so b is the only new node and the stage passes.
  EXPECT_EQ(validation_failure(pipeline({match({"a", "b"}), ret({item(B("a"))})})),
            "graph pipeline node-only Match stages may introduce at most one unconnected node alias");
  EXPECT_EQ(validation_failure(pipeline({match({"a"}), match({"a", "b"}), ret({item(B("b"))})})), "");
  auto candidate = std::get<GraphPipelineMatchStage>(match({"a"}).stage);
  candidate.optional_candidate_where = E::boolean(true);
  EXPECT_EQ(validation_failure(pipeline({candidate, ret({item(B("a"))})})),
            "GraphPipelineMatchStage optional_candidate_where requires optional=true");
  // An optional match with no pieces becomes one empty optional group.
  auto opt = std::get<GraphPipelineMatchStage>(match({"a"}).stage);
  // The alias a is already bound by the first Match, so this optional stage adds no pattern piece
  // of its own, only a condition.
  opt.optional = true;
  opt.where_ = E::boolean(true);
  const ValidatedGraphPipeline v = validate(pipeline({match({"a"}), opt, ret({item(B("a"))})}));
  const auto& m = std::get<ValidatedMatchStage>(v.stages[1].stage);
  // The asserts come before the dereference: a failed check has to end the test here instead of
  // following a null pointer.
  ASSERT_EQ(m.query.pieces.size(), 1u);
  ASSERT_NE(m.query.pieces[0].optional(), nullptr);
  EXPECT_TRUE(m.query.pieces[0].optional()->pieces.empty());
  // The condition no longer sits on the query itself. There it would filter the rows, while an
  // optional match has to keep the incoming row when nothing matches.
  EXPECT_FALSE(m.query.where_);
}

TEST(PipelineStages, ShortestPathRules) {
  // Builds a path from the bound node a to the fixed node ID 7. The label filter is unsorted and
  // has a duplicate, so that its normalized form can be checked below.
  auto sp = [](uint8_t min, uint8_t max, GraphShortestPathMode mode, std::optional<uint64_t> paths) {
    GraphShortestPathStage s;
    s.output_path_alias = "p";
    s.from.ref = GraphNodeRef::Alias{"a"};
    s.to.ref = GraphNodeRef::NodeId{7};
    s.min_hops = min;
    s.max_hops = max;
    s.mode = mode;
    s.max_paths = paths;
    s.edge_label_filter = {"b", "a", "b"};
    return pipeline({match({"a"}), s, ret({item(B("p"))})});
  };
  using M = GraphShortestPathMode;
  EXPECT_EQ(validation_failure(sp(2, 1, M::One, {})), "GraphShortestPathStage min_hops 2 exceeds max_hops 1");
  // The hop bound is inclusive: 17 is refused, while 16 passes in the next check. That check also
  // shows that a max_paths of 0 does no harm in mode One, and the one after it that mode All
  // refuses it.
  EXPECT_EQ(validation_failure(sp(1, 17, M::One, {})), "GraphShortestPathStage max_hops 17 exceeds max_path_hops 16");
  EXPECT_EQ(validation_failure(sp(16, 16, M::One, 0)), "");
  EXPECT_EQ(validation_failure(sp(1, 2, M::All, 0)), "GraphShortestPathStage max_paths must be greater than zero");
  const ValidatedGraphPipeline v = validate(sp(1, 2, M::All, std::nullopt));
  const auto& s = std::get<ValidatedShortestPathStage>(v.stages[1].stage);
  // The labels come out sorted and without the repeated "b".
  EXPECT_EQ(s.labels, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(labels(v.terminal_schema), (std::vector<std::string>{"__qv_pipeline_cursor_key", "p"}));
  // The endpoint naming the stage's own path alias: the path column cannot be added twice.
  GraphPipelineQuery self = sp(1, 2, M::One, {});
  // Here a already names the source node from the Match, so the path cannot take the same name for
  // its column.
  std::get<GraphShortestPathStage>(self.stages[1].stage).output_path_alias = "a";
  EXPECT_EQ(validation_failure(self), "graph row binding alias 'a' is already assigned a slot");
}

TEST(PipelineStages, ShortestPathEndpoints) {
  BindingSchema scope;
  assign_binding_slot(scope, "n", BindingSlotKind::Node, false);
  assign_binding_slot(scope, "x", BindingSlotKind::Scalar, true);
  GraphParamMap params;
  // Only non-negative integers can serve as node IDs. -1, Float 7.0 and the string "7" are all
  // refused, so nothing is converted even where the number would be a whole one.
  params.insert_or_assign("id", PropValue::integer(7));
  params.insert_or_assign("neg", PropValue::integer(-1));
  params.insert_or_assign("f", PropValue::floating(7.0));
  params.insert_or_assign("s", PropValue::string("7"));
  auto expr = [](E e) { return GraphShortestPathEndpoint{GraphNodeRef::Expr{std::move(e)}}; };
  const auto id = resolve_shortest_path_endpoint(expr(E::param("id")), scope, params);
  EXPECT_EQ(std::get<ResolvedEndpoint::NodeId>(id.endpoint).id, 7u);
  // The largest uint64 must come through unchanged, which a detour through a signed integer would
  // not allow.
  const auto max = resolve_shortest_path_endpoint(expr(E::uinteger(~uint64_t{0})), scope, params);
  EXPECT_EQ(std::get<ResolvedEndpoint::NodeId>(max.endpoint).id, ~uint64_t{0});
  const std::string constant = "GraphShortestPathStage expression endpoints must resolve to constant node IDs";
  for (const char* name : {"neg", "f", "s"}) {
    EXPECT_EQ(failure([&] { resolve_shortest_path_endpoint(expr(E::param(name)), scope, params); }), constant) << name;
  }
  // 1 + 2 has a constant value but is still refused: an endpoint must be a literal or a parameter,
  // and arithmetic is not evaluated here.
  EXPECT_EQ(failure([&] {
              resolve_shortest_path_endpoint(expr(E::binary(E::integer(1), GraphRowBinaryOp::Add, E::integer(2))),
                                             scope, params);
            }),
            constant);
  auto alias = [](std::string a) { return GraphShortestPathEndpoint{GraphNodeRef::Alias{std::move(a)}}; };
  EXPECT_EQ(failure([&] { resolve_shortest_path_endpoint(alias("x"), scope, params); }),
            "GraphShortestPathStage endpoint alias 'x' must be a node alias");
  // "__gql_n" is not in the scope either, but the reserved prefix is what gets reported.
  EXPECT_EQ(failure([&] { resolve_shortest_path_endpoint(alias("__gql_n"), scope, params); }),
            "graph pipeline shortest-path endpoint alias '__gql_n' uses a reserved internal alias prefix");
  EXPECT_EQ(failure([&] {
              // The label is filled in and only the key is empty, which is enough for the refusal.
              resolve_shortest_path_endpoint(GraphShortestPathEndpoint{GraphNodeRef::NodeKey{"L", ""}}, scope, params);
            }),
            "GraphShortestPathStage NodeKey endpoints require non-empty label and key");
}

// Wraps the stages in a subquery with its own default options. Aliases of the outer query are
// visible inside only when imports names them.
GraphPipelineStage call(std::vector<GraphPipelineStage> stages, std::vector<std::string> imports) {
  GraphSubqueryStage c;
  c.query = DeepBox<GraphPipelineQuery>(pipeline(std::move(stages)));
  c.import_aliases = std::move(imports);
  return c;
}

TEST(PipelineStages, CallStages) {
  // The subquery's own page, options and params have no effect.
  GraphSubqueryStage inner = std::get<GraphSubqueryStage>(call({match({"n"}), ret({item(P("n", "x"), "x")})}, {"n"}).stage);
  // At the top level both of these zeros would be refused. The subquery passes because it is given
  // its own limit of 65536 in their place.
  inner.query->page.limit = 0;
  inner.query->options.max_groups = 0;
  const ValidatedGraphPipeline v = validate(pipeline({match({"n"}), inner, ret({item(B("x"))})}));
  const auto& c = std::get<ValidatedCallStage>(v.stages[1].stage);
  EXPECT_TRUE(v.has_call_stage);
  EXPECT_EQ(c.subquery->page.limit, 65536u);
  EXPECT_EQ(c.subquery->options.max_rows, 65536u);
  EXPECT_EQ(c.output_columns, std::vector<std::string>{"x"});
  EXPECT_EQ(c.column_mapping.size(), 1u);

  // The subquery may return an imported alias by itself, but its outputs are added to the outer
  // scope, where n already exists.
  EXPECT_EQ(validation_failure(pipeline({match({"n"}), call({match({"n"}), ret({item(B("n"))})}, {"n"}),
                                         ret({item(B("n"))})})),
            "GraphSubqueryStage output 'n' collides with an incoming alias");
  EXPECT_EQ(validation_failure(pipeline({match({"n"}), call({match({"m"}), ret({item(B("m"))})}, {"n", "n"}),
                                         ret({item(B("m"))})})),
            "GraphSubqueryStage imports alias 'n' more than once");
  // z is listed twice and is unknown as well. The missing alias is reported before the duplicate,
  // whereas the known alias n above gets as far as the duplicate check.
  EXPECT_EQ(validation_failure(pipeline({match({"n"}), call({match({"m"}), ret({item(B("m"))})}, {"z", "z"}),
                                         ret({item(B("m"))})})),
            "GraphSubqueryStage import alias 'z' is not available in pipeline scope");
  // Two levels pass with the default depth 2, a third fails naming 3.
  auto nest = [](GraphPipelineStage innermost_call) {
    // Adds one level around the given call. It returns b, the name the inner call returns too, so
    // the levels can be stacked freely.
    return call({match({"a"}), innermost_call, ret({item(B("b"))})}, {});
  };
  const GraphPipelineStage level2 = call({match({"c"}), ret({item(B("c"), "b")})}, {});
  // The outer query is depth 0, nest is depth 1 and level2 inside it is depth 2, which is just
  // allowed. Wrapping once more makes depth 3.
  EXPECT_EQ(validation_failure(pipeline({match({"z"}), nest(level2), ret({item(B("b"))})})), "");
  const GraphPipelineStage level3 = nest(level2);
  EXPECT_EQ(validation_failure(pipeline({match({"z"}), nest(level3), ret({item(B("b"))})})),
            "GraphSubqueryStage depth 3 exceeds max_subquery_depth 2");
  GraphPipelineQuery flat = pipeline({match({"z"}), level2, ret({item(B("b"))})});
  // A maximum of 0 forbids even a single subquery.
  flat.options.max_subquery_depth = 0;
  EXPECT_EQ(validation_failure(flat), "GraphSubqueryStage depth 1 exceeds max_subquery_depth 0");
}

// With all left false this is a plain UNION, which removes duplicate rows.
GraphUnionStage union_of(std::vector<GraphPipelineQuery> branches, bool all = false) {
  GraphUnionStage u;
  u.branches = std::move(branches);
  u.all = all;
  return u;
}

TEST(PipelineStages, UnionStages) {
  auto branch = [](std::vector<GraphProjectItem> items) { return pipeline({match({"n"}), ret(std::move(items))}); };
  // A node in one branch and a scalar in the other: one Scalar column holding elements.
  GraphPipelineQuery q = pipeline({union_of({branch({item(B("n"), "v")}), branch({item(P("n", "x"), "v")})})});
  const ValidatedGraphPipeline v = validate(q);
  const auto& u = std::get<ValidatedUnionStage>(v.stages[0].stage);
  // The internal order column comes first, so the visible column v is entry 1 in the checks that
  // follow.
  EXPECT_EQ(labels(u.schema), (std::vector<std::string>{"__qv_union_order", "v"}));
  ASSERT_EQ(u.schema.entries()[1].kind, BindingSlotKind::Scalar);
  EXPECT_TRUE(u.schema.entries()[1].nullable);
  // v is recorded as a scalar slot that may hold elements. Without that record, nothing in its
  // Scalar kind would tell that it can carry a node.
  EXPECT_EQ(u.element_scalar_slots.size(), 1u);
  EXPECT_EQ(u.key_slots.size(), 1u);
  // The pipeline takes its carried keys straight from the union, as no terminal Project follows to
  // provide them.
  EXPECT_EQ(v.carried_key_slots, u.key_slots);
  EXPECT_TRUE(v.order_items.empty());
  // Node in both: stays a Node column.
  const ValidatedGraphPipeline nodes = validate(pipeline({union_of({branch({item(B("n"))}), branch({item(B("n"))})})}));
  EXPECT_EQ(std::get<ValidatedUnionStage>(nodes.stages[0].stage).schema.entries()[1].kind, BindingSlotKind::Node);

  EXPECT_EQ(validation_failure(pipeline({union_of({branch({item(B("n"))})})})),
            "GraphUnionStage requires at least two branches");
  // The names are the same but in another order, which is enough for a refusal, since columns are
  // matched by position. Branches are numbered from 1 in messages.
  EXPECT_EQ(validation_failure(pipeline({union_of(
                {branch({item(B("n"), "a"), item(B("n"), "b")}), branch({item(B("n"), "b"), item(B("n"), "a")})})})),
            "GraphUnionStage branch 2 columns [\"b\", \"a\"] do not match [\"a\", \"b\"]");
  GraphPipelineQuery epoch = pipeline({union_of({branch({item(B("n"))}), branch({item(B("n"))})})});
  epoch.at_epoch = 5;
  // The value equals the parent's epoch and is still refused: a branch may not set an epoch at
  // all.
  std::get<GraphUnionStage>(epoch.stages[0].stage).branches[1].at_epoch = 5;
  EXPECT_EQ(validation_failure(epoch), "GraphUnionStage branch 2 cannot override the parent at_epoch");
  // A branch restating the parent's parameters passes, a NaN among them included (values are
  // compared as stored, floats by their bits); any other value, -0.0 for 0.0 too, is refused.
  GraphPipelineQuery nan = pipeline({union_of({branch({item(B("n"))}), branch({item(B("n"))})})});
  nan.params.insert_or_assign("f", PropValue::floating(std::nan("")));
  nan.params.insert_or_assign("z", PropValue::floating(0.0));
  // Only the first branch restates the parameters. The second leaves its own empty and passes too,
  // so a branch may either repeat them all or give none.
  std::get<GraphUnionStage>(nan.stages[0].stage).branches[0].params = nan.params;
  EXPECT_EQ(validation_failure(nan), "");
  for (const PropValue& other : {PropValue::floating(1.0), PropValue::floating(-0.0), PropValue::integer(0)}) {
    GraphPipelineQuery differs = nan;
    GraphParamMap& params = std::get<GraphUnionStage>(differs.stages[0].stage).branches[1].params;
    // Starts from the parent's full set, so that z is the only difference and the message can only
    // be due to it.
    params = nan.params;
    params.insert_or_assign("z", other);
    EXPECT_EQ(validation_failure(differs), "GraphUnionStage branch 2 params must match the parent pipeline params");
  }
  GraphPipelineQuery many = pipeline({union_of({branch({item(B("n"))}), branch({item(B("n"))})})});
  // Two branches are exactly at the limit and pass; the third one added below goes over it.
  many.options.max_union_branches = 2;
  EXPECT_EQ(validation_failure(many), "");
  std::get<GraphUnionStage>(many.stages[0].stage).branches.push_back(branch({item(B("n"))}));
  EXPECT_EQ(validation_failure(many), "GraphUnionStage has 3 branch(es), exceeding max_union_branches 2");
}

// --- schema helpers ---

TEST(PipelineSchemas, ReservedAliasNames) {
  struct Case {
    std::string alias;
    bool reserved;
  };
  // A name is reserved when it starts with "__qv_" or "__gql_", closing underscore included.
  // "__qv" and "__gql" are therefore free, and so is "_gql_x" with its single leading underscore.
  for (const Case& c : std::vector<Case>{{"__qv_", true}, {"__qv", false}, {"__gql", false}, {"__gql_x", true},
                                         {"_gql_x", false}, {"__qv_pipeline_cursor_key", true}, {"__q", false}}) {
    EXPECT_EQ(is_reserved_alias(c.alias), c.reserved) << c.alias;
  }
  // Runs the alias check on a single node pattern and returns the message, or "" when the name is
  // accepted.
  auto node_alias = [](std::string a) {
    GraphNodePattern n;
    n.alias = std::move(a);
    return failure([&] { check_node_pattern_aliases({n}); });
  };
  EXPECT_EQ(node_alias("__gql_anon_node_12"), "");
  // Generated node names are the one exception to the reserved prefix, and only with digits after
  // it. No digits, a trailing letter or a space all lose the exception.
  for (const char* bad : {"__gql_anon_node_", "__gql_anon_node_1a", "__gql_anon_node_ 1"}) {
    EXPECT_EQ(node_alias(bad), fmt::format("graph pipeline node alias '{}' uses a reserved internal alias prefix", bad));
  }
  GraphVariableLengthPattern var;
  var.path_alias = "__qv_p";
  var.edge_alias = "__qv_e";
  GraphEdgePattern edge;
  // This name would be accepted for a node. The exception does not extend to edges, so here it
  // counts as reserved.
  edge.alias = "__gql_anon_node_3";
  std::vector<GraphPatternPiece> pieces;
  // The edge sits inside an optional group, so the check has to look into groups. The group also
  // comes before the variable-length piece and is reported first.
  pieces.emplace_back(GraphOptionalGroup{{GraphPatternPiece(edge)}, std::nullopt});
  pieces.emplace_back(var);
  EXPECT_EQ(failure([&] { check_piece_aliases(pieces); }),
            "graph pipeline edge alias '__gql_anon_node_3' uses a reserved internal alias prefix");
  // With the group gone the variable-length piece is reached. Both of its aliases are reserved,
  // and the path alias is named first.
  pieces.erase(pieces.begin());
  EXPECT_EQ(failure([&] { check_piece_aliases(pieces); }),
            "graph pipeline path alias '__qv_p' uses a reserved internal alias prefix");
}

TEST(PipelineSchemas, CarryAndRemap) {
  BindingSchema scope;
  assign_binding_slot(scope, "a", BindingSlotKind::Node, false);
  assign_binding_slot(scope, "b", BindingSlotKind::Node, false);
  assign_binding_slot(scope, "r", BindingSlotKind::Edge, false);
  assign_binding_slot(scope, "x", BindingSlotKind::Scalar, true);
  std::vector<GraphNodePattern> nodes(1);
  nodes[0].alias = "b";
  nodes[0].label_filter = NodeLabelFilter{{"B"}, LabelMatchMode::Any};
  // b already has a pattern, so only the node a is added, and b keeps its label filter. The edge r
  // and the scalar x get no pattern, as only nodes can be declared this way.
  add_incoming_node_patterns(scope, nodes);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1].alias, "a");
  EXPECT_TRUE(nodes[0].label_filter.has_value());

  const BindingSlot first = ensure_cursor_key_slot(scope);
  // A second call returns the slot that already exists. The scope has its four columns plus one
  // key, not two.
  EXPECT_EQ(ensure_cursor_key_slot(scope), first);
  EXPECT_EQ(scope.entries().size(), 5u);

  // b, r, x and the cursor key are all missing here. The first dropped alias in scope order is the
  // one reported.
  BindingSchema lost;
  assign_binding_slot(lost, "a", BindingSlotKind::Node, false);
  EXPECT_EQ(failure([&] { check_stage_schema_carry(scope, lost); }),
            "graph pipeline stage schema dropped incoming alias 'b'");
  BindingSchema no_key = scope;
  no_key = BindingSchema{};
  // All four visible columns are put back, so the cursor key is the only thing missing and the
  // message must name it.
  for (const char* a : {"a", "b"}) assign_binding_slot(no_key, a, BindingSlotKind::Node, false);
  assign_binding_slot(no_key, "r", BindingSlotKind::Edge, false);
  assign_binding_slot(no_key, "x", BindingSlotKind::Scalar, true);
  EXPECT_EQ(failure([&] { check_stage_schema_carry(scope, no_key); }),
            "graph pipeline stage schema dropped internal cursor key");

  // Each carry maps a source slot to its target. A slot is identified by index and kind together,
  // so Node 0 and Scalar 0 are different slots.
  const std::vector<SlotCarry> carries{{{0, BindingSlotKind::Node}, {1, BindingSlotKind::Node}},
                                       {{2, BindingSlotKind::Scalar}, {0, BindingSlotKind::Scalar}}};
  const std::vector<BindingSlot> remapped =
      remap_carried_slots({{2, BindingSlotKind::Scalar}, {0, BindingSlotKind::Node}}, carries);
  // The result follows the order of the carries and not that of the requested slots: Scalar 2 was
  // asked for first, but Node 0 with its target Node 1 comes out first.
  EXPECT_EQ(remapped, (std::vector<BindingSlot>{{1, BindingSlotKind::Node}, {0, BindingSlotKind::Scalar}}));
}

// --- Project lowering ---

TEST(PipelineProject, PlainItemsAndStar) {
  // WITH n AS m: a Node column; WITH n.age: a nullable scalar; the cursor key stays first.
  GraphPipelineQuery q = pipeline({match({"n"}), with({item(B("n"), "m"), item(P("n", "age"))}),
                                   ret({item(B("m")), item(B("n.age"), "age")})});
  const ValidatedGraphPipeline v = validate(q);
  const auto& w = std::get<LoweredProjectStage>(v.stages[1].stage);
  // An item without an alias takes the name of its expression, so the column is called "n.age",
  // and RETURN addresses it as a binding by that name.
  EXPECT_EQ(labels(w.output_schema), (std::vector<std::string>{"__qv_pipeline_cursor_key", "m", "n.age"}));
  EXPECT_EQ(w.output_schema.entries()[1].kind, BindingSlotKind::Node);
  EXPECT_TRUE(w.output_schema.entries()[2].nullable);
  ASSERT_EQ(w.cursor_key_carry.size(), 1u);
  // A plain binding is passed on from its source slot and keeps its kind. A property has no source
  // slot and is computed per row from row_expr instead.
  EXPECT_TRUE(w.items[0].source.has_value());
  EXPECT_FALSE(w.items[1].source.has_value());
  EXPECT_TRUE(w.items[1].row_expr.has_value());
  // Two visible slots in a schema of three columns: the cursor key is carried along but does not
  // count as visible.
  EXPECT_EQ(w.visible_slots.size(), 2u);

  struct Case {
    GraphProjectStage stage;
    std::string message;
  };
  GraphProjectStage empty_items = ret({});
  GraphProjectStage skip_neg = ret({item(B("n"))});
  skip_neg.skip = E::integer(-1);
  GraphProjectStage limit_text = ret({item(B("n"))});
  limit_text.limit = E::string("x");
  GraphProjectStage star_agg = star(GraphProjectKind::Return);
  // The aggregate is only in ORDER BY, not among the items, and still cannot go with a *
  // projection.
  star_agg.order_by = {{count_star(), OrderDirection::Asc}};
  // After RETURN n.a the binding n no longer exists, so ordering by n.b cannot be resolved. With
  // aggregates the rule is different, as the case OrderByUnprojectedSplitsGroups shows.
  GraphProjectStage order_unprojected = ret({item(P("n", "a"), "a")}, {{P("n", "b"), OrderDirection::Asc}});
  GraphProjectStage where_agg = ret({item(B("n"))});
  // A WHERE on a projection filters its output rows, where no aggregate can be computed any more.
  where_agg.where_ = count_star();
  for (const Case& c : std::vector<Case>{
           {empty_items, "graph pipeline Project items must not be empty"},
           {ret({item(E::binary(B("n"), GraphRowBinaryOp::Add, E::integer(1)))}),
            "graph pipeline complex Project expressions require an alias"},
           {ret({item(B("n"), "x"), item(B("n"), "x")}), "graph row binding alias 'x' is already assigned a slot"},
           {ret({item(B("n"), "__qv_x")}), "graph pipeline projection alias '__qv_x' uses a reserved internal alias prefix"},
           {skip_neg, "graph pipeline SKIP value must be non-negative"},
           {limit_text, "graph pipeline LIMIT must be a non-negative integer literal or parameter"},
           {star_agg, "graph pipeline * projections cannot be mixed with aggregate calls"},
           {order_unprojected, "graph row references unknown binding 'n'"},
           {where_agg, "aggregate expressions require graph pipeline projection execution"},
       }) {
    EXPECT_EQ(validation_failure(pipeline({match({"n"}), c.stage})), c.message);
  }
}

TEST(PipelineProject, StarOverHiddenColumnsOnlyAsPureFilter) {
  // A projection alias may not take a reserved name, so the hidden scope is built by hand.
  BindingSchema scope;
  // Both slots are hidden, the first by its reserved prefix and the second as an internal
  // occurrence, so * has nothing to expand to.
  assign_binding_slot(scope, "__gql_x", BindingSlotKind::Node, false);
  add_hidden_occurrence_slot(scope, "occ", false);
  GraphPipelineQuery q = pipeline({star(GraphProjectKind::Return)});
  EXPECT_EQ(failure([&] { lower_project_stage(*q.stages[0].project(), scope, q, 0); }),
            "graph pipeline WITH * requires at least one visible alias");
  GraphProjectStage filter = star(GraphProjectKind::With);
  // WITH * that does nothing but filter passes without visible columns, and its item list is then
  // empty.
  filter.where_ = E::boolean(true);
  const LoweredProjectStage lowered = lower_project_stage(filter, scope, q, 0);
  EXPECT_TRUE(lowered.items.empty());
  // DISTINCT needs columns to compare, so the stage is no longer a pure filter and is refused like
  // RETURN * above.
  filter.distinct = true;
  EXPECT_EQ(failure([&] { lower_project_stage(filter, scope, q, 0); }),
            "graph pipeline WITH * requires at least one visible alias");
}

TEST(PipelineProject, ExistsInWhereGetsHiddenColumn) {
  GraphSubqueryStage sq;
  GraphProjectStage inner_ret = ret({item(B("m"))});
  // LIMIT 1 in the subquery's own RETURN is recognized: the probe below is marked limit_one and
  // gets a page limit of 1.
  inner_ret.limit = E::uinteger(1);
  sq.query = DeepBox<GraphPipelineQuery>(pipeline({match({"m"}), inner_ret}));
  GraphProjectStage w = with({item(P("n", "x"), "x")});
  // The same subquery is used on both sides of the AND. The two uses are not merged, so each gets
  // its own hidden column, __qv_exists_0 and __qv_exists_1.
  w.where_ = E::binary(E::exists(std::make_shared<const GraphSubqueryStage>(sq)), GraphRowBinaryOp::And,
                       E::exists(std::make_shared<const GraphSubqueryStage>(sq)));
  const ValidatedGraphPipeline v = validate(pipeline({match({"n"}), w, ret({item(B("x"))})}));
  const auto& p = std::get<LoweredProjectStage>(v.stages[1].stage);
  EXPECT_EQ(labels(p.output_schema),
            (std::vector<std::string>{"__qv_pipeline_cursor_key", "x", "__qv_exists_0", "__qv_exists_1"}));
  ASSERT_EQ(p.where_exists.size(), 2u);
  EXPECT_TRUE(p.where_exists[0].limit_one);
  EXPECT_EQ(p.where_exists[0].pipeline->page.limit, 1u);
  EXPECT_TRUE(p.where_.has_value());
  // Of the four output columns only x is visible. The cursor key and the two EXISTS results stay
  // internal and do not reach the result.
  EXPECT_EQ(p.visible_slots.size(), 1u);
  // An EXISTS in an item is refused when the item is bound.
  EXPECT_EQ(validation_failure(pipeline({match({"n"}), ret({item(E::exists(std::make_shared<const GraphSubqueryStage>(sq)), "e")})})),
            "EXISTS subqueries require graph pipeline predicate execution");
  GraphPipelineQuery shallow = pipeline({match({"n"}), w, ret({item(B("x"))})});
  // An EXISTS counts as one level of subquery depth just as a CALL does, so a maximum of 0 refuses
  // it.
  shallow.options.max_subquery_depth = 0;
  EXPECT_EQ(validation_failure(shallow), "EXISTS subquery depth 1 exceeds max_subquery_depth 0");
}

// --- aggregating Project ---

struct AggregateCase {
  const char* name;
  std::vector<GraphProjectItem> items;
  std::vector<GraphOrderItem> order;
  std::vector<std::string> keys;        // group key texts
  std::vector<std::string> aggregates;  // aggregate texts
  std::vector<std::string> output;      // output schema labels
};

class AggregateLowering : public testing::TestWithParam<AggregateCase> {};

TEST_P(AggregateLowering, KeysAggregatesAndColumns) {
  const AggregateCase& c = GetParam();
  const ValidatedGraphPipeline v = validate(pipeline({match({"n"}), ret(c.items, c.order)}));
  const LoweredProjectStage& p = last_project(v);
  // Must hold before the optional is dereferenced in the loops below.
  ASSERT_TRUE(p.aggregation.has_value());
  std::vector<std::string> keys, aggs;
  for (const auto& k : p.aggregation->group_keys) keys.push_back(k.text);
  for (const auto& a : p.aggregation->aggregates) aggs.push_back(a.text);
  EXPECT_EQ(keys, c.keys);
  EXPECT_EQ(aggs, c.aggregates);
  EXPECT_EQ(labels(p.output_schema), c.output);
  // In an aggregating Project each item is computed from the finished group. Even a plain key
  // therefore has a group_expr, and neither a row expression nor a source slot.
  for (const auto& item : p.items) {
    EXPECT_TRUE(item.group_expr.has_value());
    EXPECT_FALSE(item.row_expr.has_value());
    EXPECT_FALSE(item.source.has_value());
  }
  std::vector<std::string> group = labels(p.aggregation->group_schema);
  // The group schema has one column per key and per aggregate. The cursor key is held separately
  // and does not add to this count.
  EXPECT_EQ(group.size(), keys.size() + aggs.size());
}

// Heads each expected output list, since the cursor key keeps the first column through grouping.
const std::string kKey = "__qv_pipeline_cursor_key";

// Items without an aggregate become group keys, except constants. In sum(n.age) + n.age the second
// n.age is a key, as it stands outside the call. Ordering by the unprojected n.c makes it a second
// key, so groups get finer, and adds the hidden column __gql_order_0. Ordering by the output name
// s, or by an expression equal to its item, adds nothing. Two equal count(n) calls are still
// computed separately.
INSTANTIATE_TEST_SUITE_P(
    Pipeline, AggregateLowering,
    testing::Values(
        AggregateCase{"KeyAndCount",
                      {item(P("n", "city"), "c"), item(count_star(), "k")},
                      {},
                      {graph_row_expr_text(P("n", "city"))},
                      {"count(*)"},
                      {kKey, "c", "k"}},
        AggregateCase{"EqualCallsNotMerged",
                      {item(agg(Fn::Count, B("n")), "a"),
                       item(E::binary(agg(Fn::Count, B("n")), GraphRowBinaryOp::Add, E::integer(1)), "y")},
                      {},
                      {},
                      {"count(" + graph_row_expr_text(B("n")) + ")", "count(" + graph_row_expr_text(B("n")) + ")"},
                      {kKey, "a", "y"}},
        AggregateCase{"ConstantIsNoKey",
                      {item(E::integer(1), "one"), item(count_star(), "k")},
                      {},
                      {},
                      {"count(*)"},
                      {kKey, "one", "k"}},
        AggregateCase{"KeyInsideArithmetic",
                      {item(E::binary(agg(Fn::Sum, P("n", "age")), GraphRowBinaryOp::Add, P("n", "age")), "s")},
                      {},
                      {graph_row_expr_text(P("n", "age"))},
                      {"sum(" + graph_row_expr_text(P("n", "age")) + ")"},
                      {kKey, "s"}},
        AggregateCase{"OrderByUnprojectedSplitsGroups",
                      {item(P("n", "a"), "a"), item(agg(Fn::Sum, P("n", "b")), "s")},
                      {{P("n", "c"), OrderDirection::Asc}},
                      {graph_row_expr_text(P("n", "a")), graph_row_expr_text(P("n", "c"))},
                      {"sum(" + graph_row_expr_text(P("n", "b")) + ")"},
                      {kKey, "a", "s", "__gql_order_0"}},
        AggregateCase{"OrderByOutputNameOrEqualExpression",
                      {item(P("n", "a"), "a"), item(agg(Fn::Sum, P("n", "b")), "s")},
                      {{B("s"), OrderDirection::Desc}, {agg(Fn::Sum, P("n", "b")), OrderDirection::Asc}},
                      {graph_row_expr_text(P("n", "a"))},
                      {"sum(" + graph_row_expr_text(P("n", "b")) + ")"},
                      {kKey, "a", "s"}},
        AggregateCase{"OrderByNewAggregate",
                      {item(P("n", "a"), "a")},
                      {{agg(Fn::Max, P("n", "x"), true), OrderDirection::Asc}},
                      {graph_row_expr_text(P("n", "a"))},
                      {"max(DISTINCT " + graph_row_expr_text(P("n", "x")) + ")"},
                      {kKey, "a", "__gql_order_0"}}),
    [](const auto& info) { return info.param.name; });

TEST(PipelineAggregates, PassThroughKeyKeepsItsKind) {
  const ValidatedGraphPipeline v = validate(pipeline({match({"n"}), ret({item(B("n")), item(count_star(), "k")})}));
  const LoweredProjectStage& p = last_project(v);
  // Entry 0 is the cursor key, so n is entry 1. Being grouped by does not turn a node into a
  // scalar, while the count beside it is one.
  EXPECT_EQ(p.output_schema.entries()[1].kind, BindingSlotKind::Node);
  EXPECT_EQ(p.output_schema.entries()[2].kind, BindingSlotKind::Scalar);
  ASSERT_TRUE(p.aggregation->cursor_key.has_value());
  // The key in the output is filled from the grouping's own cursor key, not from the slot of an
  // incoming row, since a group stands for many rows.
  EXPECT_EQ(p.cursor_key_carry.at(0).target, *p.aggregation->cursor_key);
  EXPECT_FALSE(p.aggregation->aggregates[0].arg.has_value());
  EXPECT_EQ(labels(p.aggregation->group_schema), (std::vector<std::string>{"__gql_group_0", "__gql_agg_0"}));
}

TEST(PipelineAggregates, AggregateCallRules) {
  struct Case {
    E expr;
    std::string message;
  };
  // The nested call sum(count(n)) fails with the message for an aggregate in a place where only
  // row expressions are allowed: the argument is bound like any per-row expression. The unknown
  // name zz is found in the same way.
  for (const Case& c : std::vector<Case>{
           {agg(Fn::Count, std::nullopt, true), "graph pipeline aggregate DISTINCT requires an argument"},
           {agg(Fn::Sum, std::nullopt), "graph pipeline sum aggregate requires an argument"},
           {agg(Fn::Collect, std::nullopt), "graph pipeline collect aggregate requires an argument"},
           {agg(Fn::Sum, agg(Fn::Count, B("n"))), "aggregate expressions require graph pipeline projection execution"},
           {agg(Fn::Sum, B("zz")), "graph row references unknown binding 'zz'"},
       }) {
    EXPECT_EQ(validation_failure(pipeline({match({"n"}), ret({item(c.expr, "a")})})), c.message);
  }
  GraphProjectStage skip_agg = ret({item(B("n"))});
  skip_agg.skip = count_star();
  // An aggregate in SKIP does make the stage count as aggregating, but validation then refuses it,
  // because SKIP takes only a literal or a parameter.
  EXPECT_TRUE(pipeline_stage_contains_aggregate(skip_agg));
  EXPECT_EQ(validation_failure(pipeline({match({"n"}), skip_agg})),
            "graph pipeline SKIP must be a non-negative integer literal or parameter");
}

TEST(PipelineExpressions, EqualityAndConstants) {
  const double nan = std::nan("");
  // Expressions compare floats by value: 0.0 equals -0.0, and NaN does not equal itself. The
  // parameter comparison for union branches goes by the stored bits and gives the opposite answer
  // in both cases.
  EXPECT_TRUE(graph_row_exprs_equal(E::floating(0.0), E::floating(-0.0)));
  EXPECT_FALSE(graph_row_exprs_equal(E::floating(nan), E::floating(nan)));
  // Int 1 and UInt 1 are different expressions although the numbers are equal, so one cannot match
  // the other as a group key or in ORDER BY.
  EXPECT_FALSE(graph_row_exprs_equal(E::integer(1), E::uinteger(1)));
  // Maps are equal whatever order their entries were given in.
  EXPECT_TRUE(graph_row_exprs_equal(E::map({{"b", E::integer(2)}, {"a", E::integer(1)}}),
                                    E::map({{"a", E::integer(1)}, {"b", E::integer(2)}})));
  EXPECT_TRUE(is_constant_expression(E::list({E::integer(1), E::list({})})));
  // A parameter is not a constant, even nested in a list, although its value is fixed for the
  // whole request.
  EXPECT_FALSE(is_constant_expression(E::list({E::param("p")})));
  EXPECT_FALSE(pipeline_stage_contains_aggregate(GraphShortestPathStage{}));
  // A Match whose only aggregate sits in an optional group condition does not aggregate.
  GraphPipelineMatchStage m;
  m.pieces.emplace_back(GraphOptionalGroup{{}, count_star()});
  EXPECT_FALSE(pipeline_stage_contains_aggregate(m));
  // A call counts as aggregating when a stage inside its subquery does, so the test looks through
  // the subquery's stages.
  EXPECT_TRUE(pipeline_stage_contains_aggregate(call({match({"n"}), ret({item(count_star(), "c")})}, {})));
}

// --- fingerprints ---

GraphPipelineQuery fingerprint_base() {
  GraphProjectStage r = ret({item(B("n")), item(E::param("p"), "pv")}, {{P("n", "x"), OrderDirection::Asc}});
  // WITH passes n on and adds a column named "n.x". The query thus has a middle stage that a case
  // can change without touching the output columns.
  GraphPipelineQuery q = pipeline({match({"n"}), with({item(B("n")), item(P("n", "x"), "n.x")}), r});
  // ORDER BY may only name output columns.
  std::get<GraphProjectStage>(q.stages[2].stage).order_by = {{B("pv"), OrderDirection::Asc}};
  q.params.insert_or_assign("p", PropValue::integer(1));
  // Present in the parameters but used by no expression, so that a case can change it without
  // changing the meaning of the query.
  q.params.insert_or_assign("unused", PropValue::integer(1));
  return q;
}

struct FingerprintCase {
  const char* name;
  std::function<void(GraphPipelineQuery&)> change;
  // Tells for each of the four fingerprints whether the change must alter it.
  bool query, order, output, params;
};

class Fingerprints : public testing::TestWithParam<FingerprintCase> {};

TEST_P(Fingerprints, OnlyTheFedPartsChange) {
  const PipelineFingerprints base = validate(fingerprint_base()).fingerprints;
  GraphPipelineQuery q = fingerprint_base();
  GetParam().change(q);
  const PipelineFingerprints f = validate(q).fingerprints;
  // Each comparison works in both directions: a fingerprint that should stay the same fails the
  // test when it changes, just as one that should change fails when it does not.
  EXPECT_EQ(f.query != base.query, GetParam().query);
  EXPECT_EQ(f.order != base.order, GetParam().order);
  EXPECT_EQ(f.output != base.output, GetParam().output);
  EXPECT_EQ(f.params != base.params, GetParam().params);
}

// Page, epoch, options and row format leave all four alone, so a request can vary them and still
// be the same query. A sort direction alters query and order, a new column name query and output,
// and a referenced parameter value only params.
INSTANTIATE_TEST_SUITE_P(
    Pipeline, Fingerprints,
    testing::Values(
        FingerprintCase{"Page",
                        [](auto& q) {
                          q.page.skip = 3;
                          q.page.limit = 7;
                          q.page.cursor = "qvr34p1_x";
                        },
                        false, false, false, false},
        FingerprintCase{"Epoch", [](auto& q) { q.at_epoch = 12345; }, false, false, false, false},
        FingerprintCase{"Options",
                        [](auto& q) {
                          q.options.max_groups = 9;
                          q.options.max_param_bytes = 99;
                          q.options.profile = true;
                        },
                        false, false, false, false},
        FingerprintCase{"CompactRows", [](auto& q) { q.output.compact_rows = true; }, false, false, false, false},
        FingerprintCase{"UnreferencedParam", [](auto& q) { q.params.insert_or_assign("unused", PropValue::integer(2)); },
                        false, false, false, false},
        FingerprintCase{"ReferencedParam", [](auto& q) { q.params.insert_or_assign("p", PropValue::integer(2)); },
                        false, false, false, true},
        FingerprintCase{"OrderDirection",
                        [](auto& q) {
                          std::get<GraphProjectStage>(q.stages[2].stage).order_by[0].direction = OrderDirection::Desc;
                        },
                        true, true, false, false},
        FingerprintCase{"ReturnAlias",
                        [](auto& q) { std::get<GraphProjectStage>(q.stages[2].stage).items.items[0].alias = "renamed"; },
                        true, false, true, false},
        FingerprintCase{"OutputMode", [](auto& q) { q.output.mode = GraphOutputMode::Elements; }, false, false, true,
                        false},
        FingerprintCase{"NegativeZeroLiteral",
                        [](auto& q) {
                          // The literal goes into the middle WITH, so the query text changes while
                          // the returned columns and their order do not.
                          std::get<GraphProjectStage>(q.stages[1].stage).items.items.push_back(
                              item(E::floating(-0.0), "z"));
                        },
                        true, false, false, false}),
    [](const auto& info) { return info.param.name; });

TEST(PipelineFingerprintsTest, WithAndReturnKindsDiffer) {
  GraphPipelineQuery a = pipeline({match({"n"}), with({item(B("n"))}), ret({item(B("n"))})});
  GraphPipelineQuery b = a;
  // A Return in the middle would not pass validation, so the fingerprints are computed directly.
  // The kind must feed into the query fingerprint, or WITH and RETURN stages with equal items
  // would look the same.
  std::get<GraphProjectStage>(b.stages[1].stage).kind = GraphProjectKind::Return;
  const auto fa = compute_pipeline_fingerprints(a, {"n"}, {}, 0);
  const auto fb = compute_pipeline_fingerprints(b, {"n"}, {}, 0);
  EXPECT_NE(fa.query, fb.query);
  // Two EXISTS subqueries differing only in their stages differ in the query fingerprint.
  auto with_exists = [](std::string inner_alias) {
    GraphSubqueryStage sq;
    sq.query = DeepBox<GraphPipelineQuery>(pipeline({match({inner_alias}), ret({item(B(inner_alias))})}));
    GraphProjectStage w = with({item(B("n"))});
    w.where_ = E::exists(std::make_shared<const GraphSubqueryStage>(std::move(sq)));
    return pipeline({match({"n"}), w, ret({item(B("n"))})});
  };
  EXPECT_NE(compute_pipeline_fingerprints(with_exists("m"), {"n"}, {}, 0).query,
            compute_pipeline_fingerprints(with_exists("k"), {"n"}, {}, 0).query);
}

// --- graph-row-backed shape ---

TEST(PipelineShape, ConvertsMatchThenReturn) {
  GraphPipelineQuery q = pipeline({match({"n"}), star(GraphProjectKind::Return)});
  q.options.max_pipeline_rows = 100;
  // An assert, because check_pipeline_shape would throw below if the query did not have this
  // shape.
  ASSERT_TRUE(is_graph_row_backed_shape(q));
  const GraphRowQuery g = check_pipeline_shape(q);
  // RETURN * leaves the item list unset, which differs from an empty list.
  EXPECT_FALSE(g.return_items.has_value());
  EXPECT_EQ(g.options.max_page_limit, 10000u);
  // The graph row query gets its binding cap from max_pipeline_rows, lowered to 100 above, while
  // the page limit stays at the default 10000.
  EXPECT_EQ(g.options.max_intermediate_bindings, 100u);
  // A 2 MiB parameter that nothing uses is neither refused nor dropped: it is still in the
  // converted query.
  q.params.insert_or_assign("unused", PropValue::string(std::string(2u << 20, 'x')));
  EXPECT_EQ(check_pipeline_shape(q).params.size(), 1u);
}

TEST(PipelineShape, RefusalsInOrder) {
  const std::string prefix = "graph pipeline shape is not supported in CP34.1: ";
  // Each case changes a query that converts without complaint, so the message can only come from
  // that change.
  auto shaped = [](std::function<void(GraphPipelineQuery&)> change) {
    GraphPipelineQuery q = pipeline({match({"n"}), ret({item(B("n"))})});
    change(q);
    return failure([&] { check_pipeline_shape(q); });
  };
  EXPECT_EQ(shaped([](auto& q) {
              // The extra stage breaks the shape and the skip breaks the page limit. The page is
              // reported, so the request checks run before the shape checks.
              q.stages.push_back(match({"m"}));
              q.page.skip = 100001;
            }),
            "graph pipeline page skip 100001 exceeds max_skip 100000");
  EXPECT_EQ(shaped([](auto& q) { q.stages.pop_back(); }), prefix + "expected exactly Match followed by terminal Project");
  EXPECT_EQ(shaped([](auto& q) { std::get<GraphPipelineMatchStage>(q.stages[0].stage).optional = true; }),
            prefix + "top-level optional Match stages are deferred");
  EXPECT_EQ(shaped([](auto& q) { std::get<GraphProjectStage>(q.stages[1].stage).kind = GraphProjectKind::With; }),
            prefix + "terminal Project must have kind Return");
  EXPECT_EQ(shaped([](auto& q) { std::get<GraphProjectStage>(q.stages[1].stage).distinct = true; }),
            prefix + "Project DISTINCT is deferred");
  EXPECT_EQ(shaped([](auto& q) { std::get<GraphProjectStage>(q.stages[1].stage).where_ = E::boolean(true); }),
            prefix + "Project WHERE filters are deferred");
  EXPECT_EQ(shaped([](auto& q) { std::get<GraphProjectStage>(q.stages[1].stage).limit = E::integer(1); }),
            prefix + "Project-local SKIP/LIMIT are deferred; use GraphPipelineQuery.page for CP34.1");
  EXPECT_EQ(shaped([](auto& q) {
              // This message lacks the shape prefix: the stage is invalid in any pipeline and not
              // just in this restricted form.
              std::get<GraphPipelineMatchStage>(q.stages[0].stage).optional_candidate_where = E::boolean(true);
            }),
            "GraphPipelineMatchStage optional_candidate_where requires optional=true");
  EXPECT_EQ(shaped([](auto& q) { std::get<GraphProjectStage>(q.stages[1].stage).items.items.clear(); }),
            "graph pipeline Project items must not be empty");
  EXPECT_EQ(shaped([](auto& q) { std::get<GraphProjectStage>(q.stages[1].stage).items.items[0].alias = "__qv_a"; }),
            "graph pipeline projection alias '__qv_a' uses a reserved internal alias prefix");
  // The wording speaks of a graph row expression, unlike the pipeline's own message for a missing
  // parameter. A caller that tells errors apart by text has to expect both.
  EXPECT_EQ(shaped([](auto& q) { std::get<GraphProjectStage>(q.stages[1].stage).items.items[0].expr = E::param("m"); }),
            "graph row expression references missing param 'm'");
  // An aggregate in ORDER BY passes this check, while is_graph_row_backed_shape says no to the
  // same query below. Passing check_pipeline_shape therefore does not mean that the predicate
  // holds, and the predicate has to be asked before choosing the graph row path.
  EXPECT_EQ(shaped([](auto& q) {
              std::get<GraphProjectStage>(q.stages[1].stage).order_by = {{count_star(), OrderDirection::Asc}};
            }),
            "");
  GraphPipelineQuery agg_order = pipeline({match({"n"}), ret({item(B("n"))}, {{count_star(), OrderDirection::Asc}})});
  EXPECT_FALSE(is_graph_row_backed_shape(agg_order));
}

// --- text form ---

TEST(PipelineText, RecordsAndExistsSubqueries) {
  GraphPipelineQuery inner = pipeline({match({"m"}), ret({item(B("m"), "x")})});
  // Set so that the page in the text is known in full and does not depend on the default limit.
  inner.page.limit = 10;
  const std::string text = pipeline_query_text(inner);
  EXPECT_NE(text.find("page: GraphPageRequest { skip: 0, limit: 10, cursor: None }"), std::string::npos) << text;
  // The text spells out each field with its name, wraps optional values in Some or None and puts
  // strings in quotes. Any change to this form changes each text compared here, so the spacing and
  // the field order are part of what is tested.
  EXPECT_NE(text.find("Project(GraphProjectStage { kind: Return, items: Items([GraphProjectItem { expr: "
                      "Binding(\"m\"), alias: Some(\"x\"), projection: Auto }]), distinct: false"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("max_path_hops: 16"), std::string::npos);
  GraphSubqueryStage sq;
  sq.query = DeepBox<GraphPipelineQuery>(inner);
  sq.import_aliases = {"n"};
  const std::string expr = graph_row_expr_text(E::exists(std::make_shared<const GraphSubqueryStage>(sq)));
  // The subquery's text is embedded unchanged, which is why the expected value can be put together
  // from the text taken above.
  EXPECT_EQ(expr, "ExistsSubquery(GraphSubqueryStage { query: " + text + ", import_aliases: [\"n\"] })");
}

// --- nesting ---

TEST(PipelineNesting, DeepRequestsAreRefusedWithoutRecursing) {
  // EXISTS inside EXISTS, far deeper than the bound.
  GraphPipelineQuery q = pipeline({match({"n"}), ret({item(B("n"))})});
  for (int i = 0; i < 2000; ++i) {
    GraphSubqueryStage sq;
    // Moves the query built so far into the subquery, and the end of the round assigns q anew.
    // Each round adds one level, so no copies of the growing query are made here.
    sq.query = DeepBox<GraphPipelineQuery>(std::move(q));
    GraphProjectStage w = with({item(B("n"))});
    w.where_ = E::exists(std::make_shared<const GraphSubqueryStage>(std::move(sq)));
    q = pipeline({match({"n"}), w, ret({item(B("n"))})});
  }
  // The bound is taken from the constant, so the test stays valid when the bound changes, as long
  // as it is below 2000. The error has to come before any recursive walk, which could use up the
  // stack on a query this deep.
  EXPECT_EQ(validation_failure(q), fmt::format("graph pipeline nesting exceeds the maximum depth of {}", kMaxPipelineNesting));
  EXPECT_EQ(failure([&] { check_pipeline_shape(q); }),
            fmt::format("graph pipeline nesting exceeds the maximum depth of {}", kMaxPipelineNesting));
  GraphPipelineQuery two = pipeline({match({"n"}), ret({item(B("n"))})});
  // Puts the deep EXISTS into ORDER BY of a query that otherwise has the right shape.
  std::get<GraphProjectStage>(two.stages[1].stage).order_by = {
      {std::get<GraphProjectStage>(q.stages[1].stage).where_.value(), OrderDirection::Asc}};
  // The predicate answers false for the deep expression and does not throw, unlike the two checks
  // above, so it can be asked before the query has been validated.
  EXPECT_FALSE(is_graph_row_backed_shape(two));
}

}  // namespace
}  // namespace quarvelle
