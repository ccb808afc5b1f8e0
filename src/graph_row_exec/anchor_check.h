// The explicit ids of an anchor node pattern, checked against the pattern's node query a part at
// a time, so that an ordered page that stops early never reads the anchors after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "access/prune_rule.h"
#include "access/read_snapshot.h"
#include "graph_row_ir/bound_pattern.h"
#include "query/query_normalise.h"
#include "segment/index_state_report.h"

namespace quarvelle {

// Whether the node query keeps each explicit id, by position in the list (0: not asked yet).
// Valid for one pattern over one view without a prune policy: the pages of one request over
// that view keep it between them.
using AnchorVerdicts = std::vector<uint8_t>;

// Anchor ids are run in chunks, the first of this size, the rest sized by the rows an anchor gave
// so far, never above the largest.
inline constexpr size_t kFirstAnchorChunk = 8;
inline constexpr size_t kMaxAnchorChunk = 4096;

// The anchors of one block of explicit ids for a page that holds `bound` rows: a few for a short
// page, so that a page run afresh repeats little of the one before it, and about one per 25 rows
// for a long one (an anchor gives a few rows), never past the largest chunk. The blocks form a
// grid of the list fixed by the bound alone: a page starts at the block that holds its cursor's
// anchor, so that the block a page ends in is the one the next page starts with.
size_t anchor_block(uint64_t bound);

// The anchors of a page's next chunk, after `anchors_run` anchors gave `rows_run` rows and the
// page holds `held` of the `bound` rows it wants: twice the last while it holds none or all, else
// about the anchors it still needs rather than twice the last. On a grid of `block` anchors (0 for
// none), whole blocks, with the block the page is expected to end in a chunk of its own, so that
// the next page can start with its run.
size_t next_anchor_chunk(size_t chunk, uint64_t held, uint64_t bound, uint64_t rows_run, uint64_t anchors_run,
                         size_t block);

// The run of the chunk of explicit anchors at positions [begin, end) of the list at one epoch,
// which the page that ended in it keeps for the next, whose first chunk it is: a chunk's run
// depends only on its ids, the view, the epoch and the request, so the kept run serves as a run
// of its own would. Its keeper empties it whenever the view or the plan changes.
template <class Run>
struct CarriedAnchorChunk {
  size_t begin = 0;
  size_t end = 0;
  int64_t epoch = 0;
  Run run;

  bool holds(size_t first, size_t last, int64_t at_epoch) const {
    return begin == first && end == last && epoch == at_epoch;
  }
};

class ExplicitAnchorCheck {
 public:
  // `verdicts`, when given, is filled and read for a list of at most `max_kept` ids; a longer
  // list is checked afresh every time rather than held.
  ExplicitAnchorCheck(const ReadView& view, const NormalizedNodePattern& node, PruneCutoffs cutoffs,
                      std::vector<IndexStateReport>& reports, AnchorVerdicts* verdicts, size_t max_kept);

  // Appends, ascending, the ids at positions [first, first + count) of the pattern's explicit
  // ids that its node query keeps.
  void keep(size_t first, size_t count, std::vector<uint64_t>& out);

 private:
  const ReadView& view_;
  const std::vector<uint64_t>& ids_;
  PruneCutoffs cutoffs_;
  std::vector<IndexStateReport>& reports_;
  AnchorVerdicts* verdicts_ = nullptr;
  // The pattern's query without its ids, given each part's ids in turn.
  NormalizedNodeQuery query_;
};

}  // namespace quarvelle
