// The cursors and per-list helpers of the label scans: a cursor over a stored run of u64 ids
// (a segment's label postings), the intersection of ascending cursors, the per-source cursors of
// edge labels and time windows, and whether a list's listings can be taken as they stand.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "access/read_source.h"
#include "access/source_list.h"
#include "core/msgpack.h"
#include "util/coding.h"

namespace quarvelle {

// `count` little-endian u64 ids from `offset` of `payload`; the caller has checked that they lie
// inside it (label_index_postings does).
class PayloadPostingCursor final : public IdCursor {
 public:
  PayloadPostingCursor(ByteSpan payload, uint64_t offset, uint64_t count)
      : payload_(payload), offset_(offset), count_(count) {}
  bool valid() const override { return at_ < count_; }
  uint64_t id() const override { return at(at_); }
  void next() override { ++at_; }
  void seek(uint64_t target) override;
  uint64_t size_estimate() const override { return count_ - at_; }
  size_t fill(std::span<uint64_t> out) override;
  size_t fill_below(std::span<uint64_t> out, uint64_t bound) override;

 private:
  uint64_t at(uint64_t i) const { return get_le<uint64_t>(payload_.data() + offset_ + 8 * i); }

  ByteSpan payload_;
  uint64_t offset_;
  uint64_t count_;
  uint64_t at_ = 0;
};

// The ids every child holds, ascending: the children leapfrog by seek, so the cost follows the
// smallest child, not the largest. No children: empty.
class IntersectingIdCursor final : public IdCursor {
 public:
  explicit IntersectingIdCursor(std::vector<std::unique_ptr<IdCursor>> children);
  bool valid() const override { return valid_; }
  uint64_t id() const override { return current_; }
  void next() override;
  void seek(uint64_t target) override;
  uint64_t size_estimate() const override;

 private:
  void settle();

  std::vector<std::unique_ptr<IdCursor>> children_;
  uint64_t current_ = 0;
  bool valid_ = false;
};

// The union of ascending cursors whose ids never meet (sources with disjoint id ranges), in
// order: one child after the other, each copied through in batches without a merge.
class ChainedIdCursor final : public IdCursor {
 public:
  explicit ChainedIdCursor(std::vector<std::unique_ptr<IdCursor>> children);
  bool valid() const override { return at_ < children_.size(); }
  uint64_t id() const override { return children_[at_]->id(); }
  void next() override;
  void seek(uint64_t target) override;
  uint64_t size_estimate() const override;
  size_t fill(std::span<uint64_t> out) override;

 private:
  void skip_spent();

  std::vector<std::unique_ptr<IdCursor>> children_;
  size_t at_ = 0;
};

// Per-source cursors, newest source first; sources listing nothing are skipped.
std::vector<std::unique_ptr<IdCursor>> edge_label_posting_cursors(const SourceList& list,
                                                                  uint32_t label_id);
std::vector<std::unique_ptr<IdCursor>> node_time_range_cursors(const SourceList& list,
                                                               uint32_t label_id, int64_t from_ms,
                                                               int64_t to_ms);
// The ids every source lists under the label, added up (an id listed twice counts twice),
// saturating: an upper bound of the label's visible nodes, for choosing the label to scan.
uint64_t node_label_listing_count(const SourceList& list, uint32_t label_id);

// True when what the list's sources list under node (edge) labels and time windows is already
// the newest-wins answer: every source holding nodes (edges) lists exactly its own, and either
// one source holds them all or their id ranges are disjoint, so no source can shadow or hide
// what another lists and a scan may skip reading the candidates back.
bool node_listings_final(const SourceList& list);
bool edge_listings_final(const SourceList& list);

}  // namespace quarvelle
