/*
 * Checks label names and ids, and builds the sorted, duplicate-free id sets that label matching
 * relies on. Lists of names go through check_names, which validates each name before the list as a
 * whole. check_node_label_ids sorts the ids it is given, while validate_node_label_set accepts
 * only ids already in order; both end in from_sorted_unchecked. label_filter_matches then looks up
 * wanted ids with contains(), a binary search that needs that order. Broken label rules throw an
 * invalid-operation EngineError, while exceeding a fixed capacity in the lower steps throws a
 * standard exception.
 */
#include "core/label_set.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/utf8.h"

namespace quarvelle {

namespace {

// Unicode White_Space: what a trim of the name would remove.
bool is_unicode_whitespace(char32_t cp) {
  // Of the ASCII range only the space and tab through carriage return count; other control
  // characters are left to the byte check in validate_label_token_name.
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  if (cp < 0x85) return false;
  switch (cp) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The run of typographic spaces, U+2000 to U+200A. The zero-width space U+200B lies just
      // past it and does not count.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool scalar_is_whitespace(std::string_view name, size_t start) {
  const Utf8Scalar scalar = utf8_decode_at(name, start);
  return scalar.valid && is_unicode_whitespace(scalar.code_point);
}

bool starts_with_whitespace(std::string_view name) { return scalar_is_whitespace(name, 0); }

// The last scalar must reach exactly to the end of the name; otherwise stray bytes follow it and
// the name does not end in whitespace.
bool ends_with_whitespace(std::string_view name) {
  const size_t start = utf8_last_scalar_start(name);
  return utf8_decode_at(name, start).width == name.size() - start &&
         scalar_is_whitespace(name, start);
}

[[noreturn]] void fail_empty_label_set() {
  throw EngineError::invalid_operation("node label set must contain at least one label");
}

[[noreturn]] void fail_too_many_labels() {
  throw EngineError::invalid_operation(
      fmt::format("node label set must contain at most {} labels", kMaxNodeLabels));
}

[[noreturn]] void fail_reserved_label_id() {
  throw EngineError::invalid_operation("node label token ID 0 is reserved");
}

template <typename Name>
LabelNameList check_names(std::span<const Name> names) {
  // Every name is validated before the count is looked at, so an invalid eleventh name reports
  // its own rule rather than the limit.
  for (const auto& name : names) validate_label_token_name(name);
  // The count is checked before the pairwise comparison below, which bounds that loop to 45
  // comparisons for ten names.
  if (names.empty()) fail_empty_label_set();
  if (names.size() > kMaxNodeLabels) fail_too_many_labels();
  LabelNameList kept;
  for (const auto& name : names) {
    const std::string_view view(name);
    for (std::string_view earlier : kept) {
      // Names are compared byte for byte, so "Person" and "person" are two labels.
      if (earlier == view) {
        throw EngineError::invalid_operation(
            fmt::format("node label set contains duplicate label '{}'", view));
      }
    }
    kept.push_back(view);
  }
  return kept;
}

}  // namespace

// Checks only the capacity, which keeps the copy inside the array. Order, uniqueness and the
// reserved 0 are the caller's duty: with unsorted ids, contains() could miss one that is present.
NodeLabelSet NodeLabelSet::from_sorted_unchecked(std::span<const uint32_t> ids) {
  if (ids.size() > kMaxNodeLabels) {
    throw std::length_error(
        fmt::format("node label set of {} ids exceeds capacity {}", ids.size(), kMaxNodeLabels));
  }
  NodeLabelSet set;
  std::copy(ids.begin(), ids.end(), set.ids_.begin());
  set.count_ = static_cast<uint8_t>(ids.size());
  return set;
}

bool NodeLabelSet::contains(uint32_t id) const {
  // A set of one label needs no search; an empty set goes on to the search and yields false.
  if (count_ == 1) return ids_[0] == id;
  const auto meaningful = ids();
  return std::binary_search(meaningful.begin(), meaningful.end(), id);
}

// Ids 3 and 7 give "[3, 7]", and an empty span gives "[]".
void append_label_id_list(std::string& out, std::span<const uint32_t> ids) {
  out.push_back('[');
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out.append(", ");
    fmt::format_to(std::back_inserter(out), "{}", ids[i]);
  }
  out.push_back(']');
}

void append_label_set(std::string& out, const NodeLabelSet& set) {
  out.append("NodeLabelSet(");
  append_label_id_list(out, set.ids());
  out.push_back(')');
}

std::string label_set_text(const NodeLabelSet& set) {
  std::string out;
  append_label_set(out, set);
  return out;
}

// The order of the checks decides which error is reported: a leading tab is refused as whitespace,
// a tab in the middle as a control character. The empty check comes first, so the whitespace tests
// get at least one byte.
void validate_label_token_name(std::string_view name) {
  if (name.empty()) {
    throw EngineError::invalid_operation("label token name must not be empty");
  }
  // The limit is on bytes, not characters: 128 two-byte letters make 256 bytes and are refused.
  if (name.size() > kMaxLabelTokenNameBytes) {
    throw EngineError::invalid_operation(
        fmt::format("label token name must be at most 255 UTF-8 bytes, got {}", name.size()));
  }
  if (starts_with_whitespace(name) || ends_with_whitespace(name)) {
    throw EngineError::invalid_operation(
        "label token name must not contain leading or trailing whitespace");
  }
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    // Testing single bytes is enough, because the bytes of a multi-byte UTF-8 character are all
    // 0x80 or above and cannot match.
    if (b < 0x20 || b == 0x7F) {
      throw EngineError::invalid_operation(
          "label token name must not contain ASCII control characters or NUL");
    }
  }
}

