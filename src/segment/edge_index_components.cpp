#include "segment/edge_index_components.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/task_group.h>

#include "segment/payload_stream.h"

namespace quarvelle {

namespace {

ComponentDependency source_group(const SourceGroupDigests& groups, uint8_t group) {
  return {ComponentDependency::SourceGroup{group, groups[group]}};
}

uint64_t valid_to_code(int64_t valid_to) {
  return valid_to == kOpenValidTo ? 0 : static_cast<uint64_t>(valid_to) + 1;
}

struct TimeEntryLess {
  bool operator()(const TimeIndexEntry& a, const TimeIndexEntry& b) const {
    return std::tie(a.label_id, a.time, a.id) < std::tie(b.label_id, b.time, b.id);
  }
};

// Big lists are sorted on the arena's workers; the comparators are plain tuples.
template <typename T, typename Less>
void sort_entries(std::vector<T>& v, Less less) {
  if (v.size() > 1 << 16) {
    tbb::parallel_sort(v.begin(), v.end(), less);
  } else {
    std::sort(v.begin(), v.end(), less);
  }
}

std::vector<EdgeWeightEntry> collect_weight_entries(const FlushEdgeMap& edges) {
  std::vector<EdgeWeightEntry> out;
  out.reserve(edges.size());
  for (const auto& [id, e] : edges) {
    if (std::isnan(e.weight)) continue;
    out.push_back({e.label_id, edge_weight_sort_key(e.weight == 0.0f ? 0.0f : e.weight), id});
  }
  sort_entries(out, [](const EdgeWeightEntry& a, const EdgeWeightEntry& b) {
    return std::tie(a.label_id, a.weight_key, a.edge_id) <
           std::tie(b.label_id, b.weight_key, b.edge_id);
  });
  return out;
}

template <typename Field>
std::vector<TimeIndexEntry> collect_time_entries(const FlushEdgeMap& edges, Field field) {
  std::vector<TimeIndexEntry> out;
  out.reserve(edges.size());
  for (const auto& [id, e] : edges) out.push_back({field(e), e.label_id, id});
  sort_entries(out, TimeEntryLess{});
  return out;
}

struct RawAdjacency {
  uint32_t label_id;
  AdjacencyPosting posting;
};

struct NodeRun {
  uint64_t node_id;
  size_t begin;
  size_t end;
};

}  // namespace

uint32_t edge_weight_sort_key(float weight) {
  if (weight == 0.0f) return 0x80000000u;
  const uint32_t bits = std::bit_cast<uint32_t>(weight);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

size_t adjacency_posting_size(const AdjacencyPosting& p, uint64_t previous_edge_id) {
  return varint_len(p.edge_id - previous_edge_id) + varint_len(p.other_node) + 4 +
         varint_len(static_cast<uint64_t>(p.valid_from)) + varint_len(valid_to_code(p.valid_to));
}

void write_adjacency_postings(ComponentPayloadWriter& out, const AdjacencyGroups& groups) {
  PayloadStream s(out);
  for (const auto& g : groups.groups) {
    uint64_t previous = 0;
    for (uint64_t i = g.first; i < g.first + g.count; ++i) {
      const AdjacencyPosting& p = groups.postings[i];
      s.varint(p.edge_id - previous);
      s.varint(p.other_node);
      s.f32(p.weight);
      s.varint(static_cast<uint64_t>(p.valid_from));
      s.varint(valid_to_code(p.valid_to));
      previous = p.edge_id;
    }
  }
  s.flush();
}

void write_adjacency_index(ComponentPayloadWriter& out, const AdjacencyGroups& groups) {
  PayloadStream s(out);
  s.u64(groups.groups.size());
  for (const auto& g : groups.groups) {
    s.u64(g.node_id);
    s.u32(g.label_id);
    s.u64(g.postings_offset);
    s.u32(static_cast<uint32_t>(g.count));
  }
  s.flush();
}

void write_edge_index_components(SegmentCoreWriter& core, const SourceGroupDigests& groups,
                                 const EdgeIndexInput& input) {
  using K = ComponentKind;
  const std::vector<ComponentDependency> edge_deps = {source_group(groups, 1)};
  core.append_packed_component(ComponentKey::of(K::EdgeLabelIndex), edge_deps,
                               "flush.edge_label_index", [&](ComponentPayloadWriter& out) {
                                 write_label_index(out, input.label_groups);
                               });
  core.append_packed_component(ComponentKey::of(K::EdgeTripleIndex), edge_deps,
                               "flush.edge_triple_index", [&](ComponentPayloadWriter& out) {
                                 PayloadStream s(out);
                                 s.u64(input.triples.size());
                                 for (const auto& t : input.triples) {
                                   s.u64(t.from);
                                   s.u64(t.to);
                                   s.u32(t.label_id);
                                   s.u64(t.edge_id);
                                 }
                                 s.flush();
                               });
  core.append_packed_component(
      ComponentKey::of(K::AdjOutPostings), edge_deps, "flush.adj_out_dat",
      [&](ComponentPayloadWriter& out) { write_adjacency_postings(out, input.outgoing); });
  core.append_packed_component(
      ComponentKey::of(K::AdjOutIndex), edge_deps, "flush.adj_out_idx",
      [&](ComponentPayloadWriter& out) { write_adjacency_index(out, input.outgoing); });
  core.append_packed_component(
      ComponentKey::of(K::AdjInPostings), edge_deps, "flush.adj_in_dat",
      [&](ComponentPayloadWriter& out) { write_adjacency_postings(out, input.incoming); });
  core.append_packed_component(
      ComponentKey::of(K::AdjInIndex), edge_deps, "flush.adj_in_idx",
      [&](ComponentPayloadWriter& out) { write_adjacency_index(out, input.incoming); });

  const std::vector<ComponentDependency> meta_deps = {source_group(groups, 4)};
  core.append_packed_component(ComponentKey::of(K::EdgeWeightIndex), meta_deps,
                               "flush.edge_weight_index", [&](ComponentPayloadWriter& out) {
                                 PayloadStream s(out);
                                 s.u64(input.weights.size());
                                 for (const auto& w : input.weights) {
                                   s.u32(w.label_id);
                                   s.u32(w.weight_key);
                                   s.u64(w.edge_id);
                                 }
                                 s.flush();
                               });
  core.append_packed_component(
      ComponentKey::of(K::EdgeUpdatedAtIndex), meta_deps, "flush.edge_updated_at_index",
      [&](ComponentPayloadWriter& out) { write_time_index_entries(out, input.updated_at); });
  core.append_packed_component(
      ComponentKey::of(K::EdgeValidFromIndex), meta_deps, "flush.edge_valid_from_index",
      [&](ComponentPayloadWriter& out) { write_time_index_entries(out, input.valid_from); });
  core.append_packed_component(
      ComponentKey::of(K::EdgeValidToIndex), meta_deps, "flush.edge_valid_to_index",
      [&](ComponentPayloadWriter& out) { write_time_index_entries(out, input.valid_to); });
}

AdjacencyGroups snapshot_adjacency_groups(const Memtable& memtable, bool outgoing) {
  std::vector<RawAdjacency> raw;
  std::vector<NodeRun> runs;
  {
    std::shared_lock guard(memtable.lock());
    const AdjacencyTable& table =
        outgoing ? memtable.contents().out_adjacency : memtable.contents().in_adjacency;
    runs.reserve(table.size());
    for (const auto& [node_id, list] : table) {
      const size_t begin = raw.size();
      list.for_each([&](uint64_t edge_id, const AdjacencySlot& slot) {
        const auto& entry = slot.current();
        if (!entry) return;
        raw.push_back({entry->label, {edge_id, entry->neighbor_id, entry->valid_from,
                                      entry->weight, entry->valid_to}});
      });
      if (raw.size() > begin) runs.push_back({node_id, begin, raw.size()});
    }
  }
  std::sort(runs.begin(), runs.end(),
            [](const NodeRun& a, const NodeRun& b) { return a.node_id < b.node_id; });
  AdjacencyGroups out;
  out.postings.reserve(raw.size());
  uint64_t offset = 0;
  for (const NodeRun& run : runs) {
    const auto first = raw.begin() + static_cast<ptrdiff_t>(run.begin);
    const auto last = raw.begin() + static_cast<ptrdiff_t>(run.end);
    // Each list is in edge id order; a stable sort by label keeps that order inside a label.
    const bool one_label = std::all_of(first, last, [&](const RawAdjacency& r) {
      return r.label_id == first->label_id;
    });
    if (!one_label) {
      std::stable_sort(first, last, [](const RawAdjacency& a, const RawAdjacency& b) {
        return a.label_id < b.label_id;
      });
    }
    for (auto it = first; it != last;) {
      AdjacencyGroup g{run.node_id, it->label_id, offset, out.postings.size(), 0};
      uint64_t previous = 0;
      for (; it != last && it->label_id == g.label_id; ++it) {
        offset += adjacency_posting_size(it->posting, previous);
        previous = it->posting.edge_id;
        out.postings.push_back(it->posting);
        ++g.count;
      }
      out.groups.push_back(g);
    }
  }
  return out;
}

std::vector<LabelGroup> snapshot_edge_label_groups(const Memtable& memtable) {
  std::vector<LabelGroup> groups;
  std::shared_lock guard(memtable.lock());
  // The label order holds the same memberships as the label postings, already sorted.
  for (const auto& [key, state] : memtable.contents().edge_label_order) {
    if (!state.current()) continue;
    if (groups.empty() || groups.back().label_id != key.label_id) {
      groups.push_back({key.label_id, {}});
    }
    groups.back().ids.push_back(key.edge_id);
  }
  return groups;
}

std::vector<EdgeTripleEntry> collect_edge_triples(const FlushEdgeMap& edges) {
  std::vector<EdgeTripleEntry> out;
  out.reserve(edges.size());
  for (const auto& [id, e] : edges) out.push_back({e.from, e.to, e.label_id, id});
  sort_entries(out, [](const EdgeTripleEntry& a, const EdgeTripleEntry& b) {
    return std::tie(a.from, a.to, a.label_id, a.edge_id) <
           std::tie(b.from, b.to, b.label_id, b.edge_id);
  });
  return out;
}

EdgeFieldEntries collect_edge_field_entries(const FlushEdgeMap& edges) {
  EdgeFieldEntries out;
  out.weights = collect_weight_entries(edges);
  out.updated_at = collect_time_entries(edges, [](const EdgeRecord& e) { return e.updated_at; });
  out.valid_from = collect_time_entries(edges, [](const EdgeRecord& e) { return e.valid_from; });
  out.valid_to = collect_time_entries(edges, [](const EdgeRecord& e) { return e.valid_to; });
  return out;
}

EdgeSideOutput build_flush_edge_side(const EdgeSideInput& input) {
  const FlushSideInput& side = input.side;
  const FlushEdgeMap& edges = *side.edges;
  EdgeSideOutput out;
  EdgeIndexInput& ix = out.index_input;
  PropertySidecarResult sidecars;
  std::optional<ComponentRecord> degree;

  // Every collection reads shared inputs only and fills its own list, so they can overlap.
  const std::vector<std::function<void()>> jobs = {
      [&] { ix.outgoing = snapshot_adjacency_groups(*side.memtable, true); },
      [&] { ix.incoming = snapshot_adjacency_groups(*side.memtable, false); },
      [&] { ix.label_groups = snapshot_edge_label_groups(*side.memtable); },
      [&] { ix.triples = collect_edge_triples(edges); },
      [&] { ix.weights = collect_weight_entries(edges); },
      [&] {
        ix.updated_at = collect_time_entries(edges, [](const EdgeRecord& e) { return e.updated_at; });
      },
      [&] {
        ix.valid_from = collect_time_entries(edges, [](const EdgeRecord& e) { return e.valid_from; });
      },
      [&] {
        ix.valid_to = collect_time_entries(edges, [](const EdgeRecord& e) { return e.valid_to; });
      },
      [&] {
        if (input.degree_deltas != nullptr) {
          degree = write_flush_degree_sidecar(side.segment_dir, side.segment_id,
                                              *input.degree_deltas, side.groups[5]);
        }
        PropertySidecarRequest request;
        request.segment_dir = side.segment_dir;
        request.segment_id = side.segment_id;
        request.target = SecondaryIndexTarget::Entity::EdgeProperty;
        request.equality = side.equality;
        request.range = side.range;
        request.memtable = side.memtable;
        request.source_group = {1, side.groups[1]};
        sidecars = write_flush_property_sidecars(request, side.sidecars);
      },
  };
  if (input.parallel) {
    tbb::task_group group;
    for (size_t i = 1; i < jobs.size(); ++i) group.run(jobs[i]);
    std::exception_ptr first;
    try {
      jobs[0]();
    } catch (...) {
      first = std::current_exception();
    }
    group.wait();  // rethrows a job's error
    if (first) std::rethrow_exception(first);
  } else {
    for (const auto& job : jobs) job();
  }

  if (degree) out.records.push_back(std::move(*degree));
  for (auto& r : sidecars.records) out.records.push_back(std::move(r));
  out.equality_index_stats = std::move(sidecars.equality_index_stats);
  out.range_index_stats = std::move(sidecars.range_index_stats);
  return out;
}

}  // namespace quarvelle
