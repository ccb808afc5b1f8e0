// The sparse posting files of a segment as the sparse search reads them: "sparse_posting_index.dat"
// (a u64 dimension count D, then D entries of 16 bytes: u32 dimension, u64 byte offset into the
// postings at entry byte 4, u32 posting count at entry byte 12) and "sparse_postings.dat" (postings
// of 12 bytes: u64 node id, f32 weight). Both are read in place from the mapped payloads.
//
// Damaged posting files never fail a search: the first read that finds them damaged clears the
// segment's posting flag and records the failure as the status of both components, and the
// caller scans the segment's stored sparse vectors instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/engine_error.h"
#include "core/records.h"
#include "segment/segment_node_ids.h"
#include "segment/segment_view.h"

namespace quarvelle {

inline constexpr uint64_t kSparsePostingIndexHeaderSize = 8;
inline constexpr uint64_t kSparsePostingIndexEntrySize = 16;
inline constexpr uint64_t kSparsePostingEntrySize = 12;

// The structure of an index of `index.size()` bytes against postings of `postings_len` bytes:
// nothing, or the inner message of the CorruptRecord the first broken rule gives. Only the index
// and the ranges it names are checked; the postings themselves are checked as they are read.
std::optional<std::string> sparse_posting_layout_failure(ByteSpan index, uint64_t postings_len);

// sparse_posting_layout_failure of the segment's two payloads, run once per view; the display text
// of the failure ("corrupt record: " included), or nothing.
std::optional<std::string> check_sparse_posting_layout(const SegmentView& segment);

// Whether the segment's posting flag is set and both payloads are non-empty.
bool sparse_postings_usable_now(const SegmentView& segment);

// Adds posting weight * query weight into `accumulator` for every posting of the query's
// dimensions (the query sorted by dimension, unique, as check_sparse_vector leaves it), given an
// index that passed the layout check. CorruptRecord on a range or posting that breaks its rules.
void accumulate_sparse_postings(ByteSpan index, ByteSpan postings, const SparseVector& query,
                                NodeScoreMap& accumulator);

// accumulate_sparse_postings over the segment's files after their layout check. Returns false,
// adding nothing, when the posting files are not usable (flag clear or a payload empty), so the
// caller scans instead. A failure clears the flag and records its display text as the status of
// both posting components before the CorruptRecord is passed on.
bool accumulate_segment_sparse_postings(const SegmentView& segment, const SparseVector& query,
                                        NodeScoreMap& accumulator);

EngineError sparse_posting_range_overflow_error();
EngineError sparse_posting_end_overflow_error();

}  // namespace quarvelle
