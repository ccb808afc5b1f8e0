#include "plan/edge_streams.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <queue>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "core/interrupt.h"
#include "access/decided_ids.h"
#include "access/edge_candidate_sources.h"
#include "memtable/memtable_edge_probes.h"
#include "plan/edge_filter_eval.h"
#include "read/source_list.h"
#include "segment/adjacency_reads.h"
#include "segment/edge_reads.h"
#include "segment/segment_view.h"
#include "core/bounds.h"

namespace quarvelle {

namespace {

constexpr size_t kListChunk = 256;
// What a streamed source's lists hold before they first grow.
constexpr uint64_t kStreamFirstReserve = 8;

bool in_sorted(std::span<const uint64_t> ids, uint64_t id) {
  return std::binary_search(ids.begin(), ids.end(), id);
}

// How much to reserve for a list that may reach `wanted` entries.
size_t reserve_for(uint64_t wanted) { return static_cast<size_t>(std::min(wanted, kEdgeReserveChunk)); }

// An edge's metadata as an adjacency posting of source `source` (of the list's order: memtables,
// then segments) holds it: all of it but the update time.
struct PostingMeta {
  EdgeMeta meta;
  size_t source = 0;
};

// A resumable source of ascending edge ids.
class IdStream {
 public:
  virtual ~IdStream() = default;
  virtual std::optional<uint64_t> next() = 0;
  // The posting of the id next() returned last, for a stream that read one.
  virtual const PostingMeta* posting() const { return nullptr; }
};

using Streams = std::vector<std::unique_ptr<IdStream>>;
using HeapEntry = std::pair<uint64_t, size_t>;
using MinHeap = std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<HeapEntry>>;

// Merges ascending streams into one ascending stream without repeats.
class MergedStream final : public IdStream {
 public:
  explicit MergedStream(Streams streams) : streams_(std::move(streams)) {}

  std::optional<uint64_t> next() override {
    if (!primed_) {
      primed_ = true;
      for (size_t i = 0; i < streams_.size(); ++i) push(i);
    }
    while (!heap_.empty()) {
      const auto [id, at] = heap_.top();
      heap_.pop();
      // Ties pop the earlier stream first: the newer source, whose posting is the one kept.
      const bool repeat = last_ && *last_ == id;
      if (!repeat) {
        const PostingMeta* p = streams_[at]->posting();
        posting_ = p != nullptr ? std::optional<PostingMeta>(*p) : std::nullopt;
      }
      push(at);
      if (repeat) continue;
      last_ = id;
      return id;
    }
    return std::nullopt;
  }
  const PostingMeta* posting() const override { return posting_ ? &*posting_ : nullptr; }

 private:
  void push(size_t at) {
    if (const std::optional<uint64_t> id = streams_[at]->next()) heap_.emplace(*id, at);
  }

  Streams streams_;
  MinHeap heap_;
  std::optional<uint64_t> last_;
  std::optional<PostingMeta> posting_;
  bool primed_ = false;
};

// Drops the ids up to `after` from a stream that cannot start there itself.
class AfterStream final : public IdStream {
 public:
  AfterStream(std::unique_ptr<IdStream> inner, std::optional<uint64_t> after)
      : inner_(std::move(inner)), after_(after) {}
  std::optional<uint64_t> next() override {
    while (true) {
      std::optional<uint64_t> id = inner_->next();
      if (!id || !after_ || *id > *after_) return id;
    }
  }

 private:
  std::unique_ptr<IdStream> inner_;
  std::optional<uint64_t> after_;
};

class LabelSourceStream final : public IdStream {
 public:
  explicit LabelSourceStream(EdgeLabelSource source) : source_(std::move(source)) {}
  std::optional<uint64_t> next() override { return source_.next(); }

 private:
  EdgeLabelSource source_;
};

class MemtableLabelStream final : public IdStream {
 public:
  MemtableLabelStream(const Memtable& memtable, uint64_t snapshot, uint32_t label,
                      std::optional<uint64_t> after)
      : memtable_(memtable), snapshot_(snapshot), label_(label), last_(after) {}
  std::optional<uint64_t> next() override {
    const std::optional<uint64_t> id = memtable_next_edge_label_id(memtable_, label_, last_, snapshot_);
    if (id) last_ = id;
    return id;
  }

