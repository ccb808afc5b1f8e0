// The segment probes of the edge time and weight indexes, their helpers, and the planner
// estimates that add them to the memtable counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "access/edge_candidate_sources.h"
#include "access/read_snapshot.h"
#include "memtable/memtable_apply.h"
#include "segment/edge_index_components.h"
#include "segment/edge_time_weight_probes.h"
#include "test_support.h"
#include "util/coding.h"
#include "util/mapped_file.h"

namespace quarvelle {
namespace {

using test_support::TempDir;
using A = ComponentAvailability::State;

// The smallest time, so a search from it cannot skip an entry of its label.
constexpr int64_t kMinTime = std::numeric_limits<int64_t>::min();

// (label, time, id) entries, in the order given, behind a count that may be a lie.
std::vector<uint8_t> time_payload(const std::vector<std::tuple<uint32_t, int64_t, uint64_t>>& entries,
                                  std::optional<uint64_t> count = std::nullopt) {
  std::vector<uint8_t> out;
  // The width written is that of the argument's type, so the tuple's element types fix the layout:
  // 4 bytes of label, 8 of time and 8 of id, 20 per entry after an 8-byte count.
  const auto put = [&](auto v) {
    uint8_t b[sizeof(v)];
    put_le(b, v);
    out.insert(out.end(), b, b + sizeof(v));
  };
  put(count.value_or(entries.size()));
  // Nothing is sorted here. The probes search by label and then time, so callers must list the
  // entries in that order.
  for (const auto& [label, time, id] : entries) {
    put(label);
    put(time);
    put(id);
  }
  return out;
}

// Same shape as the time payload, but the weight is stored as its 4-byte sort key, making 16 bytes
// per entry. Entries must come ordered by label, then weight.
std::vector<uint8_t> weight_payload(const std::vector<std::tuple<uint32_t, float, uint64_t>>& entries) {
  std::vector<uint8_t> out;
  const auto put = [&](auto v) {
    uint8_t b[sizeof(v)];
    put_le(b, v);
    out.insert(out.end(), b, b + sizeof(v));
  };
  // The explicit type keeps the count 8 bytes wide, since put takes its width from the argument.
  put(uint64_t{entries.size()});
  for (const auto& [label, weight, id] : entries) {
    put(label);
    put(edge_weight_sort_key(weight));
    put(id);
  }
  return out;
}

// Segments made by hand around one index payload each, with the count recorded at open.
class HandMade {
 public:
  // The count is passed apart from the payload's own, so a test can make the two disagree or leave
  // it out, as for a component refused at open.
  std::shared_ptr<SegmentView> with_time(EdgeTimeField field, const std::vector<uint8_t>& payload,
                                         std::optional<uint64_t> count) {
    auto s = std::make_shared<SegmentView>();
    ComponentView view = component(payload);
    switch (field) {
      case EdgeTimeField::UpdatedAt:
        s->edge_updated_at_index = view;
        s->edge_updated_at_count = count;
        break;
      case EdgeTimeField::ValidFrom:
        s->edge_valid_from_index = view;
        s->edge_valid_from_count = count;
        break;
      case EdgeTimeField::ValidTo:
        s->edge_valid_to_index = view;
        s->edge_valid_to_count = count;
        break;
    }
    // Records a default status under the field's own component key, the same key through which a
    // test later reads back what a failed probe wrote.
    set_component_status(s->components, ComponentKey::of(edge_time_component_kind(field)), {});
    return s;
  }
  // The node timestamp index uses the same entry layout as the edge time indexes. Here neither a
  // count nor a component status is recorded on the segment.
  std::shared_ptr<SegmentView> with_timestamps(const std::vector<uint8_t>& payload) {
    auto s = std::make_shared<SegmentView>();
    s->timestamp_index = component(payload);
    return s;
  }
  std::shared_ptr<SegmentView> with_weight(const std::vector<uint8_t>& payload, uint64_t count) {
    auto s = std::make_shared<SegmentView>();
    s->edge_weight_index = component(payload);
    s->edge_weight_count = count;
    set_component_status(s->components, ComponentKey::of(ComponentKind::EdgeWeightIndex), {});
    return s;
  }

 private:
  ComponentView component(const std::vector<uint8_t>& bytes) {
    // A new name per payload, so building a second segment does not overwrite a file that an
    // earlier one still has mapped.
    const std::filesystem::path path = tmp_.path() / std::to_string(++files_);
    // The stream is a temporary, closed and flushed at the end of this statement, before the file
    // is mapped below.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return ComponentView{MappedFile::open(path), 0, bytes.size()};
  }

