// Which version of each id a merge of segments keeps, held in a few bytes per id rather than as a
// copy of every surviving row: the passes that write the new segment (records, metadata,
// indexes, statistics) walk the inputs' metadata tables again in id order and read each kept row
// where it lies. A merge's memory then grows with its inputs' ids by two bytes per kept id and
// the ids it drops, never by the rows themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "segment/segment_view.h"

namespace quarvelle {

struct MergedNodeEntry;
struct MergedEdgeEntry;

struct MergeSelection {
  // Per kept id, ascending: the position of the input that holds its kept version.
  std::vector<uint16_t> sources;
  // Per input (or empty when nothing is dropped anywhere): the ids whose version in that input
  // is not kept, because a newer input holds the id, a deletion hides it or a prune policy (or a
  // pruned or deleted endpoint) removes it.
  std::vector<absl::flat_hash_set<uint64_t>> dropped;
  // For a merge that moves each input's record data section whole (the fast merge): per input
  // where its section starts and how far it moves. Empty: kept records are laid out one after
  // the other in id order from the start of the data section.
  struct Section {
    uint64_t data_start = 0;
    uint64_t shift = 0;
  };
  std::vector<Section> sections;

  uint64_t size() const { return sources.size(); }
  bool keeps(size_t input, uint64_t id) const {
    return dropped.empty() || dropped[input].empty() || !dropped[input].contains(id);
  }
  bool drops_nothing() const {
    for (const auto& d : dropped) {
      if (!d.empty()) return false;
    }
    return true;
  }
};

// The node vector references of row `row` of the input and the flag bits of the vectors it
// has: all zero without a vector row.
void read_merge_vector_refs(const SegmentView& input, uint64_t row, uint8_t& flags,
                            uint64_t& dense_offset, uint32_t& dense_len, uint64_t& sparse_offset,
                            uint32_t& sparse_len);

// The kept nodes and edges of a merge, walked in ascending id order as often as a writer needs.
// Either a selection over the open inputs (what the merges hand on) or lists given whole (small
// merges built by hand). Borrows everything it is made from.
class MergedEntries {
 public:
  static MergedEntries of_selections(std::span<const std::shared_ptr<const SegmentView>> inputs,
                                     const MergeSelection& nodes, const MergeSelection& edges);
  static MergedEntries of_lists(std::span<const std::shared_ptr<const SegmentView>> inputs,
                                std::span<const MergedNodeEntry> nodes,
                                std::span<const MergedEdgeEntry> edges);

  uint64_t node_count() const;
  uint64_t edge_count() const;
  std::span<const std::shared_ptr<const SegmentView>> inputs() const { return inputs_; }
  // Nothing for entries given as lists.
  const MergeSelection* node_selection() const { return node_selection_; }
  const MergeSelection* edge_selection() const { return edge_selection_; }

  // `visit` sees each entry once, ascending by id, with its output record offset. CorruptRecord
  // for a kept row missing from its input, and for an output offset that does not fit in 64 bits.
  void for_each_node(const std::function<void(const MergedNodeEntry&)>& visit) const;
  void for_each_edge(const std::function<void(const MergedEdgeEntry&)>& visit) const;

  // The same walks one entry at a time: `next` gives the next entry (valid until the following
  // call), nothing after the last.
  class NodeWalk {
   public:
    explicit NodeWalk(const MergedEntries& entries);
    ~NodeWalk();
    const MergedNodeEntry* next();

   private:
    struct State;
    std::unique_ptr<State> state_;
  };
  // Where a walk of the edges of a selection resumes: the position of its next kept entry and
  // each input's next metadata row.
  struct EdgeWalkStart {
    uint64_t at = 0;
    std::vector<uint64_t> rows;
  };
  class EdgeWalk {
   public:
    explicit EdgeWalk(const MergedEntries& entries);
    // A walk that begins at `start`, one of edge_walk_starts().
    EdgeWalk(const MergedEntries& entries, const EdgeWalkStart& start);
    ~EdgeWalk();
    const MergedEdgeEntry* next();

   private:
    struct State;
    std::unique_ptr<State> state_;
  };

  // Where walks begin that cover the kept edges in runs of `stride` (the last one shorter),
  // when that is known without reading the inputs' rows: every edge of every input is kept and
  // each input's records move whole, as in the fast merge. Empty otherwise.
  std::vector<EdgeWalkStart> edge_walk_starts(uint64_t stride) const;

  // Whether the version of edge `id` held by input `input` is the one kept.
  bool keeps_edge(size_t input, uint64_t id) const;

 private:
  std::span<const std::shared_ptr<const SegmentView>> inputs_;
  const MergeSelection* node_selection_ = nullptr;
  const MergeSelection* edge_selection_ = nullptr;
  std::span<const MergedNodeEntry> node_list_;
  std::span<const MergedEdgeEntry> edge_list_;
  // For lists: the input of every listed edge.
  std::shared_ptr<const absl::flat_hash_map<uint64_t, uint64_t>> edge_sources_;
};

// Drops this process's resident pages of every file the inputs' components and degree sidecars
// are mapped from (MappedFile::release_resident_pages): a merge reads its inputs once or a few
// times over, and their pages would otherwise add up to the size of all inputs by its end.
void release_input_pages(std::span<const std::shared_ptr<const SegmentView>> inputs);

// Whether compactions merge the inputs' edge index components (true, the default) or sort the
// kept rows afresh. Both give the same bytes; tests switch it to compare them. Process-wide.
void set_merge_streamed_edge_indexes(bool on);
bool merge_streamed_edge_indexes();

}  // namespace quarvelle
