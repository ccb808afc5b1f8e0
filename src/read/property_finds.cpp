#include "read/property_finds.h"

#include <algorithm>
#include <queue>
#include <tuple>
#include <variant>

#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include "core/interrupt.h"
#include "access/decided_ids.h"
#include "access/merged_read.h"
#include "access/posting_cursors.h"
#include "core/range_key.h"
#include "memtable/memtable_index_probe.h"
#include "read/node_candidates.h"
#include "read/property_index_probes.h"
#include "read/scan_support.h"
#include "segment/node_reads.h"
#include "segment/property_probes.h"
#include "segment/sidecar_caches.h"

namespace quarvelle {

using namespace scan_support;

namespace {

std::unique_ptr<IdCursor> label_candidate_cursor(const SourceList& list, uint32_t label_id) {
  return std::make_unique<MergingIdCursor>(label_posting_cursors(list, label_id));
}

// Whether a node read back for a label's candidate still stands: it carries the label and no
// prune policy hides it.
bool node_stands(const NodePropertyRead& node, uint32_t label_id,
                 const std::optional<std::vector<PruneCutoff>>& cutoffs) {
  if (!node.labels.contains(label_id)) return false;
  return !(cutoffs && is_pruned(*cutoffs, node.labels, node.updated_at, node.weight));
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

std::optional<SecondaryIndexDeclaration> declared_index(const ReadView& view,
                                                        SecondaryIndexTarget::Entity entity,
                                                        uint32_t label_id,
                                                        std::string_view prop_key,
                                                        SecondaryIndexKind kind) {
  SecondaryIndexTarget target;
  target.entity = entity;
  target.label_id = label_id;
  target.prop_key = std::string(prop_key);
  const SecondaryIndexDeclaration* found = view.sources->declaration_map.find(target, kind);
  if (found == nullptr) return std::nullopt;
  return *found;
}

bool ready(const std::optional<SecondaryIndexDeclaration>& declaration) {
  return declaration && declaration->state == SecondaryIndexState::Ready;
}

// The segments' candidates are checked one segment after another, each against a record table
// where they lie far apart: their rows, and then their records, are asked of memory for every
// segment before the check starts, so that the misses overlap instead of queueing.
void prefetch_segment_candidates(const SourceList& list, const EqualityCandidates& c) {
  const size_t lists = c.older_count();
  const size_t first = lists - std::min(lists, list.segments.size());
  // The row each id was guessed at, found once for both passes.
  absl::InlinedVector<uint64_t, 64> rows(c.older.size());
  const auto rows_of = [&](size_t k) {
    const size_t from = k == 0 ? 0 : c.older_ends[k - 1];
    return std::span<uint64_t>(rows.data() + from, c.older_ends[k] - from);
  };
  for (size_t k = first; k < lists; ++k) {
    prefetch_node_record_rows(*list.segments[k - first], c.older_list(k), rows_of(k));
  }
  for (size_t k = first; k < lists; ++k) {
    prefetch_guessed_node_records(*list.segments[k - first], c.older_list(k), rows_of(k));
  }
}

// The segments' candidates that the segment listing them decides, listing by listing; each id
// is decided by at most one source.
SegmentDecidedIds segment_decided_candidates(const SourceList& list, const EqualityCandidates& c) {
  const size_t lists = c.older_count();
  const size_t segments = std::min(lists, list.segments.size());
  SegmentDecidedIds out;
  if (segments == 0) return out;
  const size_t first = lists - segments;
  const size_t from = first == 0 ? 0 : c.older_ends[first - 1];
  const std::span<const uint64_t> ids = std::span<const uint64_t>(c.older).subspan(from);
  absl::InlinedVector<size_t, 8> ends;
  for (size_t k = first; k < lists; ++k) ends.push_back(c.older_ends[k] - from);
  ListingVerdicts decided;
  const size_t first_source = list.memtable_count();
  decided_node_listings(list, first_source, ids, ends, decided);
  out.ids.reserve(ids.size());
  size_t at = 0;
  for (size_t k = 0; k < ends.size(); ++k) {
    const size_t kept = out.ids.size();
    for (; at < ends[k]; ++at) {
      if (decided[at]) out.ids.push_back(ids[at]);
    }
    if (out.ids.size() == kept) continue;
    out.ends.push_back(out.ids.size());
    out.sources.push_back(first_source + k);
  }
  return out;
}

// --- the range index path ---

// Candidates a range reader fetches per refill, and the size of a batch checked with one record
// read: a limited page fetches about four entries per wanted hit.
uint64_t range_chunk_size(uint64_t limit) {
  if (limit == 0) return 512;
  return std::clamp<uint64_t>(saturating_mul(limit, 4), 64, kMaxChunk);
}

// Why the index path gave way: a source without a usable sidecar (no error) or a failed read.
struct RangeAbandon {
  std::optional<EngineError> error;
};

struct RangeIndexHit {
  uint64_t node_id = 0;
  // The value as the node stores it; absent for a hit its listing decided, whose value is read
  // only if it ends a page.
  std::optional<PropValue> value;
};

// A candidate of the merge and the reader (source) that listed it.
struct RangeCandidate {
  RangePostingKey posting;
  size_t reader = 0;
};

// The page from the Ready range index `index_id`, or why a reader could not serve it. Errors of
// the record reads that check the candidates are thrown.
std::variant<RangePage, RangeAbandon> range_index_page(const ReadView& view, uint32_t label_id,
                                                       uint64_t index_id, std::string_view key,
                                                       const std::optional<RangeBound>& lower,
                                                       const std::optional<RangeBound>& upper,
                                                       const RangePageRequest& request) {
  const SourceList list = source_list_of(view);
  const EncodedRangeBounds bounds = encode_range_bounds(lower, upper);
  std::optional<RangePostingKey> cursor;
  if (request.after) {
    cursor = RangePostingKey{encode_numeric_range_key(check_range_bound_value(request.after->value)),
                             request.after->node_id};
  }
  const auto cutoffs = compile_view_cutoffs(view);
  const uint64_t limit = request.limit.value_or(0);  // 0: no limit
  const uint64_t target = limit != 0 ? saturating_add(limit, 1) : kMaxU64;
  const uint64_t chunk = range_chunk_size(limit);

  std::vector<RangeSource> readers =
      range_index_readers(view, index_id, IndexEntity::NodeProperty, bounds, chunk, cursor);

  // Smallest (key, node id) first; equal entries of several sources by reader, newest first.
  struct HeapEntry {
    NumericRangeSortKey key;
    uint64_t node_id = 0;
    size_t reader = 0;
  };
  // The queue keeps the greatest on top, so "after" ranks the smaller entry higher.
  const auto after = [](const HeapEntry& a, const HeapEntry& b) {
    const std::strong_ordering c = a.key <=> b.key;
    if (c != 0) return c > 0;
    if (a.node_id != b.node_id) return a.node_id > b.node_id;
    return a.reader > b.reader;
  };
  std::priority_queue<HeapEntry, std::vector<HeapEntry>, decltype(after)> heap(after);
  std::optional<RangeAbandon> abandon;
  // One step of reader r; false once the index path is abandoned.
  const auto step = [&](size_t r) {
    try {
      const RangeStep s = readers[r].next();
      if (s.kind == RangeStepKind::Item) heap.push(HeapEntry{s.item.key, s.item.entity_id, r});
      if (s.kind == RangeStepKind::Unavailable) abandon = RangeAbandon{};
    } catch (const EngineError& e) {
      abandon = RangeAbandon{e};
    }
    return !abandon;
  };

  // The entry popped last. A node's listings in several sources that can stand are all under
  // its newest value, the one key a check accepts it under (a listing it decides is that value;
  // a checked one must match it), so they are the same (key, id) and leave the merge one after
  // the other: the first is taken and its repeats are passed over, which no other listing of the
  // node can undercut.
  std::optional<RangePostingKey> popped;
  std::vector<RangeIndexHit> hits;
  std::vector<RangeCandidate> batch;
  std::vector<uint64_t> batch_ids;
  // Whether each candidate of the batch is decided by the segment that listed it. Such a
  // segment's sidecar was written from its records, so the node's newest value is the one the
  // entry was listed under (inside the bounds, as the reader walked only those keys) and the
  // node carries the label; without prune policies nothing else can hide it.
  std::vector<bool> decided;
  // (id, batch position) of the candidates each segment reader listed, so that each reader's ids
  // are sorted on their own: a few short sorts instead of one over the whole batch.
  std::vector<std::vector<std::pair<uint64_t, size_t>>> by_reader(readers.size());
  std::vector<uint64_t> reader_ids;
  std::vector<bool> reader_decided;
  const size_t memtables = list.memtable_count();
  const auto decide_batch = [&] {
    decided.assign(batch.size(), false);
    if (cutoffs) return;
    for (auto& listed : by_reader) listed.clear();
    for (size_t i = 0; i < batch.size(); ++i) {
      if (batch[i].reader >= memtables) {
        by_reader[batch[i].reader].emplace_back(batch[i].posting.entity_id, i);
      }
    }
    for (size_t r = memtables; r < readers.size(); ++r) {
      std::vector<std::pair<uint64_t, size_t>>& listed = by_reader[r];
      if (listed.empty()) continue;
      std::sort(listed.begin(), listed.end());
      reader_ids.clear();
      for (const auto& [id, at] : listed) reader_ids.push_back(id);
      decided_node_ids(list, r, reader_ids, reader_decided);
      for (size_t k = 0; k < listed.size(); ++k) {
        if (reader_decided[k]) decided[listed[k].second] = true;
      }
    }
  };
  // Accepts, in range order, the candidates whose node's newest value is still the one the
  // candidate was indexed under and lies inside the bounds.
  const auto check_batch = [&] {
    decide_batch();
    batch_ids.clear();
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!decided[i]) batch_ids.push_back(batch[i].posting.entity_id);
    }
    std::vector<std::optional<NodePropertyRead>> nodes;
    if (!batch_ids.empty()) nodes = merged_node_properties(list, batch_ids, key);
    hits.reserve(hits.size() + batch.size());
    size_t read = 0;
    for (size_t i = 0; i < batch.size() && hits.size() < target; ++i) {
      const RangePostingKey& c = batch[i].posting;
      if (decided[i]) {
        hits.push_back(RangeIndexHit{c.entity_id, {}});
        continue;
      }
      const std::optional<NodePropertyRead>& node = nodes[read++];
      if (!node || !node->value || !node_stands(*node, label_id, cutoffs)) continue;
      const PropValue* stored = &*node->value;
      const std::optional<NumericRangeSortKey> value_key = encode_numeric_range_key(*stored);
      // An older source still lists the node under a value it no longer holds.
      if (!value_key || *value_key != c.key) continue;
      if (compare_numeric_exact(*stored, lower, upper) != RangeVerdict::Inside) continue;
      hits.push_back(RangeIndexHit{c.entity_id, *stored});
    }
    batch.clear();
  };

