/*
 * Describes a lowered mutation as a GqlPlan instead of running it: the read prefix planned against
 * the given view, one text entry for each step of its operations, and the labels it could create.
 * explain_gql_mutation drives the work in a fixed order, from the prefix through the RETURN tail
 * and the operations to the summary flags. The helpers share no state: they append to a string or
 * vector their caller owns, so entries keep plan order, and only warnings and label lists are
 * sorted. Failures to plan the prefix or to accept SKIP leave as exceptions, with no partial plan
 * returned.
 */
#include "gql_mutation/mutation_explain.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gql_exec_plan/gql_pipeline_plan.h"
#include "gql_exec_plan/gql_target_run.h"
#include "gql_mutation/gql_mutation_run.h"
#include "gql_mutation/mutation_return.h"
#include "gql_mutation/mutation_return_parts.h"
#include "pipeline_exec/pipeline_explain.h"
#include "pipeline_exec/pipeline_run.h"
#include "pipeline_ir/validate.h"
#include "read/prune_cutoff.h"

namespace quarvelle {

namespace {

// How often a step runs, as shown in its entry. The two overlay forms belong to MERGE, by key for
// nodes and by triple for edges: a later row must find what an earlier row of the same statement
// made, which the stored snapshot can't show.
constexpr std::string_view kPerRow = "per mutation input row";
constexpr std::string_view kPerRowKeyOverlay = "per mutation input row with statement-local key overlay";
constexpr std::string_view kPerRowTripleOverlay = "per mutation input row with statement-local triple overlay";
constexpr std::string_view kStagedDuringExecution = "staged through WriteTxn during execution";
// Ends each SET and REMOVE entry, since those change stored elements by replacing the record under
// its id.
constexpr std::string_view kReplacementAdapter = "by-ID replacement adapter required";

// This note and the next two go into every mutation explain, whatever clauses the statement has,
// so their wording has to hold for all of them.
constexpr std::string_view kSideEffectFreeNote =
    "Mutation explain is side-effect-free and does not open write transactions, allocate label tokens, append WAL "
    "records, mutate memtables, or enqueue index followups";
constexpr std::string_view kWriteTxnNote =
    "CREATE, MERGE, SET, REMOVE, DELETE and DETACH DELETE execute through one WriteTxn; MERGE uses batched "
    "transaction-snapshot lookups plus statement-local overlays; SET and REMOVE use internal by-ID record "
    "replacement adapters; DETACH DELETE reuses the transaction's cascade planning";
constexpr std::string_view kReturnSupportNote =
    "Mutation RETURN supports row operations, compact rows, include_vectors projection, post-commit batch "
    "hydration and an internal read-set validation of returned aliases for CREATE, SET and REMOVE; RETURN after "
    "DELETE or DETACH DELETE stays refused";
// Attached only to a plan that has a RETURN, unlike the three notes above.
constexpr std::string_view kPostCommitHydrationNote =
    "Mutation RETURN prevalidates expressions and row operations before staging, applies ORDER BY, SKIP and LIMIT "
    "to the returned rows only, guards returned existing aliases and hydrated path elements with an internal read "
    "set before commit, then performs a deterministic post-commit batch projection";

// Sorting comes first because std::unique drops only neighbouring equals: {"B", "A", "B"} becomes
// {"A", "B", "B"}, then {"A", "B"}. The order of first appearance is lost, so this suits sets of
// names and warnings, not operation entries.
void explain_sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Two names give ["Person", "City"] and an empty list gives [], so an entry always shows the field
// even when a node has no labels or properties.
std::string quoted_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", names[i]);
  }
  out += "]";
  return out;
}