  // The tests declare their HandMade ahead of the segments built from it, so the directory is
  // removed after those segments are released.
  TempDir tmp_;
  int files_ = 0;
};

// T has to be given explicitly: it cannot be deduced from a plain number or std::nullopt passed
// for an optional.
template <typename T>
RangeBoundFlags<T> window(std::optional<T> lower, bool lower_inclusive, std::optional<T> upper,
                          bool upper_inclusive) {
  return {lower, lower_inclusive, upper, upper_inclusive};
}
// Both bounds absent: every time matches.
const RangeBoundFlags<int64_t> kOpen{};

// Label 1: times -5, 0, 0, 7; label 2: 3, 9; label 4: 1.
const std::vector<std::tuple<uint32_t, int64_t, uint64_t>> kEntries = {
    {1, -5, 10}, {1, 0, 11}, {1, 0, 12}, {1, 7, 13}, {2, 3, 20}, {2, 9, 21}, {4, 1, 40}};

// An absent label asks about every label together.
struct WindowCase {
  std::optional<uint32_t> label;
  RangeBoundFlags<int64_t> window;
  uint64_t count;
};

TEST(EdgeTimeIndexProbe, CountsTheEntriesOfALabelOrOfEveryLabelInsideTheWindow) {
  HandMade made;
  const auto seg = made.with_time(EdgeTimeField::UpdatedAt, time_payload(kEntries), kEntries.size());
  const std::vector<WindowCase> cases = {
      {std::nullopt, kOpen, 7},
      {1, kOpen, 4},
      {3, kOpen, 0},   // a label between two others
      {9, kOpen, 0},   // above every label
      {1, window<int64_t>(0, true, 0, true), 2},    // equal inclusive bounds: exactly that time
      {1, window<int64_t>(0, true, 0, false), 0},   // equal bounds, one side exclusive
      {1, window<int64_t>(7, true, -5, true), 0},   // lower above upper
      {1, window<int64_t>(-5, false, 7, false), 2}, // exclusive ends leave the end entries out
      {1, window<int64_t>(-5, true, 7, true), 4},
      {1, window<int64_t>(std::nullopt, false, -1, true), 1},  // negative times sort first
      {std::nullopt, window<int64_t>(1, true, 8, true), 3},    // 7, 3 and 1 across three labels
      {std::nullopt, window<int64_t>(100, true, std::nullopt, false), 0},
  };
  for (const WindowCase& c : cases) {
    // The label is printed when a case fails, with 0 standing for no label.
    EXPECT_EQ(edge_time_index_probe(*seg, kEdgeUpdatedAtIndexName, c.label, c.window), c.count)
        << (c.label ? *c.label : 0);
  }
  // The other names are not this index's, nor an index at all.
  EXPECT_EQ(edge_time_index_probe(*seg, kEdgeValidFromIndexName, 1, kOpen), std::nullopt);
  EXPECT_EQ(edge_time_index_probe(*seg, "edge_weight_index", 1, kOpen), std::nullopt);
  EXPECT_FALSE(edge_time_index_component(*seg, "edge_weight_index"));
  // One character short of the real name: names must match in full, not by prefix.
  EXPECT_FALSE(edge_time_index_component(*seg, "edge_updated_at_inde"));
  EXPECT_TRUE(edge_time_index_component(*seg, "edge_updated_at_index"));
}

TEST(EdgeTimeIndexProbe, EmptyIndexAnswersZeroAndNoWindowAnswersTheStoredCount) {
  HandMade made;
  // An index that is present but empty is a real answer of zero, not a missing one.
  EXPECT_EQ(edge_time_index_probe(*made.with_time(EdgeTimeField::ValidTo, time_payload({}), 0),
                                  kEdgeValidToIndexName, 1, kOpen),
            0u);
  // The stored count answers without reading an entry: the payload holds none of the 5.
  const auto lying = made.with_time(EdgeTimeField::ValidFrom, time_payload({}, 5), 5);
  EXPECT_EQ(edge_time_index_probe(*lying, kEdgeValidFromIndexName, std::nullopt, kOpen), 5u);
  // A refused component (no count recorded at open) cannot answer.
  EXPECT_EQ(edge_time_index_probe(*made.with_time(EdgeTimeField::ValidFrom, time_payload(kEntries), {}),
                                  kEdgeValidFromIndexName, 1, kOpen),
            std::nullopt);
}

TEST(EdgeTimeIndexProbe, ATruncatedPayloadMarksTheComponentUnavailableOnce) {
  HandMade made;
  // The payload is 8 bytes of count and one 20-byte entry, 28 in all, while both counts say 3. A
  // binary search over three entries starts at the middle one, at 8 + 20 = 28, so its label read
  // is the first to fail.
  const auto seg = made.with_time(EdgeTimeField::UpdatedAt, time_payload({{1, 5, 10}}, 3), 3);
  EXPECT_EQ(edge_time_index_probe(*seg, kEdgeUpdatedAtIndexName, 1, kOpen), std::nullopt);
  const ComponentAvailability status =
      component_status(seg->components, ComponentKey::of(ComponentKind::EdgeUpdatedAtIndex));
  EXPECT_EQ(status.state, A::CorruptIdentity);
  EXPECT_EQ(status.reason, "corrupt record: u32 read at offset 28 exceeds data length 28");
  // The failed probe changed the segment's status, so the component is no longer offered to later
  // callers.
  EXPECT_FALSE(edge_time_index_component(*seg, kEdgeUpdatedAtIndexName));
  // With no label and no window the stored count of 3 would otherwise be returned without touching
  // the entries; the status recorded by the first probe rules that out.
  EXPECT_EQ(edge_time_index_probe(*seg, kEdgeUpdatedAtIndexName, std::nullopt, kOpen), std::nullopt);
}

// Positions are entry indexes, not byte offsets. Label 1 holds 0 to 3, label 2 holds 4 and 5, and
// label 4 holds 6.
TEST(EdgeTimeIndexHelpers, LowerBoundLabelEndAndWindowCount) {
  const std::vector<uint8_t> bytes = time_payload(kEntries);
  const ByteSpan p(bytes.data(), bytes.size());
  const uint64_t n = kEntries.size();
  EXPECT_EQ(lower_bound_edge_time_index(p, n, 1, std::nullopt), 0u);  // the label's first entry
  EXPECT_EQ(lower_bound_edge_time_index(p, n, 1, 3), 3u);             // between 0 and 7: the later
  EXPECT_EQ(lower_bound_edge_time_index(p, n, 1, 0), 1u);             // the first of equal times
  EXPECT_EQ(lower_bound_edge_time_index(p, n, 1, 8), 4u);             // past the label: the next one
  EXPECT_EQ(lower_bound_edge_time_index(p, n, 9, kMinTime), n);       // a label above all: N
  EXPECT_EQ(edge_time_index_label_end(p, n, 1), 4u);
  // Label 3 has no entries, so its end is where label 4 begins. Its lower bound is the same place,
  // which gives an empty range.
  EXPECT_EQ(edge_time_index_label_end(p, n, 3), 6u);
  // An empty range of positions counts zero even with an open window.
  EXPECT_EQ(edge_time_index_window_count(p, 4, 4, kOpen), 0u);
  // Takes -5 and both zeros, and leaves out 7.
  EXPECT_EQ(edge_time_index_window_count(p, 0, 4, window<int64_t>(-5, true, 0, true)), 3u);
  // An id past the payload fails the search, not the walk after it.
  const std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 4);
  // Label 4 is the last entry, with its id at bytes 140 to 148. The cut leaves 144 bytes, so its
  // label and time are still readable and the id alone is incomplete.
  EXPECT_THROW(lower_bound_edge_time_index(ByteSpan(cut.data(), cut.size()), n, 4, std::nullopt),
               EngineError);
}

TEST(EdgeTimeIndexHelpers, SortAndDedupAppendsAndBoxingKeepsTheError) {
  std::vector<uint64_t> candidates{100};
  std::vector<uint64_t> ids{9, 3, 9, 1, 3};
  // Just the new ids are sorted and made unique; the 100 already in the output keeps its place in
  // front.
  sort_and_dedup_edge_ids(ids, candidates);
  EXPECT_EQ(candidates, (std::vector<uint64_t>{100, 1, 3, 9}));
  // No error boxes to a null pointer, so callers can test the pointer itself.
  EXPECT_EQ(box_edge_index_probe_error(std::nullopt), nullptr);
  const auto boxed = box_edge_index_probe_error(EngineError::corrupt_record("u64 offset overflow"));
  ASSERT_NE(boxed, nullptr);
  EXPECT_EQ(boxed->display(), "corrupt record: u64 offset overflow");
}

TEST(NodeTimestampIndexCount, CountsInclusiveEndsLessTombstonesAndStopsPastTheLimit) {
  HandMade made;
  auto seg = made.with_timestamps(time_payload(kEntries));
  // Id 12 is the second of the two entries at time 0, so the count for exactly that time falls
  // from 2 to 1 below.
  seg->node_tombstones[12] = {};
  EXPECT_EQ(count_timestamp_index_range(*seg, 1, -5, 7, 100), 3u);  // both ends count, 12 does not
  EXPECT_EQ(count_timestamp_index_range(*seg, 1, 0, 0, 100), 1u);
  EXPECT_EQ(count_timestamp_index_range(*seg, 1, 7, -5, 100), 0u);   // an empty range
  // Three entries qualify, but counting stops at limit + 1 = 2. The caller learns that the limit
  // was passed, not by how much.
  EXPECT_EQ(count_timestamp_index_range(*seg, 1, -5, 7, 1), 2u);     // one past the limit
  try {
    // A segment without the index is an error here, whereas the edge probes return no value.
    count_timestamp_index_range(SegmentView{}, 1, 0, 1, 100);
    ADD_FAILURE() << "no error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.display(), "corrupt record: timestamp index missing or truncated (< 8 bytes)");
  }
}

// --- weight ---

const std::vector<std::tuple<uint32_t, float, uint64_t>> kWeights = {
    {1, -1.0f, 1}, {1, -0.0f, 2}, {1, 1.0f, 3}, {1, 1.0f, 4}, {1, 2.5f, 5}, {3, 1.0f, 30}};

// Label 1 holds one negative zero and no positive one, so a count of 1 for both the 0.0 and the
// -0.0 window shows that the two share a key. From 1.0 upward, label 1 gives three entries and
// label 3 one, hence 4.
TEST(EdgeWeightIndexProbe, CountsByWeightKeysWithZerosEqualAndNaNBoundsEmpty) {
  HandMade made;
  const auto seg = made.with_weight(weight_payload(kWeights), kWeights.size());
  const float nan = std::nanf("");
  struct Case {
    std::optional<uint32_t> label;
    RangeBoundFlags<float> window;
    uint64_t count;
  };
  const std::vector<Case> cases = {
      {1, window<float>(1.0f, true, 1.0f, true), 2},
      {1, window<float>(1.0f, false, 1.0f, false), 0},
      {1, window<float>(0.0f, true, 0.0f, true), 1},
      {1, window<float>(-0.0f, true, -0.0f, true), 1},
      {std::nullopt, window<float>(1.0f, true, std::nullopt, false), 4},
      {std::nullopt, {}, 6},
      {2, {}, 0},
      {1, window<float>(nan, true, std::nullopt, false), 0},
      {std::nullopt, window<float>(std::nullopt, false, nan, true), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edge_weight_index_probe(*seg, c.label, c.window), c.count);
  }
  // Keys compare as unsigned integers in weight order. For 1.0, bits 0x3F800000 gain the top bit
  // and become 0xBF800000; for -1.0, bits 0xBF800000 are inverted to 0x407FFFFF, which sorts below
  // every positive weight.
  const RangeBoundFlags<uint32_t> keys = weight_key_window(window<float>(-1.0f, true, 1.0f, true));
  EXPECT_EQ(keys.lower, 0x407FFFFFu);
  EXPECT_EQ(keys.upper, 0xBF800000u);
  EXPECT_EQ(weight_key_window(window<float>(0.0f, true, std::nullopt, false)).lower, 0x80000000u);
}

// --- estimates over a view ---

EdgeRecord edge(uint64_t id, uint32_t label, float weight, int64_t updated_at = 0) {
  EdgeRecord e;
  e.id = id;
  e.from = id;
  e.to = id + 1;
  e.label_id = label;
  e.weight = weight;
  e.updated_at = updated_at;
  return e;
}

// Gathers a memtable and segments into the source list that the estimates take.
struct View {
  std::shared_ptr<Memtable> active = new_memtable();
  std::vector<SegmentHandle> segments;
  std::shared_ptr<ReadSources> sources = std::make_shared<ReadSources>();

