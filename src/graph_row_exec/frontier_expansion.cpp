#include "graph_row_exec/frontier_expansion.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <functional>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "access/decided_ids.h"
#include "access/frontier_adjacency.h"
#include "access/merged_read.h"
#include "access/source_list.h"
#include "core/partial_verdict.h"
#include "graph_row/eval.h"
#include "graph_row_exec/adjacency_walk_memo.h"
#include "graph_row_exec/distinct_far_ends.h"
#include "plan/edge_filter_eval.h"
#include "read/adjacency_scan.h"
#include "read/batch_reads.h"
#include "read/point_reads.h"
#include "read/source_list.h"

namespace quarvelle {

namespace {

// The roles of the view's sources for a walk, kept in `scratch` while it walks the same sources.
// Frozen memtables and segments never change; the active memtable takes later writes only
// above the view's sequence, which no walk of the view sees, so roles planned at any time after
// the view was made serve every later walk of it.
const FrontierSources& frontier_plan(const ReadView& view, const SourceList& list, AdjacencyWalkScratch* scratch,
                                     FrontierSources& own) {
  if (!scratch) return own = plan_frontier_sources(list);
  // A watched object still alive is the view's own sources only if it is the same object.
  if (scratch->planned_for.lock() != view.sources) {
    scratch->plan = plan_frontier_sources(list);
    scratch->planned_for = view.sources;
  }
  return scratch->plan;
}

void sort_unique(std::vector<uint64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

void raise_checked(uint64_t count, uint64_t max_frontier, uint64_t& frontier_peak,
                   const VariableLengthPieceContext* piece) {
  frontier_peak = std::max(frontier_peak, count);
  if (count > max_frontier) throw graph_row_cap_error("max_frontier", max_frontier, piece);
}

// record_endpoint_visibility reading whole records with the memo's needs: a node is visible when
// it has a record and no cutoff hides it, as its metadata would say. The verdicts of the nodes
// the memo keeps are kept there beside their records (see endpoint_visible), those of the nodes
// read as plain metadata in `visibility`.
// The nodes read are `ids` (ascending, distinct, none the memo holds), which take the memo's
// next positions in their order. False when the memo took none of them and the endpoints of
// `edges` were recorded in `visibility` instead.
bool read_into_memo(EndpointVisibilityMap& visibility, NodeRecordMemo& memo, const SourceList& list,
                    std::span<const EdgeMeta> edges, std::span<const uint64_t> ids,
                    std::optional<std::span<const PruneCutoff>> cutoffs) {
  // Positions are 32-bit: a memo past that many records reads the rest as plain metadata.
  if (std::max(memo.records.size(), memo.heads.size()) + ids.size() > std::numeric_limits<uint32_t>::max()) {
    record_endpoint_visibility(visibility, list, edges, cutoffs);
    return false;
  }
  std::vector<std::optional<HydratedNode>> records;
  NodeSelectedValues selected;
  try {
    if (memo.selected) {
      selected = merged_node_selected_values(list, ids, memo.keys, memo.labels || cutoffs.has_value());
    } else {
      records = read_node_records(list, ids, memo.needs);
    }
  } catch (const EngineError&) {
    // Some record cannot be read (a stored body the WHERE alone would decode, for a node whose
    // row may never reach it): the endpoints are checked on their metadata as without a memo,
    // and the WHERE reads its records itself, so that a failure surfaces only where those reads
    // meet it.
    record_endpoint_visibility(visibility, list, edges, cutoffs);
    return false;
  }
  // The memo grows a chunk at a time: growing it geometrically here moves each record a bounded
  // number of times, where one exact reservation per chunk would move all of them every chunk.
  if (memo.selected) {
    const size_t width = memo.keys.size();
    const size_t base = memo.heads.size();
    const size_t want = base + ids.size();
    if (base == 0) {
      // The read's lists are laid out as the memo's (one head per id, `width` values after
      // another): an empty memo takes them as they are instead of moving every value over.
      memo.heads = std::move(selected.heads);
      memo.values = std::move(selected.values);
    } else {
      if (want > memo.heads.capacity()) {
        memo.heads.reserve(std::max(want, 2 * memo.heads.capacity()));
        memo.values.reserve(std::max(want, 2 * memo.heads.capacity()) * width);
      }
      memo.heads.insert(memo.heads.end(), selected.heads.begin(), selected.heads.end());
      memo.values.insert(memo.values.end(), std::make_move_iterator(selected.values.begin()),
                         std::make_move_iterator(selected.values.end()));
    }
    memo.add_all(ids);
    memo.visible.resize(want);
    for (size_t i = 0; i < ids.size(); ++i) {
      const NodeSelectedHead& h = memo.heads[base + i];
      bool hidden = !h.live;
      if (!hidden && cutoffs) hidden = is_pruned(*cutoffs, h.labels, h.updated_at, h.weight);
      memo.visible[base + i] = hidden ? 0 : 1;
    }
    return true;
  }
  const size_t want = memo.records.size() + ids.size();
  if (want > memo.records.capacity()) memo.records.reserve(std::max(want, 2 * memo.records.capacity()));
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::optional<HydratedNode>& r = records[i];
    bool hidden = !r;
    if (!hidden && cutoffs) hidden = is_pruned(*cutoffs, r->labels, r->updated_at, r->weight);
    memo.add(ids[i], static_cast<uint32_t>(memo.records.size()));
    memo.visible.push_back(hidden ? 0 : 1);
    memo.records.push_back(std::move(records[i]));
  }
  return true;
}

// record_endpoint_visibility through the memo (see read_into_memo) for both endpoints of `edges`.
void record_endpoint_records(EndpointVisibilityMap& visibility, NodeRecordMemo& memo, const SourceList& list,
                             std::span<const EdgeMeta> edges, std::optional<std::span<const PruneCutoff>> cutoffs) {
  std::vector<uint64_t> ids = unrecorded_endpoints(visibility, edges);
  // Nodes an earlier batch kept have their verdicts already (the memo serves one execution, under
  // one view and one set of cutoffs).
  if (!memo.positions.empty()) std::erase_if(ids, [&](uint64_t id) { return memo.positions.contains(id); });
  if (!ids.empty()) read_into_memo(visibility, memo, list, edges, ids, cutoffs);
}

// Whether an endpoint recorded by record_endpoint_records or record_endpoint_visibility is
// visible; one never recorded is not.
bool endpoint_visible(const EndpointVisibilityMap& visibility, const NodeRecordMemo* memo, uint64_t id) {
  if (memo) {
    if (const uint32_t at = memo->positions.find(id); at != NodePositionMap::kNone) return memo->visible[at] != 0;
  }
  const auto it = visibility.find(id);
  return it != visibility.end() && it->second;
}

EdgeLabelFilter label_filter_of(const EdgeLabelIds& labels) {
  if (!labels) return std::nullopt;
  return std::span<const uint32_t>(*labels);
}


// The tests an edge meets before its endpoints are resolved: one of the labels (sorted; none
// means any), valid at the epoch, and kept by the caller's pair test.
class FrontierEdgeTest {
 public:
  FrontierEdgeTest(const EdgeLabelIds& labels, int64_t at_epoch, const ExpandedEdgeKeep* keep)
      : at_epoch_(at_epoch), keep_(keep) {
    if (labels) {
      any_label_ = false;
      sorted_labels_ = *labels;
      std::sort(sorted_labels_.begin(), sorted_labels_.end());
    }
  }

