/*
 * Writes a segment's vector data in three forms: packed metadata rows with dense and sparse blobs,
 * sparse posting files, and the two files of a dense HNSW graph. The packed form takes two passes
 * over the nodes: the first assigns each vector its blob offset, the second streams the values in
 * the same row order, so both must see the same vectors. Posting lists are gathered by dimension,
 * sorted by node and then written as an index and a data file in step. Each writer returns
 * component records that carry the dependencies the component was built from, and writes nothing
 * when there are no vectors or postings, except for the HNSW files, which are written for any
 * graph.
 */
#include "segment/vector_components.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <oneapi/tbb/task_group.h>

#include "core/engine_error.h"
#include "segment/component_digest.h"
#include "segment/payload_stream.h"
#include "core/bounds.h"
#include "segment/segment_errors.h"

namespace quarvelle {

namespace {

// The message is a format string chosen at run time and must take the id as its one argument.
// Dereferencing the iterator afterwards relies on corrupt() throwing.
const NodeRecord& find_node(const FlushNodeMap& nodes, uint64_t id, std::string_view message) {
  const auto it = nodes.find(id);
  if (it == nodes.end()) corrupt(fmt::format(fmt::runtime(message), id));
  return it->second;
}

}  // namespace

// The row's node_id is not written, so a reader can match rows to nodes only by position; the rows
// therefore have to stay in node directory order, including rows for nodes without vectors.
void write_node_vector_metadata_payload(ComponentPayloadWriter& out,
                                        std::span<const NodeVectorRow> rows) {
  PayloadStream s(out);
  s.u64(rows.size());
  for (const auto& r : rows) {
    node_vector_metadata::put_row(s.claim(kNodeVectorRowSize),
                                  {r.flags, r.dense_offset, r.dense_len, r.sparse_offset, r.sparse_len});
  }
  s.flush();
}

// Each directory entry gets a row, with zero lengths and no flags when the node has no vectors.
// Dense and sparse offsets run independently, each counting bytes from the start of its own blob.
// A vector that is present but empty still sets its flag and gets an offset, yet does not move the
// offset on.
NodeVectorComponents write_node_vector_components(SegmentCoreWriter& core,
                                                  std::span<const RecordDirectoryEntry> node_directory,
                                                  const FlushNodeMap& nodes,
                                                  const Digest32& group0_digest,
                                                  bool list_dense) {
  NodeVectorComponents out;
  std::vector<NodeVectorRow> rows;
  rows.reserve(node_directory.size());
  uint64_t dense_offset = 0;
  uint64_t sparse_offset = 0;
  bool any_dense = false;
  bool any_sparse = false;
  for (const auto& entry : node_directory) {
    const NodeRecord& node = find_node(nodes, entry.id, "node {} not found for vector source");
    NodeVectorRow row;
    row.node_id = entry.id;
    if (node.dense_vector) {
      const auto n = node.dense_vector->size();
      row.flags |= kNodeVectorDenseFlag;
      row.dense_offset = dense_offset;
      row.dense_len = static_cast<uint32_t>(n);
      if (list_dense) out.dense_vectors.push_back({entry.id, *node.dense_vector, dense_offset});
      // The step has to equal the bytes write_dense emits for this vector, or the offsets of all
      // later rows would point at the wrong values.
      dense_offset =
          advance(dense_offset, node_vector_metadata::kDenseValueSize * static_cast<uint64_t>(n),
                  "dense vector blob offset overflow");
      any_dense = true;
    }
    if (node.sparse_vector) {
      const auto m = node.sparse_vector->size();
      row.flags |= kNodeVectorSparseFlag;
      row.sparse_offset = sparse_offset;
      row.sparse_len = static_cast<uint32_t>(m);
      sparse_offset =
          advance(sparse_offset, node_vector_metadata::kSparseEntrySize * static_cast<uint64_t>(m),
                  "sparse vector blob offset overflow");
      any_sparse = true;
    }
    rows.push_back(row);
  }
  // Returning an empty result loses no listed vectors, since listing one also sets any_dense.
  if (!any_dense && !any_sparse) return {};

  const auto write_dense = [&](ComponentPayloadWriter& w) {
    PayloadStream s(w);
    for (const auto& row : rows) {
      // Covers both a missing and an empty vector; neither took up bytes in the offset pass.
      if (row.dense_len == 0) continue;
      const NodeRecord& node = find_node(nodes, row.node_id, "node {} not found for dense vector blob");
      if (!node.dense_vector) corrupt(fmt::format("node {} missing dense vector for blob", row.node_id));
      for (float v : *node.dense_vector) s.f32(v);
    }
    s.flush();
  };
  const auto write_sparse = [&](ComponentPayloadWriter& w) {
    PayloadStream s(w);
    for (const auto& row : rows) {
      if (row.sparse_len == 0) continue;
      const NodeRecord& node =
          find_node(nodes, row.node_id, "node {} not found for sparse vector blob");
      // The row was built from this same map, so a missing vector means the node changed between
      // the two passes.
      if (!node.sparse_vector) {
        corrupt(fmt::format("node {} missing sparse vector for blob", row.node_id));
      }
      for (const auto& [dim, weight] : *node.sparse_vector) {
        s.u32(dim);
        s.f32(weight);
      }
    }
    s.flush();
  };
  out.records = append_node_vector_components(core, rows, group0_digest, write_dense, write_sparse);
  return out;
}

// Repeats the dense offset calculation of write_node_vector_components without writing anything.
// The offsets agree with the blob only if the nodes come in directory order with the same vectors,
// because each offset is the sum of the sizes before it.
std::vector<DenseVectorEntry> dense_vector_entries(std::span<const IdRef<NodeRecord>> nodes) {
  std::vector<DenseVectorEntry> out;
  uint64_t dense_offset = 0;
  for (const IdRef<NodeRecord>& node : nodes) {
    if (!node.value->dense_vector) continue;
    const std::vector<float>& values = *node.value->dense_vector;
    out.push_back({node.id, values, dense_offset});
    dense_offset = advance(dense_offset,
                           node_vector_metadata::kDenseValueSize * static_cast<uint64_t>(values.size()),
                           "dense vector blob offset overflow");
  }
  return out;
}

// The metadata is appended first because both blobs name its component_id as a dependency. A blob
// callback is handed on only if some row has the matching flag, so the result holds no records, or
// the metadata followed by one or two blobs, dense before sparse.
std::vector<ComponentRecord> append_node_vector_components(
    SegmentCoreWriter& core, std::span<const NodeVectorRow> rows, const Digest32& group0_digest,
    const std::function<void(ComponentPayloadWriter&)>& write_dense_blob,
    const std::function<void(ComponentPayloadWriter&)>& write_sparse_blob) {
  bool any_dense = false;
  bool any_sparse = false;
  for (const auto& row : rows) {
    any_dense = any_dense || (row.flags & kNodeVectorDenseFlag) != 0;
    any_sparse = any_sparse || (row.flags & kNodeVectorSparseFlag) != 0;
  }
  std::vector<ComponentRecord> records;
  if (!any_dense && !any_sparse) return records;

  const ComponentDependency group0{ComponentDependency::SourceGroup{0, group0_digest}};
  const ComponentRecord meta = core.append_packed_component(
      ComponentKey::of(ComponentKind::NodeVectorMetadata), {group0}, "flush.node_vector_meta",
      [&](ComponentPayloadWriter& w) { write_node_vector_metadata_payload(w, rows); });
  records.push_back(meta);
  const std::vector<ComponentDependency> blob_deps = {
      group0, ComponentDependency{ComponentDependency::Component{
                  ComponentKey::of(ComponentKind::NodeVectorMetadata), meta.component_id}}};
  if (any_dense) {
    records.push_back(core.append_packed_component(
        ComponentKey::of(ComponentKind::NodeDenseVectorBlob), blob_deps, "flush.node_dense_vectors",
        write_dense_blob));
  }
  if (any_sparse) {
    records.push_back(core.append_packed_component(
        ComponentKey::of(ComponentKind::NodeSparseVectorBlob), blob_deps,
        "flush.node_sparse_vectors", write_sparse_blob));
  }
  return records;
}

// --- sparse postings ---

void sort_and_check_postings(SparsePostingMap& postings) {
  // Sorting by node id gives the strictly increasing order that the posting reader demands, and
  // puts duplicates side by side so that comparing neighbours finds them all.
  for (auto& [dim, list] : postings) {
    std::sort(list.begin(), list.end(),
              [](const SparsePosting& a, const SparsePosting& b) { return a.node_id < b.node_id; });
    for (size_t i = 1; i < list.size(); ++i) {
      if (list[i - 1].node_id == list[i].node_id) {
        corrupt(fmt::format("sparse posting dimension {} has duplicate node {}", dim,
                            list[i].node_id));
      }
    }
  }
}

// Index entries and postings are produced in one loop, so each offset is the total size of the
// lists before it. Dimensions follow the map's iteration order, which has to be ascending because
// the reader's layout check rejects anything else. The lists must already have passed
// sort_and_check_postings, since node order is not checked here.
void write_sparse_posting_payloads(ComponentFileWriter& index, ComponentFileWriter& postings,
                                   const SparsePostingMap& map) {
  PayloadStream ix(index);
  PayloadStream px(postings);
  ix.u64(map.size());
  uint64_t offset = 0;
  for (const auto& [dim, list] : map) {
    // The layout check rejects a zero count, so an empty list must not reach the index.
    if (list.empty()) corrupt(fmt::format("sparse posting dimension {} has no postings", dim));
    ix.u32(dim);
    ix.u64(offset);
    ix.u32(static_cast<uint32_t>(list.size()));
    for (const auto& p : list) {
      // The same weight rules are applied when postings are read, so a bad weight stops the write
      // instead of making the finished file unusable for search.
      if (!std::isfinite(p.weight)) {
        corrupt(fmt::format("sparse posting dimension {} for node {} has non-finite weight", dim,
                            p.node_id));
      }
      if (p.weight < 0.0f) {
        corrupt(fmt::format("sparse posting dimension {} for node {} has negative weight", dim,
                            p.node_id));
      }
      px.u64(p.node_id);
      px.f32(p.weight);
    }
    // 12 is the u64 node id plus the f32 weight written above; a list of 5 postings moves the
    // offset by 60.
    offset = advance(offset, 12 * static_cast<uint64_t>(list.size()),
                     "sparse posting data offset overflow");
  }
  ix.flush();
  px.flush();
}

std::vector<ComponentRecord> write_sparse_posting_files(const std::filesystem::path& segment_dir,
                                                        uint64_t segment_id, SparsePostingMap map,
                                                        const SourceGroupDigests& groups) {
  sort_and_check_postings(map);
  // Returns before any file is created, so a segment without postings has neither file and no
  // record for them.
  if (map.empty()) return {};
  const std::vector<ComponentDependency> deps = {
      ComponentDependency{ComponentDependency::SourceGroup{7, groups[7]}},
      ComponentDependency{
          ComponentDependency::SparseVectorConfigFingerprint{sparse_vector_config_fingerprint()}}};
  ComponentFileWriter index = create_external_component_file(
      segment_dir, segment_id, "sparse_posting_index.dat",
      ComponentKey::of(ComponentKind::SparsePostingIndex),
      semantic_fingerprint("flush.sparse_posting_index"));
  ComponentFileWriter postings = create_external_component_file(
      segment_dir, segment_id, "sparse_postings.dat", ComponentKey::of(ComponentKind::SparsePostings),
      semantic_fingerprint("flush.sparse_postings"));
  // Both files are filled before either is finished, so bad data found in the last list still
  // prevents both records.
  write_sparse_posting_payloads(index, postings, map);
  std::vector<ComponentRecord> out;
  out.push_back(finish_external_component(std::move(index), deps));
  out.push_back(finish_external_component(std::move(postings), deps));
  return out;
}

std::vector<ComponentRecord> write_flush_sparse_postings(const std::filesystem::path& segment_dir,
                                                         uint64_t segment_id,
                                                         const FlushNodeMap& nodes,
                                                         const SourceGroupDigests& groups) {
  SparsePostingMap map;
  // Nodes may be visited in any order, because the lists are sorted by node id before writing.
  for (const auto& [id, node] : nodes) {
    if (!node.sparse_vector) continue;
    for (const auto& [dim, weight] : *node.sparse_vector) map[dim].push_back({id, weight});
  }
  return write_sparse_posting_files(segment_dir, segment_id, std::move(map), groups);
}

// --- dense HNSW files ---

void write_dense_hnsw_meta(ComponentFileWriter& meta, uint32_t dimension, uint8_t metric_code,
                           const DenseHnswGraph& graph) {
  // The header takes 36 bytes and each point 32, the constant fields included, so point i starts
  // at 36 + 32 * i; point 2, for example, at byte 100. Changing the width of any field here moves
  // every point after it.
  PayloadStream m(meta);
  m.bytes(ByteSpan(reinterpret_cast<const uint8_t*>("DHNW"), 4));
  m.u32(1);
  m.u64(graph.points.size());
  m.u32(graph.entry_point);
  m.u16(graph.max_level);
  m.u16(graph.m);
  m.u16(graph.ef_construction);
  m.u8(metric_code);
  m.u8(0);
  m.u32(dimension);
  m.u32(0);
  for (const auto& p : graph.points) {
    m.u64(p.node_id);
    m.u64(p.vector_offset);
    m.u64(p.graph_offset);
    m.u16(p.level);
    m.u16(0);
    m.u32(0);
  }
  m.flush();
}

void write_dense_hnsw_graph(ComponentFileWriter& graph_file, const DenseHnswGraph& graph) {
  PayloadStream g(graph_file);
  // A list of n neighbours takes 4 + 4 * n bytes, so a point with lists of 3 and 1 takes 16 + 8 =
  // 24. The graph_offset values in the metadata are taken from the graph as given, so they have to
  // match this order of points and lists.
  for (const auto& p : graph.points) {
    for (const auto& list : p.neighbours) {
      g.u16(static_cast<uint16_t>(list.size()));
      g.u16(0);
      for (uint32_t n : list) g.u32(n);
    }
  }
  g.flush();
}

std::vector<ComponentRecord> write_dense_hnsw_files(const std::filesystem::path& segment_dir,
                                                    uint64_t segment_id,
                                                    const DenseVectorConfig& config,
                                                    const DenseHnswGraph& graph,
                                                    const SourceGroupDigests& groups) {
  const std::vector<ComponentDependency> deps = {
      ComponentDependency{ComponentDependency::SourceGroup{6, groups[6]}},
      ComponentDependency{ComponentDependency::DenseVectorConfigFingerprint{
          dense_vector_config_fingerprint(config)}}};
  ComponentFileWriter meta = create_external_component_file(
      segment_dir, segment_id, "dense_hnsw_meta.dat",
      ComponentKey::of(ComponentKind::DenseHnswMetadata), semantic_fingerprint("flush.dense_hnsw_meta"));
  ComponentFileWriter graph_file = create_external_component_file(
      segment_dir, segment_id, "dense_hnsw_graph.dat",
      ComponentKey::of(ComponentKind::DenseHnswGraph), semantic_fingerprint("flush.dense_hnsw_graph"));
  // The two files are written, hashed and synced side by side: the graph file is several times
  // the larger, and neither waits for the other.
  std::optional<ComponentRecord> graph_record;
  // Holds the task's exception until the metadata side is done as well. The task writes this and
  // graph_record, and they are read only after files.wait().
  std::exception_ptr graph_error;
  tbb::task_group files;
  files.run([&] {
    try {
      write_dense_hnsw_graph(graph_file, graph);
      graph_record = finish_external_component(std::move(graph_file), deps);
    } catch (...) {
      graph_error = std::current_exception();
    }
  });
  std::exception_ptr meta_error;
  std::vector<ComponentRecord> out;
  try {
    write_dense_hnsw_meta(meta, config.dimension, static_cast<uint8_t>(config.metric), graph);
    out.push_back(finish_external_component(std::move(meta), deps));
  } catch (...) {
    // Caught rather than passed on, because the task still uses graph_file, deps and the local
    // results by reference; leaving the function before the wait would destroy them under it.
    meta_error = std::current_exception();
  }
  files.wait();
  // If both sides failed, the metadata error is the one thrown. Either error means no records are
  // returned, even if the other file was finished.
  if (meta_error) std::rethrow_exception(meta_error);
  if (graph_error) std::rethrow_exception(graph_error);
  // With no graph error the task has set graph_record. Adding it here keeps the metadata record
  // first, whichever file finished earlier.
  out.push_back(std::move(*graph_record));
  return out;
}

}  // namespace quarvelle
