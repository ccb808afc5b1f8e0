// The execution side of edge queries that needs no candidate tree: verification of candidate
// batches against the newest visible versions, the page cut, the record load, and the three
// streamed sources (one label's edges, the edges at endpoint nodes, every edge), each merged
// across the view's sources in ascending id order and verified batch by batch until the page
// holds one match more than it shows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "access/read_snapshot.h"
#include "access/source_list.h"
#include "access/prune_rule.h"
#include "core/records.h"
#include "memtable/memtable_adjacency.h"
#include "query/query_normalise.h"
#include "read/adjacency_scan.h"
#include "segment/index_state_report.h"

namespace quarvelle {

// One page of an edge query: ids ascending, with their records or their metadata when asked for.
struct EdgePage {
  std::vector<uint64_t> ids;
  std::optional<std::vector<EdgeRecord>> records;
  // Parallel to `ids`: each edge's newest version as verification read it (every field, the
  // update time included), so that a caller resolving the edges need not read them again.
  std::optional<std::vector<EdgeMeta>> metas;
  std::optional<uint64_t> next_cursor;
};

// What a page carries beside its ids. A bool asks for the records alone, as callers always have.
struct EdgePageWant {
  bool records = false;
  bool metas = false;

  EdgePageWant(bool want_records = false) : records(want_records) {}  // NOLINT(google-explicit-constructor)
  static EdgePageWant with_metas() {
    EdgePageWant want;
    want.metas = true;
    return want;
  }
};

struct EdgeQueryResult {
  EdgePage page;
  std::vector<IndexStateReport> reports;
};

// Working state shared by the batches of one execution.
struct EdgeVerifyState {
  const SourceList* list = nullptr;
  const NormalizedEdgeQuery* query = nullptr;
  PruneCutoffs cutoffs;
  EndpointVisibilityMap visibility;
  std::vector<std::string> keys;  // edge_filter_needs of the query's filter
  uint64_t target = 0;            // limit + 1, or the largest value without a limit
  // When given, the metadata of each id verification appends to the output, in step with it.
  std::vector<EdgeMeta>* metas = nullptr;
};

// The largest number of ids any execution reserves ahead of need; lists grow past it on demand.
inline constexpr uint64_t kEdgeReserveChunk = 4096;

// limit + 1 saturating, or the largest value without a (non-zero) limit.
uint64_t edge_target_count(const std::optional<uint64_t>& limit);
// 4 x (limit + 1), at least limit + 1 (saturating), or 256 without a limit.
uint64_t edge_stream_batch_size(const std::optional<uint64_t>& limit);

EdgeVerifyState make_edge_verify_state(const SourceList& list, const NormalizedEdgeQuery& query,
                                       PruneCutoffs cutoffs);

// Cuts the output to the limit; the cursor is the last id kept when more matches exist.
EdgePage finish_edge_page(std::vector<uint64_t> out, const std::optional<uint64_t>& limit);

// The records of the page's ids, in page order.
std::vector<EdgeRecord> load_edge_page_records(const SourceList& list, std::span<const uint64_t> ids);

// Verifies an ascending candidate list from the query's `after` on, 256 ids at a time.
// `decided`: metadata of candidates their segment decides, as adjacency postings hold it,
// ascending by id; used instead of reading those edges where the filter needs no update time.
EdgePage execute_edge_id_list(const SourceList& list, std::span<const uint64_t> candidates,
                              const NormalizedEdgeQuery& query, EdgePageWant want,
                              PruneCutoffs cutoffs, std::span<const EdgeCore> decided = {});

// The streamed sources. Each reads lazily, one id per advance, and stops at the target count.
EdgePage stream_label_edges(const SourceList& list, uint32_t label_id,
                            const NormalizedEdgeQuery& query, EdgePageWant want,
                            PruneCutoffs cutoffs);
// `labels`: absent for every label, else the labels an edge may carry. `found`: the rows the
// planner's estimate located, read instead of locating them again where they answer this request
// on this list (FoundEndpointRows::answer); may be null.
EdgePage stream_endpoint_adjacency(const SourceList& list, std::span<const uint64_t> node_ids,
                                   Direction direction, const EdgeLabelFilter& labels,
                                   const NormalizedEdgeQuery& query, EdgePageWant want,
                                   PruneCutoffs cutoffs, const FoundEndpointRows* found = nullptr);
EdgePage stream_full_edge_scan(const SourceList& list, const NormalizedEdgeQuery& query,
                               EdgePageWant want, PruneCutoffs cutoffs);

}  // namespace quarvelle
