/*
 * Walks ascending lists of ids and combines them: a packed run is searched in place, an
 * intersection leapfrogs its children, and a chain plays its children one after the other. The
 * combined cursors do their work when built or moved, so their id and validity are simple reads.
 * The helpers at the end gather one cursor per source of a list, add up label counts, and decide
 * whether those listings already are the final answer. That decision rests on exact listings and
 * on id ranges that do not touch.
 */
#include "access/posting_cursors.h"

#include <algorithm>
#include <limits>

#include "core/interrupt.h"
#include "access/merged_read.h"

namespace quarvelle {

// Forward-only binary search; a target at or below the current id moves nothing. With ids 3, 7, 9,
// 12 and the cursor on 3, seek(9) starts with lo 1 and hi 4, probes 9, then 7, and lands on index
// 2. A target above the last id leaves at_ equal to count_, which is the invalid state.
void PayloadPostingCursor::seek(uint64_t target) {
  if (!valid() || at(at_) >= target) return;
  uint64_t lo = at_ + 1;
  uint64_t hi = count_;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (at(mid) < target) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  at_ = lo;
}

size_t PayloadPostingCursor::fill(std::span<uint64_t> out) {
  // The subtraction is unsigned, so at_ must never pass count_: next() may be called only while
  // the cursor is valid.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), count_ - at_));
  for (size_t i = 0; i < n; ++i) out[i] = at(at_ + i);
  at_ += n;
  return n;
}

size_t PayloadPostingCursor::fill_below(std::span<uint64_t> out, uint64_t bound) {
  return copy_run_below(out, at_, count_, bound, [&](uint64_t i) { return at(i); });
}

IntersectingIdCursor::IntersectingIdCursor(std::vector<std::unique_ptr<IdCursor>> children)
    : children_(std::move(children)) {
  // A missing child lists nothing, so nothing is common.
  valid_ = !children_.empty() &&
           std::none_of(children_.begin(), children_.end(), [](const auto& c) { return c == nullptr; });
  if (!valid_) return;
  // The smallest child leads: its ids are the ones tried.
  std::sort(children_.begin(), children_.end(), [](const auto& a, const auto& b) {
    // Sorting has to follow the null check, as the comparison dereferences both children.
    return a->size_estimate() < b->size_estimate();
  });
  settle();
}

namespace {

// Moves to the first id >= target. Labels that share most of their nodes leave short gaps, which
// a few steps cross more cheaply than a seek's search over the rest of the list.
void reach(IdCursor& cursor, uint64_t target) {
  for (int step = 0; step < 4; ++step) {
    if (!cursor.valid() || cursor.id() >= target) return;
    cursor.next();
  }
  cursor.seek(target);
}

}  // namespace

// Children 2, 5, 9 and 1, 5, 8, 9: the target starts at 2, the second child answers 5, the leader
// is raised to 5, and the next round finds both on 5. A disagreement always raises the target, so
// the loop ends.
void IntersectingIdCursor::settle() {
  // Leapfrog: raise every child to the largest id seen until all stand on the same one.
  for (;;) {
    if (!children_[0]->valid()) {
      valid_ = false;
      return;
    }
    uint64_t target = children_[0]->id();
    bool agreed = true;
    for (size_t i = 1; i < children_.size(); ++i) {
      IdCursor& child = *children_[i];
      reach(child, target);
      if (!child.valid()) {
        valid_ = false;
        return;
      }
      if (child.id() != target) {
        target = child.id();
        agreed = false;
        break;
      }
    }
    if (agreed) {
      current_ = target;
      valid_ = true;
      return;
    }
    reach(*children_[0], target);
  }
}

void IntersectingIdCursor::next() {
  check_interrupt();
  // Moving the leader alone is enough, because settle() brings the others up to it. Call it only
  // while valid.
  children_[0]->next();
  settle();
}

void IntersectingIdCursor::seek(uint64_t target) {
  if (!valid_ || current_ >= target) return;
  children_[0]->seek(target);
  settle();
}

uint64_t IntersectingIdCursor::size_estimate() const {
  return valid_ ? children_[0]->size_estimate() : 0;
}

ChainedIdCursor::ChainedIdCursor(std::vector<std::unique_ptr<IdCursor>> children)
    : children_(std::move(children)) {
  // Spent children go first: the sort below reads id(), which needs a valid cursor.
  std::erase_if(children_, [](const auto& c) { return c == nullptr || !c->valid(); });
  std::sort(children_.begin(), children_.end(),
            [](const auto& a, const auto& b) { return a->id() < b->id(); });
}

// Keeps the rule behind valid() and id(): at_ names a child that still has an id, or equals the
// number of children.
void ChainedIdCursor::skip_spent() {
  while (at_ < children_.size() && !children_[at_]->valid()) ++at_;
}

void ChainedIdCursor::next() {
  check_interrupt();
  children_[at_]->next();
  skip_spent();
}

void ChainedIdCursor::seek(uint64_t target) {
  while (at_ < children_.size()) {
    // A child whose ids all lie below the target is spent by its seek and left behind. With
    // children 1 to 10 and 20 to 30, seek(15) ends on 20.
    children_[at_]->seek(target);
    if (children_[at_]->valid()) return;
    ++at_;
  }
}

uint64_t ChainedIdCursor::size_estimate() const {
  uint64_t total = 0;
  for (size_t i = at_; i < children_.size(); ++i) {
    const uint64_t n = children_[i]->size_estimate();
    // Comparing with the room left avoids the wrap that testing the sum afterwards would miss.
    total = n > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max()
                                                             : total + n;
  }
  return total;
}

size_t ChainedIdCursor::fill(std::span<uint64_t> out) {
  size_t n = 0;
  while (n < out.size() && at_ < children_.size()) {
    check_interrupt();
    // A child may fill part of the batch; the next one continues at offset n, so a short result
    // means that the whole chain is spent.
    n += children_[at_]->fill(out.subspan(n));
    skip_spent();
  }
  return n;
}

std::vector<std::unique_ptr<IdCursor>> edge_label_posting_cursors(const SourceList& list,
                                                                  uint32_t label_id) {
  std::vector<std::unique_ptr<IdCursor>> cursors;
  for_each_source(list, [&](const ReadSource& source) {
    if (auto cursor = source.edge_label_postings(label_id)) cursors.push_back(std::move(cursor));
    return true;
  });
  return cursors;
}

std::vector<std::unique_ptr<IdCursor>> node_time_range_cursors(const SourceList& list,
                                                               uint32_t label_id, int64_t from_ms,
                                                               int64_t to_ms) {
  std::vector<std::unique_ptr<IdCursor>> cursors;
  for_each_source(list, [&](const ReadSource& source) {
    if (auto cursor = source.node_time_range(label_id, from_ms, to_ms)) {
      cursors.push_back(std::move(cursor));
    }
    return true;
  });
  return cursors;
}

uint64_t node_label_listing_count(const SourceList& list, uint32_t label_id) {
  uint64_t total = 0;
  for_each_source(list, [&](const ReadSource& source) {
    const uint64_t n = source.node_label_count(label_id);
    total = n > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max()
                                                             : total + n;
    return true;
  });
  return total;
}

namespace {

template <typename Holds, typename Exact, typename Bounds>
bool listings_final(const SourceList& list, Holds holds_none, Exact exact, Bounds bounds_of) {
  size_t holders = 0;
  bool all_exact = true;
  for_each_source(list, [&](const ReadSource& source) {
    // A source holding nothing cannot affect the answer, so neither its exactness nor its range
    // counts.
    if (holds_none(source)) return true;
    ++holders;
    all_exact = all_exact && exact(source);
    return all_exact;
  });
  if (!all_exact) return false;
  if (holders < 2) return true;
  // Several holders: each id can be known to one of them only when their id ranges are
  // disjoint (as flushes of ever-growing ids leave them), and then each listing is final too.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for_each_source(list, [&](const ReadSource& source) {
    if (!holds_none(source)) {
      if (const auto b = bounds_of(source)) ranges.push_back(*b);
    }
    return true;
  });
  std::sort(ranges.begin(), ranges.end());
  // Bounds are inclusive and sorted by first id, so comparing neighbours suffices: 1 to 10 and 11
  // to 20 pass, while 1 to 10 and 10 to 12 share an id and fail.
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first <= ranges[i - 1].second) return false;
  }
  return true;
}

}  // namespace

bool node_listings_final(const SourceList& list) {
  return listings_final(
      list, [](const ReadSource& s) { return s.holds_no_nodes(); },
      [](const ReadSource& s) { return s.node_listings_exact(); },
      [](const ReadSource& s) { return s.node_id_bounds(); });
}

bool edge_listings_final(const SourceList& list) {
  return listings_final(
      list, [](const ReadSource& s) { return s.holds_no_edges(); },
      [](const ReadSource& s) { return s.edge_listings_exact(); },
      [](const ReadSource& s) { return s.edge_id_bounds(); });
}

}  // namespace quarvelle