 private:
  const Memtable& memtable_;
  uint64_t snapshot_;
  uint32_t label_;
  std::optional<uint64_t> last_;
};

class MemtableEdgeStream final : public IdStream {
 public:
  MemtableEdgeStream(const Memtable& memtable, uint64_t snapshot, std::optional<uint64_t> after)
      : memtable_(memtable), snapshot_(snapshot), last_(after) {}
  std::optional<uint64_t> next() override {
    const std::optional<uint64_t> id = memtable_next_edge_id(memtable_, last_, snapshot_);
    if (id) last_ = id;
    return id;
  }

 private:
  const Memtable& memtable_;
  uint64_t snapshot_;
  std::optional<uint64_t> last_;
};

// A segment's EdgeMetadata rows, which are stored in ascending edge-id order.
class SegmentRowStream final : public IdStream {
 public:
  SegmentRowStream(const SegmentView& segment, std::optional<uint64_t> after) : segment_(segment) {
    rows_ = leading_count(segment.edge_metadata);
    if (after && rows_ > 0) {
      uint64_t lo = 0;
      uint64_t hi = rows_;
      while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (read_edge_metadata_row(segment_, mid).edge_id <= *after) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      row_ = lo;
    }
  }
  std::optional<uint64_t> next() override {
    if (row_ >= rows_) return std::nullopt;
    const uint64_t id = read_edge_metadata_row(segment_, row_).edge_id;
    ++row_;
    return id;
  }

 private:
  const SegmentView& segment_;
  uint64_t rows_ = 0;
  uint64_t row_ = 0;
};

class MemtableNodeStream final : public IdStream {
 public:
  MemtableNodeStream(const Memtable& memtable, uint64_t snapshot, uint64_t node, bool outgoing,
                     const EdgeLabelFilter& labels, std::optional<uint64_t> after)
      : memtable_(memtable), snapshot_(snapshot), node_(node), outgoing_(outgoing),
        labels_(labels), last_(after) {}
  std::optional<uint64_t> next() override {
    const std::optional<uint64_t> id =
        outgoing_ ? memtable_next_outgoing_edge_id(memtable_, node_, labels_, snapshot_, last_)
                  : memtable_next_incoming_edge_id(memtable_, node_, labels_, snapshot_, last_);
    if (id) last_ = id;
    return id;
  }

 private:
  const Memtable& memtable_;
  uint64_t snapshot_;
  uint64_t node_;
  bool outgoing_;
  EdgeLabelFilter labels_;
  std::optional<uint64_t> last_;
};

class SegmentPostingStream final : public IdStream {
 public:
  SegmentPostingStream(const SegmentView& segment, size_t source, AdjacencyPostingCursor cursor,
                       std::optional<uint64_t> after)
      : segment_(segment), cursor_(cursor), after_(after) {
    posting_.source = source;
    posting_.meta.label_id = cursor.label;
  }
  std::optional<uint64_t> next() override {
    while (true) {
      const std::optional<DecodedAdjacencyPosting> p = next_live_adjacency_posting(segment_, cursor_);
      if (!p) return std::nullopt;
      if (after_ && p->edge_id <= *after_) continue;
      EdgeMeta& m = posting_.meta;
      m.id = p->edge_id;
      const bool outgoing = cursor_.direction == 0;
      m.from = outgoing ? cursor_.node_id : p->neighbour;
      m.to = outgoing ? p->neighbour : cursor_.node_id;
      m.weight = p->weight;
      m.valid_from = p->valid_from;
      m.valid_to = p->valid_to;
      return p->edge_id;
    }
  }
  const PostingMeta* posting() const override { return &posting_; }

