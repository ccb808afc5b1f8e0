/*
 * Splits a WHERE predicate at its top-level ANDs and tries to move each conjunct into the node and
 * edge patterns. A conjunct passes through two stages: a lower_* function classifies one operand
 * as a target, resolves the other to a constant and builds a NativePredicate, and then place()
 * writes that into the pattern if the pattern still has room for it. A conjunct that fails either
 * stage is kept whole in the context's residual list, and notes pushed for it are rolled back.
 * Conjuncts are handled left to right, and the order matters because the first one to claim a
 * node's ids, a node's keys or an edge's ids keeps them. The constant resolvers after the
 * anonymous namespace are shared by these steps.
 */
#include "gql_lower/where_lowering.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/text_form.h"
#include "gql_lower/expr_lowering.h"

namespace quarvelle {

namespace {

// What the target side of a comparison refers to. Fields and properties are kept apart because
// properties become property filters, while each field has its own rules for which constants and
// operators can be pushed down.
enum class TargetKind : uint8_t {
  NodeProp,
  NodeMetaField,
  EdgeProp,
  EdgeEndpointField,
  EdgeMetaField,
  NodeIdCall,
  EdgeIdCall,
  TypeCall,
  NoTarget,
};

struct PredicateTarget {
  TargetKind kind = TargetKind::NoTarget;
  std::string alias;
  std::string key;  // property key, or field name of a meta field
  uint8_t endpoint = 0;  // 0 from, 1 to
};

bool is_node_field_name(std::string_view k) {
  return k == "id" || k == "labels" || k == "key" || k == "weight" || k == "created_at" || k == "updated_at";
}
bool is_edge_field_name(std::string_view k) {
  return k == "weight" || k == "created_at" || k == "updated_at" || k == "valid_from" || k == "valid_to";
}

// The statement's own aliases take precedence; the two hidden aliases are recognised only when the
// map does not list them.
std::optional<GqlAliasKind> alias_kind(const GqlAliasKinds& kinds, std::string_view alias) {
  auto it = kinds.find(alias);
  if (it != kinds.end()) return it->second;
  if (alias == kHiddenEdgeAlias) return GqlAliasKind::Edge;
  if (alias == kHiddenNodeAlias) return GqlAliasKind::Node;
  return std::nullopt;
}

// Recognises two shapes: alias.name, and a one-argument call on a bare alias. Everything else,
// such as a.b.c or id(a.b), gives NoTarget, which the callers read as "not a target on this side".
// On some NoTarget results alias and key are already filled, so kind must be tested first.
PredicateTarget classify_predicate_target(const GqlExpr& operand, const GqlAliasKinds& kinds) {
  PredicateTarget t;
  if (const auto* p = std::get_if<GqlExpr::Property>(&operand.node)) {
    const auto* base = std::get_if<GqlExpr::Variable>(&p->base->node);
    if (base == nullptr) return t;
    const auto kind = alias_kind(kinds, base->name);
    if (!kind) return t;
    const std::string_view key = p->key.name;
    t.alias = std::string(base->name);
    t.key = std::string(key);
    if (*kind == GqlAliasKind::Node) {
      // A built-in field name wins over a property of the same name: n.weight on a node is the
      // meta field, n.height a property.
      t.kind = is_node_field_name(key) ? TargetKind::NodeMetaField : TargetKind::NodeProp;
    } else if (*kind == GqlAliasKind::Edge) {
      if (key == "from" || key == "to") {
        t.kind = TargetKind::EdgeEndpointField;
        t.endpoint = key == "from" ? 0 : 1;
      } else {
        t.kind = is_edge_field_name(key) ? TargetKind::EdgeMetaField : TargetKind::EdgeProp;
      }
    }
    return t;
  }
  if (const auto* f = std::get_if<GqlExpr::FunctionCall>(&operand.node)) {
    if (f->arguments.size() != 1) return t;
    const auto* arg = std::get_if<GqlExpr::Variable>(&f->arguments[0].node);
    if (arg == nullptr) return t;
    std::string name(f->name.name);
    // Lowercases ASCII letters only, so ID(n), Id(n) and id(n) are the same call.
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    t.alias = std::string(arg->name);
    if (name == "type") {
      t.kind = TargetKind::TypeCall;
    } else if (name == "id") {
      const auto kind = alias_kind(kinds, arg->name);
      // An alias that is neither a node nor an edge leaves the kind at NoTarget.
      if (kind == GqlAliasKind::Node) t.kind = TargetKind::NodeIdCall;
      if (kind == GqlAliasKind::Edge) t.kind = TargetKind::EdgeIdCall;
    }
  }
  return t;
}

// The outcome of one conjunct.
struct NativePredicate {
  enum class Kind : uint8_t {
    NodeCondition,
    NodeIdList,
    NodeKeys,
    EdgeCondition,
    EdgeIdList,
    EndpointIds,
    EdgeTypes,
    KeepResidual,
    NotNative,
  };
  Kind kind = Kind::NotNative;
  std::string alias;
  std::optional<NodeFilter> node_filter;
  std::optional<EdgeFilter> edge_filter;
  std::vector<uint64_t> ids;
  std::vector<std::string> names;  // keys or type names
  uint8_t endpoint = 0;
  std::string note;  // EdgeTypes

