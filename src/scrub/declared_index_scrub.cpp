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
#include "segment/property_index_layout.h"

namespace quarvelle {

namespace {

using EqualityGroup = std::pair<uint64_t, std::vector<uint64_t>>;
using RangePair = std::pair<NumericRangeSortKey, uint64_t>;

[[noreturn]] void corrupt(std::string message) { throw EngineError::corrupt_record(std::move(message)); }

uint64_t offset_of(uint64_t base, uint64_t stride, uint64_t i, const char* overflow) {
  uint64_t at;
  if (__builtin_mul_overflow(stride, i, &at) || __builtin_add_overflow(at, base, &at)) corrupt(overflow);
  return at;
}

std::vector<EqualityGroup> read_equality_sidecar(ByteSpan p) {
  using namespace equality_sidecar;
  const uint64_t groups = read_u64_at(p, kGroupCountAt);
  absl::btree_map<uint64_t, std::vector<uint64_t>> found;
  for (uint64_t g = 0; g < groups; ++g) {
    const uint64_t entry = offset_of(kGroupsAt, kGroupSize, g, "u64 offset overflow");
    const uint64_t hash = read_u64_at(p, entry + kHashAt);
    if (entry > UINT64_MAX - kIdCountAt) corrupt("u32 offset overflow");
    const uint64_t ids_at = read_u64_at(p, entry + kIdsOffsetAt);
    const uint32_t count = read_u32_at(p, entry + kIdCountAt);
    // The ids are back to back: each read starts where the last one ended, inside the payload.
    SegmentCursor id_run(p, ids_at);
    static_assert(kIdSize == sizeof(uint64_t));
    std::vector<uint64_t> ids;
    for (uint64_t k = 0; k < count; ++k) {
      const uint64_t id = id_run.read<uint64_t>();
      if (!ids.empty() && id <= ids.back()) {
        corrupt(fmt::format("secondary equality sidecar group {} node IDs are not strictly increasing", g));
      }
      ids.push_back(id);
    }
    // A later group with an equal hash replaces the earlier one.
    found[hash] = std::move(ids);
  }
  return {found.begin(), found.end()};
}

std::vector<RangePair> read_range_sidecar(ByteSpan p) {
  using namespace range_sidecar;
  static_assert(kKeySize == kNumericRangeSortKeySize);
  const uint64_t entries = read_u64_at(p, kCountAt);
  std::vector<RangePair> found;
  for (uint64_t j = 0; j < entries; ++j) {
    const uint64_t at = offset_of(kEntriesAt + kKeyAt, kEntrySize, j, "u64 offset overflow");
    const ByteSpan key = read_byte_slice_at(p, at, kNumericRangeSortKeySize);
    const NumericRangeSortKey decoded =
        decode_numeric_range_key(key.first<kNumericRangeSortKeySize>());
    found.emplace_back(
        decoded, read_u64_at(p, offset_of(kEntriesAt + kNodeIdAt, kEntrySize, j, "u64 offset overflow")));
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
    const ComponentKey key = ComponentKey::of(
        is_equality ? ComponentKind::NodePropertyEqualityIndex : ComponentKind::NodePropertyRangeIndex,
        d->index_id);
    // The scrub's own view: sidecars are opened here and dropped with it, never cached in the
    // views the database reads through.
    const std::optional<ComponentView> sidecar =
        open_component_view(view.components, nullptr, view.dir, key);
    if (!sidecar) {
      add(fmt::format("declared node-property {} index {} sidecar is missing", kind_word, d->index_id));
      continue;
    }
    const std::string label = fmt::format("declared node-property {} index {}", kind_word, d->index_id);
    try {
      if (is_equality) {
        std::vector<EqualityGroup> found = read_equality_sidecar(sidecar->bytes());
        std::vector<EqualityGroup> expected;
        if (auto it = equality.find(d->index_id); it != equality.end()) {
          expected.assign(it->second.begin(), it->second.end());
        }
        compare(label, expected, found, out);
      } else {
        std::vector<RangePair> found = read_range_sidecar(sidecar->bytes());
        std::vector<RangePair> expected;
        if (auto it = range.find(d->index_id); it != range.end()) expected = it->second;
        compare(label, expected, found, out);
      }
    } catch (const EngineError& e) {
      add(fmt::format("cannot read declared node-property {} index {} for semantic scrub: {}",
                      kind_word, d->index_id, e.display()));
    }
  }
}

}  // namespace quarvelle
