// The declared node-property index step of the semantic scrub: each ready node-property index's
// sidecar in this segment, read back and compared with what the node records say it must hold.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/range_key.h"
#include "core/text_form.h"
#include "scrub/node_semantics.h"
#include "segment/property_sidecar_checks.h"
#include "segment/sidecar_caches.h"

namespace quarvelle {

namespace {

using EqualityGroup = std::pair<uint64_t, std::vector<uint64_t>>;
using RangePair = std::pair<NumericRangeSortKey, uint64_t>;

// Both readers run on a payload that passed its full check, so the hashes strictly increase
// (the groups come out in hash order, none repeated) and every read lies inside the payload;
// the reads stay checked all the same.
std::vector<EqualityGroup> read_equality_sidecar(ByteSpan p) {
  const EqualitySidecarHeader header = parse_equality_sidecar_header(p);
  std::vector<EqualityGroup> found;
  found.reserve(header.group_count);
  for (uint64_t g = 0; g < header.group_count; ++g) {
    const EqualitySidecarGroup group =
        read_equality_sidecar_group(p, header.groups_end, equality_sidecar_entry_offset(g));
    std::vector<uint64_t> ids;
    ids.reserve(group.posting_count);
    for (uint64_t k = 0; k < group.posting_count; ++k) {
      ids.push_back(equality_sidecar_posting(p, group, k));
    }
    found.emplace_back(equality_sidecar_value_hash(p, g), std::move(ids));
  }
  return found;
}

std::vector<RangePair> read_range_sidecar(ByteSpan p) {
  const uint64_t entries = parse_range_sidecar_header(p);
  std::vector<RangePair> found;
  found.reserve(entries);
  for (uint64_t j = 0; j < entries; ++j) {
    const RangeSidecarEntry e = range_sidecar_entry(p, j);
    found.emplace_back(e.key, e.id);
  }
  return found;
}

std::string element_text(const EqualityGroup& g) {
  std::string ids;
  for (size_t i = 0; i < g.second.size(); ++i) {
    if (i > 0) ids += ", ";
    ids += std::to_string(g.second[i]);
  }
  return fmt::format("({}, [{}])", g.first, ids);
}

std::string element_text(const RangePair& r) {
  std::string out = "(NumericRangeSortKey(";
  append_byte_list(out, r.first.bytes);
  out += fmt::format("), {})", r.second);
  return out;
}

template <typename T>
void compare(const std::string& label, const std::vector<T>& expected, const std::vector<T>& found,
             ScrubFindings& out) {
  if (expected == found) return;
  const size_t shorter = std::min(expected.size(), found.size());
  size_t j = 0;
  while (j < shorter && expected[j] == found[j]) ++j;
  auto at = [&](const std::vector<T>& list) {
    return j < list.size() ? fmt::format("Some({})", element_text(list[j])) : std::string("None");
  };
  out.push_back({std::string(kNodeSemanticLabel), ScrubFindingKind::SemanticMismatch,
                 fmt::format("{} mismatch: expected {} entries, found {}; first mismatch at {} "
                             "expected {}, found {}",
                             label, expected.size(), found.size(), j, at(expected), at(found))});
}

// What a semantic scrub says of a sidecar it could not read: missing when the segment records
// none or its file is gone, otherwise why its component was refused (a body that does not match
// its digest reads as no sidecar to queries, but it is there and damaged).
std::string no_sidecar_detail(const SegmentView& view, const SecondaryIndexDeclaration& d,
                              const std::string& label, const char* kind_word) {
  const ComponentAvailability verdict = component_status(
      view.components, sidecar_component_key(d.index_id, IndexEntity::NodeProperty, d.kind));
  if (verdict.state == ComponentAvailability::State::Missing) {
    return fmt::format("{} sidecar is missing", label);
  }
  return fmt::format("cannot read declared node-property {} index {} for semantic scrub: {}",
                     kind_word, d.index_id,
                     verdict.reason.empty() ? component_availability_text(verdict) : verdict.reason);
}

}  // namespace

void scrub_declared_property_indexes(const SegmentView& view,
                                     std::span<const SecondaryIndexDeclaration* const> selected,
                                     const NodeEqualityExpectations& equality,
                                     const NodeRangeExpectations& range, ScrubFindings& out) {
  auto add = [&](std::string detail) {
    out.push_back({std::string(kNodeSemanticLabel), ScrubFindingKind::SemanticMismatch, std::move(detail)});
  };
  for (const SecondaryIndexDeclaration* d : selected) {
    const bool is_equality = d->kind == SecondaryIndexKind::Equality;
    const char* kind_word = is_equality ? "equality" : "range";
    // The scrub's own view of the segment: the sidecar is validated, cached and, when damaged,
    // marked failed there only, never in the views the database reads through.
    const std::string label = fmt::format("declared node-property {} index {}", kind_word, d->index_id);
    try {
      if (is_equality) {
        const std::optional<std::vector<EqualityGroup>> found = acquire_fully_validated_sidecar(
            view, d->index_id, IndexEntity::NodeProperty, d->kind, read_equality_sidecar);
        if (!found) {
          add(no_sidecar_detail(view, *d, label, kind_word));
          continue;
        }
        std::vector<EqualityGroup> expected;
        if (auto it = equality.find(d->index_id); it != equality.end()) {
          expected.assign(it->second.begin(), it->second.end());
        }
        compare(label, expected, *found, out);
      } else {
        const std::optional<std::vector<RangePair>> found = acquire_fully_validated_sidecar(
            view, d->index_id, IndexEntity::NodeProperty, d->kind, read_range_sidecar);
        if (!found) {
          add(no_sidecar_detail(view, *d, label, kind_word));
          continue;
        }
        std::vector<RangePair> expected;
        if (auto it = range.find(d->index_id); it != range.end()) expected = it->second;
        compare(label, expected, *found, out);
      }
    } catch (const EngineError& e) {
      add(fmt::format("cannot read declared node-property {} index {} for semantic scrub: {}",
                      kind_word, d->index_id, e.display()));
    }
  }
}

}  // namespace quarvelle