 private:
  const SegmentView& segment_;
  AdjacencyPostingCursor cursor_;
  std::optional<uint64_t> after_;
  PostingMeta posting_;
};

// Reads the metadata of the edges of `batch` that `metas` (one per position) lacks.
void read_missing_metas(const SourceList& list, std::span<const uint64_t> batch,
                        std::vector<std::optional<EdgeMeta>>& metas) {
  std::vector<uint64_t> ids;
  std::vector<size_t> at;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!metas[i]) {
      ids.push_back(batch[i]);
      at.push_back(i);
    }
  }
  if (ids.empty()) return;
  std::vector<std::optional<EdgeMeta>> read = get_edge_metas(list, ids);
  for (size_t k = 0; k < ids.size(); ++k) metas[at[k]] = std::move(read[k]);
}

// The metadata of `batch` (ascending) as the merged view answers it: an edge whose posting came
// from a segment that decides it is taken from the posting, the rest are read. Postings lack the
// update time, so `postings` is empty for a filter that reads it.
std::vector<std::optional<EdgeMeta>> batch_edge_metas(const SourceList& list,
                                                      std::span<const uint64_t> batch,
                                                      std::span<const std::optional<PostingMeta>> postings) {
  // A batch's postings come from a few sources; a short batch's lists stay on the stack.
  absl::InlinedVector<size_t, 8> sources;
  for (const std::optional<PostingMeta>& p : postings) {
    if (p && std::find(sources.begin(), sources.end(), p->source) == sources.end()) {
      sources.push_back(p->source);
    }
  }
  if (sources.empty()) return get_edge_metas(list, batch);
  std::vector<std::optional<EdgeMeta>> metas(batch.size());
  absl::InlinedVector<uint64_t, 16> ids;
  absl::InlinedVector<size_t, 16> at;
  ids.reserve(batch.size());
  at.reserve(batch.size());
  std::vector<bool> decided;
  for (const size_t source : sources) {
    ids.clear();
    at.clear();
    for (size_t i = 0; i < batch.size(); ++i) {
      if (postings[i] && postings[i]->source == source) {
        ids.push_back(batch[i]);
        at.push_back(i);
      }
    }
    decided_edge_ids(list, source, ids, decided);
    for (size_t k = 0; k < ids.size(); ++k) {
      if (decided[k]) metas[at[k]] = postings[at[k]]->meta;
    }
  }
  read_missing_metas(list, batch, metas);
  return metas;
}

// The metadata of `batch`, taken from `decided` (ascending by id) where it names the edge and
// read otherwise.
std::vector<std::optional<EdgeMeta>> listed_edge_metas(const SourceList& list,
                                                       std::span<const uint64_t> batch,
                                                       std::span<const EdgeCore> decided) {
  if (decided.empty()) return get_edge_metas(list, batch);
  std::vector<std::optional<EdgeMeta>> metas(batch.size());
  auto from = decided.begin();
  for (size_t i = 0; i < batch.size(); ++i) {
    from = std::lower_bound(from, decided.end(), batch[i],
                            [](const EdgeCore& e, uint64_t id) { return e.id < id; });
    if (from != decided.end() && from->id == batch[i]) metas[i] = *from;
  }
  read_missing_metas(list, batch, metas);
  return metas;
}

bool verify_edge_metas(EdgeVerifyState& state, std::span<const std::optional<EdgeMeta>> metas,
                       std::vector<uint64_t>& out);
EdgePage finish_verified_page(const SourceList& list, std::vector<uint64_t> out, std::vector<EdgeMeta> metas,
                              const std::optional<uint64_t>& limit, EdgePageWant want);