  static NativePredicate of(Kind k) {
    NativePredicate p;
    p.kind = k;
    return p;
  }
  static NativePredicate node(std::string alias, NodeFilter f) {
    NativePredicate p = of(Kind::NodeCondition);
    p.alias = std::move(alias);
    p.node_filter = std::move(f);
    return p;
  }
  static NativePredicate edge(std::string alias, EdgeFilter f) {
    NativePredicate p = of(Kind::EdgeCondition);
    p.alias = std::move(alias);
    p.edge_filter = std::move(f);
    return p;
  }
};
using NP = NativePredicate;

// Known carries a usable id. Unmatchable means the constant is a number that no id can equal, so
// the predicate can be turned into a filter that matches nothing. Indeterminate means no such
// conclusion is drawn and the conjunct stays residual.
struct CoercedId {
  enum class Kind : uint8_t { Known, Unmatchable, Indeterminate };
  Kind kind = Kind::Indeterminate;
  uint64_t id = 0;
};

// 2^64 is exactly representable as a double, while the largest uint64_t is not. Comparing with >=
// against this value therefore rejects just the floats whose conversion to uint64_t would be out
// of range.
constexpr double kTwoTo64 = 18446744073709551616.0;

// Numbers only; Indeterminate for null and non-finite floats, Unmatchable for numbers no id equals.
std::optional<CoercedId> coerce_number_id(const PropValue& v) {
  switch (v.kind()) {
    case PropKind::Null:
      return CoercedId{CoercedId::Kind::Indeterminate};
    case PropKind::Int:
      if (v.as_int() < 0) return CoercedId{CoercedId::Kind::Unmatchable};
      return CoercedId{CoercedId::Kind::Known, static_cast<uint64_t>(v.as_int())};
    case PropKind::UInt:
      return CoercedId{CoercedId::Kind::Known, v.as_uint()};
    case PropKind::Float: {
      const double f = v.as_float();
      if (!std::isfinite(f)) return CoercedId{CoercedId::Kind::Indeterminate};
      // The range test must come before the cast, which is undefined for values outside uint64_t.
      // For example 7.0 becomes id 7, while 7.5, -1.0 and 1e20 are Unmatchable.
      if (f < 0 || f != std::floor(f) || f >= kTwoTo64) return CoercedId{CoercedId::Kind::Unmatchable};
      return CoercedId{CoercedId::Kind::Known, static_cast<uint64_t>(f)};
    }
    default:
      return std::nullopt;
  }
}

// A constant that is neither null nor a number, such as a string or a boolean, is refused with an
// exception instead of being left residual. The error names the parameter when the value came from
// a named one; otherwise it is a semantic error at the operand's span.
CoercedId coerce_id_value(const PropValue& v, const GqlExpr& operand, std::string_view field) {
  if (auto c = coerce_number_id(v)) return *c;
  std::string message = fmt::format("{} must be a non-negative integer", field);
  const auto* p = std::get_if<GqlExpr::Parameter>(&operand.node);
  if (p != nullptr && !p->name.empty()) {
    throw EngineError::gql_parameter(std::string(p->name), "compatible scalar", std::move(message), operand.span);
  }
  throw EngineError::gql_semantic(GqlSemanticCode::ParameterTypeMismatch, std::move(message), operand.span);
}

struct CoercedIds {
  CoercedId::Kind kind = CoercedId::Kind::Indeterminate;
  std::vector<uint64_t> ids;
};

// Numbers that no id equals are dropped, since they cannot add a match: [3, -1, 2.5] gives Known
// with ids {3}, and [-1, 2.5] gives Unmatchable. One non-numeric or non-finite item makes the
// whole list Indeterminate; unlike the scalar form this does not throw. Duplicates are kept.
CoercedIds coerce_id_list(const std::vector<PropValue>& values) {
  CoercedIds out;
  for (const PropValue& v : values) {
    const PropKind k = v.kind();
    if (k != PropKind::Int && k != PropKind::UInt && k != PropKind::Float) return CoercedIds{};
    const CoercedId c = *coerce_number_id(v);
    // Returning a fresh value discards the ids gathered so far, so an Indeterminate result has no
    // partial list.
    if (c.kind == CoercedId::Kind::Indeterminate) return CoercedIds{};
    if (c.kind == CoercedId::Kind::Known) out.ids.push_back(c.id);
  }
  out.kind = out.ids.empty() ? CoercedId::Kind::Unmatchable : CoercedId::Kind::Known;
  return out;
}

// A timestamp constant: Int, or UInt up to the largest signed value.
std::optional<int64_t> timestamp_value(const PropValue& v) {
  if (v.kind() == PropKind::Int) return v.as_int();
  // The limit keeps the cast below from changing the value. Floats are refused even when whole,
  // which leaves such comparisons to the residual filter.
  if (v.kind() == PropKind::UInt && v.as_uint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v.as_uint());
  }
  return std::nullopt;
}

// A weight constant: a number a 32-bit float holds exactly.
std::optional<float> weight_value(const PropValue& v) {
  // Compared in long double so that integers and doubles share one exactness test. 0.5 passes; the
  // double 0.1 does not, because the nearest float is a different number, and neither does
  // 16777217, which rounds to 16777216 as a float.
  long double exact = 0;
  if (v.kind() == PropKind::Int) {
    exact = static_cast<long double>(v.as_int());
  } else if (v.kind() == PropKind::UInt) {
    exact = static_cast<long double>(v.as_uint());
  } else if (v.kind() == PropKind::Float && std::isfinite(v.as_float())) {
    exact = static_cast<long double>(v.as_float());
  } else {
    return std::nullopt;
  }
  // Has to precede the cast, because converting a value beyond the float range is undefined.
  if (std::fabs(exact) > static_cast<long double>(std::numeric_limits<float>::max())) return std::nullopt;
  const auto f = static_cast<float>(exact);
  if (static_cast<long double>(f) != exact) return std::nullopt;
  return f;
}

// Values allowed as a property range bound: finite numbers. A string bound such as n.name < 'm' is
// refused here, and so the comparison stays residual.
bool property_range_value(const PropValue& v) {
  return v.kind() == PropKind::Int || v.kind() == PropKind::UInt ||
         (v.kind() == PropKind::Float && std::isfinite(v.as_float()));
}

// The list texts of pushdown notes. A run whose plan nobody reads leaves them out: spelling out a
// large IN list on every page costs more than the rest of the lowering.
constexpr std::string_view kListNotShown = "[...]";

std::string debug_list(const WhereLoweringContext& ctx, const std::vector<PropValue>& values) {
  if (!ctx.list_notes) return std::string(kListNotShown);
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    fmt_prop_value_debug(values[i], out);
  }
  return out + "]";
}