std::string_view graph_row_expr_kind_name(GraphRowExpr::Kind kind) {
  using K = GraphRowExpr::Kind;
  // There is no default case, so a compiler that checks enum switches can point out a new kind
  // without a name; the return after the switch covers only values outside the enumerators.
  switch (kind) {
    case K::Null: return "Null";
    case K::Bool: return "Bool";
    case K::Int: return "Int";
    case K::UInt: return "UInt";
    case K::Float: return "Float";
    case K::String: return "String";
    case K::Bytes: return "Bytes";
    case K::List: return "List";
    case K::Map: return "Map";
    case K::Param: return "Param";
    case K::Binding: return "Binding";
    case K::Property: return "Property";
    case K::NodeField: return "NodeField";
    case K::EdgeField: return "EdgeField";
    case K::PathField: return "PathField";
    case K::Function: return "Function";
    case K::AggregateCall: return "AggregateCall";
    case K::ExistsSubquery: return "ExistsSubquery";
    case K::Unary: return "Unary";
    case K::Binary: return "Binary";
    case K::Case: return "Case";
    case K::IsNull: return "IsNull";
    case K::IsNotNull: return "IsNotNull";
    case K::MapEntry: return "MapEntry";
  }
  return "Unknown";
}

// One line, stable for a given expression: the kind, then its payload or its operands.
void graph_row_expr_debug_into(const GraphRowExpr& e, std::string& out) {
  using K = GraphRowExpr::Kind;
  // Appends to one shared string through the whole recursion. Leaf kinds write their payload and
  // return from the switch; kinds with operands fall out of it to the list below. A Binary with
  // code 3 over n.age and 5 reads "Binary(#3, Property(n.age), Int(5))".
  out += graph_row_expr_kind_name(e.kind);
  switch (e.kind) {
    case K::Null: return;
    case K::Bool: out += e.b ? "(true)" : "(false)"; return;
    case K::Int: out += fmt::format("({})", e.i); return;
    case K::UInt: out += fmt::format("({})", e.u); return;
    case K::Float: out += fmt::format("({})", e.f); return;
    case K::String: out += fmt::format("(\"{}\")", e.text); return;
    // Only the length is shown, so a large binary value can't swell the plan text.
    case K::Bytes: out += fmt::format("({} bytes)", e.bytes.size()); return;
    // A parameter appears by name; its value is not looked up, so the text is the same for every
    // set of parameters.
    case K::Param: out += fmt::format("(${})", e.text); return;
    case K::Binding: out += fmt::format("({})", e.text); return;
    case K::Property: out += fmt::format("({}.{})", e.text, e.key); return;
    case K::NodeField:
    case K::EdgeField:
    case K::PathField: out += fmt::format("({}#{})", e.text, e.code); return;
    // Stops at the kind name: the subquery itself is not printed.
    case K::ExistsSubquery: return;
    default: break;
  }
  out += "(";
  // For these kinds the name alone doesn't say which function or operator is meant, so the numeric
  // code goes before the operands.
  if (e.kind == K::Function || e.kind == K::AggregateCall || e.kind == K::Unary || e.kind == K::Binary) {
    out += fmt::format("#{}", e.code);
    // The comma depends on there being operands: a Function with code 7 and none reads
    // "Function(#7)".
    if (!e.children.empty()) out += ", ";
  }
  if (e.kind == K::MapEntry) out += fmt::format("{}, ", e.key);
  for (size_t i = 0; i < e.children.size(); ++i) {
    if (i > 0) out += ", ";
    // Keys and values of a map are parallel lists matched by index. The bound check keeps a value
    // that has no key from reading past the keys; it is then printed bare.
    if (e.kind == K::Map && i < e.map_keys.size()) out += e.map_keys[i] + ": ";
    graph_row_expr_debug_into(e.children[i], out);
  }
  out += ")";
}

std::string graph_row_expr_debug_text(const GraphRowExpr& e) {
  std::string out;
  graph_row_expr_debug_into(e, out);
  return out;
}

std::string alias_kind_text(GqlAliasKind kind) { return std::string(gql_alias_kind_name(kind)); }