  // No label is asked for at all: nothing can pass.
  bool none() const { return !any_label_ && sorted_labels_.empty(); }

  bool passes(const EdgeMeta& e) const {
    if (!any_label_ && !std::binary_search(sorted_labels_.begin(), sorted_labels_.end(), e.label_id)) return false;
    if (!(e.valid_from <= at_epoch_ && at_epoch_ < e.valid_to)) return false;
    return keep_ == nullptr || (*keep_)(e.from, e.to);
  }

 private:
  bool any_label_ = true;
  std::vector<uint32_t> sorted_labels_;
  int64_t at_epoch_;
  const ExpandedEdgeKeep* keep_;
};

// std::stable_sort of a walk's edges by their frontier node (`near`). The walk's batches hold
// disjoint, ascending parts of the frontier, one after another, and each gives its edges source by
// source, each source's in frontier order: a batch's part of the list is a few ascending runs,
// merged in place here one batch at a time instead of the whole list being sorted. A stable merge
// keeps equal nodes' edges in their order, as the sort does, so the order is the sort's; edges the
// resolution appended out of batch order leave the list unsorted, and it is then sorted whole,
// into that same order.
template <class It, class Near>
void stable_sort_walked_edges(It begin, It end, std::span<const uint64_t> frontier, const Near& near) {
  const auto by_near = [&](const ExpandedEdge& a, const ExpandedEdge& b) { return near(a) < near(b); };
  constexpr size_t kMergedRuns = 8;
  It at = begin;
  for (size_t start = 0; start < frontier.size() && at != end; start += kFrontierChunk) {
    const uint64_t last = frontier[std::min(start + kFrontierChunk, frontier.size()) - 1];
    const It batch = at;
    std::array<It, kMergedRuns> run_starts;
    size_t runs = 0;
    bool many = false;
    for (; at != end && near(*at) <= last; ++at) {
      if (at == batch || !(near(*at) < near(*(at - 1)))) continue;
      if (runs == kMergedRuns) {
        many = true;
      } else {
        run_starts[runs++] = at;
      }
    }
    if (many) {
      std::stable_sort(batch, at, by_near);
      continue;
    }
    for (size_t k = 0; k < runs; ++k) {
      std::inplace_merge(batch, run_starts[k], k + 1 < runs ? run_starts[k + 1] : at, by_near);
    }
  }
  if (!std::is_sorted(begin, end, by_near)) std::stable_sort(begin, end, by_near);
}

ExpandedEdge expanded_of(const EdgeMeta& e) {
  return ExpandedEdge{e.id, e.from, e.to, e.updated_at, e.valid_from, e.valid_to, e.label_id, e.weight};
}

// The verdict of the last node asked for, kept for the next ask of the same node.
struct EndpointVerdict {
  uint64_t node = 0;
  bool known = false;
  bool visible = false;

  template <typename Look>
  bool of(uint64_t id, Look&& look) {
    if (!known || node != id) {
      node = id;
      known = true;
      visible = look(id);
    }
    return visible;
  }
};

// The second half of a frontier's resolution, for edges whose label and validity have passed:
// both endpoints visible (read once per expansion, through the memo when one is given), then the
// edge filter, metadata first and properties only for the edges it leaves undecided.
class KeptEdgeResolver {
 public:
  KeptEdgeResolver(const SourceList& list, const NormalizedEdgeFilter& filter, std::span<const std::string> keys,
                   PruneCutoffs cutoffs, NodeRecordMemo* memo, EndpointVisibilityMap* known)
      : list_(list),
        filter_(filter),
        keys_(keys),
        cutoffs_(cutoffs),
        memo_(memo),
        // The memo takes only the endpoints no earlier expansion decided: a node it lacks is
        // read by its reader as without a memo.
        visibility_(known && !cutoffs ? *known : own_),
        shared_visibility_(known && !cutoffs) {}

  // The endpoints of a walk from frontier nodes on the stored from side (`near_is_from`) or the
  // to side are judged through `checks` (see WalkEndpointChecks). With a memo, only a near side
  // checked already is taken: the memo then reads the far ends alone. `refused_near`, when
  // given, receives the near end of each edge the far check refuses.
  void take_walk_checks(WalkEndpointChecks& checks, bool near_is_from, std::vector<uint64_t>* refused_near) {
    assert(memo_ == nullptr || (checks.near_visible && !checks.far));
    checks_ = &checks;
    near_is_from_ = near_is_from;
    refused_near_ = refused_near;
    checks.applied = true;
  }