std::string id_list_text(const WhereLoweringContext& ctx, const std::vector<uint64_t>& ids) {
  if (!ctx.list_notes) return std::string(kListNotShown);
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}", ids[i]);
  }
  return out + "]";
}

std::string quoted_list(const WhereLoweringContext& ctx, const std::vector<std::string>& names) {
  if (!ctx.list_notes) return std::string(kListNotShown);
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    append_quoted(out, names[i]);
  }
  return out + "]";
}

std::string note_quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

// Callers here pass side 0 for a predicate on a node and 1 for one on an edge. Notes may be pushed
// before it is known whether the predicate can be placed, because push_residual_conjunct removes
// them again.
void push_note(WhereLoweringContext& ctx, std::string alias, std::string text, uint8_t side) {
  ctx.pushed_down.push_back(PushdownNote{std::move(alias), std::move(text), side});
}

// Handles one orientation only: target_operand must be the field or property and value_operand the
// constant. The target is classified first, so a parameter is not looked up when there is nothing
// to compare it with.
NativePredicate lower_equality_predicate(WhereLoweringContext& ctx, const GqlExpr& target_operand,
                                         const GqlExpr& value_operand) {
  PredicateTarget t = classify_predicate_target(target_operand, ctx.alias_kinds);
  if (t.kind == TargetKind::NoTarget) return NP::of(NP::Kind::NotNative);
  std::optional<PropValue> value = resolve_gql_literal_value(value_operand, *ctx.params);
  // A null constant is not pushed down. This also means the value coercions below never see null
  // from here.
  if (!value || value->is_null()) return NP::of(NP::Kind::NotNative);
  const PropValue& v = *value;

  const auto id_outcome = [&](std::string_view field, bool node_side) -> std::optional<CoercedId> {
    CoercedId c = coerce_id_value(v, value_operand, field);
    if (c.kind == CoercedId::Kind::Indeterminate) return std::nullopt;
    (void)node_side;
    return c;
  };

  switch (t.kind) {
    case TargetKind::NodeProp: {
      // The note must be written before the next statement moves t.key into the filter.
      push_note(ctx, t.alias, fmt::format("{}.{} = {}", t.alias, t.key, prop_value_debug(v)), 0);
      std::string alias = t.alias;
      return NP::node(std::move(alias), NodeFilter::property_equals(std::move(t.key), v));
    }
    case TargetKind::EdgeProp: {
      push_note(ctx, t.alias, fmt::format("{}.{} = {}", t.alias, t.key, prop_value_debug(v)), 1);
      std::string alias = t.alias;
      return NP::edge(std::move(alias), EdgeFilter::property_equals(std::move(t.key), v));
    }
    case TargetKind::NodeMetaField:
    case TargetKind::NodeIdCall: {
      if (t.kind == TargetKind::NodeIdCall || t.key == "id") {
        const auto c = id_outcome("node id", true);
        if (!c) return NP::of(NP::Kind::KeepResidual);
        // No note is pushed here; the pattern just receives a filter that matches nothing. So n.id
        // = -1 costs no residual conjunct.
        if (c->kind == CoercedId::Kind::Unmatchable) return NP::node(t.alias, never_matching_node_filter());
        push_note(ctx, t.alias,
                  t.kind == TargetKind::NodeIdCall ? fmt::format("id({}) = {}", t.alias, c->id)
                                                   : fmt::format("{}.id = {}", t.alias, c->id),
                  0);
        NativePredicate p = NP::of(NP::Kind::NodeIdList);
        p.alias = t.alias;
        p.ids = {c->id};
        return p;
      }
      // No note yet: whether keys can be used depends on the label filter of the node pattern,
      // which place() checks before it pushes one.
      if (t.key == "key") {
        if (v.kind() != PropKind::String) return NP::of(NP::Kind::KeepResidual);
        NativePredicate p = NP::of(NP::Kind::NodeKeys);
        p.alias = t.alias;
        p.names = {v.as_string()};
        return p;
      }
      if (t.key == "updated_at") {
        const auto ts = timestamp_value(v);
        if (!ts) return NP::of(NP::Kind::KeepResidual);
        push_note(ctx, t.alias, fmt::format("{}.updated_at = {}", t.alias, *ts), 0);
        // Equality is expressed as a closed range with both ends equal, as it is for the edge
        // timestamps and the weight below.
        return NP::node(t.alias, NodeFilter::updated_at_range(*ts, *ts));
      }
      // The remaining node fields, labels, weight and created_at, stay residual.
      return NP::of(NP::Kind::KeepResidual);
    }
    case TargetKind::EdgeEndpointField: {
      const auto c = id_outcome("edge endpoint id", false);
      if (!c) return NP::of(NP::Kind::KeepResidual);
      if (c->kind == CoercedId::Kind::Unmatchable) return NP::edge(t.alias, never_matching_edge_filter());
      NativePredicate p = NP::of(NP::Kind::EndpointIds);
      p.alias = t.alias;
      // Which node pattern this restricts depends on the direction of the edge, so it is worked
      // out in place().
      p.endpoint = t.endpoint;
      p.ids = {c->id};
      return p;
    }
    case TargetKind::EdgeMetaField: {
      if (t.key == "weight") {
        const auto w = weight_value(v);
        if (!w) return NP::of(NP::Kind::KeepResidual);
        // Pushed only after weight_value succeeded, since a weight such as 0.1 that a float cannot
        // hold would otherwise be compared against a rounded bound.
        push_note(ctx, t.alias, fmt::format("{}.weight = {}", t.alias, prop_value_debug(v)), 1);
        return NP::edge(t.alias, EdgeFilter::weight_range(*w, *w));
      }
      // Tested before the timestamp conversion because the chain below treats whatever is left as
      // valid_to.
      if (t.key == "created_at") return NP::of(NP::Kind::KeepResidual);
      const auto ts = timestamp_value(v);
      if (!ts) return NP::of(NP::Kind::KeepResidual);
      push_note(ctx, t.alias, fmt::format("{}.{} = {}", t.alias, t.key, prop_value_debug(v)), 1);
      if (t.key == "updated_at") return NP::edge(t.alias, EdgeFilter::updated_at_range(*ts, *ts));
      if (t.key == "valid_from") return NP::edge(t.alias, EdgeFilter::valid_from_range(*ts, *ts));
      return NP::edge(t.alias, EdgeFilter::valid_to_range(*ts, *ts));
    }
    case TargetKind::EdgeIdCall: {
      const auto c = id_outcome("edge id", false);
      if (!c) return NP::of(NP::Kind::KeepResidual);
      if (c->kind == CoercedId::Kind::Unmatchable) return NP::edge(t.alias, never_matching_edge_filter());
      NativePredicate p = NP::of(NP::Kind::EdgeIdList);
      p.alias = t.alias;
      p.ids = {c->id};
      return p;
    }
    case TargetKind::TypeCall: {
      if (v.kind() != PropKind::String || v.as_string().empty()) return NP::of(NP::Kind::KeepResidual);
      NativePredicate p = NP::of(NP::Kind::EdgeTypes);
      p.alias = t.alias;
      p.names = {v.as_string()};
      // Built here but pushed by place(), once the edge's type list has accepted the names.
      p.note = fmt::format("type() = {}", v.as_string());
      return p;
    }
    case TargetKind::NoTarget:
      break;
  }
  return NP::of(NP::Kind::NotNative);
}

