/*
 * Turns one candidate leaf into a bounded list of edge ids, or into a Scan outcome when the list
 * would be too long or an index cannot serve. collect_edge_source_candidates() works out a cap
 * from the leaf's estimate and the limits, then hands the leaf to the collector for its kind. The
 * label, triple, time, weight and equality collectors walk the sources in list order and drop ids
 * that an earlier, newer source knows. Collectors that can stop early go one past the cap, because
 * cap + 1 ids is how an overflow is told from a list that just fits.
 */
#include "read/edge_candidates.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/interrupt.h"
#include "access/edge_candidate_sources.h"
#include "access/merged_read.h"
#include "access/triple_index.h"
#include "memtable/memtable_edge_probes.h"
#include "memtable/memtable_probes.h"
#include "read/adjacency_scan.h"
#include "read/property_index_probes.h"
#include "read/read_internal.h"
#include "segment/edge_reads.h"
#include "segment/edge_time_weight_probes.h"
#include "segment/node_reads.h"
#include "segment/property_probes.h"
#include "segment/sidecar_caches.h"
#include "core/bounds.h"

namespace quarvelle {

namespace {

// Postings read from a segment's equality group per probe.
constexpr uint64_t kEqualityPage = 256;

// The kinds whose cap edge_candidate_cap() may lift to the estimate itself. Property equality is
// among them although it is not a range.
bool is_index_range_kind(EdgeSourceKind kind) {
  switch (kind) {
    case EdgeSourceKind::EdgeWeightIndex:
    case EdgeSourceKind::EdgeUpdatedAtIndex:
    case EdgeSourceKind::EdgeValidFromIndex:
    case EdgeSourceKind::EdgeValidToIndex:
    case EdgeSourceKind::EdgePropertyEqualityIndex:
    case EdgeSourceKind::EdgePropertyRangeIndex:
      return true;
    default:
      return false;
  }
}

// A collected list: sorted, each id once, then Scan past the cap.
EdgeCandidateOutcome outcome_of(std::vector<uint64_t> ids, uint64_t cap,
                                std::vector<IndexStateReport> reports = {}) {
  // Repeats are removed before the cap is tested. With a cap of 2, the ids 5, 3, 5 become 3, 5 and
  // fit; a list of exactly cap ids is still returned.
  read_internal::sort_unique_ids(ids);
  if (ids.size() > cap) return EdgeCandidateOutcome::scan_with(std::move(reports));
  return {false, std::move(ids), std::move(reports), {}};
}

// One source's surviving ids, sorted and each once, appended to the accumulator.
void append_source_ids(std::vector<uint64_t>& source_ids, std::vector<uint64_t>& acc) {
  sort_and_dedup_edge_ids(source_ids, acc);
}

// Drops the ids a source newer than `position` knows.
void drop_shadowed(const SourceList& list, size_t position, std::vector<uint64_t>& ids) {
  // Position 0 is the newest source, so nothing can shadow it. For the others this keeps outdated
  // matches out: if edge 7 fits in a segment but a memtable holds a newer version that does not,
  // the segment must not offer 7, and the memtable has already answered for it.
  if (position == 0) return;
  std::erase_if(ids, [&](uint64_t id) { return edge_known_before_source(list, id, position); });
}

// Calls per_source(position, source) for every source in list order; each returns its ids.
template <typename MemtableIds, typename SegmentIds>
std::vector<uint64_t> collect_per_source(const SourceList& list, MemtableIds memtable_ids,
                                         SegmentIds segment_ids) {
  std::vector<uint64_t> acc;
  size_t position = 0;
  for_each_source(list, [&](const auto& source) {
    std::vector<uint64_t> ids;
    // The source's type is known at compile time, so just one branch is built for each kind of
    // source. A memtable is read at its snapshot, a segment as a whole.
    if constexpr (std::is_same_v<std::decay_t<decltype(source)>, MemtableSource>) {
      ids = memtable_ids(source.memtable(), source.snapshot());
    } else {
      ids = segment_ids(source.segment());
    }
    drop_shadowed(list, position, ids);
    append_source_ids(ids, acc);
    // Memtables and segments are counted in one sequence, the same numbering that drop_shadowed()
    // expects.
    ++position;
    // The walk does not stop early. The cap is applied afterwards by outcome_of(), and a too large
    // estimate is turned away before collection starts.
    return true;
  });
  return acc;
}

std::vector<uint64_t> label_candidates(const SourceList& list, uint32_t label_id) {
  return collect_per_source(
      list,
      [&](const Memtable& m, uint64_t snapshot) {
        return memtable_edge_ids_by_label(m, label_id, snapshot);
      },
      [&](const SegmentView& s) {
        // A segment posting can outlive a deletion inside the same segment.
        return collect_label_index_ids(component_bytes(s.edge_label_index), label_id,
                                       s.edge_tombstones);
      });
}

std::vector<uint64_t> segment_triple_ids(const SegmentView& segment, const EdgeTriple& triple) {
  std::vector<uint64_t> ids;
  const TripleIndex index = triple_index_of(segment);
  // Finds the first entry not less than the triple, so the index must be sorted in the order of
  // triple_less(). For entries A, B, B, C and the triple B, the range shrinks from 0..4 to 0..2,
  // 0..1 and 1..1, and the walk below then reads entries 1 and 2.
  uint64_t lo = 0;
  uint64_t hi = index.count;
  while (lo < hi) {
    // Written this way because lo + hi could overflow.
    const uint64_t mid = lo + (hi - lo) / 2;
    if (triple_less(index.at(mid), triple)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  for (uint64_t i = lo; i < index.count && index.at(i) == triple; ++i) {
    const uint64_t id = index.edge_id(i);
    // The index can still list an edge that the same segment has deleted.
    if (!segment.edge_tombstones.contains(id)) ids.push_back(id);
  }
  return ids;
}

std::vector<uint64_t> triple_candidates(const SourceList& list, const EdgeTriple& triple) {
  return collect_per_source(
      list,
      [&](const Memtable& m, uint64_t snapshot) {
        return memtable_adjacent_edge_ids(m, triple.from, triple.to, triple.label_id, snapshot);
      },
      [&](const SegmentView& s) { return segment_triple_ids(s, triple); });
}

// --- time and weight ---

// The field a range kind tests, on a record and on a metadata row, and its bound test. Times are
// signed integers; weights floats, where a NaN weight never passes and a NaN bound passes all.
struct FieldTest {
  EdgeSourceKind kind;
  // Borrowed, so the leaf must outlive the test.
  const EdgeCandidateLeaf* leaf;

  // A leaf without a label accepts every label.
  bool label_passes(uint32_t label) const { return !leaf->label_id || *leaf->label_id == label; }
  bool time_passes(int64_t v) const { return window_contains(leaf->time, v); }
  bool weight_passes(float w) const {
    if (std::isnan(w)) return false;
    const RangeBoundFlags<float>& b = leaf->weight;
    // An absent bound is open. With a lower bound of 0.5 exclusive and an upper bound of 1.0
    // inclusive, 0.5 fails and 1.0 passes.
    const bool lower_ok = !b.lower || std::isnan(*b.lower) || (b.lower_inclusive ? w >= *b.lower : w > *b.lower);
    const bool upper_ok = !b.upper || std::isnan(*b.upper) || (b.upper_inclusive ? w <= *b.upper : w < *b.upper);
    return lower_ok && upper_ok;
  }
  // Serves memtable records and segment metadata rows alike, since both name these fields the
  // same. That keeps the two paths from judging an edge differently.
  template <typename Row>
  bool passes(const Row& r) const {
    if (!label_passes(r.label_id)) return false;
    switch (kind) {
      case EdgeSourceKind::EdgeWeightIndex: return weight_passes(r.weight);
      case EdgeSourceKind::EdgeUpdatedAtIndex: return time_passes(r.updated_at);
      case EdgeSourceKind::EdgeValidFromIndex: return time_passes(r.valid_from);
      // Stands for EdgeValidToIndex, the one kind left of the four that
      // collect_edge_source_candidates() sends here.
      default: return time_passes(r.valid_to);
    }
  }
};

// Any kind other than the two named falls to ValidTo, so callers must sort out the weight kind
// before asking.
EdgeTimeField time_field_of(EdgeSourceKind kind) {
  return kind == EdgeSourceKind::EdgeUpdatedAtIndex  ? EdgeTimeField::UpdatedAt
         : kind == EdgeSourceKind::EdgeValidFromIndex ? EdgeTimeField::ValidFrom
                                                      : EdgeTimeField::ValidTo;
}

// The collection of one range kind: pushes ids until the list holds more than the cap.
class RangeCollector {
 public:
  RangeCollector(const SourceList& list, const EdgeCandidateLeaf& leaf, uint64_t cap)
      : list_(list), leaf_(leaf), test_{leaf.kind, &leaf}, cap_(cap) {}

  std::vector<uint64_t> run() {
    size_t position = 0;
    for_each_source(list_, [&](const auto& source) {
      if constexpr (std::is_same_v<std::decay_t<decltype(source)>, MemtableSource>) {
        memtable(source, position);
      } else {
        segment(source.segment(), position);
      }
      ++position;
      // Once the list is over the cap the older sources are not read, since the outcome will be
      // Scan whatever they hold.
      return !full();
    });
    return std::move(ids_);
  }

 private:
  bool full() const { return ids_.size() > cap_; }

  // Returns whether collection goes on.
  bool push(uint64_t id) {
    // The id is stored before the test so that the list can reach cap + 1. With a cap of 2 the
    // third id is kept and stops the walk, and outcome_of() sees 3 > 2 and returns Scan.
    ids_.push_back(id);
    return !full();
  }

  void memtable(const MemtableSource& source, size_t position) {
    memtable_visit_visible_edges(source.memtable(), source.snapshot(), [&](const EdgeRecord& e) {
      // Returning true here skips the edge and goes on to the next. The field test comes first, so
      // newer sources are asked just about edges that fit.
      if (!test_.passes(e)) return true;
      // The newer memtables' locks are taken briefly under this one's: writers never take a
      // frozen memtable's write lock, and the active one's is never held while asking here.
      if (position > 0 && edge_known_before_source(list_, e.id, position)) return true;
      return push(e.id);
    });
  }

  // Both tests are needed: the tombstones cover deletions inside this segment, the lookup covers
  // versions and deletions in newer sources.
  bool keep_segment_id(const SegmentView& segment, uint64_t id, size_t position) const {
    return !segment.edge_tombstones.contains(id) && !edge_known_before_source(list_, id, position);
  }

  void segment(const SegmentView& segment, size_t position) {
    const bool weight = leaf_.kind == EdgeSourceKind::EdgeWeightIndex;
    const bool usable = weight ? edge_weight_index_usable(segment)
                               : edge_time_index_component(
                                     segment, edge_time_index_name(time_field_of(leaf_.kind)));
    if (usable) {
      if (weight && weight_window_has_nan(leaf_.weight)) return;
      const ComponentKind kind =
          weight ? ComponentKind::EdgeWeightIndex : edge_time_component_kind(time_field_of(leaf_.kind));
      // An engine error while reading the index is recorded against the component with its reason,
      // whatever its kind. Only a corrupt record is then answered from the metadata rows; any
      // other kind goes on to the caller.
      try {
        if (weight) {
          weight_index(segment, position);
        } else {
          time_index(segment, position);
        }
        return;
      } catch (const EngineError& error) {
        std::string reason;
        fmt_engine_error(reason, error);
        mark_component_unavailable(segment.components, ComponentKey::of(kind), std::move(reason));
        if (error.kind() != EngineErrorKind::CorruptRecord) throw;
        if (full()) return;
        // What the index gave before the damage stays; the outcome removes the repeats.
      }
    }
    metadata_rows(segment, position);
  }

  void time_index(const SegmentView& segment, size_t position) {
    const EdgeIndexPayload index = edge_time_index_payload(segment, time_field_of(leaf_.kind));
    const uint64_t n = *index.count;
    const RangeBoundFlags<int64_t>& w = leaf_.time;
    // Entries are ordered by label and then by time, so a given label lets the walk start at the
    // window's lower bound. Without a label the times are ordered just within each label's run,
    // and every entry has to be tested from the start.
    uint64_t i = leaf_.label_id ? lower_bound_edge_time_index(index.bytes, n, *leaf_.label_id, w.lower) : 0;
    for (; i < n; ++i) {
      const TimeIndexEntry e = read_edge_time_entry(index.bytes, i);
      if (leaf_.label_id && e.label_id != *leaf_.label_id) return;
      // For label 4 and the window from 10 inclusive to 20 exclusive, entries at 8, 10, 15 and 20
      // give a start at 10, the ids for 10 and 15, and a stop at 20. Without a label a late time
      // says nothing about the next label's entries, so the walk must go on.
      if (leaf_.label_id && w.upper && (w.upper_inclusive ? e.time > *w.upper : e.time >= *w.upper)) return;
      // The starting position does not take account of an exclusive lower bound, so entries equal
      // to it are dropped here.
      if (!window_contains(w, e.time) || !keep_segment_id(segment, e.id, position)) continue;
      if (!push(e.id)) return;
    }
  }

  void weight_index(const SegmentView& segment, size_t position) {
    const EdgeIndexPayload index = edge_weight_index_payload(segment);
    const uint64_t n = *index.count;
    // The index stores weights as unsigned integer keys. The window is converted once, and after
    // that the walk compares integers exactly as time_index() compares times.
    const RangeBoundFlags<uint32_t> w = weight_key_window(leaf_.weight);
    uint64_t i = leaf_.label_id
                     ? lower_bound_edge_weight_index(index.bytes, n, *leaf_.label_id, w.lower.value_or(0))
                     : 0;
    for (; i < n; ++i) {
      const EdgeWeightEntry e = read_edge_weight_entry(index.bytes, i);
      if (leaf_.label_id && e.label_id != *leaf_.label_id) return;
      if (leaf_.label_id && w.upper &&
          (w.upper_inclusive ? e.weight_key > *w.upper : e.weight_key >= *w.upper)) {
        return;
      }
      if (!window_contains(w, e.weight_key) || !keep_segment_id(segment, e.edge_id, position)) continue;
      if (!push(e.edge_id)) return;
    }
  }

  // Reads every edge row of the segment, so its cost follows the segment's size and not the number
  // of matches. That is why the walk can be interrupted at each row.
  void metadata_rows(const SegmentView& segment, size_t position) {
    const uint64_t rows = leading_count(segment.edge_metadata);
    for (uint64_t r = 0; r < rows; ++r) {
      check_interrupt();
      const EdgeMetadataRow row = read_edge_metadata_row(segment, r);
      if (segment.edge_tombstones.contains(row.edge_id) || !test_.passes(row)) continue;
      // Asked last, and just for rows that are live in this segment and pass the field test.
      if (edge_known_before_source(list_, row.edge_id, position)) continue;
      if (!push(row.edge_id)) return;
    }
  }

  const SourceList& list_;
  // Shared with test_, which holds its address.
  const EdgeCandidateLeaf& leaf_;
  FieldTest test_;
  uint64_t cap_;
  std::vector<uint64_t> ids_;
};

// --- declared property indexes ---

EdgeCandidateOutcome equality_candidates(const ReadView& view, const EdgeCandidateLeaf& leaf,
                                         uint64_t cap) {
  const SourceList list = source_list_of(view);
  // Limits the postings read, not the ids kept, so a group full of deleted or shadowed edges
  // cannot make the probe run on. With a cap of 4 the budget is 5: a memtable that yields 3 ids
  // leaves 2, and the next segment page may read at most 2 positions.
  uint64_t budget = saturating_add(cap, 1);
  std::vector<uint64_t> acc;
  // Set when the collection ended on the index: the budget ran out (nothing observed) or a
  // segment's sidecar could not serve (the observed outcome, none for a missing sidecar).
  bool out_of_budget = false;
  std::optional<std::optional<EngineError>> observed;
  size_t position = 0;
  // Stops at 0 instead of wrapping, which would turn a spent budget into a huge one.
  const auto spend = [&](uint64_t n) { budget = n > budget ? 0 : budget - n; };
  for_each_source(list, [&](const auto& source) {
    if constexpr (std::is_same_v<std::decay_t<decltype(source)>, MemtableSource>) {
      for (const uint64_t hash : leaf.value_hashes) {
        if (budget == 0) {
          out_of_budget = true;
          return false;
        }
        std::vector<uint64_t> ids = memtable_edge_index_lookup(source.memtable(), leaf.index_id,
                                                               hash, source.snapshot(), budget);
        // Charged before the shadowed ids are dropped, because the work of reading them has been
        // done.
        spend(ids.size());
        drop_shadowed(list, position, ids);
        append_source_ids(ids, acc);
        // Stops the walk without setting either flag. outcome_of() then finds the list over the
        // cap and returns Scan without reports.
        if (acc.size() > cap) return false;
      }
    } else {
      const SegmentView& segment = source.segment();
      for (const uint64_t hash : leaf.value_hashes) {
        // A position inside the group of this hash, so it begins again at 0 for each value and
        // each segment.
        uint64_t start = 0;
        while (true) {
          if (budget == 0) {
            out_of_budget = true;
            return false;
          }
          std::optional<EqualityGroupPage> page;
          try {
            // The probe runs inside the acquire call, so damage found while reading the payload is
            // caught below together with a failure to load it.
            page = acquire_validated_sidecar(
                segment, leaf.index_id, IndexEntity::EdgeProperty, SecondaryIndexKind::Equality,
                [&](ByteSpan payload) {
                  return probe_equality_group(payload, segment.edge_tombstones, hash, start,
                                              std::min(budget, kEqualityPage));
                });
          } catch (const EngineError& error) {
            // Already evicted from the cache and recorded failed in the segment.
            observed.emplace(error);
            return false;
          }
          if (!page) {
            observed.emplace(std::nullopt);
            return false;
          }
          // Charges the positions passed over rather than the ids returned, which can be fewer
          // because the probe is given the tombstones. Going from 256 to 300 costs 44 even if
          // several of those edges are deleted.
          spend(page->next_position - start);
          drop_shadowed(list, position, page->ids);
          append_source_ids(page->ids, acc);
          if (acc.size() > cap) return false;
          // An exhausted group leads to the next hash. Otherwise the next page continues where
          // this one ended, or the spent budget ends the collection at the top of the loop.
          if (page->exhausted) break;
          start = page->next_position;
        }
      }
    }
    ++position;
    return true;
  });
  // At most one of out_of_budget and observed is set, as each ends the walk at once. In both cases
  // the ids gathered so far are incomplete and are thrown away.
  if (out_of_budget) return EdgeCandidateOutcome::scan_with();
  if (observed) {
    std::vector<IndexStateReport> reports;
    if (auto report = equality_index_state_report(view.sources->declarations, leaf.index_id, *observed)) {
      reports.push_back(std::move(*report));
    }
    return EdgeCandidateOutcome::scan_with(std::move(reports));
  }
  return outcome_of(std::move(acc), cap);
}

EdgeCandidateOutcome range_candidates(const ReadView& view, const EdgeCandidateLeaf& leaf,
                                      uint64_t cap) {
  // Asks for one id more than the cap, so that a result over the cap can be told from one that
  // just fills it.
  RangeProbeResult probe = probe_range_index_sources(view, leaf.index_id, leaf.range_lower,
                                                     leaf.range_upper, saturating_add(cap, 1));
  std::vector<IndexStateReport> reports;
  // Moved out before the outcome is chosen, so the caller gets the report with a list as well as
  // with Scan.
  if (probe.report) reports.push_back(std::move(*probe.report));
  if (!probe.candidates || probe.candidates->size() > cap) {
    return EdgeCandidateOutcome::scan_with(std::move(reports));
  }
  return {false, std::move(*probe.candidates), std::move(reports), {}};
}

}  // namespace

// Starts at the minimum and rises only for a trusted estimate that lies below the threshold or
// comes with one of two cap modes. Without an estimate the limit has no influence.
uint64_t edge_candidate_cap(const EdgeCandidateLeaf& leaf, const EdgeCandidateLimits& limits) {
  uint64_t cap = kMinEdgeCandidateCap;
  const std::optional<uint64_t>& estimate = leaf.estimate.estimated_candidates;
  const bool raise = estimate &&
                     (*estimate < limits.cap_threshold || limits.cap_mode == 0 ||
                      limits.cap_mode == 2) &&
                     leaf.estimate.trusted();
  if (!raise) return cap;
  if (limits.limit && *limits.limit != 0) {
    // A limit of 10 asks for (10 + 1) * 64 = 704, which is then held between the minimum and
    // maximum cap. The saturating steps make a huge limit end at the maximum instead of wrapping
    // to a small cap. A limit of 0 is treated like none.
    cap = std::clamp(saturating_mul(saturating_add(*limits.limit, 1), 64), kMinEdgeCandidateCap,
                     kMaxEdgeCandidateCap);
  }
  if (is_index_range_kind(leaf.kind)) {
    // These kinds may go up to the estimate, so that a result of the expected size still fits. The
    // maximum holds here too.
    cap = std::max(cap, std::min(*estimate, kMaxEdgeCandidateCap));
  }
  return cap;
}

EdgeCandidateOutcome collect_edge_source_candidates(const ReadView& view,
                                                    const EdgeCandidateLimits& limits,
                                                    const EdgeCandidateLeaf& leaf) {
  switch (leaf.kind) {
    case EdgeSourceKind::FallbackFullEdgeScan:
    case EdgeSourceKind::EdgeMetadataScan:
      return EdgeCandidateOutcome::scan_with();
    case EdgeSourceKind::ExplicitEdgeIds:
      // Ids named by the caller are passed on as they are, without a cap, a sort or a look at the
      // sources.
      return {false, leaf.ids, {}, {}};
    default:
      break;
  }
  const uint64_t cap = edge_candidate_cap(leaf, limits);
  const SourceList list = source_list_of(view);
  // These kinds are turned away on the estimate alone, before any source is read. The label and
  // triple collectors need this most, because they gather from all sources before the cap is
  // tested. The index range kinds are left out, since their collectors limit themselves.
  switch (leaf.kind) {
    case EdgeSourceKind::EdgeLabelIndex:
    case EdgeSourceKind::EdgeTripleIndex:
    case EdgeSourceKind::FromEndpointAdjacency:
    case EdgeSourceKind::ToEndpointAdjacency:
    case EdgeSourceKind::AnyEndpointAdjacency:
      if (const std::optional<uint64_t>& estimate = leaf.estimate.estimated_candidates;
          estimate && *estimate > cap) {
        return EdgeCandidateOutcome::scan_with();
      }
      break;
    default:
      break;
  }
  switch (leaf.kind) {
    case EdgeSourceKind::EdgeLabelIndex:
      return outcome_of(label_candidates(list, leaf.label_id.value_or(0)), cap);
    case EdgeSourceKind::EdgeTripleIndex:
      return outcome_of(
          triple_candidates(list, EdgeTriple{leaf.from, leaf.to, leaf.label_id.value_or(0)}), cap);
    case EdgeSourceKind::FromEndpointAdjacency:
    case EdgeSourceKind::ToEndpointAdjacency:
    case EdgeSourceKind::AnyEndpointAdjacency: {
      const Direction direction = leaf.kind == EdgeSourceKind::FromEndpointAdjacency ? Direction::Outgoing
                                  : leaf.kind == EdgeSourceKind::ToEndpointAdjacency ? Direction::Incoming
                                                                                      : Direction::Both;
      // Left at its default when the leaf has no labels. Otherwise it views the leaf's own list,
      // which stays alive through the call.
      EdgeLabelFilter labels;
      if (leaf.labels) labels = std::span<const uint32_t>(*leaf.labels);
      std::vector<EdgeMeta> decided;
      EdgeCandidateOutcome outcome =
          outcome_of(collect_incident_edges(list, leaf.ids, direction, labels, saturating_add(cap, 1),
                                            leaf.endpoint_rows.get(), &decided),
                     cap);
      // The edge data gathered along the way is handed on just with a list. With Scan the ids are
      // gone, so there is nothing for it to go with.
      if (!outcome.scan) outcome.decided = std::move(decided);
      return outcome;
    }
    case EdgeSourceKind::EdgeWeightIndex:
    case EdgeSourceKind::EdgeUpdatedAtIndex:
    case EdgeSourceKind::EdgeValidFromIndex:
    case EdgeSourceKind::EdgeValidToIndex:
      // The cap is used twice: the collector stops one id past it, and outcome_of() turns that
      // extra id into Scan.
      return outcome_of(collect_edge_time_weight_candidates(view, leaf, cap), cap);
    case EdgeSourceKind::EdgePropertyEqualityIndex:
    case EdgeSourceKind::EdgePropertyRangeIndex:
      return collect_edge_property_candidates(view, leaf, cap);
    default:
      return EdgeCandidateOutcome::scan_with();
  }
}

std::vector<uint64_t> collect_edge_time_weight_candidates(const ReadView& view,
                                                          const EdgeCandidateLeaf& leaf,
                                                          uint64_t cap) {
  // Needs a name of its own, because RangeCollector keeps a reference to it for the whole run.
  const SourceList list = source_list_of(view);
  return RangeCollector(list, leaf, cap).run();
}

EdgeCandidateOutcome collect_edge_property_candidates(const ReadView& view,
                                                      const EdgeCandidateLeaf& leaf, uint64_t cap) {
  // Every other kind is treated as equality, so callers must pass one of the two property kinds.
  if (leaf.kind == EdgeSourceKind::EdgePropertyRangeIndex) return range_candidates(view, leaf, cap);
  return equality_candidates(view, leaf, cap);
}

}  // namespace quarvelle