  // resolve for a walk whose checks were taken without a memo, its near ends checked visible
  // already, and without an edge filter: each edge is kept or dropped on its far end's verdict
  // alone, so the walk writes its entries as the edges they resolve to, out[fresh, end), and
  // those that pass stay there, in order, instead of being copied over from a list of entries.
  void resolve_in_place(std::vector<ExpandedEdge>& out, size_t fresh) {
    assert(checks_ && !memo_ && checks_->near_visible && filter_.is_match_all());
    const std::span<const ExpandedEdge> walked(out.data() + fresh, out.size() - fresh);
    if (walked.empty()) return;
    const auto far_of = [&](size_t i) { return near_is_from_ ? walked[i].to : walked[i].from; };
    // Most walks meet no far end they leave out: their edges stay as they are, and no edge needs
    // its far end's position among the distinct ones.
    judge_distinct_far_ends(distinct_far_ends(walked.size(), far_of, false));
    constexpr uint8_t kPasses = kFarVisible | kFarAccepted;
    if (std::all_of(far_verdicts_.begin(), far_verdicts_.end(), [](uint8_t far) { return far == kPasses; })) return;
    // The verdicts are per distinct far end, ascending: each edge finds its own.
    const std::span<const uint64_t> ids(far_ids_);
    size_t kept = fresh;
    for (size_t i = 0; i < walked.size(); ++i) {
      const uint8_t far = far_verdicts_[static_cast<size_t>(std::lower_bound(ids.begin(), ids.end(), far_of(i)) - ids.begin())];
      if ((far & kFarVisible) == 0) continue;
      if ((far & kFarAccepted) == 0) {
        count_far_refused(walked[i]);
        continue;
      }
      // Never past the edge read: kept <= fresh + i.
      out[kept++] = walked[i];
    }
    out.resize(kept);
  }

  // Appends the edges of `kept` that pass to `out`, in order; the ids of the edges the filter
  // leaves undecided must be ascending.
  void resolve(std::span<const EdgeMeta> kept, std::vector<ExpandedEdge>& out) {
    if (kept.empty()) return;
    // With a memo, checks say only that the near ends are visible (see take_walk_checks).
    const bool far_verdicts = checks_ && !memo_;
    const bool far_read = checks_ && memo_;
    if (far_verdicts) {
      judge_far_ends(kept);
    } else if (far_read) {
      read_far_ends(kept);
    } else if (memo_) {
      record_endpoint_records(visibility_, *memo_, list_, kept, cutoffs_);
    } else {
      record_endpoint_visibility(visibility_, list_, kept, cutoffs_);
    }
    const bool match_all = filter_.is_match_all();
    if (far_read && match_all) {
      // Every edge whose far end is visible is kept, in order, with nothing left to decide later;
      // one to a far end the join's WHERE refuses is only counted (see WalkEndpointChecks).
      for (size_t i = 0; i < kept.size(); ++i) {
        const uint8_t far = far_verdicts_[far_element_[i]];
        if ((far & kFarVisible) == 0) continue;
        if ((far & kFarWhereRefused) != 0) {
          // The walk hands each near end's edges over together: one run per near end and source.
          const uint64_t near = near_is_from_ ? kept[i].from : kept[i].to;
          std::vector<std::pair<uint64_t, uint64_t>>& runs = checks_->where_refused_near;
          if (runs.empty() || runs.back().first != near) runs.emplace_back(near, 0);
          ++runs.back().second;
          ++checks_->where_refused;
          continue;
        }
        out.push_back(expanded_of(kept[i]));
      }
      return;
    }
    // Without an edge filter an edge is kept or refused where it stands, in order: nothing is
    // left undecided, so no verdict per edge is written for a second pass.
    if (!match_all) {
      decided_.assign(kept.size(), 0);
      undecided_ids_.clear();
    }
    // The edges come grouped by the node they were reached from: an endpoint equal to the
    // previous edge's keeps its verdict instead of being looked up again.
    const auto visible = [&](uint64_t id) { return endpoint_visible(visibility_, memo_, id); };
    // With walk checks, a near end the frontier's step checked is visible.
    const auto near_visible = [&](uint64_t id) { return checks_->near_visible || visible(id); };
    EndpointVerdict from_verdict;
    EndpointVerdict to_verdict;
    // The far ends change from edge to edge: each one's memo slot is asked for a few edges ahead,
    // so that the lookups' misses overlap.
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < kept.size(); ++i) {
      if (memo_ && !far_read && i + kAhead < kept.size()) memo_->positions.prefetch(kept[i + kAhead].to);
      const EdgeMeta& e = kept[i];
      if (far_verdicts) {
        const uint8_t far = far_verdicts_[far_element_[i]];
        EndpointVerdict& near = near_is_from_ ? from_verdict : to_verdict;
        if ((far & kFarVisible) == 0 || !near.of(near_is_from_ ? e.from : e.to, near_visible)) continue;
      } else if (far_read) {
        // The near end was checked visible; the far end's verdict was taken once for all its edges.
        if ((far_verdicts_[far_element_[i]] & kFarVisible) == 0) continue;
      } else if (!from_verdict.of(e.from, visible) || !to_verdict.of(e.to, visible)) {
        continue;
      }
      // Most expansions have no edge filter: every edge left is kept without a walk of it.
      if (match_all) {
        keep_decided(kept[i], far_verdicts ? far_verdicts_[far_element_[i]] : kFarAccepted, out);
        continue;
      }
      switch (eval_edge_metadata_filter(filter_, e)) {
        case PartialVerdict::False:
          break;
        case PartialVerdict::True:
          decided_[i] = 1;
          break;
        case PartialVerdict::Undecided:
          decided_[i] = 2;
          undecided_ids_.push_back(e.id);
          break;
      }
    }
    if (match_all) return;
    if (!undecided_ids_.empty()) {
      // load_expansion_edges reads each id's newest record.
      const std::vector<std::optional<PropertyMap>> props = load_expansion_edges(list_, undecided_ids_, keys_);
      size_t at = 0;
      for (size_t i = 0; i < kept.size(); ++i) {
        if (decided_[i] != 2) continue;
        const std::optional<PropertyMap>& loaded = props[at++];
        const EdgeMeta& e = kept[i];
        const EdgeFilterInput input{e.weight, e.updated_at, e.valid_from, e.valid_to,
                                    loaded ? &*loaded : nullptr};
        decided_[i] = loaded && eval_edge_filter(filter_, input) ? 1 : 0;
      }
    }
    for (size_t i = 0; i < kept.size(); ++i) {
      if (decided_[i] == 1) keep_decided(kept[i], far_verdicts ? far_verdicts_[far_element_[i]] : kFarAccepted, out);
    }
  }