// A graph-row target goes through the ordinary read planner, with the RETURN items and the lowered
// order. Anything else is taken to be a pipeline, whose pointer is dereferenced unchecked, so a
// target must be one or the other.
GqlReadPlan plan_mutation_prefix_target(const ReadView& view, const MutationReadPrefix& prefix,
                                        const GqlRequestOptions& options) {
  const MutationLoweredRead& lowered = mutation_lowered_read(prefix);
  const GqlReadTarget& target = lowered.target;
  if (target.is_graph_row()) {
    return plan_gql_read_target(view, target, collect_gql_return_items(*target.statement), lowered.order, options);
  }
  // A pipeline prefix is explained statically: the explain never runs the read prefix, even
  // with profile.
  const GraphPipelineQuery& query = *target.pipeline();
  // Declared outside the try because it is rendered after it; only validation, paging checks and
  // planning have their engine errors translated.
  GraphPipelineExplain explain;
  try {
    ValidatedGraphPipeline pipeline = validate_graph_pipeline(query, BindingSchema{}, 0);
    // No cursor is passed, so the plan describes the first page, while the query's skip is still
    // checked against its own max_skip.
    PipelinePageState state = check_pipeline_cursor_paging(std::nullopt, query.page.skip, query.at_epoch,
                                                           query.options.max_skip, wall_clock_now_ms());
    // Set on the validated local, because the query belongs to the prefix and is only borrowed as
    // const here.
    pipeline.options.include_plan = true;
    explain = plan_graph_pipeline(view, pipeline, std::move(state));
  } catch (const EngineError& e) {
    // Ties the engine error to the GQL statement, so the caller gets it in the form it expects
    // from GQL requests.
    throw translate_gql_engine_error(e, *target.statement);
  }
  return explain_graph_pipeline_text(target, explain, options);
}

// Each internal column gives one line of text in prefix order. Ids and path identities also name
// their alias as a target, while scalars and expression values raise the count instead: one target
// id for n and one expression value give two lines, the target n and a count of 1.
GqlMutationReadPrefixPlan explain_read_prefix(const ReadView& view, const MutationReadPrefix& prefix,
                                              const GqlRequestOptions& options) {
  GqlMutationReadPrefixPlan out;
  out.graph_row_target = plan_mutation_prefix_target(view, prefix, options);
  for (const MutationInternalColumn& column : prefix.internal_columns) {
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, MutationInternalColumn::TargetId>) {
            out.internal_columns.push_back(fmt::format("target id: {} ({})", c.alias, alias_kind_text(c.kind)));
            out.target_aliases.push_back(c.alias);
          } else if constexpr (std::is_same_v<T, MutationInternalColumn::TargetPathIdentity>) {
            out.internal_columns.push_back(fmt::format("target path identity: {}", c.alias));
            out.target_aliases.push_back(c.alias);
          } else if constexpr (std::is_same_v<T, MutationInternalColumn::ScalarValue>) {
            out.internal_columns.push_back(
                fmt::format("scalar value: {} = {}", c.alias, graph_row_expr_debug_text(c.value)));
            ++out.expression_columns;
          } else {
            // The last branch takes whichever alternative is left, so a new column type lands here
            // and compiles only if it too has an index and a lowered expression.
            out.internal_columns.push_back(
                fmt::format("expr value #{}: {}", c.index, graph_row_expr_debug_text(c.lowered)));
            ++out.expression_columns;
          }
        },
        column.value);
  }
  return out;
}

// One item gives exactly one entry. Values are named by expression number, not evaluated or
// printed, so this needs neither rows nor parameters.
void format_set_action(const MutationSetAction& action, std::vector<GqlMutationOperationEntry>& out) {
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, MutationSetAction::Property>) {
          out.push_back({"SET PROPERTY", a.alias, std::string(kPerRow),
                         fmt::format("{}.{} = expr #{}; {}", alias_kind_text(a.target_kind), a.key, a.expr,
                                     kReplacementAdapter)});
        } else if constexpr (std::is_same_v<T, MutationSetAction::MapMerge>) {
          out.push_back({"SET MAP MERGE", a.alias, std::string(kPerRow),
                         fmt::format("{} map merge from expr #{}; {}", alias_kind_text(a.target_kind), a.expr,
                                     kReplacementAdapter)});
        } else {
          out.push_back({"SET NODE LABEL", a.alias, std::string(kPerRow),
                         fmt::format("add label {}; {}", a.label, kReplacementAdapter)});
        }
      },
      action.value);
}