// Turns a single comparison into a range that is open on one side. As with equality, the target
// must be target_operand; for a constant on the left, split_where calls again with the operands
// and the operator mirrored.
NativePredicate lower_range_predicates(WhereLoweringContext& ctx, GqlBinaryOp op, const GqlExpr& target_operand,
                                       const GqlExpr& value_operand) {
  PredicateTarget t = classify_predicate_target(target_operand, ctx.alias_kinds);
  if (t.kind == TargetKind::NoTarget) return NP::of(NP::Kind::NotNative);
  std::optional<PropValue> value = resolve_gql_literal_value(value_operand, *ctx.params);
  if (!value) return NP::of(NP::Kind::NotNative);
  const PropValue& v = *value;
  const bool upper = op == GqlBinaryOp::Lt || op == GqlBinaryOp::Le;
  const bool inclusive = op == GqlBinaryOp::Le || op == GqlBinaryOp::Ge;
  const std::string_view bound_text = op == GqlBinaryOp::Lt   ? "< upper-bound"
                                      : op == GqlBinaryOp::Le ? "<= upper-bound"
                                      : op == GqlBinaryOp::Gt ? "> lower-bound"
                                                              : ">= lower-bound";
  // The note names the kind of bound but not its value, for example "a.age < upper-bound".
  const auto note = [&](uint8_t side) { push_note(ctx, t.alias, fmt::format("{}.{} {}", t.alias, t.key, bound_text), side); };

  if (t.kind == TargetKind::NodeProp || t.kind == TargetKind::EdgeProp) {
    if (!property_range_value(v)) return NP::of(NP::Kind::NotNative);
    // Exactly one of the two bounds is set. Property ranges carry inclusive and exclusive bounds
    // as they are, so no adjustment of the value is needed, in contrast to the timestamp and
    // weight ranges below.
    std::optional<FilterBound> lo;
    std::optional<FilterBound> hi;
    FilterBound b = inclusive ? FilterBound::included(v) : FilterBound::excluded(v);
    (upper ? hi : lo) = std::move(b);
    if (t.kind == TargetKind::NodeProp) {
      note(0);
      return NP::node(t.alias, NodeFilter::property_range(t.key, std::move(lo), std::move(hi)));
    }
    note(1);
    return NP::edge(t.alias, EdgeFilter::property_range(t.key, std::move(lo), std::move(hi)));
  }

  const bool node_ts = t.kind == TargetKind::NodeMetaField && t.key == "updated_at";
  const bool edge_ts = t.kind == TargetKind::EdgeMetaField &&
                       (t.key == "updated_at" || t.key == "valid_from" || t.key == "valid_to");
  if (node_ts || edge_ts) {
    const auto ts = timestamp_value(v);
    if (!ts) return NP::of(NP::Kind::NotNative);
    std::optional<int64_t> lo;
    std::optional<int64_t> hi;
    int64_t bound = *ts;
    // Timestamp ranges are closed, so a strict bound moves by one: updated_at < 100 becomes an
    // upper end of 99 and updated_at > 100 a lower end of 101.
    if (!inclusive) {
      if (upper) {
        // Subtracting one from the smallest int64_t would overflow, which is undefined; the
        // conjunct stays residual. The lower bound has the same guard at the largest value.
        if (bound == std::numeric_limits<int64_t>::min()) return NP::of(NP::Kind::KeepResidual);
        bound -= 1;
      } else {
        if (bound == std::numeric_limits<int64_t>::max()) return NP::of(NP::Kind::KeepResidual);
        bound += 1;
      }
    }
    (upper ? hi : lo) = bound;
    if (node_ts) {
      note(0);
      return NP::node(t.alias, NodeFilter::updated_at_range(lo, hi));
    }
    note(1);
    if (t.key == "updated_at") return NP::edge(t.alias, EdgeFilter::updated_at_range(lo, hi));
    if (t.key == "valid_from") return NP::edge(t.alias, EdgeFilter::valid_from_range(lo, hi));
    return NP::edge(t.alias, EdgeFilter::valid_to_range(lo, hi));
  }

  if (t.kind == TargetKind::EdgeMetaField && t.key == "weight") {
    const auto w = weight_value(v);
    if (!w) return NP::of(NP::Kind::NotNative);
    float bound = *w;
    // Weight ranges are closed as well, so a strict bound moves to the neighbouring float: weight
    // > 1 gets as its lower end the next float above 1, about 1.00000012. No float lies between
    // the two, so nothing is lost.
    if (!inclusive) {
      if (upper) {
        // Stepping past the outermost finite float would give an infinity as the bound, so these
        // two cases stay residual.
        if (bound == std::numeric_limits<float>::lowest()) return NP::of(NP::Kind::KeepResidual);
        bound = std::nextafter(bound, -std::numeric_limits<float>::infinity());
      } else {
        if (bound == std::numeric_limits<float>::max()) return NP::of(NP::Kind::KeepResidual);
        bound = std::nextafter(bound, std::numeric_limits<float>::infinity());
      }
    }
    std::optional<float> lo;
    std::optional<float> hi;
    (upper ? hi : lo) = bound;
    note(1);
    return NP::edge(t.alias, EdgeFilter::weight_range(lo, hi));
  }
  return NP::of(NP::Kind::NotNative);
}