 private:
  static constexpr uint8_t kFarVisible = 1;
  static constexpr uint8_t kFarAccepted = 2;
  static constexpr uint8_t kFarWhereRefused = 4;

  // Marks far end `e`, visible and held at memo position `at`, when the join's WHERE refuses it
  // on its values there. A failure, or a verdict the program leaves to the row, marks nothing:
  // the join asks the row as before, and meets the failure where it did.
  void judge_far_where(size_t e, size_t at) {
    const size_t width = memo_->keys.size();
    const std::span<const std::optional<PropValue>> values(memo_->values.data() + at * width, width);
    try {
      if (const std::optional<bool> verdict = checks_->far_where->judge(values); verdict && !*verdict) {
        far_verdicts_[e] |= kFarWhereRefused;
      }
    } catch (const EngineError&) {
      // Left to the join.
    }
  }

  // An edge resolution kept, given its far end's verdict (kFarAccepted without far checks).
  void keep_decided(const EdgeMeta& e, uint8_t far, std::vector<ExpandedEdge>& out) {
    if ((far & kFarAccepted) == 0) {
      count_far_refused(e);
      return;
    }
    out.push_back(expanded_of(e));
  }

  // An edge resolved, and refused by the far node's pattern: counted, never bound.
  template <typename Edge>
  void count_far_refused(const Edge& e) {
    ++checks_->far_refused;
    if (refused_near_) refused_near_->push_back(near_is_from_ ? e.from : e.to);
  }

  // The far ends of `kept`, each read once: visible as record_endpoint_visibility decides it,
  // accepted as the far check decides it on the same metadata; far_element_[i] is the position of
  // edge i's far end among them (found by one sort of (far end, edge) pairs, not a table per end).
  // A near end the frontier's step did not check is recorded as without checks.
  void judge_far_ends(std::span<const EdgeMeta> kept) {
    if (!checks_->near_visible) record_endpoint_visibility(visibility_, list_, kept, cutoffs_);
    judge_distinct_far_ends(
        distinct_far_ends(kept.size(), [&](size_t i) { return near_is_from_ ? kept[i].to : kept[i].from; }));
  }

  // judge_far_ends once the far ends are found, whatever list of edges they were found in.
  void judge_distinct_far_ends(DistinctFarEnds far) {
    far_element_ = std::move(far.element);
    far_ids_ = std::move(far.ids);
    const std::vector<uint64_t>& ids = far_ids_;
    far_verdicts_.assign(ids.size(), 0);
    if (!checks_->far && !cutoffs_) {
      // Without a prune policy an endpoint is visible when it is live: nothing of its row is read.
      if (!shared_visibility_) {
        const std::vector<uint8_t> live = merged_node_liveness(list_, ids);
        for (size_t i = 0; i < ids.size(); ++i) far_verdicts_[i] = live[i] != 0 ? kFarVisible | kFarAccepted : 0;
        return;
      }
      // The caller's memo answers the ends an earlier expansion read and keeps the ones read here.
      std::vector<uint64_t> unread;
      std::vector<uint32_t> unread_at;
      for (size_t i = 0; i < ids.size(); ++i) {
        if (const auto it = visibility_.find(ids[i]); it != visibility_.end()) {
          far_verdicts_[i] = it->second ? kFarVisible | kFarAccepted : 0;
        } else {
          unread.push_back(ids[i]);
          unread_at.push_back(static_cast<uint32_t>(i));
        }
      }
      if (unread.empty()) return;
      const std::vector<uint8_t> live = merged_node_liveness(list_, unread);
      for (size_t j = 0; j < unread.size(); ++j) {
        visibility_.emplace(unread[j], live[j] != 0);
        far_verdicts_[unread_at[j]] = live[j] != 0 ? kFarVisible | kFarAccepted : 0;
      }
      return;
    }
    if (const std::optional<uint32_t> label = postings_decide(*checks_->far)) {
      judge_on_label_postings(ids, *label);
      return;
    }
    const std::vector<NodeMeta> metas = get_node_metas(list_, ids);
    for (size_t i = 0; i < ids.size(); ++i) {
      const NodeMeta& meta = metas[i];
      if (!node_meta_visible(meta, cutoffs_)) continue;
      far_verdicts_[i] = kFarVisible;
      if (!checks_->far || node_meta_accepted(meta, ids[i], *checks_->far, cutoffs_)) far_verdicts_[i] |= kFarAccepted;
    }
  }

  // The one label a far check asks for, when that label's postings decide it: the check reads
  // nothing else of a node (no listed ids or keys, no filter, no prune policy), and every source
  // is a memtable, so that no stored byte is decoded either way and the postings and the
  // metadata cannot fail apart. A node a label's postings list at the view is live and carries
  // the label, as a label scan trusts them.
  std::optional<uint32_t> postings_decide(const NodeCandidateCheck& far) const {
    if (cutoffs_ || !list_.segments.empty() || !far.ids.empty() || !far.keys.empty() || far.filter != nullptr ||
        far.label_filter.state != ResolvedNodeLabelFilter::ByIds || far.label_filter.count != 1) {
      return std::nullopt;
    }
    return far.label_filter.ids[0];
  }

