#include "read/label_scans.h"

#include <algorithm>

#include <absl/container/flat_hash_set.h>

#include "core/interrupt.h"
#include "access/decided_ids.h"
#include "access/merged_read.h"
#include "access/posting_cursors.h"
#include "core/engine_error.h"
#include "read/scan_support.h"

namespace quarvelle {

using namespace scan_support;

namespace {

std::unique_ptr<IdCursor> merged(std::vector<std::unique_ptr<IdCursor>> children) {
  return std::make_unique<MergingIdCursor>(std::move(children));
}

// The union of one label's per-source cursors: when the listings are final, the sources' ids
// never meet and the cursors are chained; otherwise merged.
std::unique_ptr<IdCursor> union_of(std::vector<std::unique_ptr<IdCursor>> children, bool final) {
  if (final) return std::make_unique<ChainedIdCursor>(std::move(children));
  return merged(std::move(children));
}

// A batch check that reads the candidates' newest metadata in one batch and keeps the live ones
// `accept` takes.
template <typename Accept>
BatchCheck node_meta_check(const SourceList& list, Accept accept) {
  return [&list, accept](std::span<const uint64_t> batch, std::vector<uint64_t>& out,
                         uint64_t want) -> size_t {
    const std::vector<NodeMeta> metas = merged_node_metas(list, batch);
    for (size_t i = 0; i < batch.size(); ++i) {
      check_interrupt();
      const NodeMeta& meta = metas[i];
      if (meta.state != kNodeMetaLive || !accept(meta)) continue;
      out.push_back(batch[i]);
      if (out.size() >= want) return i + 1;
    }
    return batch.size();
  };
}

// The same for edges: the newest visible version must be live and carry the label.
BatchCheck edge_label_check(const SourceList& list, uint32_t label_id) {
  return [&list, label_id](std::span<const uint64_t> batch, std::vector<uint64_t>& out,
                           uint64_t want) -> size_t {
    const auto records = merged_edge_records(list, batch);
    for (size_t i = 0; i < batch.size(); ++i) {
      check_interrupt();
      if (!records[i] || records[i]->label_id != label_id) continue;
      out.push_back(batch[i]);
      if (out.size() >= want) return i + 1;
    }
    return batch.size();
  };
}

bool hidden(const std::optional<std::vector<PruneCutoff>>& cutoffs, const NodeMeta& meta) {
  return cutoffs && is_pruned(*cutoffs, meta.labels, meta.updated_at, meta.weight);
}

// The candidates of a label filter and whether each must be checked on its newest version.
struct LabelScan {
  std::unique_ptr<IdCursor> candidates;
  bool verify = true;
};

LabelScan open_label_scan(const SourceList& list, std::span<const uint32_t> labels,
                          LabelMatchMode mode, bool pruning) {
  const bool final = node_listings_final(list);
  LabelScan scan;
  scan.verify = !final || pruning;
  if (!final && !pruning) {
    // Each source's postings less what newer sources know is what that source decides: the
    // union (any) or intersection (all) of those is the answer without reading a record.
    scan.verify = false;
    if (labels.size() == 1) {
      scan.candidates = decided_label_nodes(list, labels[0]);
      return scan;
    }
    std::vector<std::unique_ptr<IdCursor>> children;
    for (const uint32_t label : labels) children.push_back(decided_label_nodes(list, label));
    if (mode == LabelMatchMode::Any) {
      scan.candidates = merged(std::move(children));
    } else {
      scan.candidates = std::make_unique<IntersectingIdCursor>(std::move(children));
    }
    return scan;
  }
  if (labels.size() == 1) {
    scan.candidates = union_of(label_posting_cursors(list, labels[0]), final);
    return scan;
  }
  if (mode == LabelMatchMode::Any) {
    std::vector<std::unique_ptr<IdCursor>> children;
    for (const uint32_t label : labels) {
      for (auto& c : label_posting_cursors(list, label)) children.push_back(std::move(c));
    }
    scan.candidates = merged(std::move(children));
    return scan;
  }
  if (final) {
    // One source lists everything, exactly: a node carries every label when every label's
    // postings list it.
    std::vector<std::unique_ptr<IdCursor>> children;
    for (const uint32_t label : labels) {
      children.push_back(union_of(label_posting_cursors(list, label), true));
    }
    scan.candidates = std::make_unique<IntersectingIdCursor>(std::move(children));
    return scan;
  }
  // Older sources may list nodes whose newest version lost a label: scan the label listed least
  // (the lower id on ties) and test the others on every candidate.
  uint32_t best = labels[0];
  uint64_t best_count = kMaxU64;
  for (const uint32_t label : labels) {
    const uint64_t n = node_label_listing_count(list, label);
    if (n < best_count || (n == best_count && label < best)) {
      best = label;
      best_count = n;
    }
  }
  scan.candidates = merged(label_posting_cursors(list, best));
  return scan;
}

void check_label_set(std::span<const uint32_t> label_ids) {
  if (label_ids.empty()) {
    throw EngineError::invalid_operation("node label set must contain at least one label");
  }
  if (label_ids.size() > kMaxNodeLabels) {
    throw EngineError::invalid_operation(
        fmt::format("node label set must contain at most {} labels", kMaxNodeLabels));
  }
}

std::vector<NodeRecord> records_of(const SourceList& list, std::span<const uint64_t> ids) {
  std::vector<NodeRecord> records;
  records.reserve(ids.size());
  for (auto& record : merged_node_records(list, ids)) {
    if (record) records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace

// --- edges ---

std::vector<uint64_t> scan_edge_label(const ReadView& view, uint32_t edge_label_id) {
  const SourceList list = source_list_of(view);
  std::vector<std::unique_ptr<IdCursor>> cursors = edge_label_posting_cursors(list, edge_label_id);
  std::vector<uint64_t> ids;
  if (cursors.empty()) return ids;
  const bool final = edge_listings_final(list);
  if (final) {
    // One source lists the label, exactly as its newest versions stand.
    for (auto& cursor : cursors) collect_ids(*cursor, std::nullopt, nullptr, ids);
    return ids;
  }
  // Source order, each id at its first listing; then every candidate is checked on its newest
  // version, so that an edge deleted or relabelled in a newer source is left out.
  std::vector<uint64_t> candidates;
  absl::flat_hash_set<uint64_t> seen;
  std::vector<uint64_t> chunk(kMaxChunk);
  for (auto& cursor : cursors) {
    while (cursor->valid()) {
      check_interrupt_now();
      const size_t n = cursor->fill(chunk);
      for (size_t i = 0; i < n; ++i) {
        if (seen.insert(chunk[i]).second) candidates.push_back(chunk[i]);
      }
    }
  }
  const BatchCheck check = edge_label_check(list, edge_label_id);
  ids.reserve(std::min(candidates.size(), kMaxChunk));
  for (size_t at = 0; at < candidates.size(); at += kUnlimitedBatch) {
    check_interrupt_now();
    const size_t n = std::min(kUnlimitedBatch, candidates.size() - at);
    check(std::span<const uint64_t>(candidates).subspan(at, n), ids, kMaxU64);
  }
  return ids;
}

IdPage scan_edges_by_label_segment(const ReadView& view, uint32_t edge_label_id,
                                   const IdPageRequest& request) {
  const SourceList list = source_list_of(view);
  IdPage page;
  const bool verify = !edge_listings_final(list);
  auto cursor = union_of(edge_label_posting_cursors(list, edge_label_id), !verify);
  if (!seek_after(*cursor, request.after)) return page;
  const std::optional<uint64_t> limit = request.effective_limit();
  const BatchCheck check = edge_label_check(list, edge_label_id);
  const CollectOutcome outcome = collect_ids(*cursor, limit, verify ? &check : nullptr, page.ids);
  // A full page names its last id whenever postings are left, even if they hold only edges
  // that the next page will find deleted.
  if (limit && outcome.reached_target && outcome.candidates_left) page.next_after = page.ids.back();
  return page;
}

// --- nodes ---

std::vector<uint64_t> resolve_visible_nodes(const ReadView& view, uint32_t label_id) {
  return page_nodes_by_labels(view, label_id, {}).ids;
}

std::vector<NodeRecord> read_nodes_by_labels(const ReadView& view, uint32_t label_id) {
  const std::vector<uint64_t> ids = resolve_visible_nodes(view, label_id);
  return records_of(source_list_of(view), ids);
}

IdPage page_nodes_by_labels(const ReadView& view, uint32_t label_id, const IdPageRequest& request) {
  const uint32_t one[] = {label_id};
  return page_nodes_by_label_set(view, one, request);
}

NodeRecordPage page_node_records_by_labels(const ReadView& view, uint32_t label_id,
                                           const IdPageRequest& request) {
  const uint32_t one[] = {label_id};
  return page_node_records_by_label_set(view, one, request);
}

IdPage page_nodes_by_label_set(const ReadView& view, std::span<const uint32_t> label_ids,
                               const IdPageRequest& request) {
  check_label_set(label_ids);
  const SourceList list = source_list_of(view);
  const auto cutoffs = compile_view_cutoffs(view);
  IdPage page;
  LabelScan scan = open_label_scan(list, label_ids, LabelMatchMode::All, cutoffs.has_value());
  if (!seek_after(*scan.candidates, request.after)) return page;
  const BatchCheck check = node_meta_check(list, [&](const NodeMeta& meta) {
    for (const uint32_t label : label_ids) {
      if (!meta.labels.contains(label)) return false;
    }
    return !hidden(cutoffs, meta);
  });
  const BatchCheck* checking = scan.verify ? &check : nullptr;
  const std::optional<uint64_t> limit = request.effective_limit();
  if (!limit) {
    collect_ids(*scan.candidates, std::nullopt, checking, page.ids);
    return page;
  }
  if (cutoffs) {
    // With prune policies a page stops as soon as it holds n visible ids and names its last:
    // whether a further one exists is left to the next page.
    const CollectOutcome outcome = collect_ids(*scan.candidates, *limit, checking, page.ids);
    if (outcome.reached_target) page.next_after = page.ids.back();
    return page;
  }
  std::vector<uint64_t> ids;
  collect_ids(*scan.candidates, saturating_add(*limit, 1), checking, ids);
  return cut_exact_page(std::move(ids), limit);
}

NodeRecordPage page_node_records_by_label_set(const ReadView& view,
                                              std::span<const uint32_t> label_ids,
                                              const IdPageRequest& request) {
  IdPage page = page_nodes_by_label_set(view, label_ids, request);
  NodeRecordPage out;
  out.next_after = page.next_after;
  out.records = records_of(source_list_of(view), page.ids);
  return out;
}

// --- counts ---

void count_visible_batch(const ReadView& view, std::optional<std::span<const PruneCutoff>> cutoffs,
                         const ResolvedNodeLabelFilter& filter, std::span<const uint64_t> batch,
                         uint64_t& count) {
  if (batch.empty()) return;
  const std::vector<NodeMeta> metas = merged_node_metas(source_list_of(view), batch);
  for (const NodeMeta& meta : metas) {
    if (meta.state != kNodeMetaLive) continue;
    if (cutoffs && is_pruned(*cutoffs, meta.labels, meta.updated_at, meta.weight)) continue;
    if (label_filter_matches(filter, meta.labels)) ++count;
  }
}

uint64_t count_visible_nodes_by_labels(const ReadView& view, const ResolvedNodeLabelFilter& filter) {
  if (filter.state == ResolvedNodeLabelFilter::MatchNoneState) return 0;
  const std::span<const uint32_t> labels =
      filter.state == ResolvedNodeLabelFilter::ByIds ? filter.id_span() : std::span<const uint32_t>();
  if (filter.state == ResolvedNodeLabelFilter::ByIds && labels.empty() &&
      filter.mode == LabelMatchMode::Any) {
    return 0;
  }
  const SourceList list = source_list_of(view);
  const auto cutoffs = compile_view_cutoffs(view);
  uint64_t count = 0;
  if (labels.empty()) {
    // Every visible node.
    const std::vector<uint64_t> ids = node_ids_of_all_sources(list);
    if (!cutoffs && node_listings_final(list)) return ids.size();
    for (size_t at = 0; at < ids.size(); at += kUnlimitedBatch) {
      check_interrupt_now();
      const size_t n = std::min(kUnlimitedBatch, ids.size() - at);
      count_visible_batch(view, cutoff_span(cutoffs), filter,
                          std::span<const uint64_t>(ids).subspan(at, n), count);
    }
    return count;
  }
  if (!cutoffs && labels.size() == 1) {
    return node_listings_final(list) ? node_label_listing_count(list, labels[0])
                                     : count_decided_label_nodes(list, labels[0]);
  }
  LabelScan scan = open_label_scan(list, labels, filter.mode, cutoffs.has_value());
  std::vector<uint64_t> batch(scan.verify ? kUnlimitedBatch : kMaxChunk);
  while (scan.candidates->valid()) {
    check_interrupt_now();
    const size_t n = scan.candidates->fill(batch);
    if (scan.verify) {
      count_visible_batch(view, cutoff_span(cutoffs), filter,
                          std::span<const uint64_t>(batch.data(), n), count);
    } else {
      count += n;
    }
  }
  return count;
}

// --- time windows ---

IdPage find_nodes_by_time_range_segments(const ReadView& view, uint32_t label_id, int64_t from_ms,
                                         int64_t to_ms, const IdPageRequest& request) {
  IdPage page;
  if (from_ms > to_ms) return page;
  const SourceList list = source_list_of(view);
  const auto cutoffs = compile_view_cutoffs(view);
  const bool final = node_listings_final(list);
  // Without prune policies each source's time index less what newer sources know is exact.
  auto cursor = final || cutoffs
                    ? union_of(node_time_range_cursors(list, label_id, from_ms, to_ms), final)
                    : decided_time_range_nodes(list, label_id, from_ms, to_ms);
  if (!seek_after(*cursor, request.after)) return page;
  const bool verify = cutoffs.has_value();
  const BatchCheck check = node_meta_check(list, [&](const NodeMeta& meta) {
    return meta.labels.contains(label_id) && meta.updated_at >= from_ms &&
           meta.updated_at <= to_ms && !hidden(cutoffs, meta);
  });
  const std::optional<uint64_t> limit = request.effective_limit();
  std::vector<uint64_t> ids;
  collect_ids(*cursor, limit ? std::optional(saturating_add(*limit, 1)) : std::nullopt,
              verify ? &check : nullptr, ids);
  return cut_exact_page(std::move(ids), limit);
}

}  // namespace quarvelle