// Only the left operand can be the target of IN, so split_where does not retry it swapped. Edge
// meta fields such as weight are turned away before the list is even read.
NativePredicate lower_in_predicate(WhereLoweringContext& ctx, const GqlExpr& target_operand, const GqlExpr& list) {
  PredicateTarget t = classify_predicate_target(target_operand, ctx.alias_kinds);
  if (t.kind == TargetKind::NoTarget || t.kind == TargetKind::EdgeMetaField) return NP::of(NP::Kind::NotNative);
  // A list parameter is read where it is: copying a large id list on every page costs more than
  // the rest of the lowering. Only a property filter keeps its own copy of the values.
  std::vector<PropValue> literal_items;
  const std::vector<PropValue>* values = in_list_values(list, *ctx.params, literal_items);
  if (values == nullptr) return NP::of(NP::Kind::NotNative);
  // Moves a literal list out of literal_items but copies a parameter's list, which belongs to the
  // caller. After it has run on a literal list, *values is in a moved-from state, so each note has
  // to be built before it is called.
  auto owned_values = [&]() -> std::vector<PropValue> {
    if (values == &literal_items) return std::move(literal_items);
    return *values;
  };
  // Empty lists and lists containing a null are left to the residual filter; the steps below can
  // thus count on at least one value and no nulls.
  if (values->empty()) return NP::of(NP::Kind::NotNative);
  for (const PropValue& v : *values) {
    if (v.is_null()) return NP::of(NP::Kind::NotNative);
  }
  switch (t.kind) {
    case TargetKind::NodeProp: {
      push_note(ctx, t.alias, fmt::format("{}.{} IN {}", t.alias, t.key, debug_list(ctx, *values)), 0);
      return NP::node(t.alias, NodeFilter::property_in(t.key, owned_values()));
    }
    case TargetKind::EdgeProp: {
      push_note(ctx, t.alias, fmt::format("{}.{} IN {}", t.alias, t.key, debug_list(ctx, *values)), 1);
      return NP::edge(t.alias, EdgeFilter::property_in(t.key, owned_values()));
    }
    case TargetKind::NodeMetaField:
    case TargetKind::NodeIdCall: {
      if (t.kind == TargetKind::NodeIdCall || t.key == "id") {
        // The list form drops unmatchable ids, so the note shows only those that remain: n.id IN
        // [4, -2] is noted as n.id IN [4].
        CoercedIds c = coerce_id_list(*values);
        if (c.kind == CoercedId::Kind::Indeterminate) return NP::of(NP::Kind::KeepResidual);
        if (c.kind == CoercedId::Kind::Unmatchable) return NP::node(t.alias, never_matching_node_filter());
        push_note(ctx, t.alias,
                  t.kind == TargetKind::NodeIdCall ? fmt::format("id({}) IN {}", t.alias, id_list_text(ctx, c.ids))
                                                   : fmt::format("{}.id IN {}", t.alias, id_list_text(ctx, c.ids)),
                  0);
        NativePredicate p = NP::of(NP::Kind::NodeIdList);
        p.alias = t.alias;
        p.ids = std::move(c.ids);
        return p;
      }
      if (t.key == "key") {
        NativePredicate p = NP::of(NP::Kind::NodeKeys);
        p.alias = t.alias;
        for (const PropValue& v : *values) {
          // A single non-string item makes the whole list residual, and the names collected so far
          // are thrown away with p.
          if (v.kind() != PropKind::String) return NP::of(NP::Kind::KeepResidual);
          // Duplicates are dropped in first-seen order, so 'a', 'b', 'a' yields the two keys a and
          // b.
          if (std::find(p.names.begin(), p.names.end(), v.as_string()) == p.names.end()) p.names.push_back(v.as_string());
        }
        return p;
      }
      return NP::of(NP::Kind::KeepResidual);
    }
    case TargetKind::EdgeEndpointField:
    case TargetKind::EdgeIdCall: {
      CoercedIds c = coerce_id_list(*values);
      if (c.kind == CoercedId::Kind::Indeterminate) return NP::of(NP::Kind::KeepResidual);
      if (c.kind == CoercedId::Kind::Unmatchable) return NP::edge(t.alias, never_matching_edge_filter());
      NativePredicate p = NP::of(t.kind == TargetKind::EdgeIdCall ? NP::Kind::EdgeIdList : NP::Kind::EndpointIds);
      p.alias = t.alias;
      p.endpoint = t.endpoint;
      p.ids = std::move(c.ids);
      return p;
    }
    case TargetKind::TypeCall: {
      // Rejects non-strings and empty names and removes duplicates, so ['KNOWS', 'KNOWS'] counts
      // as one name and is noted with "=" below.
      auto labels = coerce_label_list(*values);
      if (!labels) return NP::of(NP::Kind::KeepResidual);
      NativePredicate p = NP::of(NP::Kind::EdgeTypes);
      p.alias = t.alias;
      p.note = labels->size() == 1 ? fmt::format("type() = {}", labels->front())
                                   : fmt::format("type() IN {}", quoted_list(ctx, *labels));
      // Must follow the note, which still reads the names being moved here.
      p.names = std::move(*labels);
      return p;
    }
    default:
      break;
  }
  return NP::of(NP::Kind::NotNative);
}