  // judge_far_ends for `ids` (ascending, distinct) under a check `label`'s postings decide (see
  // postings_decide): a far end the postings list is visible and accepted, found in one merge of
  // the two ascending lists instead of one metadata lookup per end; the others are accepted by
  // none, and only their liveness is read.
  void judge_on_label_postings(std::span<const uint64_t> ids, uint32_t label) {
    const std::unique_ptr<IdCursor> listed = decided_label_nodes(list_, label);
    // The listed ids are copied a block at a time from the first far end the block does not
    // reach: far ends close together share a block, far ends far apart cost a seek each.
    constexpr size_t kBlock = 64;
    std::array<uint64_t, kBlock> block;
    size_t at = 0;
    size_t held = 0;
    std::vector<uint64_t> unlisted;
    std::vector<uint32_t> unlisted_at;
    for (size_t e = 0; e < ids.size(); ++e) {
      const uint64_t id = ids[e];
      // block[at, held) holds the listed ids from the previous far end on, without a gap.
      while (at < held && block[at] < id) ++at;
      if (at == held && listed->valid()) {
        if (listed->id() < id) listed->seek(id);
        held = listed->fill(block);
        at = 0;
      }
      if (at < held && block[at] == id) {
        far_verdicts_[e] = kFarVisible | kFarAccepted;
        continue;
      }
      unlisted.push_back(id);
      unlisted_at.push_back(static_cast<uint32_t>(e));
    }
    if (unlisted.empty()) return;
    const std::vector<uint8_t> live = merged_node_liveness(list_, unlisted);
    for (size_t k = 0; k < unlisted.size(); ++k) {
      if (live[k] != 0) far_verdicts_[unlisted_at[k]] = kFarVisible;
    }
  }

  // With a memo and near ends checked: the distinct far ends of `kept` in one sort of (far end,
  // edge) pairs, the ones the memo lacks read into it as one batch (as record_endpoint_records
  // reads them), and each one's visibility taken once, in far_verdicts_ (kFarVisible) beside
  // far_element_ as judge_far_ends leaves them. The ends just read lie at the memo's next
  // positions in their order, so that no edge looks its far end up, and a memo empty before the
  // batch is never searched. A far end `visibility_` holds (a node an earlier step checked) is
  // read into the memo too: the memo's reader takes it from there instead of reading it again,
  // and its verdict, the memo's, is the one the visibility map holds (both read whether the node
  // is live in the view, and a shared map serves only reads without prune cutoffs).
  void read_far_ends(std::span<const EdgeMeta> kept) {
    DistinctFarEnds far =
        distinct_far_ends(kept.size(), [&](size_t i) { return near_is_from_ ? kept[i].to : kept[i].from; });
    far_element_ = std::move(far.element);
    const std::vector<uint64_t>& ids = far.ids;
    far_verdicts_.assign(ids.size(), 0);
    // Nodes an earlier batch kept have their verdicts already (the memo serves one execution,
    // under one view and one set of cutoffs).
    std::vector<uint64_t> unread(ids.size());
    std::vector<uint32_t> unread_at(ids.size());
    size_t n = 0;
    const bool memo_holds = !memo_->positions.empty();
    // The WHERE is judged on the memo's values of a visible far end (its head is live), for a
    // walk that leaves every kept edge decided (no edge filter).
    const bool judge_where = checks_->far_where != nullptr && memo_->selected && filter_.is_match_all();
    for (size_t e = 0; e < ids.size(); ++e) {
      if (memo_holds) {
        if (const uint32_t at = memo_->positions.find(ids[e]); at != NodePositionMap::kNone) {
          if (memo_->visible[at] != 0) {
            far_verdicts_[e] = kFarVisible;
            if (judge_where) judge_far_where(e, at);
          }
          continue;
        }
      }
      unread[n] = ids[e];
      unread_at[n++] = static_cast<uint32_t>(e);
    }
    unread.resize(n);
    if (unread.empty()) return;
    const size_t base = memo_->ids.size();
    const bool read = read_into_memo(visibility_, *memo_, list_, kept, unread, cutoffs_);
    for (size_t k = 0; k < unread.size(); ++k) {
      // A read the memo did not take recorded the ends in `visibility_` instead.
      const bool visible = read ? memo_->visible[base + k] != 0 : endpoint_visible(visibility_, memo_, unread[k]);
      if (!visible) continue;
      far_verdicts_[unread_at[k]] = kFarVisible;
      if (judge_where && read) judge_far_where(unread_at[k], base + k);
    }
  }

  const SourceList& list_;
  const NormalizedEdgeFilter& filter_;
  std::span<const std::string> keys_;
  PruneCutoffs cutoffs_;
  NodeRecordMemo* memo_;
  WalkEndpointChecks* checks_ = nullptr;
  std::vector<uint64_t>* refused_near_ = nullptr;
  bool near_is_from_ = true;
  std::vector<uint32_t> far_element_;  // per kept edge (see judge_far_ends and read_far_ends)
  std::vector<uint8_t> far_verdicts_;  // per distinct far end
  std::vector<uint64_t> far_ids_;      // the distinct far ends judged last, ascending
  EndpointVisibilityMap own_;
  EndpointVisibilityMap& visibility_;
  // visibility_ is the caller's memo, kept past this resolution.
  bool shared_visibility_;
  std::vector<uint8_t> decided_;  // per kept entry: 1 accepted, 2 needs properties, 0 dropped
  std::vector<uint64_t> undecided_ids_;
};

}  // namespace

std::vector<uint32_t> NodeRecordMemo::locate(std::span<const uint64_t> sorted) const {
  std::vector<uint32_t> out(sorted.size(), NodePositionMap::kNone);
  if (ids.empty()) return out;
  // A walk passes every node the memo holds: worth it while they are not many more than asked.
  if (ascending && ids.size() <= 8 * sorted.size() &&
      std::adjacent_find(sorted.begin(), sorted.end(), std::greater_equal<>()) == sorted.end()) {
    size_t p = 0;
    for (size_t i = 0; i < sorted.size(); ++i) {
      while (p < ids.size() && ids[p] < sorted[i]) ++p;
      if (p == ids.size()) break;
      if (ids[p] == sorted[i]) out[i] = static_cast<uint32_t>(p);
    }
    return out;
  }
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i + kAhead < sorted.size()) positions.prefetch(sorted[i + kAhead]);
    out[i] = positions.find(sorted[i]);
  }
  return out;
}

