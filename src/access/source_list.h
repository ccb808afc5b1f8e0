// The ordered sources of one read: the active memtable, the frozen memtables and the segments,
// newest first, with the sequence above which memtable versions are invisible.
#pragma once

#include <cstdint>
#include <span>

#include "access/read_snapshot.h"

namespace quarvelle {

// Borrows from a view's read sources; valid while the caller holds the view.
struct SourceList {
  const Memtable* active = nullptr;
  std::span<const ImmutableMemtableSlot> frozen;  // newest first
  std::span<const SegmentHandle> segments;        // newest first
  uint64_t visible_seq = 0;
  // True when the active memtable is known to hold no edge visible at visible_seq, so that an
  // adjacency read need not lock and probe it (ReadView::active_holds_no_edges). False when
  // unknown.
  bool active_holds_no_edges = false;

  // Memtable i: 0 is the active one, i > 0 the frozen one at i - 1.
  size_t memtable_count() const { return 1 + frozen.size(); }
  const Memtable& memtable(size_t i) const { return i == 0 ? *active : *frozen[i - 1].memtable; }
  bool memtables_only() const { return segments.empty(); }
  bool active_only() const { return frozen.empty() && segments.empty(); }
};

inline SourceList source_list_of(const ReadSources& sources, uint64_t visible_seq) {
  return SourceList{sources.active_memtable.get(), sources.frozen_memtables, sources.segments,
                    visible_seq};
}

inline SourceList source_list_of(const ReadView& view) {
  SourceList list = source_list_of(*view.sources, view.visible_seq);
  list.active_holds_no_edges = view.active_holds_no_edges;
  return list;
}

}  // namespace quarvelle