// Intersects the edge's allowed types with the given ones, keeping the order of label_filter:
// [KNOWS, LIKES] with [LIKES, OWNS] becomes [LIKES]. Returning false leaves label_filter
// unchanged.
bool restrict_edge_type_alternatives(std::vector<std::string>& label_filter, const std::vector<std::string>& labels) {
  if (labels.empty()) return false;
  // An empty filter stands for "no restriction yet", so the given names become the filter as they
  // are.
  if (label_filter.empty()) {
    label_filter = labels;
    return true;
  }
  std::vector<std::string> kept;
  for (const std::string& l : label_filter) {
    if (std::find(labels.begin(), labels.end(), l) != labels.end()) kept.push_back(l);
  }
  // An empty intersection must not be stored, since it would read as no restriction and let every
  // type through. The conjunct stays residual instead and rejects the rows there.
  if (kept.empty()) return false;
  label_filter = std::move(kept);
  return true;
}

// Keeps the older filter as the first child. Repeated calls nest instead of flattening: adding a,
// b and c gives all_of(all_of(a, b), c).
NodeFilter and_node_filters(std::optional<NodeFilter> old, NodeFilter next) {
  if (!old) return next;
  std::vector<NodeFilter> children;
  children.push_back(std::move(*old));
  children.push_back(std::move(next));
  return NodeFilter::all_of(std::move(children));
}

EdgeFilter and_edge_filters(std::optional<EdgeFilter> old, EdgeFilter next) {
  if (!old) return next;
  std::vector<EdgeFilter> children;
  children.push_back(std::move(*old));
  children.push_back(std::move(next));
  return EdgeFilter::all_of(std::move(children));
}

// Cutting the notes back to mark, their count before this conjunct was tried, removes notes for a
// pushdown that did not happen. The mark must therefore be taken before any lowering attempt, and
// notes of earlier conjuncts survive.
void push_residual_conjunct(WhereLoweringContext& ctx, const GqlExpr& conjunct, size_t mark) {
  ctx.pushed_down.resize(mark);
  ctx.residual.push_back(conjunct);
}

// Swaps the direction for exchanged operands and keeps the strictness: 5 < n.age is the same as
// n.age > 5. It is meant for the four range operators only, and the default case stands for Ge.
GqlBinaryOp mirrored(GqlBinaryOp op) {
  switch (op) {
    case GqlBinaryOp::Lt:
      return GqlBinaryOp::Gt;
    case GqlBinaryOp::Le:
      return GqlBinaryOp::Ge;
    case GqlBinaryOp::Gt:
      return GqlBinaryOp::Lt;
    default:
      return GqlBinaryOp::Le;
  }
}

// Null when the alias is not in the index or its position lies past the pieces, and also when
// edge() itself yields null for the piece, so callers test the result before use. The pointer is
// into the vector and holds only while that is not resized.
GraphEdgePattern* edge_at(std::vector<GraphPatternPiece>& pieces, const GqlPatternIndex& edge_index,
                          std::string_view alias) {
  auto it = edge_index.find(alias);
  if (it == edge_index.end() || it->second >= pieces.size()) return nullptr;
  return pieces[it->second].edge();
}

GraphNodePattern* node_at(std::vector<GraphNodePattern>& nodes, const GqlPatternIndex& node_index,
                          std::string_view alias) {
  auto it = node_index.find(alias);
  if (it == node_index.end() || it->second >= nodes.size()) return nullptr;
  return &nodes[it->second];
}

