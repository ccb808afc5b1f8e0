/*
 * Presents the merged nodes and edges of several input segments as one sequence of entries, taken
 * either from ready-made lists or from a selection that names the source input of each output
 * position. For a selection, a walk keeps one row position per input, reads the named input's next
 * row, skips ids the selection drops, and asks the record placement where the record lands in the
 * output. Inputs, selections and lists are borrowed, so they must outlive the entries object and
 * its walks. A walk runs forward once; edge walks can also begin at precomputed positions when
 * offsets and rows follow from the sources alone.
 */
#include "segment/merge_selection.h"

#include <atomic>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/interrupt.h"
#include "segment/compaction_inputs.h"
#include "segment/edge_reads.h"
#include "segment/merged_entries.h"
#include "segment/node_reads.h"
#include "segment/record_layout.h"
#include "segment/segment_errors.h"
#include "segment/vector_components.h"

namespace quarvelle {

namespace {

// Shared by the whole process and atomic, so one thread may flip it while another reads it.
std::atomic<bool> streamed_edge_indexes{true};

}  // namespace

// The node and edge walk states hold one, so it cannot be file-local: a member whose type has
// internal linkage would give those externally named states a different meaning in every unit.
namespace merge_selection_detail {

// The output record offset of the next kept entry: laid out one after the other, or moved with
// its input's data section.
class RecordPlacement {
 public:
  // The first record offset follows a table sized for the whole selection, so the selection must
  // have its final size before a placement is made.
  RecordPlacement(const MergeSelection& selection, std::string_view kind)
      : selection_(selection), kind_(kind), next_(record_table::records_at(selection.size())) {}

  // Without sections this is a running sum: if records start at 1000, lengths 30 and 50 yield 1000
  // and 1030 and leave 1080 for the next. Calls must therefore come once per kept entry, in output
  // order. With sections the result depends on the arguments alone.
  uint64_t place(size_t input, uint64_t segment_id, uint64_t id, uint64_t source_offset,
                 uint32_t len) {
    if (selection_.sections.empty()) {
      const uint64_t at = next_;
      // Compared by subtraction because the sum itself would wrap; a 32-bit length cannot make the
      // right side underflow.
      if (next_ > kMaxU64 - len) corrupt(fmt::format("merged {} records payload size overflow", kind_));
      next_ += len;
      return at;
    }
    // A section moves as a block, so its records share one shift: with data_start 100 and shift
    // 900, source offset 140 becomes 1040. An offset below 100 would lie outside the moved block.
    const MergeSelection::Section& s = selection_.sections[input];
    if (source_offset < s.data_start) {
      corrupt(fmt::format("segment {} {} {} data offset {} precedes data section {}", segment_id,
                          kind_, id, source_offset, s.data_start));
    }
    if (source_offset > kMaxU64 - s.shift) {
      corrupt(fmt::format("segment {} {} {} merged offset overflow", segment_id, kind_, id));
    }
    return source_offset + s.shift;
  }