// Runs the stream through verification in batches and builds the page.
EdgePage run_stream(const SourceList& list, IdStream& stream, const NormalizedEdgeQuery& query,
                    EdgePageWant want, PruneCutoffs cutoffs) {
  EdgeVerifyState state = make_edge_verify_state(list, query, cutoffs);
  std::vector<EdgeMeta> metas;
  if (want.metas) state.metas = &metas;
  // Postings lack the update time, which kept metadata must hold.
  const bool use_postings = !filter_mentions_updated_at(query.filter) && !want.metas;
  const uint64_t batch_size = edge_stream_batch_size(query.limit);
  // A stream's length is not known ahead: the lists start small and grow as it yields, since a
  // stream of a node's few edges would otherwise pay for reservations of thousands (requests
  // that large also make the allocator consolidate its free chunks, on every query).
  std::vector<uint64_t> batch;
  batch.reserve(static_cast<size_t>(std::min(batch_size, kStreamFirstReserve)));
  std::vector<std::optional<PostingMeta>> postings;
  if (use_postings) postings.reserve(static_cast<size_t>(std::min(batch_size, kStreamFirstReserve)));
  std::vector<uint64_t> out;
  out.reserve(static_cast<size_t>(std::min(state.target, kStreamFirstReserve)));
  const auto verify = [&] {
    if (out.size() >= state.target) return true;
    return verify_edge_metas(state, batch_edge_metas(list, batch, postings), out);
  };
  bool done = false;
  while (!done) {
    check_interrupt();
    const std::optional<uint64_t> id = stream.next();
    if (!id) break;
    batch.push_back(*id);
    if (use_postings) {
      const PostingMeta* p = stream.posting();
      postings.push_back(p != nullptr ? std::optional<PostingMeta>(*p) : std::nullopt);
    }
    if (batch.size() >= batch_size) {
      done = verify();
      batch.clear();
      postings.clear();
    }
  }
  if (!done && !batch.empty()) verify();
  return finish_verified_page(list, std::move(out), std::move(metas), query.limit, want);
}

// A short adjacency read whole: when the rows the estimate found and the memtables together hold
// no more ids than one verification batch, the merge would read every one of them before
// verifying any, so they are gathered in one list, ordered by id and by stream (the newer source
// first, as the merge keeps it) and verified as its one batch: its streams are drained in turn
// where they stand, without a heap or an allocation per stream. None when the ids exceed a batch;
// the merge then reads them.
std::optional<EdgePage> read_short_adjacency(const SourceList& list, std::span<const uint64_t> nodes,
                                             Direction direction, const EdgeLabelFilter& labels,
                                             const NormalizedEdgeQuery& query, EdgePageWant want,
                                             PruneCutoffs cutoffs, const FoundEndpointRows& found) {
  const uint64_t batch_size = edge_stream_batch_size(query.limit);
  uint64_t bound = 0;
  for (const std::vector<AdjacencyPostingCursor>& rows : found.rows) {
    for (const AdjacencyPostingCursor& cursor : rows) bound = saturating_add(bound, cursor.remaining);
  }
  if (bound > batch_size) return std::nullopt;
  struct Candidate {
    uint64_t id;
    uint32_t stream;
    bool posted;
    PostingMeta posting;
  };
  absl::InlinedVector<Candidate, 8> candidates;
  // The streams the merge would read, in its order, each drained in turn.
  uint32_t stream = 0;
  for (size_t i = 0; i < list.memtable_count(); ++i) {
    for (const uint64_t node : nodes) {
      for (const bool outgoing : {true, false}) {
        if (direction == (outgoing ? Direction::Incoming : Direction::Outgoing)) continue;
        check_interrupt();
        MemtableNodeStream ids(list.memtable(i), list.visible_seq, node, outgoing, labels, query.after);
        while (const std::optional<uint64_t> id = ids.next()) {
          if (saturating_add(bound, 1) > batch_size) return std::nullopt;
          ++bound;
          candidates.push_back({*id, stream, false, {}});
        }
        ++stream;
      }
    }
  }
  for (size_t s = 0; s < list.segments.size(); ++s) {
    for (const AdjacencyPostingCursor& cursor : found.rows[s]) {
      check_interrupt();
      SegmentPostingStream postings(*list.segments[s], list.memtable_count() + s, cursor, query.after);
      while (const std::optional<uint64_t> id = postings.next()) {
        candidates.push_back({*id, stream, true, *postings.posting()});
      }
      ++stream;
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.id != b.id ? a.id < b.id : a.stream < b.stream;
  });
  EdgeVerifyState state = make_edge_verify_state(list, query, cutoffs);
  std::vector<EdgeMeta> metas;
  if (want.metas) state.metas = &metas;
  // Postings lack the update time, which kept metadata must hold.
  const bool use_postings = !filter_mentions_updated_at(query.filter) && !want.metas;
  absl::InlinedVector<uint64_t, 8> batch;
  batch.reserve(candidates.size());
  absl::InlinedVector<std::optional<PostingMeta>, 8> postings;
  if (use_postings) postings.reserve(candidates.size());
  for (const Candidate& c : candidates) {
    if (!batch.empty() && batch.back() == c.id) continue;
    batch.push_back(c.id);
    if (use_postings) postings.push_back(c.posted ? std::optional<PostingMeta>(c.posting) : std::nullopt);
  }
  std::vector<uint64_t> out;
  if (!batch.empty()) {
    out.reserve(static_cast<size_t>(std::min<uint64_t>(state.target, batch.size())));
    verify_edge_metas(state, batch_edge_metas(list, batch, postings), out);
  }
  return finish_verified_page(list, std::move(out), std::move(metas), query.limit, want);
}

}  // namespace