  for (size_t r = 0; r < readers.size(); ++r) {
    if (!step(r)) return *abandon;
  }
  while (hits.size() < target) {
    check_interrupt();
    if (heap.empty()) {
      if (!batch.empty()) check_batch();
      break;
    }
    const auto [entry_key, node_id, r] = heap.top();  // copied: the pop below frees it
    heap.pop();
    if (!step(r)) return *abandon;
    const RangePostingKey posting{entry_key, node_id};
    if (popped && *popped == posting) continue;
    popped = posting;
    batch.push_back(RangeCandidate{posting, r});
    if (batch.size() >= chunk) check_batch();
  }

  RangePage page;
  const size_t shown = limit != 0 ? static_cast<size_t>(std::min<uint64_t>(hits.size(), limit))
                                  : hits.size();
  page.ids.reserve(shown);
  for (size_t i = 0; i < shown; ++i) page.ids.push_back(hits[i].node_id);
  if (limit != 0 && hits.size() > limit) {
    RangeIndexHit& last = hits[shown - 1];
    if (!last.value) {
      // Decided by its segment: the value there is the newest one.
      const uint64_t id[] = {last.node_id};
      std::optional<NodePropertyRead> node = std::move(merged_node_properties(list, id, key)[0]);
      if (!node || !node->value) {
        throw EngineError::corrupt_record(fmt::format(
            "node {} is listed by a range index but holds no value of its key", last.node_id));
      }
      last.value = std::move(node->value);
    }
    page.next = RangeCursor{std::move(*last.value), last.node_id};
  }
  return page;
}

}  // namespace