// Places a built predicate; false when its condition fails and the conjunct stays residual.
bool place(WhereLoweringContext& ctx, NativePredicate& p, std::vector<GraphNodePattern>& nodes,
           std::vector<GraphPatternPiece>& pieces, const GqlPatternIndex& node_index,
           const GqlPatternIndex& edge_index) {
  switch (p.kind) {
    case NP::Kind::NodeCondition: {
      GraphNodePattern* n = node_at(nodes, node_index, p.alias);
      if (n == nullptr) return false;
      n->filter = and_node_filters(std::move(n->filter), std::move(*p.node_filter));
      return true;
    }
    case NP::Kind::NodeIdList: {
      GraphNodePattern* n = node_at(nodes, node_index, p.alias);
      // Ids are set once. With n.id = 1 AND n.id = 2 the first conjunct pins the node to 1 and the
      // second stays residual, where it rejects the row; overwriting would drop the first
      // condition.
      if (n == nullptr || !n->ids.empty()) return false;
      n->ids = std::move(p.ids);
      return true;
    }
    case NP::Kind::NodeKeys: {
      // A key lookup needs a label and a key together, so the node must require exactly one label
      // in mode All. With label Person and keys 'a' and 'b', two queries are added, (Person, a)
      // and (Person, b). Keys already present are not extended, because that would widen the
      // condition.
      GraphNodePattern* n = node_at(nodes, node_index, p.alias);
      if (n == nullptr || !n->label_filter || n->label_filter->mode != LabelFilterMode::All ||
          n->label_filter->labels.size() != 1 || !n->keys.empty()) {
        return false;
      }
      for (const std::string& k : p.names) n->keys.push_back(NodeKeyQuery{n->label_filter->labels[0], k});
      push_note(ctx, p.alias,
                p.names.size() == 1 ? fmt::format("{}.key = {}", p.alias, note_quoted(p.names[0]))
                                    : fmt::format("{}.key IN {}", p.alias, quoted_list(ctx, p.names)),
                0);
      return true;
    }
    case NP::Kind::EdgeCondition: {
      GraphEdgePattern* e = edge_at(pieces, edge_index, p.alias);
      if (e == nullptr) return false;
      e->filter = and_edge_filters(std::move(e->filter), std::move(*p.edge_filter));
      return true;
    }
    case NP::Kind::EdgeIdList: {
      // Edge ids are kept in the context by alias instead of in the pattern. Only the first id
      // predicate per alias is taken; a later one stays residual.
      if (edge_index.find(p.alias) == edge_index.end() || ctx.edge_ids.contains(p.alias)) return false;
      push_note(ctx, p.alias,
                p.ids.size() == 1 ? fmt::format("id({}) = {}", p.alias, p.ids[0])
                                  : fmt::format("id({}) IN {}", p.alias, id_list_text(ctx, p.ids)),
                1);
      ctx.edge_ids.emplace(p.alias, std::move(p.ids));
      return true;
    }
    case NP::Kind::EndpointIds: {
      GraphEdgePattern* e = edge_at(pieces, edge_index, p.alias);
      // With direction Both, neither end of the pattern is known to be the stored from or to node,
      // so the conjunct cannot be tied to one node pattern.
      if (e == nullptr || e->direction == Direction::Both) return false;
      const bool outgoing = e->direction == Direction::Outgoing;
      // For an outgoing edge, from maps to from_alias and to maps to to_alias; for an incoming
      // edge the two are exchanged. So e.from on an incoming edge has endpoint 0 and outgoing
      // false, the comparison is false, and to_alias is chosen.
      const std::string& endpoint_alias = (p.endpoint == 0) == outgoing ? e->from_alias : e->to_alias;
      GraphNodePattern* n = node_at(nodes, node_index, endpoint_alias);
      // The ids land on the node pattern, so they compete with a plain n.id predicate on that
      // node: whichever conjunct comes first is placed and the other stays residual.
      if (n == nullptr || !n->ids.empty()) return false;
      const std::string_view field = p.endpoint == 0 ? "from" : "to";
      push_note(ctx, p.alias,
                p.ids.size() == 1 ? fmt::format("{}.{} = {}", p.alias, field, p.ids[0])
                                  : fmt::format("{}.{} IN {}", p.alias, field, id_list_text(ctx, p.ids)),
                1);
      n->ids = std::move(p.ids);
      return true;
    }
    case NP::Kind::EdgeTypes: {
      GraphEdgePattern* e = edge_at(pieces, edge_index, p.alias);
      // restrict_edge_type_alternatives changes the edge's filter when it returns true, so this
      // test is also the step that applies the predicate.
      if (e == nullptr || !restrict_edge_type_alternatives(e->label_filter, p.names)) return false;
      push_note(ctx, p.alias, std::move(p.note), 1);
      return true;
    }
    default:
      return false;
  }
}

// Recurses through AND only. An OR, a NOT or any other operator is one conjunct and goes to the
// residual list whole, since pushing down a part of it would change its meaning.
void split_where(WhereLoweringContext& ctx, const GqlExpr& predicate, std::vector<GraphNodePattern>& nodes,
                 std::vector<GraphPatternPiece>& pieces, const GqlPatternIndex& node_index,
                 const GqlPatternIndex& edge_index) {
  const GqlLowerNestingGuard guard;
  const auto* b = std::get_if<GqlExpr::Binary>(&predicate.node);
  if (b != nullptr && b->op == GqlBinaryOp::And) {
    split_where(ctx, *b->left, nodes, pieces, node_index, edge_index);
    split_where(ctx, *b->right, nodes, pieces, node_index, edge_index);
    return;
  }
  const size_t mark = ctx.pushed_down.size();
  NativePredicate outcome = NP::of(NP::Kind::NotNative);
  if (b != nullptr) {
    switch (b->op) {
      case GqlBinaryOp::Eq:
        outcome = lower_equality_predicate(ctx, *b->left, *b->right);
        // Retried with the operands swapped only on NotNative, which covers 5 = n.age.
        // KeepResidual is final: the target was found on the first side, and its constant cannot
        // be pushed down.
        if (outcome.kind == NP::Kind::NotNative) outcome = lower_equality_predicate(ctx, *b->right, *b->left);
        break;
      case GqlBinaryOp::Lt:
      case GqlBinaryOp::Le:
      case GqlBinaryOp::Gt:
      case GqlBinaryOp::Ge:
        outcome = lower_range_predicates(ctx, b->op, *b->left, *b->right);
        if (outcome.kind == NP::Kind::NotNative) outcome = lower_range_predicates(ctx, mirrored(b->op), *b->right, *b->left);
        break;
      case GqlBinaryOp::In:
        outcome = lower_in_predicate(ctx, *b->left, *b->right);
        break;
      default:
        break;
    }
  }
  // place() runs only for a predicate that was really built, and it moves data out of outcome, so
  // outcome must not be read afterwards. The residual copy is taken from the untouched predicate
  // expression.
  if (outcome.kind == NP::Kind::NotNative || outcome.kind == NP::Kind::KeepResidual ||
      !place(ctx, outcome, nodes, pieces, node_index, edge_index)) {
    push_residual_conjunct(ctx, predicate, mark);
  }
}

}  // namespace

// A range whose lower end 1 lies above its upper end 0 contains no timestamp, so the filter
// rejects every record.
NodeFilter never_matching_node_filter() { return NodeFilter::updated_at_range(1, 0); }
EdgeFilter never_matching_edge_filter() { return EdgeFilter::updated_at_range(1, 0); }

