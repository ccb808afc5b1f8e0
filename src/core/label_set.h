// Node label sets: 1 to 10 nonzero label ids, ascending and unique, held inline so that node
// versions, metadata and resolved filters carry labels without heap allocation.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <absl/container/inlined_vector.h>

namespace quarvelle {

inline constexpr size_t kMaxNodeLabels = 10;
inline constexpr size_t kMaxLabelTokenNameBytes = 255;

class NodeLabelSet {
 public:
  // A set that already satisfies the invariants (callers: the checks below, tests). More than
  // kMaxNodeLabels ids is a programming fault and throws std::length_error.
  static NodeLabelSet from_sorted_unchecked(std::span<const uint32_t> ids);

  std::span<const uint32_t> ids() const { return {ids_.data(), count_}; }
  size_t size() const { return count_; }
  bool contains(uint32_t id) const;

  // Ids past the count are always zero, so the whole array can be compared.
  bool operator==(const NodeLabelSet& other) const {
    return count_ == other.count_ && ids_ == other.ids_;
  }

 private:
  std::array<uint32_t, kMaxNodeLabels> ids_{};
  uint8_t count_ = 0;
};

// NodeLabelSet([3, 17])
void append_label_set(std::string& out, const NodeLabelSet& set);
std::string label_set_text(const NodeLabelSet& set);
// [3, 17]: the bare list, used in planner source keys and texts.
void append_label_id_list(std::string& out, std::span<const uint32_t> ids);

// Label token name rules, checked in this order: not empty, at most 255 bytes, no leading or
// trailing (Unicode) whitespace, no ASCII control characters. Names are never altered.
void validate_label_token_name(std::string_view name);

// The label names of a write, borrowed from the caller's input; at most ten, so kept inline.
using LabelNameList = absl::InlinedVector<std::string_view, kMaxNodeLabels>;

// Checks the label names of a write; returns the (at most ten) names in input order.
LabelNameList check_node_label_names(std::span<const std::string> names);
LabelNameList check_node_label_names(std::span<const std::string_view> names);
// The same rules and messages for the labels argument of the label-set read methods.
void check_label_filter_names(std::span<const std::string> names);
void check_label_filter_names(std::span<const std::string_view> names);
// Sorts and checks known label ids.
NodeLabelSet check_node_label_ids(std::span<const uint32_t> ids);
// Rebuilds a stored label set whose ids must already be in order (log and segment readers);
// never sorts.
NodeLabelSet validate_node_label_set(std::span<const uint32_t> ids);

enum class LabelMatchMode : uint8_t { Any = 0, All = 1 };

// A request's label filter with its names resolved to ids by the reader that uses it. The ids
// need not be sorted, and may be empty.
struct ResolvedNodeLabelFilter {
  enum State : uint8_t { MatchAllState = 0, MatchNoneState = 1, ByIds = 2 };
  uint8_t state = MatchAllState;
  LabelMatchMode mode = LabelMatchMode::Any;
  std::array<uint32_t, kMaxNodeLabels> ids{};
  uint8_t count = 0;

  static ResolvedNodeLabelFilter match_all() { return {}; }
  static ResolvedNodeLabelFilter match_none() {
    ResolvedNodeLabelFilter f;
    f.state = MatchNoneState;
    return f;
  }
  // More than kMaxNodeLabels ids is a programming fault and throws std::length_error.
  static ResolvedNodeLabelFilter by_ids(LabelMatchMode mode, std::span<const uint32_t> ids);

  // Throws std::out_of_range when `count` exceeds the capacity.
  std::span<const uint32_t> id_span() const;
};

bool label_filter_matches(const ResolvedNodeLabelFilter& filter, const NodeLabelSet& labels);

}  // namespace quarvelle
