#include "segment/segment_writer.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "core/engine_error.h"
#include "memtable/memtable_read.h"
#include "segment/edge_index_components.h"
#include "segment/node_index_components.h"
#include "segment/packed_container.h"
#include "segment/payload_stream.h"
#include "segment/vector_components.h"
#include "util/fs.h"
#include "util/radix_sort.h"

namespace quarvelle {

namespace {

using NodeRef = IdRef<NodeRecord>;

// The passes over the records in id order load what they read a few steps ahead, so that they
// do not wait on each cache miss in turn: for nodes the record (scattered over the map's slots,
// in id order) and then its property entries; for edge rows, which lie in order, the property
// entries. Always inlined: a function holding nothing but prefetches counts as free of effects
// for the compiler, which then drops the calls altogether.
constexpr size_t kPrefetchAhead = 8;

[[gnu::always_inline]] inline void prefetch_ahead(std::span<const NodeRef> nodes,
                                                  size_t i) {
  if (i + kPrefetchAhead < nodes.size()) {
    const auto* bytes = reinterpret_cast<const char*>(nodes[i + kPrefetchAhead].value);
    for (size_t line = 0; line < sizeof(NodeRecord); line += 64) __builtin_prefetch(bytes + line);
  }
  if (i + kPrefetchAhead / 2 < nodes.size()) {
    const PropertyMap& props = nodes[i + kPrefetchAhead / 2].value->props;
    if (!props.empty()) __builtin_prefetch(props.entries().data());
  }
}

[[gnu::always_inline]] inline void prefetch_ahead(std::span<const EdgeRow> edges, size_t i) {
  if (i + kPrefetchAhead < edges.size() && !edges[i + kPrefetchAhead].props.empty()) {
    __builtin_prefetch(edges[i + kPrefetchAhead].props.data());
  }
}

// Records are encoded in blocks on the arena's workers; the blocks are written in order.
constexpr size_t kRecordBlock = 2048;
constexpr size_t kBlocksPerWave = 16;

// Encodes the records of rows [first block, first block + block count) block by block into
// `blocks` (one buffer per block), or only measures them into `lengths`. The error of the lowest
// failing block is rethrown, so the first bad record in id order is the one reported whatever
// the scheduling.
template <typename Row, typename Encode>
void encode_blocks(std::span<const Row> rows, size_t first_block, size_t block_count,
                   std::vector<ByteBuffer>& blocks, std::vector<uint32_t>* lengths,
                   const Encode& encode) {
  std::vector<std::exception_ptr> errors(block_count);
  tbb::parallel_for(size_t{0}, block_count, [&](size_t b) {
    try {
      ByteBuffer scratch;
      ByteBuffer& out = blocks[b];
      out.clear();
      const size_t begin = (first_block + b) * kRecordBlock;
      const size_t end = std::min(rows.size(), begin + kRecordBlock);
      for (size_t i = begin; i < end; ++i) {
        prefetch_ahead(rows, i);
        encode(rows[i], scratch);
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

// The record bytes of a table: wave k + 1 of blocks is encoded on the arena's workers while
// wave k goes through the container and its digests. At most two waves are held.
template <typename Row, typename Encode>
void write_record_waves(ComponentPayloadWriter& w, std::span<const Row> rows, const Encode& encode) {
  const size_t block_total = (rows.size() + kRecordBlock - 1) / kRecordBlock;
  std::vector<ByteBuffer> current(kBlocksPerWave);
  std::vector<ByteBuffer> next(kBlocksPerWave);
  auto wave_size = [&](size_t first) { return std::min(kBlocksPerWave, block_total - first); };
  if (block_total > 0) encode_blocks(rows, 0, wave_size(0), current, nullptr, encode);
  for (size_t first = 0; first < block_total; first += kBlocksPerWave) {
    const size_t following = first + kBlocksPerWave;
    tbb::task_group group;
    std::exception_ptr error;
    if (following < block_total) {
      group.run([&] {
        try {
          encode_blocks(rows, following, wave_size(following), next, nullptr, encode);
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
}

// The three passes of a record table: encode for the lengths (an encoding error ends the build
// before the component begins), write the id and offset index, then encode again and write the
// bytes. No table is held in memory: at most two waves of encoded blocks. The parallel passes
// are isolated: while this thread waits for its blocks it takes none of the longer jobs that
// run beside the build, which would hold up the container stream.
template <typename Row, typename Encode>
std::vector<RecordDirectoryEntry> write_record_table(SegmentCoreWriter& core, ComponentKind kind,
                                                     std::string_view writer_name,
                                                     std::span<const Row> rows, Encode encode) {
  const size_t block_total = (rows.size() + kRecordBlock - 1) / kRecordBlock;
  std::vector<uint32_t> lengths(rows.size());
  tbb::this_task_arena::isolate([&] {
    std::vector<ByteBuffer> unused(block_total);
    encode_blocks(rows, 0, block_total, unused, &lengths, encode);
  });
  std::vector<RecordDirectoryEntry> directory;
  directory.reserve(rows.size());
  core.append_packed_component_deferred(
      ComponentKey::of(kind), {}, writer_name, [&](ComponentPayloadWriter& w) {
        {
          PayloadStream s(w);
          const uint64_t n = rows.size();
          s.u64(n);
          uint64_t offset = record_table::records_at(n);
          for (size_t i = 0; i < rows.size(); ++i) {
            record_table::put_index_entry(s.claim(record_table::kIndexEntrySize), rows[i].id, offset);
            directory.push_back({rows[i].id, offset, lengths[i]});
            offset += lengths[i];
          }
          s.flush();
        }
        tbb::this_task_arena::isolate([&] { write_record_waves(w, rows, encode); });
      });
  return directory;
}

void write_node_metadata(SegmentCoreWriter& core, std::span<const NodeRef> nodes,
                         std::span<const RecordDirectoryEntry> directory) {
  const uint64_t n = directory.size();
  check_node_metadata_rows(n);
  uint64_t label_count = 0;
  for (const auto& [id, node] : nodes) label_count += node->labels.size();
  core.append_packed_component_deferred(
      ComponentKey::of(ComponentKind::NodeMetadata), {}, "flush.node_meta",
      [&](ComponentPayloadWriter& w) {
        PayloadStream s(w);
        put_node_metadata_payload(
            s, n, label_count,
            [&](uint64_t i) {
              prefetch_ahead(nodes, i);
              const NodeRecord& node = *nodes[i].value;
              return node_metadata::RowFields{directory[i].id, directory[i].offset,
                                              directory[i].length, node.updated_at, node.weight,
                                              static_cast<uint16_t>(node.key.size()), node.seq};
            },
            [&](uint64_t i) { return nodes[i].value->labels.ids(); });
        s.flush();
      });
}

void write_edge_metadata(SegmentCoreWriter& core, std::span<const EdgeRow> edges,
                         std::span<const RecordDirectoryEntry> directory) {
  core.append_packed_component_deferred(
      ComponentKey::of(ComponentKind::EdgeMetadata), {}, "flush.edge_meta",
      [&](ComponentPayloadWriter& w) {
        PayloadStream s(w);
        put_edge_metadata_payload(s, directory.size(), [&](uint64_t i) {
          const EdgeRow& e = edges[i];
          return EdgeMetadataRow{directory[i].id, directory[i].offset, directory[i].length, e.from,
                                 e.to, e.label_id, e.updated_at, e.weight, e.valid_from,
                                 e.valid_to, e.seq};
        });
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

// Jobs that run beside the caller's own work in its task arena. Leaving the scope waits for
// them; when it is left by an exception, jobs not yet started are cancelled first.
class BackgroundJobs {
 public:
  BackgroundJobs() : exceptions_at_start_(std::uncaught_exceptions()) {}
  BackgroundJobs(const BackgroundJobs&) = delete;
  BackgroundJobs& operator=(const BackgroundJobs&) = delete;
  ~BackgroundJobs() {
    if (std::uncaught_exceptions() > exceptions_at_start_) group_.cancel();
    try {
      group_.wait();
    } catch (...) {  // NOLINT: every job captures its own errors; a cancellation is expected
    }
  }

  // `job` must not throw: it keeps its errors for whoever reads its results.
  template <typename F>
  void run(F&& job) {
    group_.run(std::forward<F>(job));
  }
  void wait() { group_.wait(); }

 private:
  tbb::task_group group_;
  int exceptions_at_start_;
};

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

  const FlushCollectedInputs& collected = *input.collected;
  FlushSideInput node_in{input.segment_dir, input.segment_id, input.memtable, split.node_equality,
                         split.node_range, groups, services.property_sidecars};
  EdgeSideInput edge_in{{input.segment_dir, input.segment_id, input.memtable, split.edge_equality,
                         split.edge_range, groups, services.property_sidecars},
                        input.degree_deltas};
  NodeSideOutput node_out;
  EdgeSideOutput edge_out;
  std::vector<ComponentRecord> sparse;
  std::optional<DenseHnswGraph> graph;
  std::array<std::exception_ptr, 4> errors;

  auto jobs = [&] {
    tbb::task_group group;
    group.run([&] {
      capture(errors[1], [&] {
        collected.edge.check();
        edge_out = build_flush_edge_side(edge_in);
      });
    });
    group.run([&] {
      capture(errors[2], [&] {
        sparse = write_flush_sparse_postings(input.segment_dir, input.segment_id, *input.nodes,
                                             groups);
      });
    });
    if (!input.dense_graph) {
      group.run([&] {
        capture(errors[3], [&] {
          std::vector<DenseVectorEntry> dense = std::move(input.dense_vectors);
          if (services.build_dense_hnsw_graph) {
            graph = services.build_dense_hnsw_graph(std::move(dense), config);
          }
        });
      });
    }
    capture(errors[0], [&] {
      collected.node.check();
      node_out = build_flush_node_side(node_in);
    });
    group.wait();
    // Waited for by the thread that started it, which lends a hand while it runs.
    if (input.dense_graph) capture(errors[3], [&] { graph = input.dense_graph(); });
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
  // The graph's files go out beside the container's index components, which need nothing of
  // them; a failure of the files is reported before one of the components.
  std::exception_ptr files_error;
  std::exception_ptr index_error;
  auto write_files = [&] {
    tbb::task_group files;
    files.run([&] {
      capture(files_error, [&] {
        if (config && graph) {
          hnsw = write_dense_hnsw_files(input.segment_dir, input.segment_id, *config, *graph, groups);
        }
        graph.reset();
      });
    });
    capture(index_error, [&] {
      // A memtable's lists are bounded by its size, so all of them may be produced ahead.
      std::vector<IndexComponent> components = node_index_components(collected.node.value);
      for (IndexComponent& c : edge_index_components(collected.edge.value)) components.push_back(std::move(c));
      append_index_components_produced_ahead(core, groups, components);
    });
    files.wait();
  };
  if (services.pool != nullptr) {
    services.pool->execute(write_files);
  } else {
    write_files();
  }
  if (files_error) std::rethrow_exception(files_error);
  if (index_error) std::rethrow_exception(index_error);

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
  const uint64_t edge_count = flush_input_edge_count(input);
  const RecordSizeLimits limits = services.record_limits;

  SegmentCoreWriter core = open_segment_core_writer(input.segment_dir, input.segment_id, services.durability);

  stage(services, "flush.nodes");
  // The index inputs read only the maps and the frozen memtable: they are collected on the
  // arena's workers while the records go out, and the index stage takes them as they are.
  // Everything the background jobs read is declared before them, so that it outlives them
  // when an error ends the build early.
  FlushCollectedInputs collected;
  LargeVector<EdgeRow> own_edge_rows;
  std::span<const EdgeRow> edge_rows;
  BackgroundJobs collecting;
  collecting.run([&] {
    capture(collected.node.error, [&] {
      collected.node.value = collect_flush_node_index_input(nodes, *input.frozen_memtable);
    });
  });
  if (input.edge_rows) {
    edge_rows = *input.edge_rows;
  } else {
    own_edge_rows = collect_edge_rows(*input.edge_map);
    edge_rows = own_edge_rows;
  }
  collecting.run([&] {
    capture(collected.edge.error, [&] {
      collected.edge.value = collect_flush_edge_index_input(*input.frozen_memtable, edge_rows, true);
    });
  });

  const LargeVector<NodeRef> sorted_nodes = refs_in_id_order(nodes);
  // The dense graph is most of the work of a flush with vectors and needs only the vectors in
  // id order, so it is built beside the record tables, the metadata and the vector components
  // rather than after them; the index stage takes it (or its error, in its own place among the
  // stage's) when it is done.
  CollectedInput<std::optional<DenseHnswGraph>> early_graph;
  BackgroundJobs graph_job;
  const bool graph_early = static_cast<bool>(services.build_dense_hnsw_graph);
  if (graph_early) {
    graph_job.run([&] {
      capture(early_graph.error, [&] {
        early_graph.value = services.build_dense_hnsw_graph(
            dense_vector_entries(std::span<const NodeRef>(sorted_nodes)), input.dense_vector_config);
      });
    });
  }
  const std::vector<RecordDirectoryEntry> node_dir = write_record_table(
      core, ComponentKind::NodeRecords, "flush.nodes", std::span<const NodeRef>(sorted_nodes),
      [&](const NodeRef& n, ByteBuffer& out) { encode_node_record(*n.value, out, limits); });

  stage(services, "flush.edges");
  const std::vector<RecordDirectoryEntry> edge_dir = write_record_table(
      core, ComponentKind::EdgeRecords, "flush.edges", edge_rows,
      [&](const EdgeRow& e, ByteBuffer& out) { write_edge_record(e, out, limits); });

  stage(services, "flush.node_meta");
  write_node_metadata(core, sorted_nodes, node_dir);
  stage(services, "flush.edge_meta");
  write_edge_metadata(core, edge_rows, edge_dir);
  stage(services, "flush.tombstones");
  write_tombstones(core, *input.frozen_memtable);

  const SegmentDataIdentity core_identity =
      segment_data_id(input.segment_id, nodes.size(), edge_count, core.records());

  stage(services, "vector_stage");
  NodeVectorComponents vectors =
      write_node_vector_components(core, node_dir, nodes, core_identity.groups[0], !graph_early);
  // Only this identity, over the vector components too, is handed on.
  const SegmentDataIdentity identity =
      segment_data_id(input.segment_id, nodes.size(), edge_count, core.records());

  stage(services, "index_stage");
  FlushIndexStageInput stage_input;
  stage_input.segment_dir = input.segment_dir;
  stage_input.segment_id = input.segment_id;
  stage_input.memtable = input.frozen_memtable.get();
  stage_input.nodes = &nodes;
  stage_input.degree_deltas = input.degree_deltas ? &*input.degree_deltas : nullptr;
  stage_input.dense_vector_config = &input.dense_vector_config;
  stage_input.dense_vectors = std::move(vectors.dense_vectors);
  if (graph_early) {
    stage_input.dense_graph = [&] {
      graph_job.wait();
      early_graph.check();
      return std::move(early_graph.value);
    };
  }
  stage_input.declared_indexes = input.declared_indexes;
  stage_input.identity = identity;
  collecting.wait();
  stage_input.collected = &collected;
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

namespace {

// Copies the live records in ascending id order: the copies' property maps and keys are then
// allocated in that order too, and the build, which reads them in id order several times,
// finds them side by side rather than scattered over the heap. The map takes its entries on
// one thread, empty; the copies (a dense vector alone is an allocation and a few hundred bytes
// each) are then made on all threads, each in a run of ids, into entries that stay where they
// are: the map was sized for all of them, so no insertion moved another.
template <typename Record, typename Table, typename Map>
void copy_live_in_id_order(const Table& table, Map& out) {
  LargeVector<uint64_t> ids;
  ids.reserve(table.size());
  table.for_each([&](uint64_t id, const auto&) { ids.push_back(id); });
  radix_sort(ids, [](uint64_t id) { return std::array<uint64_t, 1>{id}; });
  out.reserve(ids.size());
  LargeVector<std::pair<const Record*, Record*>> copies;
  copies.reserve(ids.size());
  for (uint64_t id : ids) {
    if (const auto* record = std::get_if<Record>(&table.find(id)->current())) {
      copies.emplace_back(record, &out.try_emplace(id).first->second);
    }
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, copies.size(), 1024), [&](const auto& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) *copies[i].second = copy_stored_record(*copies[i].first);
  });
}

}  // namespace

FlushLiveRecords collect_flush_live_records(const Memtable& memtable) {
  FlushLiveRecords out{std::make_shared<FlushNodeMap>(), std::make_shared<FlushEdgeMap>()};
  std::shared_lock guard(memtable.lock());
  const MemtableContents& c = memtable.contents();
  copy_live_in_id_order<NodeRecord>(c.nodes, *out.nodes);
  copy_live_in_id_order<EdgeRecord>(c.edges, *out.edges);
  return out;
}

FlushLiveRows collect_flush_live_rows(const Memtable& memtable) {
  FlushLiveRows out;
  auto nodes = std::make_shared<FlushNodeMap>();
  std::shared_lock guard(memtable.lock());
  const MemtableContents& c = memtable.contents();
  copy_live_in_id_order<NodeRecord>(c.nodes, *nodes);
  // The live edges by reference, in id order, read in place as rows.
  LargeVector<IdRef<EdgeRecord>> refs;
  refs.reserve(c.edges.size());
  c.edges.for_each([&](uint64_t id, const auto& slot) {
    if (const auto* record = std::get_if<EdgeRecord>(&slot.current())) refs.push_back({id, record});
  });
  radix_sort(refs, [](const IdRef<EdgeRecord>& r) { return std::array<uint64_t, 1>{r.id}; });
  out.nodes = std::move(nodes);
  out.edges = std::make_shared<const LargeVector<EdgeRow>>(collect_edge_rows(refs));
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
                                                 input.node_map->size(),
                                                 flush_input_edge_count(input),
                                                 std::move(records),
                                                 ComponentManifestBuildKind::Flush, services.durability);
  const bool synced = services.durability == SegmentDurability::Synced;
  // Every file synced itself; the entries naming them must be durable before the rename.
  if (synced) sync_directory_tree(build_dir);
  stage(services, "rename");
  rename_file(build_dir, final_dir);
  if (synced) sync_directory(segments_dir);
  out.dir = final_dir;
  return out;
}

}  // namespace quarvelle