std::optional<SecondaryIndexDeclaration> lookup_node_property_index(const ReadView& view,
                                                                    uint32_t label_id,
                                                                    std::string_view prop_key,
                                                                    SecondaryIndexKind kind) {
  return declared_index(view, SecondaryIndexTarget::Entity::NodeProperty, label_id, prop_key, kind);
}

std::optional<SecondaryIndexDeclaration> find_edge_property_index_declaration(
    const ReadView& view, uint32_t edge_label_id, std::string_view prop_key,
    SecondaryIndexKind kind) {
  return declared_index(view, SecondaryIndexTarget::Entity::EdgeProperty, edge_label_id, prop_key,
                        kind);
}

// --- equality ---

PropertyFind find_nodes_by_property(const ReadView& view, uint32_t label_id, std::string_view key,
                                    const PropValue& value, const IdPageRequest& request) {
  const auto declaration =
      lookup_node_property_index(view, label_id, key, SecondaryIndexKind::Equality);
  PropertyFind out;
  if (ready(declaration)) {
    PropertyIndexFind found =
        find_nodes_by_property_index(view, label_id, declaration->index_id, key, value, request);
    out.report = std::move(found.report);
    if (found.page) {
      out.page = std::move(*found.page);
      return out;
    }
  }
  out.page = find_nodes_page(view, label_id, key, value, request);
  return out;
}