  // Copies both members into the sources on each call, so a test may add segments between two
  // estimates and the next list will include them. Pass a sequence no lower than the last write
  // that should be seen.
  SourceList list(uint64_t seq) {
    sources->active_memtable = active;
    sources->segments = segments;
    return source_list_of(*sources, seq);
  }
};

TEST(EdgeWeightEstimate, MemtableCountsPlusSegmentIndexesElseTheFallback) {
  HandMade made;
  View v;
  memtable_apply_op(*v.active, WalOp(edge(100, 1, 1.0f)), 1);
  // A NaN weight matches no window, but the edge still counts under its label, which shows once
  // the index is not allowed.
  memtable_apply_op(*v.active, WalOp(edge(101, 1, std::nanf(""))), 2);
  memtable_apply_op(*v.active, WalOp(edge(102, 2, 1.0f)), 3);
  auto seg = made.with_weight(weight_payload(kWeights), kWeights.size());
  // The fallback over all labels uses this count, not the weight index's own, so it has to be set
  // by hand.
  seg->edge_count = 6;
  v.segments = {seg};
  const auto one = window<float>(1.0f, true, 1.0f, true);
  // One from the memtable (edge 100) and two from the segment (ids 3 and 4).
  EXPECT_EQ(estimate_edge_weight_candidates(v.list(3), 1, one, true), CandidateEstimate::counted(3));
  // Edges 100 and 102 from the memtable, and ids 3, 4 and 30 from the segment.
  EXPECT_EQ(estimate_edge_weight_candidates(v.list(3), std::nullopt, one, true), CandidateEstimate::counted(5));
  // A NaN bound: the segment adds nothing, the memtable's comparison fails every edge.
  EXPECT_EQ(estimate_edge_weight_candidates(v.list(3), 1, window<float>(std::nanf(""), true, {}, false), true)
                .estimated_candidates,
            0u);
  // Not allowed: the label's postings (2 in the memtable, none indexed in the hand-made segment).
  EXPECT_EQ(estimate_edge_weight_candidates(v.list(3), 1, one, false), CandidateEstimate::counted(2));
  // One segment without a weight index: the whole estimate falls back, to every edge here.
  v.segments.push_back(std::make_shared<SegmentView>());
  // Every edge is 3 in the memtable, 6 in the first segment and 0 in the new one. The index of the
  // first segment is not used for a partial answer.
  EXPECT_EQ(estimate_edge_weight_candidates(v.list(3), std::nullopt, one, true), CandidateEstimate::counted(9));
}

TEST(EdgeWeightEstimate, ATruncatedIndexIsMarkedAndTheEstimateFallsBack) {
  HandMade made;
  View v;
  std::vector<uint8_t> bytes = weight_payload(kWeights);
  // The full payload is 8 + 6 * 16 = 104 bytes, so 84 remain. The search for label 3 looks at
  // entry 3, at byte 56, and then entry 5, at byte 88, which lies past the end.
  bytes.resize(bytes.size() - 20);
  auto seg = made.with_weight(bytes, kWeights.size());
  seg->edge_count = 6;
  v.segments = {seg};
  // The fallback for a single label uses its postings, and the hand-made segment has none, hence 0
  // although the payload was built with an entry for label 3.
  EXPECT_EQ(estimate_edge_weight_candidates(v.list(0), 3, {}, true).estimated_candidates, 0u);
  const ComponentAvailability status =
      component_status(seg->components, ComponentKey::of(ComponentKind::EdgeWeightIndex));
  EXPECT_EQ(status.state, A::CorruptIdentity);
  EXPECT_EQ(status.reason, "corrupt record: u32 read at offset 88 exceeds data length 84");
  // With the index marked, a query over all labels falls back to the segment's edge count of 6
  // instead of the 5 weights at or above zero.
  EXPECT_EQ(estimate_edge_weight_candidates(v.list(0), std::nullopt, window<float>(0.0f, true, {}, false), true),
            CandidateEstimate::counted(6));
}

TEST(EdgeTimeEstimate, AddsTheMemtableCountsToTheSegmentProbes) {
  HandMade made;
  View v;
  memtable_apply_op(*v.active, WalOp(edge(100, 1, 1.0f, 7)), 1);
  memtable_apply_op(*v.active, WalOp(edge(101, 1, 1.0f, 8)), 2);
  v.segments = {made.with_time(EdgeTimeField::UpdatedAt, time_payload(kEntries), kEntries.size())};
  // The memtable adds edge 100 at time 7, which the inclusive end admits, and not edge 101 at time
  // 8. The segment adds label 1's times 0, 0 and 7, which makes 4.
  EXPECT_EQ(estimate_edge_time_candidates(v.list(2), EdgeTimeField::UpdatedAt, 1,
                                          window<int64_t>(0, true, 7, true), true),
            CandidateEstimate::counted(4));
}

}  // namespace
}  // namespace quarvelle