uint64_t edge_target_count(const std::optional<uint64_t>& limit) {
  if (!limit || *limit == 0) return kMaxU64;
  return saturating_add(*limit, 1);
}

uint64_t edge_stream_batch_size(const std::optional<uint64_t>& limit) {
  if (!limit || *limit == 0) return 256;
  const uint64_t want = saturating_add(*limit, 1);
  return std::max(saturating_mul(want, 4), want);
}

EdgeVerifyState make_edge_verify_state(const SourceList& list, const NormalizedEdgeQuery& query,
                                       PruneCutoffs cutoffs) {
  EdgeVerifyState state;
  state.list = &list;
  state.query = &query;
  state.cutoffs = cutoffs;
  edge_filter_needs(query.filter, state.keys);
  state.target = edge_target_count(query.limit);
  return state;
}

namespace {

// Verifies a batch of candidates, given their metadata as the view answers it (none for an edge
// it does not hold), in order and appends the survivors to `out`; true once `out` holds the
// target count (the rest of the batch is then not appended).
bool verify_edge_metas(EdgeVerifyState& state, std::span<const std::optional<EdgeMeta>> metas,
                       std::vector<uint64_t>& out) {
  const NormalizedEdgeQuery& q = *state.query;
  // A short batch (a node's few edges) keeps its lists on the stack.
  absl::InlinedVector<EdgeMeta, 8> found;
  found.reserve(metas.size());
  for (const std::optional<EdgeMeta>& m : metas) {
    if (m) found.push_back(*m);
  }
  struct Accepted {
    size_t at;  // into `found`
    bool needs_props;
  };
  // The tests on the edge itself come first, so that endpoint nodes are read only for the
  // candidates that pass them: every test must hold, in any order.
  absl::InlinedVector<Accepted, 8> accepted;
  accepted.reserve(found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    check_interrupt();
    const EdgeMeta& e = found[i];
    if (q.label_id && e.label_id != *q.label_id) continue;
    if (!q.ids.empty() && !in_sorted(q.ids, e.id)) continue;
    if (!q.from_ids.empty() && !in_sorted(q.from_ids, e.from)) continue;
    if (!q.to_ids.empty() && !in_sorted(q.to_ids, e.to)) continue;
    if (!q.endpoint_ids.empty() && !in_sorted(q.endpoint_ids, e.from) &&
        !in_sorted(q.endpoint_ids, e.to)) {
      continue;
    }
    switch (eval_edge_metadata_filter(q.filter, e)) {
      case PartialVerdict::False:
        continue;
      case PartialVerdict::True:
        accepted.push_back({i, false});
        break;
      case PartialVerdict::Undecided:
        accepted.push_back({i, true});
        break;
    }
  }
  if (accepted.empty()) return false;
  absl::InlinedVector<EdgeMeta, 8> standing;
  standing.reserve(accepted.size());
  for (const Accepted& a : accepted) standing.push_back(found[a.at]);
  record_endpoint_visibility(state.visibility, *state.list, standing, state.cutoffs);
  const auto visible = [&](uint64_t node) {
    const auto it = state.visibility.find(node);
    return it != state.visibility.end() && it->second;
  };
  accepted.erase(std::remove_if(accepted.begin(), accepted.end(),
                                [&](const Accepted& a) {
                                  return !visible(found[a.at].from) || !visible(found[a.at].to);
                                }),
                 accepted.end());
  std::vector<uint64_t> undecided;
  for (const Accepted& a : accepted) {
    if (a.needs_props) undecided.push_back(found[a.at].id);
  }
  absl::flat_hash_set<uint64_t> passed;
  if (!undecided.empty()) {
    const std::vector<std::optional<PropertyMap>> maps =
        load_expansion_edges(*state.list, undecided, state.keys);
    size_t u = 0;
    for (const Accepted& a : accepted) {
      if (!a.needs_props) continue;
      const EdgeMeta& e = found[a.at];
      const std::optional<PropertyMap>& props = maps[u++];
      if (!props) continue;
      const EdgeFilterInput input{e.weight, e.updated_at, e.valid_from, e.valid_to, &*props};
      if (eval_edge_filter(q.filter, input)) passed.insert(e.id);
    }
  }
  for (const Accepted& a : accepted) {
    const uint64_t id = found[a.at].id;
    if (a.needs_props && !passed.contains(id)) continue;
    out.push_back(id);
    if (state.metas) state.metas->push_back(found[a.at]);
    if (out.size() >= state.target) return true;
  }
  return false;
}

// The page of the verified ids (`metas` in step with them when asked for), cut to the limit.
EdgePage finish_verified_page(const SourceList& list, std::vector<uint64_t> out, std::vector<EdgeMeta> metas,
                              const std::optional<uint64_t>& limit, EdgePageWant want) {
  EdgePage page = finish_edge_page(std::move(out), limit);
  if (want.records) page.records = load_edge_page_records(list, page.ids);
  if (want.metas) {
    metas.resize(page.ids.size());
    page.metas = std::move(metas);
  }
  return page;
}

}  // namespace