PropertyIndexFind find_nodes_by_property_index(const ReadView& view, uint32_t label_id,
                                               uint64_t index_id, std::string_view key,
                                               const PropValue& value,
                                               const IdPageRequest& request) {
  EqualityProbeOutcome probe = equality_sidecar_candidates(view, index_id, key, value);
  PropertyIndexFind out;
  out.report = std::move(probe.report);
  if (!probe.candidates) return out;
  EqualityCandidates& c = *probe.candidates;
  const SourceList list = source_list_of(view);
  prefetch_segment_candidates(list, c);
  const auto cutoffs = compile_view_cutoffs(view);
  // A prune policy reads more of a record than the deciding segment's check does.
  const SegmentDecidedIds decided = cutoffs ? SegmentDecidedIds{} : segment_decided_candidates(list, c);
  // A probe lists a few ids per source: they are checked as one ascending list rather than
  // merged through a cursor per source.
  std::vector<uint64_t> all = c.take_all();
  const std::span<const uint64_t> trusted = c.active;
  auto from = all.begin();
  if (request.after) {
    if (*request.after == kMaxU64) {
      out.page = IdPage{};
      return out;
    }
    from = std::upper_bound(all.begin(), all.end(), *request.after);
  }
  const std::optional<uint64_t> limit = request.effective_limit();
  const uint64_t want = limit ? saturating_add(*limit, 1) : kMaxU64;
  // A limited page checks a batch about four times what it still wants at a time.
  const size_t batch = batch_size_for(limit ? std::optional(want) : std::nullopt);
  AcceptedIds ids;
  ids.reserve(reservation_for(limit ? std::optional(want) : std::nullopt,
                              static_cast<uint64_t>(all.end() - from)));
  while (from != all.end() && ids.size() < want) {
    check_interrupt();
    const size_t n = std::min(batch, static_cast<size_t>(all.end() - from));
    accept_property_candidates(list, std::span<const uint64_t>(&*from, n), trusted, decided,
                               label_id, key, value, cutoffs, want, ids);
    from += static_cast<std::ptrdiff_t>(n);
  }
  // The answer is a part of the candidates, so their buffer holds it without another block.
  all.assign(ids.begin(), ids.end());
  out.page = cut_exact_page(std::move(all), limit);
  return out;
}