 private:
  const MergeSelection& selection_;
  std::string_view kind_;
  uint64_t next_;
};

}  // namespace merge_selection_detail

using merge_selection_detail::RecordPlacement;

namespace {

[[noreturn]] void kept_row_missing(uint64_t segment_id, std::string_view kind) {
  corrupt(fmt::format("segment {} {} metadata ends before its kept rows", segment_id, kind));
}

// Runs before the source number indexes the per-input arrays. A bad number is the selection's
// error, not damaged segment data, hence the different error kind.
void check_source(uint16_t source, size_t inputs) {
  if (source >= inputs) {
    throw EngineError::invalid_operation(
        fmt::format("merge selection names input {} of {}", source, inputs));
  }
}

}  // namespace

// Components can share one mapping, so the set lets each mapping be released once however many
// views point to it. A component with its own mapping has to be listed here to be released.
void release_input_pages(std::span<const std::shared_ptr<const SegmentView>> inputs) {
  absl::flat_hash_set<const MappedFile*> released;
  const auto release = [&](const std::shared_ptr<const MappedFile>& m) {
    if (m && released.insert(m.get()).second) m->release_resident_pages();
  };
  for (const auto& input : inputs) {
    const SegmentView& s = *input;
    for (const std::optional<ComponentView>* v :
         {&s.node_records, &s.edge_records, &s.node_metadata, &s.edge_metadata, &s.tombstones,
          &s.key_index, &s.node_label_index, &s.edge_label_index, &s.edge_triple_index,
          &s.adj_out_index, &s.adj_out_postings, &s.adj_in_index, &s.adj_in_postings,
          &s.timestamp_index, &s.edge_weight_index, &s.edge_updated_at_index,
          &s.edge_valid_from_index, &s.edge_valid_to_index, &s.node_vector_metadata,
          &s.node_dense_vector_blob, &s.node_sparse_vector_blob, &s.dense_hnsw_metadata,
          &s.dense_hnsw_graph, &s.sparse_posting_index, &s.sparse_postings}) {
      if (*v) release((*v)->mapping);
    }
    if (s.degree_sidecar) release(s.degree_sidecar->mapping);
  }
}

void set_merge_streamed_edge_indexes(bool on) { streamed_edge_indexes.store(on); }
bool merge_streamed_edge_indexes() { return streamed_edge_indexes.load(); }

// The outputs are cleared first, so an input without vector metadata, or a row without a flag,
// reports zero offsets and lengths. The flags are rebuilt from the two known bits; other bits of
// the slice are not carried over.
void read_merge_vector_refs(const SegmentView& input, uint64_t row, uint8_t& flags,
                            uint64_t& dense_offset, uint32_t& dense_len, uint64_t& sparse_offset,
                            uint32_t& sparse_len) {
  flags = 0;
  dense_offset = sparse_offset = 0;
  dense_len = sparse_len = 0;
  const ByteSpan vectors = component_bytes(input.node_vector_metadata);
  if (vectors.empty()) return;
  const NodeVectorSlice slice = node_vector_metadata_slice(vectors, row);
  if ((slice.flags & kNodeVectorDenseFlag) != 0) {
    flags |= kNodeVectorDenseFlag;
    dense_offset = slice.dense_offset;
    dense_len = slice.dense_len;
  }
  if ((slice.flags & kNodeVectorSparseFlag) != 0) {
    flags |= kNodeVectorSparseFlag;
    sparse_offset = slice.sparse_offset;
    sparse_len = slice.sparse_len;
  }
}

MergedEntries MergedEntries::of_selections(
    std::span<const std::shared_ptr<const SegmentView>> inputs, const MergeSelection& nodes,
    const MergeSelection& edges) {
  MergedEntries out;
  out.inputs_ = inputs;
  out.node_selection_ = &nodes;
  out.edge_selection_ = &edges;
  return out;
}

MergedEntries MergedEntries::of_lists(std::span<const std::shared_ptr<const SegmentView>> inputs,
                                      std::span<const MergedNodeEntry> nodes,
                                      std::span<const MergedEdgeEntry> edges) {
  MergedEntries out;
  out.inputs_ = inputs;
  out.node_list_ = nodes;
  out.edge_list_ = edges;
  auto sources = std::make_shared<absl::flat_hash_map<uint64_t, uint64_t>>();
  // emplace keeps the first entry of a repeated edge id, so a later duplicate does not change
  // which input counts as its source.
  for (const MergedEdgeEntry& e : edges) sources->emplace(e.edge_id, e.input_index);
  out.edge_sources_ = std::move(sources);
  return out;
}

uint64_t MergedEntries::node_count() const {
  return node_selection_ != nullptr ? node_selection_->size() : node_list_.size();
}

uint64_t MergedEntries::edge_count() const {
  return edge_selection_ != nullptr ? edge_selection_->size() : edge_list_.size();
}

// In the list form an edge is kept for the input that supplied it: if id 7 is listed from input 2,
// the answer is true for input 2 and false for input 0.
bool MergedEntries::keeps_edge(size_t input, uint64_t id) const {
  if (edge_selection_ != nullptr) return edge_selection_->keeps(input, id);
  const auto it = edge_sources_->find(id);
  return it != edge_sources_->end() && it->second == input;
}

// For a selection, entry is the buffer that next() fills and returns, so a returned pointer shows
// new contents after the following call.
struct MergedEntries::NodeWalk::State {
  const MergedEntries& entries;
  struct Cursor {
    ByteSpan payload;
    std::optional<NodeMetadataHeader> header;
    uint64_t count = 0;
    uint64_t row = 0;
  };
  std::vector<Cursor> cursors;
  std::optional<RecordPlacement> placement;
  uint64_t at = 0;
  MergedNodeEntry entry;
};

MergedEntries::NodeWalk::NodeWalk(const MergedEntries& entries)
    : state_(std::make_unique<State>(State{entries, {}, {}, 0, {}})) {
  if (entries.node_selection_ == nullptr) return;
  const auto inputs = entries.inputs_;
  state_->cursors.resize(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    State::Cursor& c = state_->cursors[i];
    c.payload = component_bytes(inputs[i]->node_metadata);
    c.header = parse_node_metadata_header(c.payload);
    // A payload without a header counts as zero rows, so next() reports missing rows before it
    // would dereference the absent header.
    c.count = c.header ? c.header->row_count : 0;
  }
  state_->placement.emplace(*entries.node_selection_, "node");
}

MergedEntries::NodeWalk::~NodeWalk() = default;

// With sources {0, 1, 0} and input 0 holding ids 3, 5, 9 of which 5 is dropped, the walk yields 3,
// then input 1's first kept row, then skips 5 and yields 9.
const MergedNodeEntry* MergedEntries::NodeWalk::next() {
  State& st = *state_;
  const MergedEntries& me = st.entries;
  if (me.node_selection_ == nullptr) {
    return st.at < me.node_list_.size() ? &me.node_list_[st.at++] : nullptr;
  }
  const MergeSelection& selection = *me.node_selection_;
  if (st.at >= selection.size()) return nullptr;
  // The position advances before the row is read, hence the at - 1 below. Interrupts are polled
  // once per 1024 entries.
  if ((++st.at & 1023) == 0) check_interrupt();
  const uint16_t source = selection.sources[st.at - 1];
  check_source(source, me.inputs_.size());
  State::Cursor& c = st.cursors[source];
  const SegmentView& input = *me.inputs_[source];
  NodeMetadataRow row;
  uint64_t r = 0;
  for (;;) {
    if (c.row >= c.count) kept_row_missing(input.segment_id, "node");
    r = c.row++;
    row = read_node_metadata_row(c.payload, *c.header, r);
    if (selection.keeps(source, row.node_id)) break;
  }
  MergedNodeEntry& e = st.entry;
  // Vector metadata is looked up by row number, so it takes r, the row just accepted, and not the
  // cursor, which already points past it.
  read_merge_vector_refs(input, r, e.vector_flags, e.dense_offset, e.dense_len, e.sparse_offset,
                         e.sparse_len);
  e.node_id = row.node_id;
  e.record_offset =
      st.placement->place(source, input.segment_id, row.node_id, row.data_offset, row.data_len);
  e.record_len = row.data_len;
  e.input_index = source;
  e.source_record_offset = row.data_offset;
  e.updated_at = row.updated_at;
  e.weight = row.weight;
  e.key_len = row.key_len;
  e.write_seq = row.write_seq;
  e.labels = row.labels;
  return &e;
}

struct MergedEntries::EdgeWalk::State {
  const MergedEntries& entries;
  std::vector<uint64_t> rows;
  std::vector<uint64_t> counts;
  std::optional<RecordPlacement> placement;
  uint64_t at = 0;
  MergedEdgeEntry entry;
};

MergedEntries::EdgeWalk::EdgeWalk(const MergedEntries& entries)
    : state_(std::make_unique<State>(State{entries, {}, {}, {}, 0, {}})) {
  if (entries.edge_selection_ == nullptr) return;
  const auto inputs = entries.inputs_;
  state_->rows.assign(inputs.size(), 0);
  state_->counts.resize(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) state_->counts[i] = edge_metadata_count(*inputs[i]);
  state_->placement.emplace(*entries.edge_selection_, "edge");
}

// Rows and position are restored but the placement is not. That suffices for starts from
// edge_walk_starts, which exist only for selections with sections, where placement has no running
// offset. In the list form the start is ignored.
MergedEntries::EdgeWalk::EdgeWalk(const MergedEntries& entries, const EdgeWalkStart& start)
    : EdgeWalk(entries) {
  if (entries.edge_selection_ == nullptr) return;
  if (start.rows.size() != state_->rows.size()) {
    throw EngineError::invalid_operation(
        fmt::format("edge walk start names {} inputs of {}", start.rows.size(), state_->rows.size()));
  }
  state_->at = start.at;
  state_->rows = start.rows;
}

MergedEntries::EdgeWalk::~EdgeWalk() = default;

// Each start holds an output position and the rows consumed per input before it. With stride 2 and
// sources {0, 1, 1, 0} the starts are position 0 with rows {0, 0} and position 2 with rows {1, 1}.
// An empty result means the edges can only be walked from the beginning, or that there are none.
std::vector<MergedEntries::EdgeWalkStart> MergedEntries::edge_walk_starts(uint64_t stride) const {
  std::vector<EdgeWalkStart> out;
  if (edge_selection_ == nullptr || stride == 0) return out;
  const MergeSelection& selection = *edge_selection_;
  // Record offsets laid out one after the other depend on every kept record before, and rows
  // skipped for dropped ids on the ids themselves: either needs the walk itself.
  if (selection.sections.empty() || !selection.drops_nothing()) return out;
  std::vector<uint64_t> rows(inputs_.size(), 0);
  for (uint64_t at = 0; at < selection.size(); ++at) {
    // Recorded before this entry's own row is counted, so a walk started here yields the entry at
    // this position first.
    if (at % stride == 0) out.push_back({at, rows});
    const uint16_t source = selection.sources[at];
    check_source(source, inputs_.size());
    ++rows[source];
  }
  return out;
}

const MergedEdgeEntry* MergedEntries::EdgeWalk::next() {
  State& st = *state_;
  const MergedEntries& me = st.entries;
  if (me.edge_selection_ == nullptr) {
    return st.at < me.edge_list_.size() ? &me.edge_list_[st.at++] : nullptr;
  }
  const MergeSelection& selection = *me.edge_selection_;
  if (st.at >= selection.size()) return nullptr;
  if ((++st.at & 1023) == 0) check_interrupt();
  const uint16_t source = selection.sources[st.at - 1];
  check_source(source, me.inputs_.size());
  const SegmentView& input = *me.inputs_[source];
  EdgeMetadataRow r;
  for (;;) {
    if (st.rows[source] >= st.counts[source]) kept_row_missing(input.segment_id, "edge");
    r = read_edge_metadata_row(input, st.rows[source]++);
    if (selection.keeps(source, r.edge_id)) break;
  }
  // The initialisers are positional and must follow the field order of MergedEdgeEntry; exchanging
  // two of the same type would still compile.
  st.entry = MergedEdgeEntry{
      r.edge_id,
      st.placement->place(source, input.segment_id, r.edge_id, r.record_offset, r.record_len),
      r.record_len,
      source,
      r.record_offset,
      r.from,
      r.to,
      r.label_id,
      r.updated_at,
      r.weight,
      r.valid_from,
      r.valid_to,
      r.write_seq};
  return &st.entry;
}

// In the selection form the visitor's reference is to the walk's reused buffer, so a visitor that
// needs an entry later must copy it.
void MergedEntries::for_each_node(const std::function<void(const MergedNodeEntry&)>& visit) const {
  NodeWalk walk(*this);
  while (const MergedNodeEntry* e = walk.next()) visit(*e);
}

void MergedEntries::for_each_edge(const std::function<void(const MergedEdgeEntry&)>& visit) const {
  EdgeWalk walk(*this);
  while (const MergedEdgeEntry* e = walk.next()) visit(*e);
}

}  // namespace quarvelle