EdgePage finish_edge_page(std::vector<uint64_t> out, const std::optional<uint64_t>& limit) {
  EdgePage page;
  if (limit && *limit != 0 && out.size() > *limit) {
    out.resize(static_cast<size_t>(*limit));
    page.next_cursor = out.back();
  }
  page.ids = std::move(out);
  return page;
}

std::vector<EdgeRecord> load_edge_page_records(const SourceList& list, std::span<const uint64_t> ids) {
  std::vector<std::optional<EdgeRecord>> found = source_list_get_many(list, ids);
  std::vector<EdgeRecord> records;
  records.reserve(found.size());
  for (std::optional<EdgeRecord>& r : found) {
    if (r) records.push_back(std::move(*r));
  }
  return records;
}

EdgePage execute_edge_id_list(const SourceList& list, std::span<const uint64_t> candidates,
                              const NormalizedEdgeQuery& query, EdgePageWant want,
                              PruneCutoffs cutoffs, std::span<const EdgeCore> decided) {
  EdgeVerifyState state = make_edge_verify_state(list, query, cutoffs);
  std::vector<EdgeMeta> metas;
  if (want.metas) state.metas = &metas;
  // Postings lack the update time.
  if (filter_mentions_updated_at(query.filter) || want.metas) decided = {};
  size_t at = 0;
  if (query.after) {
    at = static_cast<size_t>(std::upper_bound(candidates.begin(), candidates.end(), *query.after) -
                             candidates.begin());
  }
  std::vector<uint64_t> out;
  out.reserve(reserve_for(std::min<uint64_t>(state.target, candidates.size() - at)));
  while (at < candidates.size()) {
    check_interrupt_now();
    const size_t n = std::min(kListChunk, candidates.size() - at);
    const std::span<const uint64_t> chunk = candidates.subspan(at, n);
    const bool done = out.size() >= state.target ||
                      verify_edge_metas(state, listed_edge_metas(list, chunk, decided), out);
    at += n;
    if (done) break;
  }
  return finish_verified_page(list, std::move(out), std::move(metas), query.limit, want);
}

