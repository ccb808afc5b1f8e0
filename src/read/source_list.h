// The ordered sources a read consults and the newest-wins lookups by id built on them. Sources
// are asked newest first (the active memtable, the frozen memtables, the segments) and the first
// one that knows an id decides it; older sources are asked only about ids still undecided.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/records.h"
#include "engine/engine.h"
#include "memtable/memtable_read.h"

namespace quarvelle {

// Borrows from a view's read sources; valid while the caller holds the view.
struct SourceList {
  const Memtable* active = nullptr;
  std::span<const ImmutableMemtableSlot> frozen;  // newest first
  std::span<const SegmentHandle> segments;        // newest first
  uint64_t visible_seq = 0;

  // Memtable i: 0 is the active one, i > 0 the frozen one at i - 1.
  size_t memtable_count() const { return 1 + frozen.size(); }
  const Memtable& memtable(size_t i) const { return i == 0 ? *active : *frozen[i - 1].memtable; }
  bool memtables_only() const { return segments.empty(); }
  bool active_only() const { return frozen.empty() && segments.empty(); }
};

SourceList source_list_of(const ReadSources& sources, uint64_t visible_seq);
SourceList source_list_of(const ReadView& view);

// One NodeMeta per input position, in input order (live, deleted or missing).
std::vector<NodeMeta> get_node_metas(const SourceList& list, std::span<const uint64_t> ids);

// One record per input position; deleted and unknown ids are both absent.
std::vector<std::optional<EdgeRecord>> source_list_get_many(const SourceList& list,
                                                            std::span<const uint64_t> ids);
std::vector<std::optional<EdgeRecord>> source_list_get_many(const ReadSources& sources,
                                                            uint64_t visible_seq,
                                                            std::span<const uint64_t> ids);
// The same for whole node records.
std::vector<std::optional<NodeRecord>> source_list_get_node_records(const SourceList& list,
                                                                    std::span<const uint64_t> ids);

// Whether a source newer than segment k knows the edge: any memtable (live or deleted), or one
// of the first k segments (a record row or a tombstone). k beyond the segments is a caller fault.
bool edge_known_in_newer_source(const SourceList& list, uint64_t edge_id, size_t k);
// Whether a memtable, or one of the first k segments, has the edge deleted.
bool is_shadowed_by_newer_tombstone(const SourceList& list, uint64_t edge_id, size_t k);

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