void accept_property_candidates(const SourceList& list, std::span<const uint64_t> candidates,
                                std::span<const uint64_t> trusted,
                                const SegmentDecidedIds& decided, uint32_t label_id,
                                std::string_view key, const PropValue& value,
                                const std::optional<std::vector<PruneCutoff>>& cutoffs,
                                uint64_t want, AcceptedIds& accepted) {
  // The active memtable is the newest source and its postings follow its newest versions; only
  // a prune policy needs what its record says. Both lists ascend, so one walk tells them apart.
  auto is_trusted = [&, at = trusted.begin()](uint64_t id) mutable {
    if (cutoffs) return false;
    at = std::lower_bound(at, trusted.end(), id);
    return at != trusted.end() && *at == id;
  };
  // A find checks a few candidates per call: the lists stay on the stack.
  absl::InlinedVector<StoredMatch, 64> settled(candidates.size(), StoredMatch::Unread);
  if (!cutoffs && !decided.empty() && !candidates.empty()) {
    // The batch's candidates each segment decides, found by one walk of the two ascending lists
    // per segment: their ids and positions in the batch, grouped by segment.
    absl::InlinedVector<uint64_t, 32> group_ids;
    absl::InlinedVector<size_t, 32> group_at;
    struct Group {
      size_t from = 0;  // in group_ids
      size_t to = 0;
      size_t source = 0;
    };
    absl::InlinedVector<Group, 8> groups;
    for (size_t k = 0; k < decided.sources.size(); ++k) {
      const std::span<const uint64_t> listing = decided.listing(k);
      auto d = std::lower_bound(listing.begin(), listing.end(), candidates.front());
      size_t i = 0;
      const size_t from = group_ids.size();
      while (d != listing.end() && i < candidates.size()) {
        if (*d < candidates[i]) {
          ++d;
        } else if (candidates[i] < *d) {
          ++i;
        } else {
          group_ids.push_back(*d++);
          group_at.push_back(i++);
        }
      }
      if (group_ids.size() > from) groups.push_back(Group{from, group_ids.size(), decided.sources[k]});
    }
    // Segments are read in the order of their smallest candidate, so that of two damaged
    // records the smaller id's is the one reported.
    std::sort(groups.begin(), groups.end(),
              [&](const Group& a, const Group& b) { return group_at[a.from] < group_at[b.from]; });
    absl::InlinedVector<StoredMatch, 32> matches(group_ids.size());
    for (const Group& g : groups) {
      const size_t n = g.to - g.from;
      match_decided_nodes(list, g.source, std::span<const uint64_t>(group_ids.data() + g.from, n),
                          label_id, key, value, std::span<StoredMatch>(matches.data() + g.from, n));
      for (size_t j = g.from; j < g.to; ++j) settled[group_at[j]] = matches[j];
    }
  }
  absl::InlinedVector<uint64_t, 32> to_check;
  to_check.reserve(candidates.size());
  absl::InlinedVector<bool, 64> trusted_at(candidates.size(), false);
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (settled[i] != StoredMatch::Unread) continue;
    if (is_trusted(candidates[i])) {
      trusted_at[i] = true;
    } else {
      to_check.push_back(candidates[i]);
    }
  }
  std::vector<std::optional<NodePropertyRead>> nodes;
  if (!to_check.empty()) nodes = merged_node_properties(list, to_check, key);
  size_t read = 0;
  for (size_t i = 0; i < candidates.size() && accepted.size() < want; ++i) {
    if (settled[i] == StoredMatch::Rejected) continue;
    if (settled[i] == StoredMatch::Unread && !trusted_at[i]) {
      const std::optional<NodePropertyRead>& node = nodes[read++];
      if (!node || !node->value || !node_stands(*node, label_id, cutoffs)) continue;
      if (!prop_values_equal(*node->value, value)) continue;
    }
    accepted.push_back(candidates[i]);
  }
}