EngineError graph_row_cap_error(std::string_view name, uint64_t cap,
                                const VariableLengthPieceContext* piece) {
  if (piece) {
    return EngineError::invalid_operation(
        fmt::format("graph row {} exceeded configured cap {}; path={}; piece_index={}", name, cap,
                    piece->path, piece->piece_index));
  }
  return EngineError::invalid_operation(
      fmt::format("graph row {} exceeded configured cap {}", name, cap));
}

void collect_incident_edges_in_direction(const ReadView& view, std::vector<uint64_t>& accumulated,
                                         Direction direction, std::vector<uint64_t> nodes,
                                         const EdgeLabelIds& labels, uint64_t max_frontier,
                                         uint64_t& frontier_peak,
                                         const VariableLengthPieceContext* piece,
                                         std::vector<uint64_t>* found_out) {
  if (found_out) found_out->clear();
  if (nodes.empty()) return;
  sort_unique(nodes);
  raise_checked(nodes.size(), max_frontier, frontier_peak, piece);
  const uint64_t limit = max_frontier == std::numeric_limits<uint64_t>::max() ? max_frontier
                                                                               : max_frontier + 1;
  const SourceList list = source_list_of(view);
  const EdgeLabelFilter filter = label_filter_of(labels);
  // A present but empty label list admits no edge: nothing to read.
  std::vector<uint64_t> found;
  if (!(labels && labels->empty())) {
    found = collect_incident_edges(list, nodes, direction, filter, limit);
  }
  raise_checked(found.size(), max_frontier, frontier_peak, piece);
  if (found_out) *found_out = found;
  if (accumulated.empty()) {
    accumulated = std::move(found);
  } else if (!found.empty()) {
    const size_t middle = accumulated.size();
    accumulated.insert(accumulated.end(), found.begin(), found.end());
    std::inplace_merge(accumulated.begin(), accumulated.begin() + static_cast<ptrdiff_t>(middle),
                       accumulated.end());
    accumulated.erase(std::unique(accumulated.begin(), accumulated.end()), accumulated.end());
  }
  raise_checked(accumulated.size(), max_frontier, frontier_peak, piece);
}

void collect_frontier_incident_edges(const ReadView& view, std::vector<uint64_t> outgoing,
                                     std::vector<uint64_t> incoming, std::vector<uint64_t> both,
                                     const EdgeLabelIds& labels, uint64_t max_frontier,
                                     uint64_t& frontier_peak, const VariableLengthPieceContext* piece,
                                     std::vector<uint64_t>& accumulated) {
  collect_incident_edges_in_direction(view, accumulated, Direction::Outgoing, std::move(outgoing),
                                      labels, max_frontier, frontier_peak, piece);
  collect_incident_edges_in_direction(view, accumulated, Direction::Incoming, std::move(incoming),
                                      labels, max_frontier, frontier_peak, piece);
  collect_incident_edges_in_direction(view, accumulated, Direction::Both, std::move(both), labels,
                                      max_frontier, frontier_peak, piece);
}

std::vector<ExpandedEdge> expand_graph_row_frontier(const ReadView& view,
                                                    std::span<const uint64_t> edge_ids,
                                                    const EdgeLabelIds& labels,
                                                    const NormalizedEdgeFilter& filter,
                                                    int64_t at_epoch, PruneCutoffs cutoffs) {
  return expand_graph_row_frontier(view, edge_ids, labels, filter, at_epoch, cutoffs, nullptr);
}

std::vector<ExpandedEdge> expand_graph_row_frontier(const ReadView& view,
                                                    std::span<const uint64_t> edge_ids,
                                                    const EdgeLabelIds& labels,
                                                    const NormalizedEdgeFilter& filter,
                                                    int64_t at_epoch, PruneCutoffs cutoffs,
                                                    const ExpandedEdgeKeep* keep) {
  return expand_graph_row_frontier(view, edge_ids, labels, filter, at_epoch, cutoffs, keep, nullptr);
}

std::vector<ExpandedEdge> expand_graph_row_frontier(const ReadView& view,
                                                    std::span<const uint64_t> edge_ids,
                                                    const EdgeLabelIds& labels,
                                                    const NormalizedEdgeFilter& filter,
                                                    int64_t at_epoch, PruneCutoffs cutoffs,
                                                    const ExpandedEdgeKeep* keep, NodeRecordMemo* memo,
                                                    EndpointVisibilityMap* known) {
  std::vector<std::string> keys;
  edge_filter_needs(filter, keys);
  std::vector<ExpandedEdge> out;
  if (edge_ids.empty()) return out;
  const FrontierEdgeTest test(labels, at_epoch, keep);
  if (test.none()) return out;
  const SourceList list = source_list_of(view);
  KeptEdgeResolver resolver(list, filter, keys, cutoffs, memo, known);
  std::vector<EdgeMeta> kept;
  kept.reserve(std::min(edge_ids.size(), kFrontierChunk));
  // At most one edge per id comes out, and the ids are already held under max_frontier.
  out.reserve(edge_ids.size());
  for (size_t start = 0; start < edge_ids.size(); start += kFrontierChunk) {
    const auto chunk = edge_ids.subspan(start, std::min(kFrontierChunk, edge_ids.size() - start));
    const std::vector<std::optional<EdgeMeta>> metas = get_edge_metas(list, chunk);
    kept.clear();
    for (const std::optional<EdgeMeta>& meta : metas) {
      if (meta && test.passes(*meta)) kept.push_back(*meta);
    }
    resolver.resolve(kept, out);
  }
  return out;
}

std::vector<ExpandedEdge> expand_verified_edges(std::span<const EdgeMeta> verified, const EdgeLabelIds& labels,
                                                int64_t at_epoch, const ExpandedEdgeKeep* keep) {
  std::vector<ExpandedEdge> out;
  // The tests expand_graph_row_frontier makes before resolving; the query made the rest.
  const FrontierEdgeTest test(labels, at_epoch, keep);
  if (test.none()) return out;
  out.reserve(verified.size());
  for (const EdgeMeta& e : verified) {
    if (test.passes(e)) out.push_back(expanded_of(e));
  }
  return out;
}

