#include "segment/segment_writer.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>

#include "core/engine_error.h"
#include "memtable/memtable_read.h"
#include "segment/edge_index_components.h"
#include "segment/node_index_components.h"
#include "segment/packed_container.h"
#include "segment/payload_stream.h"
#include "segment/vector_components.h"
#include "util/fs.h"

namespace quarvelle {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
// The largest node count for which 48 + 48 * N fits in 64 bits.
constexpr uint64_t kMaxNodeMetadataRows = 384307168202282324ull;

template <typename R>
using SortedRefs = std::vector<std::pair<uint64_t, const R*>>;

template <typename R, typename Map>
SortedRefs<R> sorted_refs(const Map& map) {
  SortedRefs<R> refs;
  refs.reserve(map.size());
  for (const auto& [id, record] : map) refs.emplace_back(id, &record);
  std::sort(refs.begin(), refs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return refs;
}

// Records are encoded in blocks on the arena's workers; the blocks are written in order.
constexpr size_t kRecordBlock = 2048;
constexpr size_t kBlocksPerWave = 16;

// Encodes records [first, last) block by block into `blocks` (one buffer per block). The error
// of the lowest failing block is rethrown, so the first bad record in id order is the one
// reported whatever the scheduling.
template <typename R, typename Encode>
void encode_blocks(const SortedRefs<R>& records, size_t first_block, size_t block_count,
                   std::vector<ByteBuffer>& blocks, std::vector<uint32_t>* lengths,
                   const Encode& encode) {
  std::vector<std::exception_ptr> errors(block_count);
  tbb::parallel_for(size_t{0}, block_count, [&](size_t b) {
    try {
      ByteBuffer scratch;
      ByteBuffer& out = blocks[b];
      out.clear();
      const size_t begin = (first_block + b) * kRecordBlock;
      const size_t end = std::min(records.size(), begin + kRecordBlock);
      for (size_t i = begin; i < end; ++i) {
        encode(*records[i].second, scratch);
        if (lengths != nullptr) {
          (*lengths)[i] = static_cast<uint32_t>(scratch.size());
        } else {
          out.insert(out.end(), scratch.begin(), scratch.end());
        }
      }
    } catch (...) {
      errors[b] = std::current_exception();
    }
  });
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

// The three passes of a record table: encode for the lengths (an encoding error ends the build
// before the component begins), write the id and offset index, then encode again and write the
// bytes. No table is held in memory: at most two waves of encoded blocks.
template <typename R, typename Encode>
std::vector<RecordDirectoryEntry> write_record_table(SegmentCoreWriter& core, ComponentKind kind,
                                                     std::string_view writer_name,
                                                     const SortedRefs<R>& records, Encode encode) {
  const size_t block_total = (records.size() + kRecordBlock - 1) / kRecordBlock;
  std::vector<uint32_t> lengths(records.size());
  {
    std::vector<ByteBuffer> unused(block_total);
    encode_blocks(records, 0, block_total, unused, &lengths, encode);
  }
  std::vector<RecordDirectoryEntry> directory;
  directory.reserve(records.size());
  core.append_packed_component(
      ComponentKey::of(kind), {}, writer_name, [&](ComponentPayloadWriter& w) {
        {
          PayloadStream s(w);
          const uint64_t n = records.size();
          s.u64(n);
          uint64_t offset = 8 + 16 * n;
          for (size_t i = 0; i < records.size(); ++i) {
            s.u64(records[i].first);
            s.u64(offset);
            directory.push_back({records[i].first, offset, lengths[i]});
            offset += lengths[i];
          }
          s.flush();
        }
        // Wave k + 1 is encoded while wave k goes through the container and its digests.
        std::vector<ByteBuffer> current(kBlocksPerWave);
        std::vector<ByteBuffer> next(kBlocksPerWave);
        auto wave_size = [&](size_t first) { return std::min(kBlocksPerWave, block_total - first); };
        if (block_total > 0) encode_blocks(records, 0, wave_size(0), current, nullptr, encode);
        for (size_t first = 0; first < block_total; first += kBlocksPerWave) {
          const size_t following = first + kBlocksPerWave;
          tbb::task_group group;
          std::exception_ptr error;
          if (following < block_total) {
            group.run([&] {
              try {
                encode_blocks(records, following, wave_size(following), next, nullptr, encode);
              } catch (...) {
                error = std::current_exception();
              }
            });
          }
          try {
            for (size_t b = 0; b < wave_size(first); ++b) w.write_component_bytes(current[b]);
          } catch (...) {
            group.wait();
            throw;
          }
          group.wait();
          if (error) std::rethrow_exception(error);
          std::swap(current, next);
        }
      });
  return directory;
}

void write_node_metadata(SegmentCoreWriter& core, const SortedRefs<NodeRecord>& nodes,
                         std::span<const RecordDirectoryEntry> directory) {
  const uint64_t n = directory.size();
  if (n > kMaxNodeMetadataRows) throw EngineError::corrupt_record("node metadata offset overflow");
  const uint64_t rows_end = 48 + 48 * n;
  if (n + 1 > (kMaxU64 - rows_end) / 8) {
    throw EngineError::corrupt_record("node metadata label ID offset overflow");
  }
  uint64_t label_count = 0;
  for (const auto& [id, node] : nodes) label_count += node->labels.size();
  core.append_packed_component(
      ComponentKey::of(ComponentKind::NodeMetadata), {}, "flush.node_meta",
      [&](ComponentPayloadWriter& w) {
        PayloadStream s(w);
        s.u64(n);
        s.u16(kNodeMetadataRowSize);
        s.u16(8);
        s.u32(0);
        s.u64(kNodeMetadataHeaderSize);
        s.u64(rows_end);
        s.u64(rows_end + 8 * (n + 1));
        s.u64(label_count);
        for (size_t i = 0; i < directory.size(); ++i) {
          const NodeRecord& node = *nodes[i].second;
          s.u64(directory[i].id);
          s.u64(directory[i].offset);
          s.u32(directory[i].length);
          s.i64(node.updated_at);
          s.f32(node.weight);
          s.u16(static_cast<uint16_t>(node.key.size()));
          s.u64(node.seq);
          s.zeros(6);
        }
        uint64_t running = 0;
        s.u64(running);
        for (const auto& [id, node] : nodes) {
          running += node->labels.size();
          s.u64(running);
        }
        for (const auto& [id, node] : nodes) {
          for (uint32_t label : node->labels.ids()) s.u32(label);
        }
        s.flush();
      });
}

void write_edge_metadata(SegmentCoreWriter& core, const SortedRefs<EdgeRecord>& edges,
                         std::span<const RecordDirectoryEntry> directory) {
  core.append_packed_component(
      ComponentKey::of(ComponentKind::EdgeMetadata), {}, "flush.edge_meta",
      [&](ComponentPayloadWriter& w) {
        PayloadStream s(w);
        s.u64(directory.size());
        for (size_t i = 0; i < directory.size(); ++i) {
          const EdgeRecord& e = *edges[i].second;
          s.u64(directory[i].id);
          s.u64(directory[i].offset);
          s.u32(directory[i].length);
          s.u64(e.from);
          s.u64(e.to);
          s.u32(e.label_id);
          s.i64(e.updated_at);
          s.f32(e.weight);
          s.i64(e.valid_from);
          s.i64(e.valid_to);
          s.u64(e.seq);
          s.u32(0);
        }
        s.flush();
      });
}

void write_tombstones(SegmentCoreWriter& core, const Memtable& memtable) {
  const auto nodes = memtable_deleted_node_ids(memtable);
  const auto edges = memtable_deleted_edge_ids(memtable);
  std::vector<TombstoneEntry> entries;
  entries.reserve(nodes.size() + edges.size());
  for (const auto& [id, d] : nodes) {
    entries.push_back({TombstoneEntry::Kind::Node, id, d.deleted_at, d.seq});
  }
  for (const auto& [id, d] : edges) {
    entries.push_back({TombstoneEntry::Kind::Edge, id, d.deleted_at, d.seq});
  }
  const ByteBuffer payload = encode_tombstones(entries);
  core.append_packed_component(ComponentKey::of(ComponentKind::Tombstones), {}, "flush.tombstones",
                               [&](ComponentPayloadWriter& w) { w.write_component_bytes(payload); });
}

void stage(const FlushServices& services, std::string_view name) {
  if (services.before_stage) services.before_stage(name);
}

template <typename F>
void capture(std::exception_ptr& error, F&& f) {
  try {
    f();
  } catch (...) {
    error = std::current_exception();
  }
}

void sync_directory_tree(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) sync_directory(it->path());
  }
  if (ec) throw EngineError::io_from_errno(ec.value());
  sync_directory(dir);
}

}  // namespace

