/*
 * Opens cursors over the sources' ids for a node label and gives them one size-and-position
 * interface, so that a reader can resume after an id without knowing whether the ids were copied
 * from a memtable or stay in a segment.
 */
#include "access/label_postings.h"

#include "memtable/memtable_read.h"
#include "segment/node_reads.h"
#include "segment/segment_view.h"

namespace quarvelle {

std::vector<LabelPostingCursor> open_label_postings(const SourceList& list, uint32_t label_id) {
  std::vector<LabelPostingCursor> cursors;
  cursors.reserve(list.memtable_count() + list.segments.size());
  for (size_t m = 0; m < list.memtable_count(); ++m) {
    cursors.push_back({memtable_node_ids_by_label(list.memtable(m), label_id, list.visible_seq)});
  }
  for (const SegmentHandle& segment : list.segments) {
    const auto range = label_index_postings(component_bytes(segment->node_label_index), label_id);
    if (!range || range->count == 0) continue;
    LabelPostingCursor cursor;
    cursor.segment = segment.get();
    cursor.offset = range->offset;
    cursor.count = range->count;
    cursors.push_back(std::move(cursor));
  }
  return cursors;
}

size_t LabelPostingCursor::size() const {
  return segment != nullptr ? static_cast<size_t>(count) : ids.size();
}

uint64_t LabelPostingCursor::at(size_t i) const {
  if (segment == nullptr) return ids[i];
  return *posting_id_at(SegmentPostingRange{segment, offset, count}, i);
}

// Binary search that relies on the ids ascending. With ids 3, 7, 9 and `after` 7, the probe at 1
// moves lo to 2, the probe at 2 sets hi to 2, and 2 is returned; `after` 9 gives the size, 3.
size_t posting_seek_after(const LabelPostingCursor& cursor, std::optional<uint64_t> after) {
  if (!after) return 0;
  size_t lo = 0;
  size_t hi = cursor.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (cursor.at(mid) <= *after) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace quarvelle
