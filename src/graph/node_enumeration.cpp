/*
 * Turns a read view into the ascending, distinct list of its visible nodes, and maps such a list
 * back to positions. The dispatcher picks one of three ways to gather candidate ids: a sweep of
 * all sources, a union over the labels in use, or a heap merge of label postings. The sweep and
 * the merge only propose ids; both hand them in ascending batches to one shared metadata check,
 * which decides and appends. That append order is what keeps their output sorted.
 */
#include "graph/node_enumeration.h"

#include <algorithm>
#include <queue>
#include <tuple>
#include <type_traits>

#include "core/interrupt.h"
#include "access/graph_sweeps.h"
#include "access/label_postings.h"
#include "access/merged_read.h"
#include "access/posting_cursors.h"
#include "read/label_scans.h"

namespace quarvelle {

namespace {

// Candidates checked per metadata read.
constexpr size_t kCheckBatch = 256;
// Ids that lie within this many slots per listed node use the flat table.
constexpr uint64_t kDenseSpread = 4;
constexpr uint64_t kDenseSlack = 1024;

void sort_unique(std::vector<uint64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// The labels whose postings a label filter reads: all of them in mode any; in mode all only the
// one the sources list least (the lower id on ties), since every match carries it anyway.
std::vector<uint32_t> labels_to_scan(const SourceList& list, const ResolvedLabelFilter& filter) {
  const std::span<const uint32_t> labels = filter.labels.ids();
  // An empty label list leaves here too, so front() below has an element to read.
  if (filter.mode == LabelFilterMode::Any || labels.size() <= 1) {
    return std::vector<uint32_t>(labels.begin(), labels.end());
  }
  uint32_t best = labels.front();
  uint64_t best_count = std::numeric_limits<uint64_t>::max();
  for (const uint32_t label : labels) {
    // The count only steers cost: a poor choice means more candidates to check, not a different
    // result, because the whole filter is tested on each candidate later.
    const uint64_t n = node_label_listing_count(list, label);
    if (n < best_count || (n == best_count && label < best)) {
      best = label;
      best_count = n;
    }
  }
  return {best};
}

}  // namespace

std::vector<uint64_t> list_visible_node_ids(const ReadView& view, const ResolvedLabelFilter& filter,
                                            PruneCutoffs cutoffs) {
  switch (filter.kind) {
    case ResolvedLabelFilter::Kind::NoMatch:
      return {};
    case ResolvedLabelFilter::Kind::Unfiltered:
      // The labels-in-use path takes no cutoffs and lets the label scan read the clock itself, so
      // the caller's own cutoffs can only be applied by the sweep.
      if (cutoffs) return visible_node_ids_from_all_sources(view, filter, cutoffs);
      return visible_node_ids_from_labels_in_use(view);
    case ResolvedLabelFilter::Kind::Labels:
      break;
  }
  return visible_node_ids_from_label_postings(view, filter, cutoffs);
}

std::vector<uint64_t> visible_node_ids_from_all_sources(const ReadView& view,
                                                        const ResolvedLabelFilter& filter,
                                                        PruneCutoffs cutoffs) {
  if (filter.kind == ResolvedLabelFilter::Kind::NoMatch) return {};
  const SourceList list = source_list_of(view);
  std::vector<uint64_t> candidates = node_ids_of_all_sources(list);
  // Several sources may know the same node; without this step it would be returned once per
  // source, and the output would lose its ascending order.
  sort_unique(candidates);
  std::vector<uint64_t> out;
  out.reserve(candidates.size());
  for (size_t at = 0; at < candidates.size(); at += kCheckBatch) {
    check_interrupt_now();
    // The last batch may be short: 600 candidates are checked as 256, 256 and 88.
    const size_t n = std::min(kCheckBatch, candidates.size() - at);
    keep_live_matching_nodes(list, std::span<const uint64_t>(candidates).subspan(at, n), cutoffs,
                             filter, out);
  }
  return out;
}

std::vector<uint64_t> visible_node_ids_from_labels_in_use(const ReadView& view) {
  const std::vector<uint32_t> labels = node_labels_in_use(source_list_of(view));
  // A single label's list is already ascending and distinct, so the copy and sort are skipped.
  if (labels.size() == 1) return visible_node_ids_with_label(view, labels.front());
  // Every node carries at least one label, so the labels in use reach every node; a node of
  // several labels is listed under each.
  std::vector<uint64_t> ids;
  for (const uint32_t label : labels) {
    const std::vector<uint64_t> members = visible_node_ids_with_label(view, label);
    ids.insert(ids.end(), members.begin(), members.end());
  }
  sort_unique(ids);
  return ids;
}

std::vector<uint64_t> visible_node_ids_from_label_postings(const ReadView& view,
                                                           const ResolvedLabelFilter& filter,
                                                           PruneCutoffs cutoffs) {
  std::vector<uint64_t> out;
  if (filter.kind != ResolvedLabelFilter::Kind::Labels || filter.labels.ids().empty()) return out;
  const SourceList list = source_list_of(view);
  std::vector<LabelPostingCursor> cursors;
  for (const uint32_t label : labels_to_scan(list, filter)) {
    for (LabelPostingCursor& c : open_label_postings(list, label)) {
      // Empty cursors are dropped because at(0) is read from each remaining one when the heap is
      // seeded.
      if (c.size() != 0) cursors.push_back(std::move(c));
    }
  }
  // (id, cursor, position): the smallest id first, then the lower cursor, then the position.
  using Head = std::tuple<uint64_t, size_t, size_t>;
  std::vector<Head> storage;
  storage.reserve(cursors.size());
  std::priority_queue<Head, std::vector<Head>, std::greater<>> heap(std::greater<>{},
                                                                    std::move(storage));
  for (size_t c = 0; c < cursors.size(); ++c) heap.emplace(cursors[c].at(0), c, 0);
  std::vector<uint64_t> batch;
  batch.reserve(kCheckBatch);
  std::optional<uint64_t> last;
  while (!heap.empty()) {
    check_interrupt();
    // The tuple is copied out, so its parts stay valid after the pop.
    const auto [id, c, position] = heap.top();
    heap.pop();
    // The cursor advances before the duplicate test; skipping first would drop the rest of its
    // postings from the merge.
    if (position + 1 < cursors[c].size()) heap.emplace(cursors[c].at(position + 1), c, position + 1);
    // Equal ids leave the heap one after another, so comparing with the previous one is enough:
    // cursors {3, 7} and {3, 9} give 3, 7, 9. The optional starts empty, so id 0 is not taken for
    // a repeat.
    if (last == id) continue;
    last = id;
    batch.push_back(id);
    if (batch.size() == kCheckBatch) {
      // Postings may name nodes deleted since or that lost the label: every batch is checked
      // against the whole filter on the newest metadata.
      keep_live_matching_nodes(list, batch, cutoffs, filter, out);
      batch.clear();
    }
  }
  // Checks the remainder of fewer than 256 ids; an empty one returns without a read.
  keep_live_matching_nodes(list, batch, cutoffs, filter, out);
  return out;
}

std::vector<uint32_t> node_labels_in_use(const SourceList& list) {
  std::vector<uint32_t> labels;
  for_each_source(list, [&](const auto& source) {
    std::vector<uint32_t> used;
    // Decided at compile time, as each branch calls members of its own source type. Only the
    // memtable branch passes a snapshot.
    if constexpr (std::is_same_v<std::decay_t<decltype(source)>, MemtableSource>) {
      used = memtable_node_labels_in_use(source.memtable(), source.snapshot());
    } else {
      used = segment_node_labels_in_use(source.segment());
    }
    labels.insert(labels.end(), used.begin(), used.end());
    return true;
  });
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

std::vector<uint64_t> visible_node_ids_with_label(const ReadView& view, uint32_t label_id) {
  // The label scan drops what the view's prune policies hide at its own reading of the clock.
  return resolve_visible_nodes(view, label_id);
}

void keep_live_matching_nodes(const SourceList& list, std::span<const uint64_t> candidates,
                              PruneCutoffs cutoffs, const ResolvedLabelFilter& filter,
                              std::vector<uint64_t>& out) {
  if (candidates.empty()) return;
  // The answers are matched to candidates by index, so metas[i] must describe candidates[i].
  const std::vector<NodeMeta> metas = merged_node_metas(list, candidates);
  for (size_t i = 0; i < candidates.size(); ++i) {
    const NodeMeta& meta = metas[i];
    if (meta.state != kNodeMetaLive) continue;
    if (cutoffs && is_pruned(*cutoffs, meta.labels, meta.updated_at, meta.weight)) continue;
    if (!label_filter_matches(filter, meta.labels)) continue;
    out.push_back(candidates[i]);
  }
}

NodePositionIndex::NodePositionIndex(std::span<const uint64_t> ascending_ids) {
  // Keeps front() and back() off an empty list. With a table size of 0, every lookup then answers
  // kAbsent.
  if (ascending_ids.empty()) {
    dense_ = true;
    return;
  }
  base_ = ascending_ids.front();
  const uint64_t spread = ascending_ids.back() - base_;
  const uint64_t room = static_cast<uint64_t>(ascending_ids.size()) * kDenseSpread + kDenseSlack;
  // Two ids have room 2 * 4 + 1024 = 1032: ids 10 and 900 (spread 890) get a table of 891 slots,
  // while 10 and 2000 (spread 1990) go to the hash map. The size test keeps every position below
  // kNoSlot, which marks a gap.
  dense_ = spread < room && ascending_ids.size() < kNoSlot;
  if (dense_) {
    table_.assign(static_cast<size_t>(spread) + 1, kNoSlot);
    for (size_t i = 0; i < ascending_ids.size(); ++i) {
      table_[ascending_ids[i] - base_] = static_cast<uint32_t>(i);
    }
    // Taken only once the table has its final size, since a reallocation would leave the pointer
    // dangling.
    table_data_ = table_.data();
    table_size_ = table_.size();
    return;
  }
  sparse_.reserve(ascending_ids.size());
  for (size_t i = 0; i < ascending_ids.size(); ++i) sparse_.emplace(ascending_ids[i], i);
}

uint64_t NodePositionIndex::find_sparse(uint64_t id) const {
  const auto it = sparse_.find(id);
  return it == sparse_.end() ? kAbsent : it->second;
}

}  // namespace quarvelle