SplitDeclaredIndexes split_declared_indexes(std::span<const SecondaryIndexDeclaration> declared) {
  SplitDeclaredIndexes out;
  for (const auto& d : declared) {
    const bool node = d.target.entity == SecondaryIndexTarget::Entity::NodeProperty;
    const bool equality = d.kind == SecondaryIndexKind::Equality;
    auto& list = node ? (equality ? out.node_equality : out.node_range)
                      : (equality ? out.edge_equality : out.edge_range);
    list.push_back(&d);
  }
  return out;
}

FlushIndexStageOutput run_flush_index_stage(SegmentCoreWriter& core, FlushIndexStageInput input,
                                            const FlushServices& services) {
  const SplitDeclaredIndexes split = split_declared_indexes(input.declared_indexes);
  const SourceGroupDigests& groups = input.identity.groups;
  const std::optional<DenseVectorConfig> no_config;
  const std::optional<DenseVectorConfig>& config =
      input.dense_vector_config != nullptr ? *input.dense_vector_config : no_config;

  FlushSideInput node_in{input.segment_dir, input.segment_id, input.memtable, input.nodes,
                         input.edges, split.node_equality, split.node_range, groups,
                         services.property_sidecars};
  EdgeSideInput edge_in{{input.segment_dir, input.segment_id, input.memtable, input.nodes,
                         input.edges, split.edge_equality, split.edge_range, groups,
                         services.property_sidecars},
                        input.degree_deltas,
                        true};
  NodeSideOutput node_out;
  EdgeSideOutput edge_out;
  std::vector<ComponentRecord> sparse;
  std::optional<DenseHnswGraph> graph;
  std::array<std::exception_ptr, 4> errors;

  auto jobs = [&] {
    tbb::task_group group;
    group.run([&] { capture(errors[1], [&] { edge_out = build_flush_edge_side(edge_in); }); });
    group.run([&] {
      capture(errors[2], [&] {
        sparse = write_flush_sparse_postings(input.segment_dir, input.segment_id, *input.nodes,
                                             groups);
      });
    });
    group.run([&] {
      capture(errors[3], [&] {
        std::vector<DenseVectorEntry> dense = std::move(input.dense_vectors);
        if (services.build_dense_hnsw_graph) {
          graph = services.build_dense_hnsw_graph(std::move(dense), config);
        }
      });
    });
    capture(errors[0], [&] { node_out = build_flush_node_side(node_in); });
    group.wait();
  };
  if (services.pool != nullptr) {
    services.pool->execute(jobs);
  } else {
    jobs();
  }
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }

  FlushIndexStageOutput out;
  std::vector<ComponentRecord> hnsw;
  if (config && graph) {
    hnsw = write_dense_hnsw_files(input.segment_dir, input.segment_id, *config, *graph, groups);
  }
  graph.reset();
  write_node_label_key_timestamp_indexes(core, groups, node_out.index_input);
  write_edge_index_components(core, groups, edge_out.index_input);

  out.equality_index_stats = std::move(node_out.equality_index_stats);
  out.range_index_stats = std::move(node_out.range_index_stats);
  for (auto& s : edge_out.equality_index_stats) out.equality_index_stats.push_back(std::move(s));
  for (auto& s : edge_out.range_index_stats) out.range_index_stats.push_back(std::move(s));
  const auto by_id = [](const IndexPlannerStatsRef& a, const IndexPlannerStatsRef& b) {
    return a.index_id < b.index_id;
  };
  std::stable_sort(out.equality_index_stats.begin(), out.equality_index_stats.end(), by_id);
  std::stable_sort(out.range_index_stats.begin(), out.range_index_stats.end(), by_id);

  for (auto* list : {&node_out.records, &edge_out.records, &sparse, &hnsw}) {
    for (auto& r : *list) out.records.push_back(std::move(r));
  }
  return out;
}