// One operation may give several entries or, with empty item lists, none. The if-constexpr chain
// chooses by type at compile time, and its final branch stands for DELETE.
void format_operation(const MutationOperation& operation, std::vector<GqlMutationOperationEntry>& out) {
  std::visit(
      [&](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, MutationOperation::Create>) {
          for (const MutationCreatePattern& pattern : op.patterns) {
            // Nodes come before relationships within a pattern, so an edge's endpoints are listed
            // first. With a already bound and b new, (a)-[:R]->(b) gives USE NODE a, CREATE NODE
            // b, CREATE EDGE.
            for (const MutationCreateNode& node : pattern.nodes) {
              out.push_back({node.creates_new ? "CREATE NODE" : "USE NODE", node.alias, std::string(kPerRow),
                             fmt::format("labels={}; properties={}; {}", quoted_name_list(node.labels),
                                         quoted_name_list(node.property_keys), kStagedDuringExecution)});
            }
            for (const MutationCreateRelationship& rel : pattern.relationships) {
              // Property keys are listed without their values.
              out.push_back({"CREATE EDGE", rel.alias, std::string(kPerRow),
                             fmt::format("{} -[:{}]-> {}; properties={}; {}", rel.from_alias, rel.rel_type,
                                         rel.to_alias, quoted_name_list(rel.property_keys),
                                         kStagedDuringExecution)});
            }
          }
        } else if constexpr (std::is_same_v<T, MutationOperation::Merge>) {
          if (const auto* node = std::get_if<MutationMergeTarget::Node>(&op.target.value)) {
            // The ON CREATE and ON MATCH actions are only counted here; unlike the items of a SET
            // clause they get no entries of their own.
            out.push_back({"MERGE NODE", node->alias, std::string(kPerRowKeyOverlay),
                           fmt::format("label={}; key expr #{}; ON CREATE items={}; ON MATCH items={}; {}",
                                       node->label, node->key_expr, op.on_create.size(), op.on_match.size(),
                                       kStagedDuringExecution)});
          } else {
            // std::get relies on a merge target being either a node or a relationship, and would
            // throw for any other alternative.
            const auto& rel = std::get<MutationMergeTarget::Relationship>(op.target.value);
            out.push_back(
                {"MERGE EDGE", rel.alias, std::string(kPerRowTripleOverlay),
                 fmt::format("{} -[:{}]-> {}; requires edge_uniqueness=true; ON CREATE items={}; ON MATCH items={}; {}",
                             rel.from_alias, rel.rel_type, rel.to_alias, op.on_create.size(), op.on_match.size(),
                             kStagedDuringExecution)});
          }
        } else if constexpr (std::is_same_v<T, MutationOperation::Set>) {
          for (const MutationSetAction& item : op.items) format_set_action(item, out);
        } else if constexpr (std::is_same_v<T, MutationOperation::Remove>) {
          for (const MutationRemoveAction& item : op.items) {
            if (const auto* p = std::get_if<MutationRemoveAction::Property>(&item.value)) {
              out.push_back({"REMOVE PROPERTY", p->alias, std::string(kPerRow),
                             fmt::format("{}.{}; {}", alias_kind_text(p->target_kind), p->key, kReplacementAdapter)});
            } else {
              const auto& l = std::get<MutationRemoveAction::Label>(item.value);
              out.push_back({"REMOVE NODE LABEL", l.alias, std::string(kPerRow),
                             fmt::format("remove label {}; {}", l.label, kReplacementAdapter)});
            }
          }
        } else {
          for (const MutationDeleteTarget& target : op.targets) {
            // The detach flag belongs to the whole operation, so every target of one clause gets
            // the same word.
            out.push_back({op.detach ? "DETACH DELETE" : "DELETE", target.alias, std::string(kPerRow),
                           fmt::format("{} target; staged through WriteTxn delete intents during execution",
                                       alias_kind_text(target.kind))});
          }
        }
      },
      operation.value);
}

}  // namespace

// Entries follow the order of the plan's operations, which is also the order they run in; sorting
// them would misstate the statement.
std::vector<GqlMutationOperationEntry> format_mutation_operation_plan(const GqlMutationPlan& plan) {
  std::vector<GqlMutationOperationEntry> out;
  for (const MutationOperation& operation : plan.operations) format_operation(operation, out);
  return out;
}

