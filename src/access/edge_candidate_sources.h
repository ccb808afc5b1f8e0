// What the edge query planner and executor read of a view's sources before any record: the size
// estimates of its candidate sources (label postings, endpoint adjacency, the weight and time
// indexes), the two resumable id streams the executor merges (one label's edges, all edges), and
// the newest-source test a candidate collection applies to what an older source lists.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "access/candidate_estimate.h"
#include "access/merged_adjacency.h"
#include "access/source_list.h"
#include "core/range_key.h"
#include "memtable/memtable_adjacency.h"
#include "segment/edge_time_weight_probes.h"

namespace quarvelle {

// The number of every edge record of the view: live memtable edges plus every segment's edges.
uint64_t total_edge_count(const SourceList& list);
// Whether total_edge_count reaches `n`; the memtables' live edges are counted only when the
// segments' own counts fall short.
bool total_edge_count_reaches(const SourceList& list, uint64_t n);

// The label's edge postings over every source, added up with saturation; shadowed and deleted
// edges count. A segment whose label index cannot be read turns the answer into the total edge
// count. Counted, staleness 2, or 3 when a memtable answered with a bound.
CandidateEstimate estimate_edge_label_count(const SourceList& list, uint32_t label_id);

// The edges around the endpoints (repeats ignored) in the direction, of the labels: memtable
// adjacency bounds and segment adjacency posting counts. Staleness 3 when a memtable bound was
// not exact; a segment read error answers the total edge count (staleness 2).
CandidateEstimate estimate_endpoint_edge_candidates(const SourceList& list,
                                                    std::span<const uint64_t> endpoints,
                                                    Direction direction,
                                                    const EdgeLabelFilter& labels);
// The same, keeping the segment rows it counted in `found` (left empty when a read error made
// the estimate the total edge count).
CandidateEstimate estimate_endpoint_edge_candidates(const SourceList& list,
                                                    std::span<const uint64_t> endpoints,
                                                    Direction direction,
                                                    const EdgeLabelFilter& labels,
                                                    FoundEndpointRows* found);
// The same, the walk ending once the count has reached `stop_at` (after a batch of memtable nodes
// or a whole segment): the count is then at least `stop_at` and at most the full one, which is all a
// caller comparing it with `stop_at` needs. A read error met on the way answers the total edge count.
CandidateEstimate estimate_endpoint_edge_candidates_up_to(const SourceList& list,
                                                          std::span<const uint64_t> endpoints,
                                                          Direction direction,
                                                          const EdgeLabelFilter& labels, uint64_t stop_at);

// The edges of the label (any when none) whose weight lies in the window: exact memtable counts
// plus every segment's weight index count. One segment that cannot answer (no index, not
// Available, a read error, which also marks its component unavailable) makes the whole answer the
// fallback: the label estimate with a label, the total edge count without. With
// `index_allowed` false only the fallback is computed. Counted, staleness 2.
CandidateEstimate estimate_edge_weight_candidates(const SourceList& list,
                                                  std::optional<uint32_t> label_id,
                                                  const RangeBoundFlags<float>& window,
                                                  bool index_allowed);
// The same over one of the three time indexes.
CandidateEstimate estimate_edge_time_candidates(const SourceList& list, EdgeTimeField field,
                                                std::optional<uint32_t> label_id,
                                                const RangeBoundFlags<int64_t>& window,
                                                bool index_allowed);

// Whether a source newer than the one at `position` knows the edge (a version, a deletion, a
// record row or a tombstone). Positions count the memtables (0 the active one) and then the
// segments. A segment whose record index fails to read counts as not knowing it.
bool edge_known_before_source(const SourceList& list, uint64_t edge_id, size_t position);

// The distinct node ids of the label that some source's time index places in [lower, upper]
// (inclusive), ascending, at most `limit` of them; unverified. A segment whose time index is
// shorter than 8 bytes throws its CorruptRecord.
std::vector<uint64_t> collect_time_range_candidates(const SourceList& list, uint32_t label_id,
                                                    int64_t lower, int64_t upper, uint64_t limit);

// --- resumable streams, one per source; each call reads one id ---

// A memtable read one id at a time: the last id returned, under a fresh read lock per call.
struct MemtableIdCursor {
  std::optional<uint64_t> last;
  const Memtable* memtable = nullptr;
  uint64_t snapshot = 0;
};

// One source's edges of a label: a memtable's postings at a snapshot, read after the last id
// returned under a fresh read lock per call, or a run of a segment's edge label index.
class EdgeLabelSource {
 public:
  // One source per memtable and one per segment listing the label, in source order. A segment
  // whose label index fails to read throws its error.
  static std::vector<EdgeLabelSource> open_all(const SourceList& list, uint32_t label_id);
  EdgeLabelSource(const Memtable& memtable, uint64_t snapshot, uint32_t label_id);
  EdgeLabelSource(const SegmentView& segment, uint64_t start, uint64_t count);

  // The next id, or none at the end. A segment read past its component throws CorruptRecord.
  std::optional<uint64_t> next();

 private:
  struct InMemtable {
    MemtableIdCursor at;
    uint32_t label_id;
  };
  // `count` ids from byte `start` of the segment's edge label index; `next` is the next one.
  struct InSegment {
    const SegmentView* segment;
    uint64_t start;
    uint64_t count;
    uint64_t next;
  };
  std::variant<InMemtable, InSegment> state_;
};

// One source's every edge: a memtable's live edges in id order at a snapshot, or a segment's
// EdgeMetadata rows in stored order (none without the component).
class EdgeIdSource {
 public:
  static std::vector<EdgeIdSource> open_all(const SourceList& list);
  EdgeIdSource(const Memtable& memtable, uint64_t snapshot);
  explicit EdgeIdSource(const SegmentView& segment);

  // The next id, or none at the end. A row read error throws and the row is read again next time.
  std::optional<uint64_t> next();

 private:
  // The next EdgeMetadata row of the segment.
  struct InSegment {
    const SegmentView* segment;
    uint64_t next_row;
  };
  std::variant<MemtableIdCursor, InSegment> state_;
};

}  // namespace quarvelle