// The fewest entries of a walk kept for later pages that takes near-only checks.
constexpr size_t kJudgedKeptWalkEntries = 4096;

std::optional<std::vector<ExpandedEdge>> expand_graph_row_adjacency(
    const ReadView& view, std::span<const uint64_t> frontier, Direction direction, const EdgeLabelIds& labels,
    int64_t at_epoch, PruneCutoffs cutoffs, const ExpandedEdgeKeep* keep, NodeRecordMemo* memo,
    EndpointVisibilityMap* known, uint64_t max_frontier, uint64_t& frontier_peak,
    const VariableLengthPieceContext* piece, AdjacencyWalkMemo* walked, WalkEndpointChecks* checks,
    AdjacencyWalkScratch* scratch) {
  if (frontier.empty() || direction == Direction::Both || (labels && labels->empty())) return std::nullopt;
  assert(!walked || (!keep && !memo));
  assert(!checks || !memo || !checks->far);
  const SourceList list = source_list_of(view);
  DeletedIdCache deletions(list);
  // The incident-edge scan lets a newer source's knowledge of an edge hide an older one's
  // entries, the walk tests each entry against the view's deletions: without tombstones both
  // list the same edges, each once, decided by the newest source holding it.
  if (!deletions.none_deleted()) return std::nullopt;
  std::vector<ExpandedEdge> out;
  if (scratch) out = scratch->edges.take();
  raise_checked(frontier.size(), max_frontier, frontier_peak, piece);
  FrontierSources own_plan;
  const FrontierSources& plan = frontier_plan(view, list, scratch, own_plan);
  const EdgeLabelFilter filter = label_filter_of(labels);
  const NormalizedEdgeFilter match_all;
  KeptEdgeResolver resolver(list, match_all, {}, cutoffs, memo, known);
  const bool outgoing = direction == Direction::Outgoing;
  SeenPairSet seen;
  // A walk taking its checks without a memo, its near ends checked already, keeps or drops each
  // edge on its far end alone (see KeptEdgeResolver::resolve_in_place): its entries go into
  // `out` as the edges they are.
  const bool in_place = checks && !memo && checks->near_visible;
  // The whole step's kept entries: its endpoints are read as one sorted batch once the walk has
  // passed max_frontier, as the scan of collected ids counts every edge before reading any node.
  AdjacencyWalkScratch own;
  AdjacencyWalkScratch& buffers = scratch ? *scratch : own;
  std::vector<EdgeMeta>& kept = buffers.kept;
  kept.clear();
  // Edges the walk has decided, valid at the epoch or not: the distinct ids the incident-edge
  // scan of the same frontier would list, which max_frontier counts.
  uint64_t decided = 0;
  // The nodes the memo holds give their edges and decided pairs as a walk of them would: a
  // node's walk reads its own adjacency alone, and its edges resolve alone.
  std::vector<uint64_t>& unknown = buffers.unknown;
  std::vector<uint64_t>& decided_at = buffers.decided_at;
  std::vector<uint64_t>& refused_near = buffers.refused_near;
  unknown.clear();
  decided_at.clear();
  refused_near.clear();
  // The edges the far check refused at the memo's nodes, as their walk counted them.
  uint64_t known_refused = 0;
  if (walked) {
    unknown.reserve(frontier.size());
    for (const uint64_t u : frontier) {
      const AdjacencyWalkMemo::Node* known_node = walked->find(u);
      if (!known_node) {
        unknown.push_back(u);
        continue;
      }
      decided += known_node->decided;
      known_refused += known_node->refused;
      const std::span<const ExpandedEdge> edges = walked->edges_of(*known_node);
      out.insert(out.end(), edges.begin(), edges.end());
    }
    if (decided > max_frontier) throw graph_row_cap_error("max_frontier", max_frontier, piece);
    frontier = unknown;
    decided_at.assign(frontier.size(), 0);
  }
  // The walked edges follow the memo's.
  const size_t fresh = out.size();
  for (size_t start = 0; start < frontier.size(); start += kFrontierChunk) {
    const std::span<const uint64_t> batch = frontier.subspan(start, std::min(kFrontierChunk, frontier.size() - start));
    // A pair names its frontier node, so no pair of one batch meets another's.
    seen.clear();
    expand_frontier_deciding(
        list, plan, batch, direction, filter, at_epoch, deletions, seen,
        // What stays fixed through the walk is taken by value: each entry reads it once, not
        // through a reference.
        [&, outgoing, keep, in_place, max_frontier](uint64_t u, const NeighborEntry& e) {
          if (decided > max_frontier) return false;
          // The entry carries the edge's label, window and weight as its newest version holds
          // them; its creation time is not read (no edge filter, nothing hydrated from here).
          const uint64_t from = outgoing ? u : e.node_id;
          const uint64_t to = outgoing ? e.node_id : u;
          if (keep && !(*keep)(from, to)) return true;
          if (in_place) {
            out.emplace_back(e.edge_id, from, to, int64_t{0}, e.valid_from, e.valid_to, e.label, e.weight);
          } else {
            kept.push_back(EdgeMeta{e.edge_id, from, to, 0, e.valid_from, e.valid_to, e.label, e.weight});
          }
          return true;
        },
        [&, counts = walked != nullptr, last = std::numeric_limits<uint64_t>::max(), next = size_t{0},
         count = static_cast<uint64_t*>(nullptr)](uint64_t u, const NeighborEntry&) mutable {
          ++decided;
          if (!counts) return;
          // A source lists a node's entries together, the nodes in the batch's (ascending)
          // order, and the batch holds u: mostly u is the node after the last one.
          if (u != last) {
            size_t at = next;
            if (at >= batch.size() || batch[at] != u) {
              at = static_cast<size_t>(std::lower_bound(batch.begin(), batch.end(), u) - batch.begin());
            }
            assert(at < batch.size() && batch[at] == u);
            count = &decided_at[start + at];
            last = u;
            next = at + 1;
          }
          ++*count;
        });
    if (decided > max_frontier) throw graph_row_cap_error("max_frontier", max_frontier, piece);
  }
  frontier_peak = std::max(frontier_peak, decided);
  const size_t entries = in_place ? out.size() - fresh : kept.size();
  // A walk kept for later pages without a far check takes them only when it is large: a page's
  // small walks resolve their few ends through the request's visibility memo for less than the
  // judging of their distinct far ends costs (measured on pages of 100 rows against a step of
  // 24k edges).
  const bool take_checks = checks && entries <= std::numeric_limits<uint32_t>::max() &&
                           (!memo || (checks->near_visible && !checks->far)) &&
                           (!walked || checks->far || entries >= kJudgedKeptWalkEntries);
  if (take_checks) {
    // A memo of walks judged on the far pattern keeps, per node, the edges it refused.
    resolver.take_walk_checks(*checks, outgoing, walked && checks->far ? &refused_near : nullptr);
    checks->far_refused += known_refused;
  }
  if (in_place && take_checks) {
    resolver.resolve_in_place(out, fresh);
  } else {
    if (in_place) {
      // Too many entries for the checks: they are resolved as entries, as any walk's.
      for (auto it = out.begin() + static_cast<std::ptrdiff_t>(fresh); it != out.end(); ++it) {
        kept.push_back(EdgeMeta{it->edge_id, it->from, it->to, 0, it->valid_from, it->valid_to, it->label, it->weight});
      }
      out.resize(fresh);
    }
    out.reserve(out.size() + kept.size());
    resolver.resolve(kept, out);
  }
  // A memo asked for with a far check holds walks judged on it (see AdjacencyWalkMemos): a walk
  // too long to take the checks keeps nothing there.
  if (walked && (take_checks || !checks || !checks->far)) {
    // The walked edges grouped by their frontier node, in the frontier's (ascending) order.
    const auto near = [outgoing](const ExpandedEdge& e) { return outgoing ? e.from : e.to; };
    const auto walked_edges = out.begin() + static_cast<std::ptrdiff_t>(fresh);
    // A walk of one source gives them so already.
    const auto by_near = [&](const ExpandedEdge& a, const ExpandedEdge& b) { return near(a) < near(b); };
    if (!std::is_sorted(walked_edges, out.end(), by_near)) {
      stable_sort_walked_edges(walked_edges, out.end(), frontier, near);
    }
    // The refused edges' near ends, in the frontier's order as well (most walks refuse none).
    if (!std::is_sorted(refused_near.begin(), refused_near.end())) std::sort(refused_near.begin(), refused_near.end());
    walked->keep_walk(frontier, decided_at, refused_near, std::span<const ExpandedEdge>(out).subspan(fresh), outgoing);
  }
  return out;
}

