// Probes of a segment's edge time indexes (EdgeUpdatedAtIndex, EdgeValidFromIndex,
// EdgeValidToIndex) and of its EdgeWeightIndex, laid out in segment/time_index_layout.h: whether
// an index can be used, where a (label, value) key starts, how many entries of a label lie in a
// window, and the counting probe the edge planner adds to its memtable counts. Nothing here reads
// an edge record or an entry's edge id, except the walks that hand candidates out.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/engine_error.h"
#include "core/range_key.h"
#include "segment/component_kind.h"
#include "segment/edge_index_components.h"
#include "segment/segment_view.h"

namespace quarvelle {

// The three edge time indexes, by the field they order.
enum class EdgeTimeField : uint8_t { UpdatedAt, ValidFrom, ValidTo };

inline constexpr std::string_view kEdgeUpdatedAtIndexName = "edge_updated_at_index";
inline constexpr std::string_view kEdgeValidFromIndexName = "edge_valid_from_index";
inline constexpr std::string_view kEdgeValidToIndexName = "edge_valid_to_index";
inline constexpr std::string_view kEdgeWeightIndexName = "edge_weight_index";

// The field a time index name stands for; none for any other text.
std::optional<EdgeTimeField> edge_time_field_of(std::string_view name);
std::string_view edge_time_index_name(EdgeTimeField field);
ComponentKind edge_time_component_kind(EdgeTimeField field);

// The payload, the count recorded at open (absent when the component was refused) of one index.
struct EdgeIndexPayload {
  ByteSpan bytes;
  std::optional<uint64_t> count;
};
EdgeIndexPayload edge_time_index_payload(const SegmentView& segment, EdgeTimeField field);
EdgeIndexPayload edge_weight_index_payload(const SegmentView& segment);

// True when `name` is one of the three time index names, the segment holds that component and its
// status is Available.
bool edge_time_index_component(const SegmentView& segment, std::string_view name);
// The same for the weight index, also asking for the count recorded at open.
bool edge_weight_index_usable(const SegmentView& segment);

// Whether `v` passes the window's ends (an absent end passes).
template <typename T>
bool window_contains(const RangeBoundFlags<T>& window, T v) {
  if (window.lower && !(window.lower_inclusive ? v >= *window.lower : v > *window.lower)) return false;
  if (window.upper && !(window.upper_inclusive ? v <= *window.upper : v < *window.upper)) return false;
  return true;
}

// A weight window with either end NaN: nothing in a weight index can pass it.
inline bool weight_window_has_nan(const RangeBoundFlags<float>& window) {
  return (window.lower && std::isnan(*window.lower)) || (window.upper && std::isnan(*window.upper));
}
// The window over weight sort keys (segment/edge_index_components.h) that a weight window selects.
RangeBoundFlags<uint32_t> weight_key_window(const RangeBoundFlags<float>& window);

// --- time entries (20 bytes) ---

// The first position in [0, count) whose (label, time) is not less than (label, lower), an absent
// lower counting as the smallest time. Reads are checked: CorruptRecord past the payload.
uint64_t lower_bound_edge_time_index(ByteSpan payload, uint64_t count, uint32_t label_id,
                                     std::optional<int64_t> lower);
// The first position in [0, count) whose label is greater than `label_id`.
uint64_t edge_time_index_label_end(ByteSpan payload, uint64_t count, uint32_t label_id);
// How many entries of [start, end), one label's run, have a time inside the window.
uint64_t edge_time_index_window_count(ByteSpan payload, uint64_t start, uint64_t end,
                                      const RangeBoundFlags<int64_t>& window);

// --- weight entries (16 bytes), over weight sort keys ---

// The first position in [0, count) whose (label, key) is not less than (label, lower key).
uint64_t lower_bound_edge_weight_index(ByteSpan payload, uint64_t count, uint32_t label_id,
                                       uint32_t lower_key);
uint64_t edge_weight_index_label_end(ByteSpan payload, uint64_t count, uint32_t label_id);
uint64_t edge_weight_index_window_count(ByteSpan payload, uint64_t start, uint64_t end,
                                        const RangeBoundFlags<uint32_t>& window);

// Entry i of a time (weight) index, every field read checked.
TimeIndexEntry read_edge_time_entry(ByteSpan payload, uint64_t i);
EdgeWeightEntry read_edge_weight_entry(ByteSpan payload, uint64_t i);

// --- counting probes ---

// How many entries of the named time index have the label (any label when none) and a time in
// the window; none when the index cannot answer (another name, no recorded count, a component not
// Available). A read error marks the component unavailable with the error's display text and
// answers none, so later probes of the view answer none at once.
std::optional<uint64_t> edge_time_index_probe(const SegmentView& segment, std::string_view name,
                                              std::optional<uint32_t> label_id,
                                              const RangeBoundFlags<int64_t>& window);
// The twin over the weight index, with f32 bounds; a NaN bound counts 0.
std::optional<uint64_t> edge_weight_index_probe(const SegmentView& segment,
                                                std::optional<uint32_t> label_id,
                                                const RangeBoundFlags<float>& window);

// --- the node timestamp index (the same 20-byte entries, node ids) ---

// How many entries of the label have an `updated_at` in [lower, upper] (inclusive) and a node id
// the segment does not tombstone, counting no further once the count exceeds `stop_above`.
// upper < lower reads nothing. CorruptRecord "timestamp index missing or truncated (< 8 bytes)"
// for a payload shorter than 8 bytes, and the checked reads' errors past the payload.
uint64_t count_timestamp_index_range(const SegmentView& segment, uint32_t label_id, int64_t lower,
                                     int64_t upper, uint64_t stop_above);

// A probe error moved to the heap for a collector that carries it; none stays none.
std::unique_ptr<EngineError> box_edge_index_probe_error(std::optional<EngineError> error);

// Sorts `ids` ascending, drops repeats and appends them to `candidates`.
void sort_and_dedup_edge_ids(std::vector<uint64_t>& ids, std::vector<uint64_t>& candidates);

}  // namespace quarvelle
