/*
 * Reads the candidate ids of one plan source and gives up when there are more than a cap allows.
 * materialize_candidate_source works out the cap from the estimate, the anchor and the limit, then
 * picks a reader by payload type. An empty list is a real answer, while absent ids, perhaps with a
 * report on the index, ask the caller to find candidates another way. The ids are proposals still
 * to be checked against the nodes, so a reader may list too many but must not leave out a match.
 */
#include "plan/node_materialise.h"

#include <algorithm>

#include <absl/container/flat_hash_set.h>

#include "access/edge_candidate_sources.h"
#include "access/merged_lookups.h"
#include "access/source_list.h"
#include "core/engine_error.h"
#include "memtable/memtable_adjacency.h"
#include "memtable/memtable_index_probe.h"
#include "plan/node_estimates.h"
#include "read/node_candidates.h"
#include "read/property_index_probes.h"
#include "segment/property_probes.h"
#include "segment/sidecar_caches.h"

namespace quarvelle {

namespace {

using plan_detail::add_sat;
using plan_detail::mul_sat;

std::vector<uint64_t> sorted_unique(std::vector<uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Gives no ids, unlike list({}), which is a known empty result.
MaterializedCandidates none(std::optional<IndexStateReport> report = std::nullopt) {
  MaterializedCandidates m;
  if (report) m.reports.push_back(std::move(*report));
  return m;
}

MaterializedCandidates list(std::vector<uint64_t> ids) {
  MaterializedCandidates m;
  m.ids = std::move(ids);
  return m;
}

MaterializedCandidates keys_of(const ReadView& view, const NormalizedNodeQuery& query) {
  // Keys are looked up under one label. Without it the answer is an empty list, so the caller does
  // not fall back to another source.
  if (!query.single_label_id) return list({});
  std::vector<NodeKeyLookup> lookups;
  lookups.reserve(query.keys.size());
  for (const std::string& key : query.keys) lookups.push_back({*query.single_label_id, key});
  std::vector<uint64_t> ids;
  for (const std::optional<uint64_t>& id : resolve_node_keys_to_ids(source_list_of(view), lookups)) {
    // A key that resolves to no node simply drops out.
    if (id) ids.push_back(*id);
  }
  return list(sorted_unique(std::move(ids)));
}

// A batch never asks for more than cap + 1 entries, as one id above the cap already settles that
// the source is given up.
MaterializedCandidates range_of(const ReadView& view, const NodeRangePayload& p, uint64_t cap) {
  std::vector<RangeSource> readers =
      range_index_readers(view, p.index_id, IndexEntity::NodeProperty,
                          encode_range_bounds(p.lower, p.upper),
                          std::min<uint64_t>(add_sat(cap, 1), kEqualityGroupBatch));
  // Every source's entries count: an older entry of a node that moved is verified away, and a
  // node's newest value is listed by its newest source.
  absl::flat_hash_set<uint64_t> found;
  // A failure part-way throws away what was found, because a partial list would miss matches. An
  // unavailable index is reported without an error, a thrown one with it.
  try {
    for (RangeSource& reader : readers) {
      while (true) {
        const RangeStep step = reader.next();
        if (step.kind == RangeStepKind::End) break;
        if (step.kind == RangeStepKind::Unavailable) {
          return none(range_index_state_report(view.sources->declarations, p.index_id, std::nullopt));
        }
        found.insert(step.item.entity_id);
        // Counts distinct ids, so three entries of one node are one candidate. Going over the cap
        // adds no report, since the index itself could be read.
        if (found.size() > cap) return none();
      }
    }
  } catch (const EngineError& e) {
    return none(range_index_state_report(view.sources->declarations, p.index_id, e));
  }
  return list(sorted_unique({found.begin(), found.end()}));
}

MaterializedCandidates timestamp_of(const ReadView& view, const NodeTimestampPayload& p,
                                    uint64_t cap) {
  // Asks for one id more than the cap to tell full from overflowing: with a cap of 100, 101 ids
  // mean too many. The count is taken before repeats are dropped.
  std::vector<uint64_t> ids = collect_time_range_candidates(source_list_of(view), p.label_id,
                                                            p.lower_ms, p.upper_ms, add_sat(cap, 1));
  if (ids.size() > cap) return none();
  return list(sorted_unique(std::move(ids)));
}

// Every id of every source at once, through the shared equality probe.
MaterializedCandidates equality_fast(const ReadView& view, const NodeEqualityPayload& p,
                                     uint64_t cap) {
  EqualityProbeOutcome outcome = equality_sidecar_candidates(view, p.index_id, p.key, p.value);
  if (!outcome.candidates) return none(std::move(outcome.report));
  // Everything is read before the cap is tested, which is why only a directly counted estimate
  // within the cap leads here. The ids are passed on without a sort, so take_all has to give them
  // ascending and distinct.
  std::vector<uint64_t> ids = outcome.candidates->take_all();
  if (ids.size() > cap) return none(std::move(outcome.report));
  MaterializedCandidates m = list(std::move(ids));
  if (outcome.report) m.reports.push_back(std::move(*outcome.report));
  return m;
}

// Source by source, newest first, reading no more postings than the cap allows.
MaterializedCandidates equality_general(const ReadView& view, const NodeEqualityPayload& p,
                                        uint64_t cap) {
  const SourceList sources = source_list_of(view);
  const uint64_t want = add_sat(cap, 1);
  absl::flat_hash_set<uint64_t> candidates;
  uint64_t total = 0;
  // What may still be read before the cap is known to be exceeded. With a cap of 100, want is 101,
  // and after 40 postings 61 are left. The test for total >= want keeps the unsigned subtraction
  // from wrapping.
  const auto left = [&] { return total >= want ? uint64_t{0} : want - total; };
  for (size_t m = 0; m < sources.memtable_count(); ++m) {
    const Memtable& memtable = sources.memtable(m);
    std::vector<uint64_t> ids =
        memtable_property_hash_probe(memtable, p.index_id, p.value, sources.visible_seq, left());
    // The cap bounds the reading, so ids count before deleted ones are erased, and once for each
    // source that lists them. Going over returns at once, so left() is at least 1 at every probe.
    total = add_sat(total, ids.size());
    if (total > cap) return none();
    // What a newer memtable deletes is not this one's to list.
    erase_deleted_in_memtables(sources, m, ids);
    candidates.insert(ids.begin(), ids.end());
  }
  const std::vector<uint64_t> hashes = equality_value_hashes(p.value);
  // Every segment's groups asked of memory before the first probe, so that the probes' misses
  // overlap instead of queueing.
  // Each (segment, hash) search is made once, across those passes and the probe's pages.
  std::vector<EqualityGroupSearch> searches(sources.segments.size() * hashes.size());
  // One row of hashes per segment: with 2 hashes, segment 1 and hash 0 sit at index 2.
  const auto search_of = [&](size_t k, size_t h) -> EqualityGroupSearch& {
    return searches[k * hashes.size() + h];
  };
  // A single segment has no other read to overlap with and goes straight to the probe.
  if (sources.segments.size() > 1) {
    for (size_t k = 0; k < sources.segments.size(); ++k) {
      for (size_t h = 0; h < hashes.size(); ++h) {
        prefetch_equality_sidecar_group(*sources.segments[k], p.index_id, IndexEntity::NodeProperty,
                                        hashes[h], search_of(k, h));
      }
    }
    for (size_t k = 0; k < sources.segments.size(); ++k) {
      for (size_t h = 0; h < hashes.size(); ++h) {
        prefetch_equality_sidecar_postings(*sources.segments[k], p.index_id,
                                           IndexEntity::NodeProperty, hashes[h], search_of(k, h));
      }
    }
  }
  for (size_t k = 0; k < sources.segments.size(); ++k) {
    const SegmentView& segment = *sources.segments[k];
    // Segments before k are newer, so their tombstones hide ids listed here; k's own go to the
    // probe. An older segment's tombstone must not count, as the node may have been written again
    // since.
    const auto deleted_newer = [&](uint64_t id) {
      for (size_t s = 0; s < k; ++s) {
        if (sources.segments[s]->node_tombstones.contains(id)) return true;
      }
      return false;
    };
    for (size_t h = 0; h < hashes.size(); ++h) {
      const uint64_t hash = hashes[h];
      uint64_t start = 0;
      while (true) {
        std::optional<EqualityGroupPage> page;
        try {
          // Through the sidecar's lookup: a bisection over the whole group table misses the
          // cache at nearly every step.
          use_sampled_sidecar(
              segment, p.index_id, IndexEntity::NodeProperty, SecondaryIndexKind::Equality,
              [&](ByteSpan payload, const SidecarLookup& lookup) {
                page = probe_equality_group(payload, segment.node_tombstones, hash, start,
                                            std::min(kEqualityGroupBatch, left()), lookup,
                                            &search_of(k, h));
              });
        } catch (const EngineError& e) {
          // The sidecar was dropped from the cache and recorded failed before the rethrow.
          return none(equality_index_state_report(view.sources->declarations, p.index_id, e));
        }
        if (!page) {
          return none(
              equality_index_state_report(view.sources->declarations, p.index_id, std::nullopt));
        }
        // Counts the positions passed, not the ids returned, since a posting skipped for a
        // tombstone was read all the same.
        total = add_sat(total, page->next_position - start);
        if (total > cap) return none();
        // Passing the memtable count takes in every memtable, all of them being newer than any
        // segment.
        erase_deleted_in_memtables(sources, sources.memtable_count(), page->ids);
        for (const uint64_t id : page->ids) {
          if (!deleted_newer(id)) candidates.insert(id);
        }
        // A page that makes no progress ends the loop too; otherwise the same start would be asked
        // for again and again.
        if (page->exhausted || page->next_position == start) break;
        start = page->next_position;
      }
    }
  }
  return list(sorted_unique({candidates.begin(), candidates.end()}));
}

}  // namespace

// A limit of 10 gives 11 x 64 = 704, raised to kSourceCandidateCap if that is higher. A huge limit
// saturates instead of wrapping round to a small cap.
uint64_t limit_cap_base(const NormalizedNodeQuery& query) {
  if (!query.limit || *query.limit == 0) return kSourceCandidateCap;
  const uint64_t scaled = mul_sat(add_sat(*query.limit, 1), 64);
  return std::clamp(scaled, kSourceCandidateCap, kMaxSourceCandidateCap);
}

uint64_t source_candidate_cap(const NodeSource& source, const NormalizedNodeQuery& query,
                              const std::optional<CandidateEstimate>& anchor) {
  const CandidateEstimate& e = source.estimate;
  if (!e.estimated_candidates) return kSourceCandidateCap;
  // An estimate equal to the anchor's already counts as no better than the query's own starting
  // point and gets the lowest cap.
  if (anchor && anchor->estimated_candidates &&
      *e.estimated_candidates >= *anchor->estimated_candidates) {
    return kSourceCandidateCap;
  }
  if (e.confidence > 1 || e.staleness == 2) return kSourceCandidateCap;
  const uint64_t base = limit_cap_base(query);
  switch (source.kind) {
    case NodeSourceKind::PropertyEqualityIndex:
    case NodeSourceKind::PropertyRangeIndex:
    case NodeSourceKind::TimestampIndex:
      // An index source may read up to its own estimate, so that a correct estimate is not given
      // up: a base of 5000 and an estimate of 9000 give 9000 if the maximum allows it. Readers
      // stop only above the cap, so exactly 9000 ids still pass.
      return std::max(base, std::min(*e.estimated_candidates, kMaxSourceCandidateCap));
    default: return base;
  }
}

MaterializedCandidates materialize_candidate_source(const ReadView& view,
                                                    const NormalizedNodeQuery& query,
                                                    const std::optional<CandidateEstimate>& anchor,
                                                    const NodeSource& source) {
  const uint64_t cap = source_candidate_cap(source, query, anchor);
  return std::visit(
      [&](const auto& p) -> MaterializedCandidates {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, NodeIdsPayload>) {
          // Passed on with no cap and no sort, so the payload has to hold the ids ascending and
          // distinct.
          return list(p.ids);
        } else if constexpr (std::is_same_v<T, NodeKeysPayload>) {
          // The keys come from the query, not from the payload, and the cap does not apply to
          // them.
          return keys_of(view, query);
        } else if constexpr (std::is_same_v<T, NodeRangePayload>) {
          return range_of(view, p, cap);
        } else if constexpr (std::is_same_v<T, NodeTimestampPayload>) {
          return timestamp_of(view, p, cap);
        } else if constexpr (std::is_same_v<T, NodeEqualityPayload>) {
          const CandidateEstimate& e = source.estimate;
          if (e.estimated_candidates && *e.estimated_candidates <= cap && e.directly_counted) {
            return equality_fast(view, p, cap);
          }
          return equality_general(view, p, cap);
        } else {
          // The remaining payloads, such as labels and scans, have no id list here; the executor
          // drives those itself when they are the plan's only source.
          return none();
        }
      },
      source.payload);
}

}  // namespace quarvelle