// Yields a value when the operand is constant: a literal, a negated number literal, a parameter,
// or a list or map built from such parts. Anything else gives an absent result, which differs from
// a present null. A missing parameter throws.
std::optional<PropValue> resolve_gql_literal_value(const GqlExpr& operand, const GqlParamMap& params) {
  const GqlLowerNestingGuard guard;
  if (const auto* l = std::get_if<GqlExpr::Literal>(&operand.node)) {
    return std::visit(
        [](const auto& v) -> PropValue {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, GqlLiteral::Null>) {
            return PropValue::null();
          } else if constexpr (std::is_same_v<T, bool>) {
            return PropValue::boolean(v);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return PropValue::integer(v);
          } else if constexpr (std::is_same_v<T, double>) {
            return PropValue::floating(v);
          } else {
            return PropValue::string(std::string(v));
          }
        },
        l->value.value);
  }
  // A negative number is written as minus applied to a literal; it is as constant as the literal.
  if (const auto* u = std::get_if<GqlExpr::Unary>(&operand.node); u != nullptr && u->op == GqlUnaryOp::Neg) {
    if (const auto* l = std::get_if<GqlExpr::Literal>(&u->operand->node)) {
      // Negating the smallest int64_t overflows, so that literal is reported as not constant. Only
      // a minus directly on a literal counts; -$p and a double minus are not resolved.
      if (const auto* i = std::get_if<int64_t>(&l->value.value); i != nullptr && *i != std::numeric_limits<int64_t>::min()) {
        return PropValue::integer(-*i);
      }
      if (const auto* f = std::get_if<double>(&l->value.value)) return PropValue::floating(-*f);
    }
    return std::nullopt;
  }
  if (const auto* p = std::get_if<GqlExpr::Parameter>(&operand.node)) {
    auto it = params.find(p->name);
    if (it == params.end()) {
      throw EngineError::gql_parameter(std::string(p->name), "GqlParamValue",
                                       fmt::format("missing parameter '${}'", p->name), operand.span);
    }
    return it->second;
  }
  if (const auto* l = std::get_if<GqlExpr::List>(&operand.node)) {
    PropArray items;
    // After a non-constant item the loop goes on without collecting, so that later items are still
    // resolved and a missing parameter among them is still reported: [n.age, $missing] throws
    // instead of quietly returning absent. The map branch works the same way.
    bool constant = true;
    for (const GqlExpr& e : l->items) {
      auto v = resolve_gql_literal_value(e, params);
      if (!v) {
        constant = false;
      } else if (constant) {
        items.push_back(std::move(*v));
      }
    }
    if (!constant) return std::nullopt;
    return PropValue::array(std::move(items));
  }
  if (const auto* m = std::get_if<GqlExpr::Map>(&operand.node)) {
    PropertyMap map;
    bool constant = true;
    for (const GqlMapEntry& e : m->map.entries) {
      auto v = resolve_gql_literal_value(e.value, params);
      if (!v) {
        constant = false;
      } else if (constant) {
        // When a key is repeated in the map literal, the last entry wins.
        map.insert_or_assign(std::string(e.key.name), std::move(*v));
      }
    }
    if (!constant) return std::nullopt;
    return PropValue::map(std::move(map));
  }
  return std::nullopt;
}

// The returned pointer refers either into params or to literal_items, so both must outlive its
// use; comparing it with &literal_items tells the caller which one it is. Null means the operand
// is not a constant list, whereas a missing parameter or one that is not an array throws.
const std::vector<PropValue>* in_list_values(const GqlExpr& list, const GqlParamMap& params,
                                             std::vector<PropValue>& literal_items) {
  if (const auto* p = std::get_if<GqlExpr::Parameter>(&list.node)) {
    auto it = params.find(p->name);
    if (it == params.end()) {
      throw EngineError::gql_parameter(std::string(p->name), "list", fmt::format("missing parameter '${}'", p->name),
                                       list.span);
    }
    if (it->second.kind() != PropKind::Array) {
      throw EngineError::gql_parameter(std::string(p->name), "list",
                                       fmt::format("parameter '${}' must be a list for IN", p->name), list.span);
    }
    return &it->second.as_array();
  }
  if (std::holds_alternative<GqlExpr::List>(list.node)) {
    auto v = resolve_gql_literal_value(list, params);
    if (!v) return nullptr;
    // Moving is fine because v is a local result that nothing else refers to.
    literal_items = std::move(v->as_array());
    return &literal_items;
  }
  return nullptr;
}

// Owning variant of in_list_values: the result is independent of params, at the price of copying a
// parameter's list.
std::optional<std::vector<PropValue>> lower_in_list_predicate(const GqlExpr& list, const GqlParamMap& params) {
  std::vector<PropValue> literal_items;
  const std::vector<PropValue>* values = in_list_values(list, params, literal_items);
  if (values == nullptr) return std::nullopt;
  if (values == &literal_items) return literal_items;
  return *values;
}

// One non-string or empty name makes the whole result absent. An empty input gives a present,
// empty list, which callers must tell apart from absent.
std::optional<std::vector<std::string>> coerce_label_list(const std::vector<PropValue>& values) {
  std::vector<std::string> out;
  for (const PropValue& v : values) {
    if (v.kind() != PropKind::String || v.as_string().empty()) return std::nullopt;
    if (std::find(out.begin(), out.end(), v.as_string()) == out.end()) out.push_back(v.as_string());
  }
  return out;
}

// Edits nodes and pieces in place and adds to the context's notes, residual list and edge ids. If
// a conjunct throws, for example on a missing parameter, the changes made by earlier conjuncts
// remain, so the caller has to abandon the patterns.
void lower_gql_where(WhereLoweringContext& context, const GqlExpr& predicate, std::vector<GraphNodePattern>& nodes,
                     std::vector<GraphPatternPiece>& pieces, const GqlPatternIndex& node_index,
                     const GqlPatternIndex& edge_index) {
  split_where(context, predicate, nodes, pieces, node_index, edge_index);
}

}  // namespace quarvelle
