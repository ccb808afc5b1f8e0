#include "read/property_finds.h"

#include <algorithm>

#include "access/merged_read.h"
#include "access/posting_cursors.h"
#include "core/range_key.h"
#include "read/scan_support.h"

namespace quarvelle {

using namespace scan_support;

namespace {

std::unique_ptr<IdCursor> label_candidates(const SourceList& list, uint32_t label_id) {
  return std::make_unique<MergingIdCursor>(label_posting_cursors(list, label_id));
}

// Whether a record read back for a label's candidate still stands: it carries the label and no
// prune policy hides it.
bool record_stands(const NodeRecord& record, uint32_t label_id,
                   const std::optional<std::vector<PruneCutoff>>& cutoffs) {
  if (!record.labels.contains(label_id)) return false;
  return !(cutoffs && is_pruned(*cutoffs, record.labels, record.updated_at, record.weight));
}

// One accepted node of a range find, ordered by the value's sort key, then node id.
struct RangeHit {
  NumericRangeSortKey key;
  uint64_t node_id = 0;
  PropValue value;
};

bool hit_before(const RangeHit& a, const RangeHit& b) {
  if (a.key != b.key) return a.key < b.key;
  return a.node_id < b.node_id;
}

}  // namespace

std::optional<SecondaryIndexDeclaration> lookup_node_property_index(const ReadView& view,
                                                                    uint32_t label_id,
                                                                    std::string_view prop_key,
                                                                    SecondaryIndexKind kind) {
  SecondaryIndexTarget target;
  target.entity = SecondaryIndexTarget::Entity::NodeProperty;
  target.label_id = label_id;
  target.prop_key = std::string(prop_key);
  const SecondaryIndexDeclaration* found = view.sources->declaration_map.find(target, kind);
  if (found == nullptr) return std::nullopt;
  return *found;
}

// --- equality ---

std::vector<uint64_t> find_nodes_by_property_scan(const ReadView& view, uint32_t label_id,
                                                  std::string_view key, const PropValue& value) {
  return find_nodes_page(view, label_id, key, value, {}).ids;
}

IdPage find_nodes_page(const ReadView& view, uint32_t label_id, std::string_view key,
                       const PropValue& value, const IdPageRequest& request) {
  const SourceList list = source_list_of(view);
  const auto cutoffs = compile_view_cutoffs(view);
  auto cursor = label_candidates(list, label_id);
  if (!seek_after(*cursor, request.after)) return {};
  const BatchCheck check = [&](std::span<const uint64_t> batch, std::vector<uint64_t>& out,
                               uint64_t want) -> size_t {
    const auto records = merged_node_records(list, batch);
    for (size_t i = 0; i < batch.size(); ++i) {
      const std::optional<NodeRecord>& record = records[i];
      if (!record || !record_stands(*record, label_id, cutoffs)) continue;
      const PropValue* stored = record->props.find(key);
      if (stored == nullptr || !prop_values_equal(*stored, value)) continue;
      out.push_back(batch[i]);
      if (out.size() >= want) return i + 1;
    }
    return batch.size();
  };
  const std::optional<uint64_t> limit = request.effective_limit();
  std::vector<uint64_t> ids;
  collect_ids(*cursor, limit ? std::optional(saturating_add(*limit, 1)) : std::nullopt, &check, ids);
  return cut_exact_page(std::move(ids), limit);
}

// --- numeric ranges ---

RangePage find_nodes_in_range(const ReadView& view, uint32_t label_id, std::string_view key,
                              const std::optional<RangeBound>& lower,
                              const std::optional<RangeBound>& upper,
                              const RangePageRequest& request) {
  std::optional<PropValue> resume;
  if (request.after) resume = request.after->value;
  if (validate_range_query_bounds(lower, upper, resume).empty) return {};
  // No declared range index serves reads yet: the scan answers every request.
  return find_nodes_in_range_scan(view, label_id, key, lower, upper, request);
}

RangePage find_nodes_in_range_scan(const ReadView& view, uint32_t label_id, std::string_view key,
                                   const std::optional<RangeBound>& lower,
                                   const std::optional<RangeBound>& upper,
                                   const RangePageRequest& request) {
  const SourceList list = source_list_of(view);
  const auto cutoffs = compile_view_cutoffs(view);
  const uint64_t limit = request.limit.value_or(0);  // 0: no limit
  const uint64_t target = limit != 0 ? saturating_add(limit, 1) : kU64Max;
  std::optional<NumericRangeSortKey> cursor_key;
  if (request.after) cursor_key = encode_numeric_range_key(request.after->value);

  // A limited call keeps the target's smallest hits in a max-heap (largest on top); an
  // unlimited one keeps them all. Either way the order comes from one sort at the end.
  std::vector<RangeHit> hits;
  const auto keep = [&](RangeHit hit) {
    if (limit == 0) {
      hits.push_back(std::move(hit));
      return;
    }
    if (hits.size() == target && !hit_before(hit, hits.front())) return;
    hits.push_back(std::move(hit));
    std::push_heap(hits.begin(), hits.end(), hit_before);
    if (hits.size() > target) {
      std::pop_heap(hits.begin(), hits.end(), hit_before);
      hits.pop_back();
    }
  };

  // Every listed node is examined: range order is not id order, so no early stop.
  auto candidates = label_candidates(list, label_id);
  std::vector<uint64_t> batch(kUnlimitedBatch);
  while (candidates->valid()) {
    const size_t n = candidates->fill(batch);
    const auto records = merged_node_records(list, std::span<const uint64_t>(batch.data(), n));
    for (size_t i = 0; i < n; ++i) {
      const std::optional<NodeRecord>& record = records[i];
      if (!record || !record_stands(*record, label_id, cutoffs)) continue;
      const PropValue* stored = record->props.find(key);
      if (stored == nullptr || compare_numeric_exact(*stored, lower, upper) != RangeVerdict::Inside) {
        continue;
      }
      const std::optional<NumericRangeSortKey> value_key = encode_numeric_range_key(*stored);
      if (!value_key) continue;
      if (cursor_key && (*value_key < *cursor_key ||
                         (*value_key == *cursor_key && batch[i] <= request.after->node_id))) {
        continue;
      }
      keep(RangeHit{*value_key, batch[i], *stored});
    }
  }
  std::sort(hits.begin(), hits.end(), hit_before);

  RangePage page;
  const size_t shown = limit != 0 ? static_cast<size_t>(std::min<uint64_t>(hits.size(), limit)) : hits.size();
  page.ids.reserve(shown);
  for (size_t i = 0; i < shown; ++i) page.ids.push_back(hits[i].node_id);
  if (limit != 0 && hits.size() > limit) {
    page.next = RangeCursor{hits[shown - 1].value, hits[shown - 1].node_id};
  }
  return page;
}

}  // namespace quarvelle
