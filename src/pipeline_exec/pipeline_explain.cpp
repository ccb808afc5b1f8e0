/*
 * Turns validated pipeline stages, plus whatever counters the caller has, into the texts and
 * records of a pipeline explain. Each stage kind has a profile builder that combines a detail
 * line, column names and notes, which the describe functions derive from the stage without
 * changing it. Counters arrive as optionals or pointers, so the same code serves a plan with run
 * figures and one without, where the figure prints as n/a. assemble_pipeline_plan joins finished
 * profiles with statistics, caps and row operations, while build_graph_row_backed_pipeline_explain
 * wraps one graph-row explain as a Match followed by a Return. Nested pipelines have to be
 * explained first, because Call and Union notes embed the summaries of their stages.
 */
#include "pipeline_exec/pipeline_explain.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <variant>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

namespace quarvelle {

namespace {

constexpr std::string_view kPlanNote = "pipeline match stages are graph-row-backed; projection stages use native scalar slots";
constexpr std::string_view kPipelineCursorMessage = "logical graph pipeline cursor";

// An absent count prints as n/a and a present zero as 0, so a reader can tell "not measured" from
// "measured, none".
std::string px_count_or_na(std::optional<uint64_t> v) { return v ? fmt::format("{}", *v) : std::string("n/a"); }

// Companion of px_count_or_na for counters held in a struct: the caller passes whether the struct
// was given, and v is ignored when it was not.
std::string px_counter_or_na(bool given, uint64_t v) { return given ? fmt::format("{}", v) : std::string("n/a"); }

const char* px_bool_text(bool v) { return v ? "true" : "false"; }

std::string px_join_texts(const std::vector<std::string>& items, std::string_view sep) {
  return fmt::format("{}", fmt::join(items, sep));
}

std::string px_join_or_none(const std::vector<std::string>& items, std::string_view sep) {
  return items.empty() ? std::string("none") : px_join_texts(items, sep);
}

// Sorting comes first because std::unique removes just adjacent duplicates. Callers also rely on
// the resulting order: px_match_seeded_and_carried runs a binary search on it.
void px_sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Prefix test for aliases that visible_schema_columns leaves out. The seeded, carried and dropped
// alias lists do not apply it, so such names can still appear there.
bool px_hidden_alias(std::string_view alias) { return alias.starts_with("__gql_") || alias.starts_with("__qv_"); }

const char* px_project_kind_word(GraphProjectKind kind) { return kind == GraphProjectKind::With ? "With" : "Return"; }

const char* px_shortest_mode_word(GraphShortestPathMode mode) { return mode == GraphShortestPathMode::All ? "All" : "One"; }

// The presence of a weight field alone selects the name; mode, direction and hop bounds play no
// part. Stage details and row operations both use this function, which keeps the two in agreement.
const char* px_shortest_algorithm(const ValidatedShortestPathStage& stage) {
  return stage.weight_field ? "bidirectional_dijkstra" : "bidirectional_bfs";
}

const char* px_direction_word(Direction d) {
  switch (d) {
    case Direction::Outgoing: return "Outgoing";
    case Direction::Incoming: return "Incoming";
    case Direction::Both: return "Both";
  }
  // Reached when the value matches none of the enumerators. The switch has no default, so a
  // compiler can still warn when a new direction is added without a case.
  return "Both";
}

// Shows just the form of a literal endpoint, not its id or key. A path from alias a to a fixed
// node id therefore appears as alias(a)->node_id in the stage detail.
std::string px_endpoint_text(const ResolvedEndpoint& e) {
  if (const auto* a = std::get_if<ResolvedEndpoint::Alias>(&e.endpoint)) return fmt::format("alias({})", a->alias);
  if (std::holds_alternative<ResolvedEndpoint::NodeId>(e.endpoint)) return "node_id";
  return "node_key";
}

// The shortest fixed-notation decimal that reads back to the same double: 2.0 gives "2".
std::string px_shortest_fixed_decimal(double v) {
  // NaN never compares equal to itself, so without this exit it would run through every precision
  // in the loop below before reaching the fallback.
  if (!std::isfinite(v)) return fmt::format("{}", v);
  // Tries growing precision until the text parses back to v. For 0.25, zero digits give "0" and
  // one digit gives "0.2", both of which read back differently, and two digits give "0.25", which
  // is returned. The bound is high enough for any finite double in IEEE 754 binary64, whose exact
  // decimal expansion has at most 1074 fractional digits.
  for (int digits = 0; digits <= 1100; ++digits) {
    std::string s = fmt::format("{:.{}f}", v, digits);
    if (std::strtod(s.c_str(), nullptr) == v) return s;
  }
  return fmt::format("{}", v);
}

// --- Match ----------------------------------------------------------------------------------

void px_collect_piece_aliases(const std::vector<GraphPatternPiece>& pieces, absl::flat_hash_set<std::string>& out) {
  // Collects the node aliases at both ends of each edge or variable-length piece; an alias of the
  // edge itself is not added. The set absorbs a node shared by several pieces.
  for (const GraphPatternPiece& p : pieces) {
    if (const GraphEdgePattern* e = p.edge()) {
      out.insert(e->from_alias);
      out.insert(e->to_alias);
    } else if (const GraphVariableLengthPattern* v = p.variable_length()) {
      out.insert(v->from_alias);
      out.insert(v->to_alias);
    } else if (const GraphOptionalGroup* g = p.optional()) {
      // Groups can contain groups, so recursion reaches endpoints at any depth and adds them to
      // the same set.
      px_collect_piece_aliases(g->pieces, out);
    }
  }
}

// An alias counts as used by the pattern when a piece touches it or when its node pattern carries
// a constraint. A node that merely appears in the node list, with no label, id, key, filter or
// adjoining piece, is left out and so cannot be reported as seeded.
absl::flat_hash_set<std::string> px_match_pattern_aliases(const ValidatedMatchStage& stage) {
  absl::flat_hash_set<std::string> aliases;
  px_collect_piece_aliases(stage.query.pieces, aliases);
  for (const GraphNodePattern& n : stage.query.nodes) {
    // A label filter with an empty label list does not count as a constraint.
    const bool labelled = n.label_filter && !n.label_filter->labels.empty();
    if (labelled || !n.ids.empty() || !n.keys.empty() || n.filter) aliases.insert(n.alias);
  }
  return aliases;
}

// The node aliases an earlier stage binds that the pattern uses, and every other imported alias.
void px_match_seeded_and_carried(const ValidatedMatchStage& stage, std::vector<std::string>& seeded,
                              std::vector<std::string>& carried) {
  // Works in two passes over the same carry list, because an alias is carried exactly when it is
  // not seeded. With a pattern from a to b and an imported node a and scalar x, seeded becomes [a]
  // and carried becomes [x]; an imported node the pattern does not use also lands in carried.
  const absl::flat_hash_set<std::string> pattern = px_match_pattern_aliases(stage);
  const BindingSchema& schema = stage.lowered.schema;
  for (const SlotCarry& c : stage.scope_carry) {
    const BindingSlotEntry* e = schema.entry_for(c.target.kind, c.target.slot_index);
    // The carry target is looked up in the lowered schema of the stage. A slot without an entry or
    // without an alias has no name to show and is skipped in both passes.
    if (e && e->alias && e->kind == BindingSlotKind::Node && pattern.contains(*e->alias)) seeded.push_back(*e->alias);
  }
  // Has to happen before the second pass, whose binary search needs seeded in sorted order.
  px_sort_unique(seeded);
  for (const SlotCarry& c : stage.scope_carry) {
    const BindingSlotEntry* e = schema.entry_for(c.target.kind, c.target.slot_index);
    if (e && e->alias && !std::binary_search(seeded.begin(), seeded.end(), *e->alias)) carried.push_back(*e->alias);
  }
  px_sort_unique(carried);
}

// Tests for "not General", so a subquery classed as ConstantFalse is also printed as
// physical_exists_probe=true.
bool px_probe_shape_allows(const ExistsEntry& entry) {
  return exists_physical_probe_shape(entry.pipeline->stages).kind != ExistsProbeClass::General;
}

void px_append_exists_notes(std::vector<std::string>& notes, std::string_view prefix,
                         const std::vector<ExistsEntry>& entries) {
  // Adds two notes per subquery, its settings and then its nested stages, in entry order. The
  // prefix is "optional " for subqueries of an optional match's candidate filter and empty for
  // those of a projection filter. An entry without imports reads as mode=uncorrelated,
  // imports=none.
  for (const ExistsEntry& e : entries) {
    notes.push_back(fmt::format(
        "{}EXISTS subquery {}: mode={}, imports={}, internal_limit={}, physical_exists_probe={}, invocation_cap={}, "
        "cache=canonical-correlation-key",
        prefix, e.alias, e.import_aliases.empty() ? "uncorrelated" : "correlated", px_join_or_none(e.import_aliases, ","),
        px_bool_text(e.limit_one), px_bool_text(px_probe_shape_allows(e)), e.pipeline->options.max_subquery_invocations));
    notes.push_back(
        fmt::format("{}EXISTS subquery {} nested stages: {}", prefix, e.alias, join_stage_kind_names(e.pipeline->stages)));
  }
}

// --- Project --------------------------------------------------------------------------------

std::vector<std::string> project_preserved_aliases(const LoweredProjectStage& stage) {
  // A set source marks an item that passes an existing binding through. The list holds output
  // names, so a renamed binding appears under its new name.
  std::vector<std::string> out;
  for (const LoweredProjectItem& item : stage.items) {
    if (item.source) out.push_back(item.name);
  }
  return out;
}

std::vector<std::string> project_created_scalar_aliases(const LoweredProjectStage& stage) {
  std::vector<std::string> out;
  for (const LoweredProjectItem& item : stage.items) {
    // Either kind of expression makes the item a computed column; an item that has both is still
    // listed once.
    if (item.row_expr || item.group_expr) out.push_back(item.name);
  }
  return out;
}

// Compares alias names, not values: if the input has a and the output binds it as b, then a is
// listed as dropped although its value lives on under b. Results follow the input schema's order.
std::vector<std::string> project_dropped_aliases(const LoweredProjectStage& stage) {
  absl::flat_hash_set<std::string> kept;
  for (const BindingSlotEntry& e : stage.output_schema.entries()) {
    if (e.alias) kept.insert(*e.alias);
  }
  std::vector<std::string> out;
  for (const BindingSlotEntry& e : stage.input_schema.entries()) {
    if (e.alias && !kept.contains(*e.alias)) out.push_back(*e.alias);
  }
  return out;
}

}  // namespace

// Keeps schema order. Slots without an alias are skipped along with the hidden ones, so the result
// can be shorter than the schema.
std::vector<std::string> visible_schema_columns(const BindingSchema& schema) {
  std::vector<std::string> out;
  for (const BindingSlotEntry& e : schema.entries()) {
    if (e.alias && !px_hidden_alias(*e.alias)) out.push_back(*e.alias);
  }
  return out;
}

// The profile builders below write the same kind names themselves, and join_stage_kind_names
// compares against two of them, so a changed spelling has to be changed in all these places.
std::string pipeline_stage_kind(const ValidatedPipelineStage& stage) {
  if (const auto* m = std::get_if<ValidatedMatchStage>(&stage.stage)) return m->optional ? "OptionalMatch" : "Match";
  if (const auto* s = std::get_if<ValidatedShortestPathStage>(&stage.stage)) {
    return s->optional ? "OptionalShortestPath" : "ShortestPath";
  }
  if (const auto* p = std::get_if<LoweredProjectStage>(&stage.stage)) {
    return p->kind == GraphProjectKind::With ? "Project(With)" : "Project(Return)";
  }
  if (std::holds_alternative<ValidatedCallStage>(stage.stage)) return "Call";
  // Union is the remaining alternative, taken without a test. If a new stage type joins the
  // variant without its own branch above, std::get throws std::bad_variant_access here.
  return std::get<ValidatedUnionStage>(stage.stage).all ? "UnionAll" : "Union";
}

// Folds the optional forms into their plain names: an OptionalMatch followed by a Return gives
// Match>Project(Return). Subqueries and union branches are not expanded; a Call or Union
// contributes its own name alone.
std::string join_stage_kind_names(const std::vector<ValidatedPipelineStage>& stages) {
  std::string out;
  for (const ValidatedPipelineStage& s : stages) {
    if (!out.empty()) out += '>';
    std::string kind = pipeline_stage_kind(s);
    if (kind == "OptionalMatch") kind = "Match";
    if (kind == "OptionalShortestPath") kind = "ShortestPath";
    out += kind;
  }
  return out;
}


// Empty alias lists print as nothing after the equals sign, unlike the imports of EXISTS and Call,
// which print "none". Code that reads this text has to accept both forms.
std::string describe_match_stage(const ValidatedMatchStage& stage, std::optional<uint64_t> rows) {
  std::vector<std::string> seeded;
  std::vector<std::string> carried;
  px_match_seeded_and_carried(stage, seeded, carried);
  // The count is 0 both without a candidate filter and with a filter that has no EXISTS; the
  // optional_candidate_filter field tells the two apart.
  const size_t exists = stage.candidate_filter ? stage.candidate_filter->exists_plans.size() : 0;
  return fmt::format(
      "graph-row-backed match stage; seeded_node_aliases={}; carried_aliases={}; rows={}; optional_candidate_filter={}; "
      "optional_candidate_exists_predicates={}",
      px_join_texts(seeded, ","), px_join_texts(carried, ","), px_count_or_na(rows), px_bool_text(stage.candidate_filter.has_value()),
      exists);
}

std::vector<std::string> describe_match_notes(const ValidatedMatchStage& stage, const OptionalFilterCounters* c) {
  std::vector<std::string> notes{"match executed through the Phase 32 graph-row runtime"};
  // Without a candidate filter there is nothing to count, so even supplied counters are ignored
  // and the first note stands alone.
  if (!stage.candidate_filter) return notes;
  const bool g = c != nullptr;
  // A default object gives the reference something to bind to when c is null. Its values are never
  // printed, since g is then false and each figure becomes n/a.
  const OptionalFilterCounters z{};
  const OptionalFilterCounters& v = g ? *c : z;
  notes.push_back(fmt::format(
      "optional candidate filter: input_rows={}; candidate_rows={}; passed_rows={}; preserved_miss_rows={}; "
      "synthesized_miss_rows={}; subquery_invocations={}; subquery_cache_hits={}; left_outer=true",
      px_counter_or_na(g, v.input_rows), px_counter_or_na(g, v.candidate_rows), px_counter_or_na(g, v.passed_rows),
      px_counter_or_na(g, v.preserved_miss_rows), px_counter_or_na(g, v.synthesized_miss_rows),
      px_counter_or_na(g, v.subquery_invocations), px_counter_or_na(g, v.subquery_cache_hits)));
  px_append_exists_notes(notes, "optional ", stage.candidate_filter->exists_plans);
  return notes;
}

std::string describe_shortest_path_stage(const ValidatedShortestPathStage& stage, uint64_t max_paths_per_start,
                                         const ShortestPathStageCounters* c) {
  const bool g = c != nullptr;
  const ShortestPathStageCounters z{};
  const ShortestPathStageCounters& v = g ? *c : z;
  // An empty label list places no label restriction on the path, shown as "*"; several labels are
  // joined with "|".
  const std::string labels = stage.labels.empty() ? std::string("*") : px_join_texts(stage.labels, "|");
  const std::string max_cost = stage.max_cost ? px_shortest_fixed_decimal(*stage.max_cost) : std::string("none");
  // A path limit is shown in All mode alone. The stage's own max_paths wins over the per-start
  // value passed in: with 100 passed and none on the stage the text is max_paths=100, with 5 on
  // the stage it is max_paths=5, and in One mode it is none.
  const std::string max_paths = stage.mode == GraphShortestPathMode::All
                                    ? fmt::format("{}", stage.max_paths.value_or(max_paths_per_start))
                                    : std::string("none");
  return fmt::format(
      "algorithm={}; mode={}; endpoint_mode={}->{}; direction={}; labels={}; min_hops={}; max_depth={}; max_cost={}; "
      "max_paths={}; output_path_alias={}; distinct_pair_count={}; cache_hits={}; no_path_count={}; "
      "emitted_path_count={}",
      px_shortest_algorithm(stage), px_shortest_mode_word(stage.mode), px_endpoint_text(stage.from), px_endpoint_text(stage.to),
      px_direction_word(stage.direction), labels, stage.min_hops, stage.max_hops, max_cost, max_paths,
      stage.output_path_alias, px_counter_or_na(g, v.distinct_pair_count), px_counter_or_na(g, v.cache_hits),
      px_counter_or_na(g, v.no_path_count), px_counter_or_na(g, v.emitted_path_count));
}

std::string describe_project_stage(const LoweredProjectStage& stage, std::optional<uint64_t> input_rows,
                                   std::optional<uint64_t> output_rows,
                                   std::optional<uint64_t> aggregate_distinct_keys, const SubqueryCounters* sub) {
  // A null pointer stands for "no aggregation" and turns the three aggregate sizes below into 0.
  const ProjectAggregation* agg = stage.aggregation ? &*stage.aggregation : nullptr;
  const bool g = sub != nullptr;
  // The counter arguments test g themselves, because arguments are evaluated before
  // px_counter_or_na is entered; passing sub->invocations directly would dereference a null sub.
  // An unset skip prints as 0, an unset limit as none.
  return fmt::format(
      "columns={}; input_rows={}; output_rows={}; distinct={}; aggregate={}; group_keys={}; aggregate_calls={}; "
      "aggregate_order_outputs={}; aggregate_distinct_keys={}; filter={}; exists_predicates={}; "
      "subquery_invocations={}; subquery_cache_hits={}; order_items={}; skip={}; limit={}; preserved={}; "
      "created_scalars={}; dropped={}",
      px_join_texts(stage.column_names, ","), px_count_or_na(input_rows), px_count_or_na(output_rows), px_bool_text(stage.distinct),
      px_bool_text(agg != nullptr), agg ? agg->group_keys.size() : 0, agg ? agg->aggregates.size() : 0,
      agg ? agg->hidden_order_columns.size() : 0, px_count_or_na(aggregate_distinct_keys),
      px_bool_text(stage.where_.has_value()), stage.where_exists.size(), px_counter_or_na(g, g ? sub->invocations : 0),
      px_counter_or_na(g, g ? sub->cache_hits : 0), stage.order.size(), stage.skip,
      stage.limit ? fmt::format("{}", *stage.limit) : std::string("none"),
      px_join_texts(project_preserved_aliases(stage), ","), px_join_texts(project_created_scalar_aliases(stage), ","),
      px_join_texts(project_dropped_aliases(stage), ","));
}

// Most notes appear when their feature is present, so an absent note means an absent feature. The
// texts come from the same helpers as describe_project_stage, which keeps the alias lists of
// detail and notes alike.
std::vector<std::string> describe_project_notes(const LoweredProjectStage& stage) {
  std::vector<std::string> notes;
  const std::vector<std::string> preserved = project_preserved_aliases(stage);
  if (!preserved.empty()) notes.push_back(fmt::format("preserved aliases: {}", px_join_texts(preserved, ", ")));
  const std::vector<std::string> created = project_created_scalar_aliases(stage);
  if (!created.empty()) notes.push_back(fmt::format("created scalar aliases: {}", px_join_texts(created, ", ")));
  std::vector<std::string> exprs;
  for (const LoweredProjectItem& item : stage.items) {
    // Items without a source text are left out, so this list can be shorter than the created
    // aliases above.
    if (item.text) exprs.push_back(fmt::format("{} := {}", item.name, *item.text));
  }
  if (!exprs.empty()) notes.push_back(fmt::format("scalar expressions: {}", px_join_texts(exprs, ", ")));
  if (stage.distinct) {
    notes.push_back(fmt::format(
        "DISTINCT uses {} visible output slot(s) and preserves first occurrence order before projection-local row ops",
        stage.visible_slots.size()));
  }
  if (const ProjectAggregation* agg = stage.aggregation ? &*stage.aggregation : nullptr) {
    std::vector<std::string> keys;
    for (const ProjectGroupKey& k : agg->group_keys) keys.push_back(k.text);
    // No keys means that all input rows form one group, which is stated outright instead of
    // printing an empty key list.
    notes.push_back(keys.empty() ? std::string("aggregate grouping: global group")
                                 : fmt::format("aggregate group keys: {}", px_join_texts(keys, ", ")));
    std::vector<std::string> calls;
    bool any_distinct = false;
    for (const ProjectAggregate& a : agg->aggregates) {
      calls.push_back(a.text);
      // One DISTINCT call is enough to add the single note about key sets, however many calls use
      // it.
      any_distinct = any_distinct || a.distinct;
    }
    notes.push_back(fmt::format("aggregate calls: {}", px_join_texts(calls, ", ")));
    if (any_distinct) notes.push_back("aggregate DISTINCT uses per-group canonical key sets capped by max_groups");
    if (!agg->hidden_order_columns.empty()) {
      notes.push_back(
          fmt::format("aggregate ORDER BY materializes {} hidden output slot(s)", agg->hidden_order_columns.size()));
    }
  }
  const std::vector<std::string> dropped = project_dropped_aliases(stage);
  if (!dropped.empty()) notes.push_back(fmt::format("dropped aliases: {}", px_join_texts(dropped, ", ")));
  if (stage.where_) notes.push_back("projection filter evaluated after output aliases are bound");
  px_append_exists_notes(notes, "", stage.where_exists);
  // The limit is tested for presence, not for its value, so LIMIT 0 still produces this note. A
  // skip of 0 counts as absent.
  if (!stage.order.empty() || stage.skip != 0 || stage.limit) {
    notes.push_back(fmt::format("row ops: order_items={}, skip={}, limit={}", stage.order.size(), stage.skip,
                                stage.limit ? fmt::format("{}", *stage.limit) : std::string("none")));
  }
  if (!stage.cursor_key_carry.empty()) notes.push_back("internal cursor key preserved for deterministic paging");
  return notes;
}

// Reads the subquery's options and stages without a check, so stage.subquery must point to a
// pipeline even when no counters are supplied.
std::string describe_call_stage(const ValidatedCallStage& stage, std::optional<uint64_t> input_rows,
                                std::optional<uint64_t> output_rows, const SubqueryCounters* sub) {
  const bool g = sub != nullptr;
  return fmt::format(
      "mode=inner_apply; correlation={}; imports={}; columns={}; input_rows={}; output_rows={}; invocations={}; "
      "cache_hits={}; invocation_cap={}; nested_stages={}",
      stage.import_aliases.empty() ? "uncorrelated" : "correlated", px_join_or_none(stage.import_aliases, ","),
      px_join_texts(stage.output_columns, ","), px_count_or_na(input_rows), px_count_or_na(output_rows),
      px_counter_or_na(g, g ? sub->invocations : 0), px_counter_or_na(g, g ? sub->cache_hits : 0),
      stage.subquery->options.max_subquery_invocations, join_stage_kind_names(stage.subquery->stages));
}

std::vector<std::string> describe_call_notes(const ValidatedCallStage& stage, const GraphPipelineExplain* inner) {
  std::vector<std::string> notes{"CALL uses native inner-apply subquery execution",
                                 "correlation cache key uses shared canonical graph key semantics"};
  notes.push_back(fmt::format("import aliases: {}", px_join_or_none(stage.import_aliases, ",")));
  notes.push_back(fmt::format("output columns: {}", px_join_or_none(stage.output_columns, ",")));
  // The inner explain is optional. Without it this note is missing, but the detail line still
  // names the nested stages, which it takes from the validated subquery.
  if (inner) {
    std::vector<std::string> summaries;
    for (const PipelineStageProfile& p : inner->stages) summaries.push_back(stage_summary(p));
    notes.push_back(fmt::format("nested explain stages: {}", px_join_texts(summaries, " | ")));
  }
  return notes;
}

std::string describe_union_stage(const ValidatedUnionStage& stage, std::optional<uint64_t> output_rows,
                                 std::optional<uint64_t> dedupe_keys) {
  // The cap shown is max_groups of the first branch alone; the options of later branches are not
  // consulted. A union without branches shows 0, and the test also keeps front() from being called
  // on an empty vector.
  const uint64_t cap = stage.branches.empty() ? 0 : stage.branches.front().pipeline->options.max_groups;
  return fmt::format("branches={}; all={}; columns={}; output_rows={}; dedupe_keys={}; dedupe_cap={}",
                     stage.branches.size(), px_bool_text(stage.all), px_join_texts(stage.columns, ","),
                     px_count_or_na(output_rows), px_count_or_na(dedupe_keys), cap);
}

std::vector<std::string> describe_union_notes(const ValidatedUnionStage& stage,
                                              const std::vector<PipelineBranchSummary>& branches) {
  std::vector<std::string> notes;
  notes.push_back(fmt::format("branch columns: {}", px_join_texts(stage.columns, ", ")));
  // The two forms differ in what happens to repeated rows: ALL keeps them in branch order, while
  // the other form keeps the first occurrence, compared over the visible columns.
  if (stage.all) {
    notes.push_back("UNION ALL appends branch rows in source branch order");
  } else {
    notes.push_back(fmt::format(
        "UNION dedupes {} visible output slot(s) with canonical row keys and preserves first occurrence order",
        stage.columns.size()));
  }
  notes.push_back("internal ordinal key preserves union order for final cursor paging");
  for (const PipelineBranchSummary& b : branches) {
    // Branch indexes count from 0 while the notes count from 1, so index 0 is printed as "branch
    // 1".
    const uint64_t n = b.branch_index + 1;
    if (!b.stages.empty()) {
      std::vector<std::string> summaries;
      for (const PipelineStageProfile& p : b.stages) summaries.push_back(stage_summary(p));
      notes.push_back(fmt::format("branch {} stages: {}", n, px_join_texts(summaries, " | ")));
    }
    for (const PipelineRowOp& op : b.row_ops) notes.push_back(fmt::format("branch {} row op: {}: {}", n, op.kind, op.detail));
    for (const std::string& w : b.warnings) notes.push_back(fmt::format("branch {} warning: {}", n, w));
  }
  return notes;
}

// Lists operations in stage order, and within one projection in a fixed order: aggregate,
// distinct, filter, sort, skip, limit. A WITH DISTINCT that sorts by one item and has LIMIT 5
// gives Distinct, Sort and Limit. Match and Union stages add nothing here; operations inside union
// branches are reported through the branch summaries in describe_union_notes.
std::vector<PipelineRowOp> describe_pipeline_row_ops(const std::vector<ValidatedPipelineStage>& stages) {
  std::vector<PipelineRowOp> ops;
  for (const ValidatedPipelineStage& s : stages) {
    if (const auto* sp = std::get_if<ValidatedShortestPathStage>(&s.stage)) {
      ops.push_back({"ShortestPath", fmt::format("{} {} min_hops={} max_hops={} algorithm={}", px_shortest_mode_word(sp->mode),
                                                 sp->output_path_alias, sp->min_hops, sp->max_hops,
                                                 px_shortest_algorithm(*sp))});
    } else if (const auto* p = std::get_if<LoweredProjectStage>(&s.stage)) {
      const char* word = px_project_kind_word(p->kind);
      if (p->aggregation) {
        ops.push_back({"Aggregate", fmt::format("{} group_keys={} aggregate_calls={}", word,
                                                p->aggregation->group_keys.size(), p->aggregation->aggregates.size())});
      }
      if (p->distinct) {
        ops.push_back({"Distinct", fmt::format("{} DISTINCT visible_slots={}", word, p->visible_slots.size())});
      }
      if (p->where_) ops.push_back({"ProjectFilter", fmt::format("{} WHERE", word)});
      if (!p->order.empty()) ops.push_back({"Sort", fmt::format("{} ORDER BY {} item(s)", word, p->order.size())});
      // SKIP 0 removes no rows and is omitted, whereas LIMIT 0 is listed, since the next test asks
      // whether a limit was set.
      if (p->skip != 0) ops.push_back({"Skip", fmt::format("{} SKIP {}", word, p->skip)});
      if (p->limit) ops.push_back({"Limit", fmt::format("{} LIMIT {}", word, *p->limit)});
    } else if (const auto* c = std::get_if<ValidatedCallStage>(&s.stage)) {
      ops.push_back({"CallSubquery", fmt::format("imports={} nested_stages={}", px_join_or_none(c->import_aliases, ","),
                                                 join_stage_kind_names(c->subquery->stages))});
    }
  }
  return ops;
}

// The one-line form in which Call and Union notes embed the profiles of nested stages.
std::string stage_summary(const PipelineStageProfile& profile) {
  return fmt::format("{}: {}", profile.kind, profile.detail);
}

std::string format_pipeline_fingerprint(u128 value) {
  // Prints the high half and then the low half, the second cast dropping the upper 64 bits. Zero
  // padding keeps the text at 32 digits and the halves apart: a high half of 1 and a low half of
  // 10 give 0000000000000001000000000000000a.
  return fmt::format("{:016x}{:016x}", static_cast<uint64_t>(value >> 64), static_cast<uint64_t>(value));
}

PipelineStageProfile match_stage_profile(uint64_t index, const ValidatedMatchStage& stage, std::optional<uint64_t> rows,
                                         const OptionalFilterCounters* counters,
                                         std::optional<GraphRowExplain> graph_row) {
  PipelineStageProfile p;
  p.index = index;
  p.kind = stage.optional ? "OptionalMatch" : "Match";
  p.detail = describe_match_stage(stage, rows);
  p.columns = visible_schema_columns(stage.output_schema);
  // Copied while graph_row still holds its value; the move into the profile below would otherwise
  // leave nothing to read.
  if (graph_row) p.warnings = graph_row->warnings;
  p.notes = describe_match_notes(stage, counters);
  p.graph_row = std::move(graph_row);
  return p;
}

PipelineStageProfile shortest_path_stage_profile(uint64_t index, const ValidatedShortestPathStage& stage,
                                                 uint64_t max_paths_per_start,
                                                 const ShortestPathStageCounters* counters,
                                                 std::optional<uint64_t> input_rows) {
  PipelineStageProfile p;
  p.index = index;
  p.kind = stage.optional ? "OptionalShortestPath" : "ShortestPath";
  p.detail = describe_shortest_path_stage(stage, max_paths_per_start, counters);
  p.columns = visible_schema_columns(stage.output_schema);
  // This note depends on input_rows and the detail line on counters. The two are independent, so a
  // caller that has run figures should pass both to get a consistent profile.
  p.notes.push_back(input_rows ? fmt::format("native shortest-path stage consumed {} row(s)", *input_rows)
                               : std::string("shortest-path stage uses native graph algorithms"));
  return p;
}

PipelineStageProfile project_stage_profile(uint64_t index, const LoweredProjectStage& stage,
                                           std::optional<uint64_t> input_rows, std::optional<uint64_t> output_rows,
                                           std::optional<uint64_t> aggregate_distinct_keys,
                                           const SubqueryCounters* subqueries) {
  PipelineStageProfile p;
  p.index = index;
  p.kind = stage.kind == GraphProjectKind::With ? "Project(With)" : "Project(Return)";
  p.detail = describe_project_stage(stage, input_rows, output_rows, aggregate_distinct_keys, subqueries);
  // Takes the projection's own column names, unfiltered, where the match, path and call profiles
  // derive theirs from a schema and drop hidden aliases.
  p.columns = stage.column_names;
  p.notes = describe_project_notes(stage);
  return p;
}

PipelineStageProfile call_stage_profile(uint64_t index, const ValidatedCallStage& stage,
                                        std::optional<uint64_t> input_rows, std::optional<uint64_t> output_rows,
                                        const SubqueryCounters* subqueries, const GraphPipelineExplain* inner) {
  PipelineStageProfile p;
  p.index = index;
  p.kind = "Call";
  p.detail = describe_call_stage(stage, input_rows, output_rows, subqueries);
  p.columns = visible_schema_columns(stage.output_scope);
  // Lifts the subquery's warnings to the Call stage, where they can be seen without opening the
  // nested plan.
  if (inner) p.warnings = inner->warnings;
  p.notes = describe_call_notes(stage, inner);
  return p;
}

PipelineStageProfile union_stage_profile(uint64_t index, const ValidatedUnionStage& stage,
                                         std::optional<uint64_t> output_rows, std::optional<uint64_t> dedupe_keys,
                                         const std::vector<PipelineBranchSummary>& branches,
                                         std::vector<std::string> warnings) {
  PipelineStageProfile p;
  p.index = index;
  p.kind = stage.all ? "UnionAll" : "Union";
  p.detail = describe_union_stage(stage, output_rows, dedupe_keys);
  p.columns = stage.columns;
  // Takes over the caller's warnings for the stage as a whole. Warnings of single branches stay in
  // their summaries and surface as notes.
  p.warnings = std::move(warnings);
  p.notes = describe_union_notes(stage, branches);
  return p;
}

// The stage profiles arrive finished and are not checked against the pipeline, so the caller has
// to supply them for the same stages; row operations, order and projection are derived from the
// pipeline itself.
GraphPipelineExplain assemble_pipeline_plan(const ValidatedGraphPipeline& pipeline,
                                            std::vector<PipelineStageProfile> stages, GraphPipelineStats stats,
                                            const PipelineFingerprints& fingerprints,
                                            std::vector<std::string> warnings) {
  GraphPipelineExplain out;
  out.columns = pipeline.output_columns;
  // This read and the one for rows_planned must stay ahead of the move of stats further down.
  out.effective_at_epoch = stats.effective_at_epoch;
  // Uses the query fingerprint out of the set passed in.
  out.fingerprint = format_pipeline_fingerprint(fingerprints.query);
  out.stages = std::move(stages);
  out.row_ops = describe_pipeline_row_ops(pipeline.stages);
  out.order.items = pipeline.order_items.size();
  // Explicit order means at least one order item; a pipeline with none still reports a stable
  // logical row key.
  out.order.explicit_order = out.order.items != 0;
  out.order.stable_logical_row_key = true;
  out.cursor.supplied = pipeline.page.cursor.has_value();
  out.cursor.codec_implemented = true;
  out.cursor.message = std::string(kPipelineCursorMessage);
  out.projection.columns = pipeline.output_columns;
  out.projection.output_mode = pipeline.output.mode;
  out.projection.include_vectors = pipeline.output.include_vectors;
  out.projection.compact_rows = pipeline.output.compact_rows;
  out.caps = pipeline.options;
  out.summaries.validation_only = false;
  out.summaries.rows_planned = stats.intermediate_rows;
  // Copied here because the same list is moved into the record's own warnings below; swapping the
  // two would leave the summary with a moved-from vector.
  out.summaries.warnings = warnings;
  out.stats = std::move(stats);
  out.warnings = std::move(warnings);
  out.notes.emplace_back(kPlanNote);
  return out;
}

GraphPipelineExplain build_graph_row_backed_pipeline_explain(const GraphPipelineOptions& options,
                                                             GraphRowExplain graph_row,
                                                             std::optional<GraphPipelineStats> stats) {
  GraphPipelineExplain out;
  out.effective_at_epoch = graph_row.effective_at_epoch;
  // Supplied statistics are taken whole, including their own epoch and warnings. Without them a
  // minimal set is built: one row entering the pipeline, with warnings and epoch taken from the
  // graph-row explain.
  if (stats) {
    out.stats = std::move(*stats);
  } else {
    out.stats.rows_entered_pipeline = 1;
    out.stats.warnings = graph_row.warnings;
    out.stats.effective_at_epoch = graph_row.effective_at_epoch;
  }
  out.columns = graph_row.columns;
  // The prefix sets this apart from the bare hexadecimal fingerprint that assemble_pipeline_plan
  // writes.
  out.fingerprint = fmt::format("pipeline:{}", graph_row.fingerprint);
  PipelineStageProfile match;
  match.index = 0;
  match.kind = "Match";
  match.detail = "graph-row-backed match stage";
  match.warnings = graph_row.warnings;
  match.notes = graph_row.notes;
  PipelineStageProfile ret;
  ret.index = 1;
  ret.kind = "Project(Return)";
  ret.detail = "terminal graph-row projection stage";
  // Columns are attached to the Return stage; the Match profile leaves its own list empty.
  ret.columns = graph_row.columns;
  out.warnings = graph_row.warnings;
  out.notes = graph_row.notes;
  // The stage keeps a whole copy; the record takes the parts it presents itself.
  match.graph_row = graph_row;
  // These moves take members out of the parameter, so they have to follow the whole copy above;
  // done earlier, the stage's graph-row explain would hold moved-from row operations, projection,
  // summaries and cursor.
  out.row_ops = std::move(graph_row.row_ops);
  out.projection = std::move(graph_row.projection);
  out.summaries = std::move(graph_row.summaries);
  out.cursor = std::move(graph_row.cursor);
  out.order = graph_row.order;
  out.caps = options;
  // Push order has to agree with the indexes set above, 0 for the match and 1 for the return.
  out.stages.push_back(std::move(match));
  out.stages.push_back(std::move(ret));
  return out;
}

}  // namespace quarvelle