namespace {

FlushBuildOutput flush_segment_here(const FlushBuildInput& input, const FlushServices& services) {
  const FlushNodeMap& nodes = *input.node_map;
  const FlushEdgeMap& edges = *input.edge_map;
  const RecordSizeLimits limits = services.record_limits;

  SegmentCoreWriter core = open_segment_core_writer(input.segment_dir, input.segment_id);

  stage(services, "flush.nodes");
  const SortedRefs<NodeRecord> sorted_nodes = sorted_refs<NodeRecord>(nodes);
  const std::vector<RecordDirectoryEntry> node_dir = write_record_table(
      core, ComponentKind::NodeRecords, "flush.nodes", sorted_nodes,
      [&](const NodeRecord& n, ByteBuffer& out) { encode_node_record(n, out, limits); });

  stage(services, "flush.edges");
  const SortedRefs<EdgeRecord> sorted_edges = sorted_refs<EdgeRecord>(edges);
  const std::vector<RecordDirectoryEntry> edge_dir = write_record_table(
      core, ComponentKind::EdgeRecords, "flush.edges", sorted_edges,
      [&](const EdgeRecord& e, ByteBuffer& out) { write_edge_record(e, out, limits); });

  stage(services, "flush.node_meta");
  write_node_metadata(core, sorted_nodes, node_dir);
  stage(services, "flush.edge_meta");
  write_edge_metadata(core, sorted_edges, edge_dir);
  stage(services, "flush.tombstones");
  write_tombstones(core, *input.frozen_memtable);

  const SegmentDataIdentity core_identity =
      segment_data_id(input.segment_id, nodes.size(), edges.size(), core.records());

  stage(services, "vector_stage");
  NodeVectorComponents vectors =
      write_node_vector_components(core, node_dir, nodes, core_identity.groups[0]);
  // Only this identity, over the vector components too, is handed on.
  const SegmentDataIdentity identity =
      segment_data_id(input.segment_id, nodes.size(), edges.size(), core.records());

  stage(services, "index_stage");
  FlushIndexStageInput stage_input;
  stage_input.segment_dir = input.segment_dir;
  stage_input.segment_id = input.segment_id;
  stage_input.memtable = input.frozen_memtable.get();
  stage_input.nodes = &nodes;
  stage_input.edges = &edges;
  stage_input.degree_deltas = input.degree_deltas ? &*input.degree_deltas : nullptr;
  stage_input.dense_vector_config = &input.dense_vector_config;
  stage_input.dense_vectors = std::move(vectors.dense_vectors);
  stage_input.declared_indexes = input.declared_indexes;
  stage_input.identity = identity;
  FlushIndexStageOutput indexed = run_flush_index_stage(core, std::move(stage_input), services);

  stage(services, "finish_container");
  std::vector<ComponentRecord> packed = write_packed_segment_container(std::move(core));

  FlushBuildOutput out;
  out.component_records = std::move(indexed.records);
  for (auto& r : packed) out.component_records.push_back(std::move(r));
  out.identity = identity;
  out.equality_index_stats = std::move(indexed.equality_index_stats);
  out.range_index_stats = std::move(indexed.range_index_stats);
  return out;
}

}  // namespace