EdgePage stream_label_edges(const SourceList& list, uint32_t label_id,
                            const NormalizedEdgeQuery& query, EdgePageWant want,
                            PruneCutoffs cutoffs) {
  Streams streams;
  for (size_t i = 0; i < list.memtable_count(); ++i) {
    streams.push_back(std::make_unique<MemtableLabelStream>(list.memtable(i), list.visible_seq,
                                                            label_id, query.after));
  }
  // The memtables come first in the list of label sources; only the segments' are kept.
  std::vector<EdgeLabelSource> sources = EdgeLabelSource::open_all(list, label_id);
  const size_t memtables = list.memtable_count();
  for (size_t i = memtables; i < sources.size(); ++i) {
    streams.push_back(std::make_unique<AfterStream>(
        std::make_unique<LabelSourceStream>(std::move(sources[i])), query.after));
  }
  MergedStream merged(std::move(streams));
  return run_stream(list, merged, query, want, cutoffs);
}

EdgePage stream_endpoint_adjacency(const SourceList& list, std::span<const uint64_t> node_ids,
                                   Direction direction, const EdgeLabelFilter& labels,
                                   const NormalizedEdgeQuery& query, EdgePageWant want,
                                   PruneCutoffs cutoffs, const FoundEndpointRows* found) {
  absl::InlinedVector<uint64_t, 8> nodes(node_ids.begin(), node_ids.end());
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  if (found != nullptr && !found->answer(list, nodes, direction, labels)) found = nullptr;
  if (found != nullptr) {
    if (std::optional<EdgePage> page =
            read_short_adjacency(list, nodes, direction, labels, query, want, cutoffs, *found)) {
      return std::move(*page);
    }
  }
  // One merge over every node's stream of every source, newest source first: a tie pops the
  // earlier stream, so the newest source's posting is the one kept, as a merge of per-source
  // merges would keep it, without a merge and its heap per source.
  Streams streams;
  for (size_t i = 0; i < list.memtable_count(); ++i) {
    for (const uint64_t node : nodes) {
      if (direction != Direction::Incoming) {
        streams.push_back(std::make_unique<MemtableNodeStream>(
            list.memtable(i), list.visible_seq, node, true, labels, query.after));
      }
      if (direction != Direction::Outgoing) {
        streams.push_back(std::make_unique<MemtableNodeStream>(
            list.memtable(i), list.visible_seq, node, false, labels, query.after));
      }
    }
  }
  for (size_t s = 0; s < list.segments.size(); ++s) {
    const SegmentView& segment = *list.segments[s];
    std::vector<AdjacencyPostingCursor> located;
    if (found == nullptr) located = adjacency_for_nodes(segment, nodes, direction, labels);
    for (const AdjacencyPostingCursor& cursor : found != nullptr ? found->rows[s] : located) {
      streams.push_back(std::make_unique<SegmentPostingStream>(segment, list.memtable_count() + s,
                                                               cursor, query.after));
    }
  }
  MergedStream merged(std::move(streams));
  return run_stream(list, merged, query, want, cutoffs);
}

EdgePage stream_full_edge_scan(const SourceList& list, const NormalizedEdgeQuery& query,
                               EdgePageWant want, PruneCutoffs cutoffs) {
  Streams streams;
  for (size_t i = 0; i < list.memtable_count(); ++i) {
    streams.push_back(std::make_unique<MemtableEdgeStream>(list.memtable(i), list.visible_seq, query.after));
  }
  for (const SegmentHandle& segment : list.segments) {
    streams.push_back(std::make_unique<SegmentRowStream>(*segment, query.after));
  }
  MergedStream merged(std::move(streams));
  return run_stream(list, merged, query, want, cutoffs);
}

}  // namespace quarvelle
