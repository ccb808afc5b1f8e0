// The label postings of each source of a read, as positional cursors.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "access/source_list.h"

namespace quarvelle {

// What one source lists under a node label, ascending, without the newest-wins rule (callers
// verify candidates). Memtable sources are copied-out id lists; segment sources, ranges of a
// segment's label index, join with the segment reader.
struct LabelPostingCursor {
  std::vector<uint64_t> ids;  // a memtable's list
  // A segment's postings: `count` ids from `offset` of its label index.
  const SegmentView* segment = nullptr;
  uint64_t offset = 0;
  uint64_t count = 0;

  size_t size() const;
  // Throws CorruptRecord for a segment posting past its component.
  uint64_t at(size_t i) const;
};

// One cursor per memtable (empty lists included), then one per segment indexing the label.
std::vector<LabelPostingCursor> open_label_postings(const SourceList& list, uint32_t label_id);
// The first position whose id is above `after` (0 without one).
size_t posting_seek_after(const LabelPostingCursor& cursor, std::optional<uint64_t> after);

}  // namespace quarvelle