FlushBuildOutput flush_segment(const FlushBuildInput& input, const FlushServices& services) {
  if (services.pool == nullptr) return flush_segment_here(input, services);
  // The whole build runs in the pool's arena, so that its parallel parts use the pool's workers.
  FlushBuildOutput out;
  services.pool->execute([&] { out = flush_segment_here(input, services); });
  return out;
}

FlushLiveRecords collect_flush_live_records(const Memtable& memtable) {
  FlushLiveRecords out{std::make_shared<FlushNodeMap>(), std::make_shared<FlushEdgeMap>()};
  std::shared_lock guard(memtable.lock());
  const MemtableContents& c = memtable.contents();
  out.nodes->reserve(c.nodes.size());
  c.nodes.for_each([&](uint64_t id, const NodeSlot& slot) {
    if (const auto* record = std::get_if<NodeRecord>(&slot.current())) out.nodes->emplace(id, *record);
  });
  out.edges->reserve(c.edges.size());
  c.edges.for_each([&](uint64_t id, const EdgeSlot& slot) {
    if (const auto* record = std::get_if<EdgeRecord>(&slot.current())) out.edges->emplace(id, *record);
  });
  return out;
}

std::string segment_dir_name(uint64_t segment_id) { return fmt::format("seg_{:04}", segment_id); }

FlushedSegmentDirectory build_flush_segment_directory(
    const std::filesystem::path& segments_dir, FlushBuildInput input, const FlushServices& services,
    const std::function<std::vector<ComponentRecord>(const std::filesystem::path&,
                                                     const FlushBuildOutput&)>& extra_components) {
  const std::filesystem::path final_dir = segments_dir / segment_dir_name(input.segment_id);
  std::filesystem::path build_dir = final_dir;
  build_dir += ".tmp";
  std::error_code ec;
  std::filesystem::create_directories(segments_dir, ec);
  if (ec) throw EngineError::io_from_errno(ec.value());
  // The build overwrites only the files it creates; what an earlier attempt left must go first.
  std::filesystem::remove_all(build_dir, ec);
  if (ec) throw EngineError::io_from_errno(ec.value());

  input.segment_dir = build_dir;
  FlushedSegmentDirectory out;
  out.output = flush_segment(input, services);
  std::vector<ComponentRecord> records = out.output.component_records;
  if (extra_components) {
    for (auto& r : extra_components(build_dir, out.output)) records.push_back(std::move(r));
  }
  stage(services, "component_manifest");
  out.summary = build_segment_component_manifest(build_dir, input.segment_id,
                                                 input.node_map->size(), input.edge_map->size(),
                                                 std::move(records),
                                                 ComponentManifestBuildKind::Flush);
  // Every file synced itself; the entries naming them must be durable before the rename.
  sync_directory_tree(build_dir);
  stage(services, "rename");
  rename_file(build_dir, final_dir);
  sync_directory(segments_dir);
  out.dir = final_dir;
  return out;
}

}  // namespace quarvelle