// Parameters are used here only to evaluate SKIP and LIMIT, so a plan without a RETURN doesn't
// consult them.
GqlPlan explain_gql_mutation(const ReadView& view, const GqlMutationPlan& plan, const GqlParamMap& params,
                             const GqlRequestOptions& options) {
  GqlPlan out;
  out.kind = GqlPlanKind::Mutation;
  GqlMutationPlanRecord& m = out.mutation.emplace();
  if (plan.return_plan) out.columns = plan.return_plan->columns;

  out.warnings = plan.warnings;
  if (plan.read_prefix) {
    m.read_prefix = explain_read_prefix(view, *plan.read_prefix, options);
    const std::vector<std::string>& read_warnings = m.read_prefix->graph_row_target.warnings;
    // Prefix warnings are copied up to the top level and also stay in the nested plan.
    out.warnings.insert(out.warnings.end(), read_warnings.begin(), read_warnings.end());
  }
  // Runs after both sources are joined, so a warning raised by the plan and again by its prefix is
  // shown once.
  explain_sort_unique(out.warnings);
  out.notes = {std::string(kSideEffectFreeNote), std::string(kWriteTxnNote), std::string(kReturnSupportNote)};

  if (plan.return_plan) {
    const MutationReturnPlan& tail = *plan.return_plan;
    GqlMutationReturnPlanRecord& r = m.return_plan.emplace();
    r.columns = tail.columns;
    r.order_items = tail.order_item_count;
    if (tail.skip) {
      r.skip = evaluate_mutation_skip_limit(*tail.skip, plan, params, "SKIP");
      // A skip equal to the cap passes and a larger one throws, pointing at the SKIP expression:
      // with max_skip=100, 100 is accepted and 101 refused. It is never lowered to fit. LIMIT
      // below has no such check here.
      if (r.skip > options.max_skip) {
        throw mutation_return_error(fmt::format("SKIP/OFFSET value {} exceeds max_skip={}", r.skip, options.max_skip),
                                    tail.skip->span);
      }
    }
    if (tail.limit) r.limit = evaluate_mutation_skip_limit(*tail.limit, plan, params, "LIMIT");
    r.post_commit_hydration = std::string(kPostCommitHydrationNote);
  }

  m.operations = format_mutation_operation_plan(plan);
  bool any_merge = false;
  for (const MutationOperation& operation : plan.operations) {
    if (const auto* create = std::get_if<MutationOperation::Create>(&operation.value)) {
      for (const MutationCreatePattern& pattern : create->patterns) {
        for (const MutationCreateNode& node : pattern.nodes) {
          // A node that only refers to an existing binding creates nothing, so its labels stay out
          // of the list even though its USE NODE entry shows them.
          if (!node.creates_new) continue;
          m.would_create_node_labels.insert(m.would_create_node_labels.end(), node.labels.begin(), node.labels.end());
        }
        for (const MutationCreateRelationship& rel : pattern.relationships) {
          m.would_create_edge_labels.push_back(rel.rel_type);
        }
      }
    } else if (const auto* merge = std::get_if<MutationOperation::Merge>(&operation.value)) {
      any_merge = true;
      if (const auto* node = std::get_if<MutationMergeTarget::Node>(&merge->target.value)) {
        // MERGE may match in every row and create nothing, so the label lists are what the
        // statement could create, not a forecast.
        m.would_create_node_labels.push_back(node->label);
      } else {
        m.would_create_edge_labels.push_back(std::get<MutationMergeTarget::Relationship>(merge->target.value).rel_type);
      }
    }
    // Decided by the kind of operation alone: a MERGE without any ON MATCH items sets the flag
    // too, while CREATE and DELETE don't touch it.
    if (std::holds_alternative<MutationOperation::Merge>(operation.value) ||
        std::holds_alternative<MutationOperation::Set>(operation.value) ||
        std::holds_alternative<MutationOperation::Remove>(operation.value)) {
      m.replacement_adapters = true;
    }
  }
  // Several patterns may name the same label, and each use was appended; the lists are reduced to
  // distinct names only once all operations are read.
  explain_sort_unique(m.would_create_node_labels);
  explain_sort_unique(m.would_create_edge_labels);
  // The snapshot is needed to bind rows or to look up MERGE targets. A lone CREATE with no read
  // prefix has neither, so it gives false.
  m.uses_transaction_snapshot = plan.read_prefix.has_value() || any_merge;
  // These two hold for every mutation, as the result is always staged into a single write
  // transaction.
  m.uses_write_txn = true;
  m.atomic_commit = true;

  out.caps = options;
  out.allow_full_scan = options.allow_full_scan;
  return out;
}

}  // namespace quarvelle