std::vector<uint64_t> find_nodes_by_property_scan(const ReadView& view, uint32_t label_id,
                                                  std::string_view key, const PropValue& value) {
  return find_nodes_page(view, label_id, key, value, {}).ids;
}

IdPage find_nodes_page(const ReadView& view, uint32_t label_id, std::string_view key,
                       const PropValue& value, const IdPageRequest& request) {
  // The label's nodes, each checked against the record of the source deciding it only.
  const uint32_t labels[] = {label_id};
  const NormalizedNodeFilter filter = NormalizedNodeFilter::property_equals(std::string(key), value);
  NodeCandidateCheck check;
  check.label_filter = ResolvedNodeLabelFilter::by_ids(LabelMatchMode::All, labels);
  check.filter = &filter;
  const auto cutoffs = compile_view_cutoffs(view);
  return read_label_candidates(source_list_of(view), check, labels, request, false,
                               cutoff_span(cutoffs))
      .page;
}

// --- numeric ranges ---

RangeFind find_nodes_in_range(const ReadView& view, uint32_t label_id, std::string_view key,
                              const std::optional<RangeBound>& lower,
                              const std::optional<RangeBound>& upper,
                              const RangePageRequest& request) {
  std::optional<PropValue> resume;
  if (request.after) resume = request.after->value;
  if (validate_range_query_bounds(lower, upper, resume).empty) return {};
  const auto declaration = lookup_node_property_index(view, label_id, key, SecondaryIndexKind::Range);
  RangeFind out;
  if (ready(declaration)) {
    auto found =
        range_index_page(view, label_id, declaration->index_id, key, lower, upper, request);
    if (auto* page = std::get_if<RangePage>(&found)) {
      out.page = std::move(*page);
      return out;
    }
    // The declaration is Ready and what the reader saw never is, so this is always a report
    // unless the view's declarations disagree with its map.
    out.report = range_index_state_report(view.sources->declarations, declaration->index_id,
                                          std::get<RangeAbandon>(found).error);
  }
  out.page = find_nodes_in_range_scan(view, label_id, key, lower, upper, request);
  return out;
}

RangePage find_nodes_in_range_scan(const ReadView& view, uint32_t label_id, std::string_view key,
                                   const std::optional<RangeBound>& lower,
                                   const std::optional<RangeBound>& upper,
                                   const RangePageRequest& request) {
  const SourceList list = source_list_of(view);
  const auto cutoffs = compile_view_cutoffs(view);
  const uint64_t limit = request.limit.value_or(0);  // 0: no limit
  const uint64_t target = limit != 0 ? saturating_add(limit, 1) : kMaxU64;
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
  auto candidates = label_candidate_cursor(list, label_id);
  std::vector<uint64_t> batch(kUnlimitedBatch);
  while (candidates->valid()) {
    check_interrupt_now();
    const size_t n = candidates->fill(batch);
    const auto nodes = merged_node_properties(list, std::span<const uint64_t>(batch.data(), n), key);
    for (size_t i = 0; i < n; ++i) {
      const std::optional<NodePropertyRead>& node = nodes[i];
      if (!node || !node->value || !node_stands(*node, label_id, cutoffs)) continue;
      const PropValue* stored = &*node->value;
      if (compare_numeric_exact(*stored, lower, upper) != RangeVerdict::Inside) continue;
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
