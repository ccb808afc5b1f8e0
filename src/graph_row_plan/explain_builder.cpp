/*
 * Collects what explain reports while a plan is prepared and renders small pieces of plan text.
 * The push functions change the builder passed in and each keeps one rule of its container: items
 * and row operations just append, notes drop repeats, warnings stay sorted. The renderers below
 * take their input read-only and return fixed wording, so equal plans give equal text.
 */
#include "graph_row_plan/explain_builder.h"

#include <algorithm>

#include "graph_row_plan/text_format.h"
#include <fmt/format.h>

namespace quarvelle {

void explain_text_push(GraphRowExplainBuilder& b, std::string kind, std::string detail) {
  b.items.push_back({std::move(kind), std::move(detail), {}});
}

void explain_row_op_push(GraphRowExplainBuilder& b, std::string kind, std::string detail) {
  b.row_ops.push_back({std::move(kind), std::move(detail)});
}

void explain_note_push(GraphRowExplainBuilder& b, std::string note) {
  if (std::find(b.notes.begin(), b.notes.end(), note) == b.notes.end()) b.notes.push_back(std::move(note));
}

void push_explain_warning(GraphRowExplainBuilder& b, std::string_view warning) {
  // The binary search relies on the list being sorted already, so warnings should be added through
  // this function alone; inserting at the found position keeps the order.
  const auto at = std::lower_bound(b.warnings.begin(), b.warnings.end(), warning);
  if (at == b.warnings.end() || *at != warning) b.warnings.insert(at, std::string(warning));
}

void record_alias_ids(GraphRowExplainBuilder& b, std::string_view alias, const std::optional<std::vector<uint64_t>>& ids) {
  b.aliases.insert(std::string(alias));
  // An alias without explicit ids still counts as bound. Ids recorded for it earlier stay, while a
  // later non-empty list replaces them: {7, 3, 7} is stored as {3, 7}.
  if (!ids || ids->empty()) return;
  std::vector<uint64_t> sorted = *ids;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  b.alias_ids.insert_or_assign(std::string(alias), std::move(sorted));
}

std::string render_segment_barriers(std::span<const SegmentBarrier> barriers) {
  if (barriers.empty()) return "none";
  std::string out;
  for (const SegmentBarrier& barrier : barriers) {
    if (!out.empty()) out += '|';
    fmt::format_to(std::back_inserter(out), "{}@piece{}",
                   barrier.kind == BarrierKind::Optional ? "Optional" : "VariableLength", barrier.piece_index);
  }
  return out;
}

std::string describe_edge_label_constraint(const std::optional<std::vector<uint32_t>>& labels) {
  if (!labels) return "unconstrained";
  if (labels->empty()) return "empty/unknown-label";
  return format_text(FMT_COMPILE("resolved_token_ids=[{}]"), fmt::join(*labels, ", "));
}

namespace {

// Appends one reason per leaf, repeats included, and leaves sorting to the caller.
// Not(And(PropertyEquals, WeightRange)) appends negated_filter, edge_property_projection,
// metadata_only. Node kinds without a branch add nothing.
void collect_reasons(const NormalizedEdgeFilter& filter, std::vector<std::string>& out) {
  using F = NormalizedEdgeFilter;
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, F::MatchNone>) {
          out.emplace_back("always_false");
        } else if constexpr (std::is_same_v<T, F::PropertyEquals> || std::is_same_v<T, F::PropertyIn> ||
                             std::is_same_v<T, F::PropertyRange> || std::is_same_v<T, F::PropertyExists> ||
                             std::is_same_v<T, F::PropertyMissing>) {
          out.emplace_back("edge_property_projection");
        } else if constexpr (std::is_same_v<T, F::WeightRange> || std::is_same_v<T, F::UpdatedAtRange> ||
                             std::is_same_v<T, F::ValidAt> || std::is_same_v<T, F::ValidFromRange> ||
                             std::is_same_v<T, F::ValidToRange>) {
          out.emplace_back("metadata_only");
        } else if constexpr (std::is_same_v<T, F::And> || std::is_same_v<T, F::Or>) {
          for (const F& child : f.children) collect_reasons(child, out);
        } else if constexpr (std::is_same_v<T, F::Not>) {
          out.emplace_back("negated_filter");
          collect_reasons(f.child(), out);
        }
      },
      filter.node());
}

}  // namespace

std::vector<std::string> collect_edge_verifier_reasons(const NormalizedEdgeFilter& filter) {
  std::vector<std::string> out;
  collect_reasons(filter, out);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string quoted_list(std::span<const std::string> texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    // Other characters, control characters included, pass through unchanged; a"b becomes "a\"b".
    for (const char c : texts[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

std::string_view direction_name(Direction d) {
  switch (d) {
    case Direction::Outgoing: return "Outgoing";
    case Direction::Incoming: return "Incoming";
    case Direction::Both: return "Both";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "Outgoing";
}

}  // namespace quarvelle