std::optional<std::vector<ExpandedEdge>> expand_graph_row_closing_adjacency(
    const ReadView& view, std::span<const uint64_t> starts, std::span<const uint64_t> ends,
    const EdgeLabelIds& labels, int64_t at_epoch, PruneCutoffs cutoffs, const ExpandedEdgeKeep& keep,
    EndpointVisibilityMap* known, uint64_t max_frontier, uint64_t& frontier_peak,
    const VariableLengthPieceContext* piece) {
  if (starts.empty() || ends.empty() || (labels && labels->empty())) return std::nullopt;
  const SourceList list = source_list_of(view);
  DeletedIdCache deletions(list);
  if (!deletions.none_deleted()) return std::nullopt;
  const FrontierSources plan = plan_frontier_sources(list);
  const EdgeLabelFilter filter = label_filter_of(labels);
  SeenPairSet seen;
  // An edge is in both scans when its stored from is a start and its stored to an end: those are
  // counted on the start side, so that the end side's walk only counts.
  const absl::flat_hash_set<uint64_t> end_set(ends.begin(), ends.end());
  uint64_t start_edges = 0;
  uint64_t joining = 0;
  std::vector<EdgeMeta> kept;
  raise_checked(starts.size(), max_frontier, frontier_peak, piece);
  for (size_t at = 0; at < starts.size() && start_edges <= max_frontier; at += kFrontierChunk) {
    const std::span<const uint64_t> batch = starts.subspan(at, std::min(kFrontierChunk, starts.size() - at));
    seen.clear();
    expand_frontier_deciding(
        list, plan, batch, Direction::Outgoing, filter, at_epoch, deletions, seen,
        [&](uint64_t u, const NeighborEntry& e) {
          if (start_edges > max_frontier) return false;
          if (keep(u, e.node_id)) {
            kept.push_back(EdgeMeta{e.edge_id, u, e.node_id, 0, e.valid_from, e.valid_to, e.label, e.weight});
          }
          return true;
        },
        [&](uint64_t, const NeighborEntry& e) {
          ++start_edges;
          if (end_set.contains(e.node_id)) ++joining;
        });
  }
  // The scan's own count, then the union's, which starts with it.
  raise_checked(start_edges, max_frontier, frontier_peak, piece);
  raise_checked(ends.size(), max_frontier, frontier_peak, piece);
  uint64_t end_edges = 0;
  for (size_t at = 0; at < ends.size() && end_edges <= max_frontier; at += kFrontierChunk) {
    const std::span<const uint64_t> batch = ends.subspan(at, std::min(kFrontierChunk, ends.size() - at));
    seen.clear();
    expand_frontier_deciding(
        list, plan, batch, Direction::Incoming, filter, at_epoch, deletions, seen,
        [&](uint64_t, const NeighborEntry&) { return end_edges <= max_frontier; },
        [&](uint64_t, const NeighborEntry&) { ++end_edges; });
  }
  raise_checked(end_edges, max_frontier, frontier_peak, piece);
  raise_checked(start_edges + end_edges - joining, max_frontier, frontier_peak, piece);
  const NormalizedEdgeFilter match_all;
  KeptEdgeResolver resolver(list, match_all, {}, cutoffs, nullptr, known);
  std::vector<ExpandedEdge> out;
  out.reserve(kept.size());
  resolver.resolve(kept, out);
  return out;
}

}  // namespace quarvelle