LabelNameList check_node_label_names(std::span<const std::string> names) {
  return check_names(names);
}

LabelNameList check_node_label_names(std::span<const std::string_view> names) {
  return check_names(names);
}

// Applies the same rules and error messages as for a node's own labels, and drops the resulting
// list.
void check_label_filter_names(std::span<const std::string> names) { check_names(names); }

void check_label_filter_names(std::span<const std::string_view> names) { check_names(names); }

// Accepts ids in any order. For (7, 3, 5), the 3 shifts the 7 right, then the 5 shifts the 7 again
// and stops at the 3, leaving 3, 5, 7. The count must be checked first, as the sort writes into an
// array of fixed size.
NodeLabelSet check_node_label_ids(std::span<const uint32_t> ids) {
  if (ids.empty()) fail_empty_label_set();
  if (ids.size() > kMaxNodeLabels) fail_too_many_labels();
  std::array<uint32_t, kMaxNodeLabels> sorted{};
  const size_t n = ids.size();
  for (size_t i = 0; i < n; ++i) {
    // Insertion sort: at most ten values.
    const uint32_t v = ids[i];
    size_t j = i;
    for (; j > 0 && sorted[j - 1] > v; --j) sorted[j] = sorted[j - 1];
    sorted[j] = v;
  }
  // The reserved id is reported before any duplicate, so (5, 0, 5) names the 0.
  if (sorted[0] == 0) fail_reserved_label_id();
  // Sorting puts equal ids side by side, so comparing neighbours finds every duplicate: (5, 3, 5)
  // becomes 3, 5, 5 and reports 5.
  for (size_t i = 1; i < n; ++i) {
    if (sorted[i] == sorted[i - 1]) {
      throw EngineError::invalid_operation(
          fmt::format("node label set contains duplicate label ID {}", sorted[i]));
    }
  }
  return NodeLabelSet::from_sorted_unchecked(std::span<const uint32_t>(sorted.data(), n));
}

// Never reorders: (5, 3) and (3, 3) are both refused.
NodeLabelSet validate_node_label_set(std::span<const uint32_t> ids) {
  if (ids.empty()) fail_empty_label_set();
  // Readers bound the count before calling; an oversized list is still refused, not read past.
  if (ids.size() > kMaxNodeLabels) fail_too_many_labels();
  for (size_t i = 0; i < ids.size(); ++i) {
    // Tested before the order, so (5, 0) reports the reserved id and not the sorting rule.
    if (ids[i] == 0) fail_reserved_label_id();
    if (i > 0 && ids[i] <= ids[i - 1]) {
      throw EngineError::invalid_operation("node label IDs must be sorted ascending and unique");
    }
  }
  return NodeLabelSet::from_sorted_unchecked(ids);
}

// Keeps the ids in the order given, without a check for duplicates or 0; matching looks up each
// one separately and does not need them sorted.
ResolvedNodeLabelFilter ResolvedNodeLabelFilter::by_ids(LabelMatchMode mode,
                                                        std::span<const uint32_t> ids) {
  if (ids.size() > kMaxNodeLabels) {
    throw std::length_error(fmt::format("resolved label filter of {} ids exceeds capacity {}",
                                        ids.size(), kMaxNodeLabels));
  }
  ResolvedNodeLabelFilter f;
  f.state = ByIds;
  f.mode = mode;
  std::copy(ids.begin(), ids.end(), f.ids.begin());
  f.count = static_cast<uint8_t>(ids.size());
  return f;
}

std::span<const uint32_t> ResolvedNodeLabelFilter::id_span() const {
  // Checked again on reading, so that the span cannot reach past the ids array whatever count
  // holds.
  if (count > kMaxNodeLabels) {
    throw std::out_of_range(fmt::format("resolved label filter count {} exceeds capacity {}",
                                        count, kMaxNodeLabels));
  }
  return {ids.data(), count};
}

bool label_filter_matches(const ResolvedNodeLabelFilter& filter, const NodeLabelSet& labels) {
  if (filter.state == ResolvedNodeLabelFilter::MatchAllState) return true;
  if (filter.state == ResolvedNodeLabelFilter::MatchNoneState) return false;
  const auto wanted = filter.id_span();
  // For wanted ids 3 and 7 and a node labelled only 3, All fails and Any matches. With no wanted
  // ids, All matches every node and Any matches none.
  if (filter.mode == LabelMatchMode::All) {
    return std::all_of(wanted.begin(), wanted.end(),
                       [&](uint32_t id) { return labels.contains(id); });
  }
  return std::any_of(wanted.begin(), wanted.end(),
                     [&](uint32_t id) { return labels.contains(id); });
}

}  // namespace quarvelle
