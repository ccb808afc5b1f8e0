#include "graph_row_exec/anchor_check.h"

#include <algorithm>
#include <utility>

#include "plan/node_executor.h"
#include "plan/node_planner.h"

namespace quarvelle {

namespace {

constexpr uint8_t kUnasked = 0;
constexpr uint8_t kKept = 1;
constexpr uint8_t kDropped = 2;

}  // namespace

ExplicitAnchorCheck::ExplicitAnchorCheck(const ReadView& view, const NormalizedNodePattern& node,
                                         PruneCutoffs cutoffs, std::vector<IndexStateReport>& reports,
                                         AnchorVerdicts* verdicts, size_t max_kept)
    : view_(view), ids_(node.query.ids), cutoffs_(cutoffs), reports_(reports) {
  // Each part's query is the pattern's with the part's ids alone, built without copying the
  // whole list.
  const NormalizedNodeQuery& whole = node.query;
  query_.filter = whole.filter;
  query_.keys = whole.keys;
  query_.label_filter = whole.label_filter;
  query_.single_label_id = whole.single_label_id;
  query_.warnings = whole.warnings;
  query_.allow_full_scan = whole.allow_full_scan;
  if (verdicts && ids_.size() <= max_kept) {
    verdicts->resize(ids_.size(), kUnasked);
    verdicts_ = verdicts;
  }
}

// Whether the query keeps an id reads that id alone, so the ids an earlier part or page asked
// about are taken from the verdicts and the query runs over the others only. A verdict is kept
// only from a query that reported no index state, so that a later page whose check would report
// one still makes that report.
void ExplicitAnchorCheck::keep(size_t first, size_t count, std::vector<uint64_t>& out) {
  const std::span<const uint64_t> part = std::span<const uint64_t>(ids_).subspan(first, count);
  query_.ids.clear();
  for (size_t i = 0; i < count; ++i) {
    if (!verdicts_ || (*verdicts_)[first + i] == kUnasked) query_.ids.push_back(part[i]);
  }
  std::vector<uint64_t> found;
  bool record = false;
  if (!query_.ids.empty()) {
    query_.limit = query_.ids.size();
    const NodeQueryPlan plan = plan_node_query(view_, query_);
    NodeQueryPage page = execute_node_query(view_, query_, plan, false, cutoffs_);
    record = verdicts_ && page.index_state_reports.empty();
    reports_.insert(reports_.end(), page.index_state_reports.begin(), page.index_state_reports.end());
    found = std::move(page.ids);
  }
  if (!verdicts_) {
    out.insert(out.end(), found.begin(), found.end());
    return;
  }
  // `part` and `found` ascend, and `found` holds only ids of `part` that were not asked before.
  size_t f = 0;
  for (size_t i = 0; i < count; ++i) {
    uint8_t& verdict = (*verdicts_)[first + i];
    bool kept = verdict == kKept;
    if (verdict == kUnasked) {
      kept = f < found.size() && found[f] == part[i];
      if (kept) ++f;
      if (record) verdict = kept ? kKept : kDropped;
    }
    if (kept) out.push_back(part[i]);
  }
}

size_t anchor_block(uint64_t bound) {
  constexpr uint64_t kRowsPerBlockAnchor = 25;
  constexpr uint64_t kMinBlock = 4;
  return static_cast<size_t>(std::clamp<uint64_t>(bound / kRowsPerBlockAnchor, kMinBlock, kMaxAnchorChunk));
}

size_t next_anchor_chunk(size_t chunk, uint64_t held, uint64_t bound, uint64_t rows_run, uint64_t anchors_run,
                         size_t block) {
  if (held == 0 || held >= bound) {
    chunk = std::min(chunk * 2, kMaxAnchorChunk);
  } else {
    const double per_anchor = static_cast<double>(rows_run) / static_cast<double>(anchors_run);
    const double wanted = static_cast<double>(bound - held) / per_anchor;
    chunk = static_cast<size_t>(std::clamp(wanted + 1.0, 1.0, static_cast<double>(kMaxAnchorChunk)));
  }
  if (block == 0) return chunk;
  return chunk > 2 * block ? chunk - block - chunk % block : block;
}

}  // namespace quarvelle
