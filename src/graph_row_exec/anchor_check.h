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
