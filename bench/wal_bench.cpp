// Log append and replay throughput. Files go to a fresh directory under /tmp, removed afterwards.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "util/append_file.h"
#include "wal/group_commit.h"
#include "wal/wal_replay.h"
#include "wal/wal_writer.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;

// Owns a uniquely named directory for one benchmark run. Declare it before the writers and files
// placed in it: locals are destroyed in reverse order, so the directory is then removed last.
class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = "/tmp/quarvelle-wal-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~BenchDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A small node upsert as the write planner produces it: one label, a short key, two properties.
NodeRecord small_node(uint64_t id) {
  NodeRecord n;
  n.id = id;
  const uint32_t label = 1;
  n.labels = NodeLabelSet::from_sorted_unchecked(std::span<const uint32_t>(&label, 1));
  // The key does not follow the id, so its length stays the same in every record.
  n.key = "user-000000";
  n.created_at = 1700000000000;
  n.updated_at = 1700000000000;
  n.weight = 1.0f;
  n.props.insert_or_assign("age", PropValue::integer(42));
  n.props.insert_or_assign("name", PropValue::string("ada"));
  return n;
}

void BM_GroupCommitAppend(benchmark::State& state) {
  BenchDir dir;
  auto gc = std::make_shared<GroupCommitState>(open_wal_generation(dir.path(), 1));
  const WalSyncMode mode = WalSyncMode::group_commit();
  std::optional<EngineThread> thread =
      spawn_wal_sync_thread(gc, std::chrono::milliseconds(mode.interval_ms));
  std::vector<SequencedWalOp> ops(1);
  // The record is built once. The loop changes only its sequence number and id, which keeps
  // building strings and properties out of the timing.
  ops[0].op = small_node(1);
  uint64_t seq = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    ops[0].seq = ++seq;
    // std::get throws if the op holds another kind of record, so ops[0].op must stay a node.
    std::get<NodeRecord>(ops[0].op).id = seq;
    bytes += group_commit_append(*gc, mode, ops);
  }
  // The thread works on gc and its log, so it is stopped before dir removes the files. This comes
  // after the loop and is not timed.
  stop_wal_sync_thread(*gc, thread);
  state.SetItemsProcessed(static_cast<int64_t>(seq));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // seq started at 0 and grew by one per append, so it equals the number of records and this is
  // their mean size.
  state.counters["record_bytes"] = static_cast<double>(bytes) / static_cast<double>(seq);
}
// Without UseRealTime the rates rest on the CPU time of the benchmark's own thread, so work done
// on the sync thread is not charged to the append.
BENCHMARK(BM_GroupCommitAppend)->MinTime(2.0);

// One request of 10,000 edge upserts (an ingest batch) as one atomic batch.
void BM_GroupCommitBatchOf10000Edges(benchmark::State& state) {
  BenchDir dir;
  auto gc = std::make_shared<GroupCommitState>(open_wal_generation(dir.path(), 1));
  const WalSyncMode mode = WalSyncMode::group_commit();
  std::optional<EngineThread> thread =
      spawn_wal_sync_thread(gc, std::chrono::milliseconds(mode.interval_ms));
  std::vector<WalOp> ops;
  for (uint64_t i = 1; i <= 10000; ++i) {
    EdgeRecord e;
    e.id = i;
    // Over i = 1 to 10,000 the sources run from 7 to 70,000 without wrapping, while the targets
    // wrap once: i = 7,693 gives 100,009, hence 9. No endpoint is 0 and no edge joins a node to
    // itself.
    e.from = i * 7 % 100000;
    e.to = i * 13 % 100000;
    e.label_id = 1 + i % 4;
    e.created_at = e.updated_at = 1700000000000;
    e.valid_from = 1700000000000 - static_cast<int64_t>(i);
    e.weight = 0.5f;
    e.props.insert_or_assign("rank", PropValue::integer(static_cast<int64_t>(i % 100)));
    ops.push_back(std::move(e));
  }
  uint64_t seq = 1;
  uint64_t bytes = 0;
  for (auto _ : state) {
    bytes += group_commit_append(*gc, mode, WalOpRun{seq, ops});
    // seq is the first number of a batch, so it moves by the whole batch: after the one at 1, the
    // next starts at 10,001. The edges themselves are reused unchanged.
    seq += ops.size();
  }
  stop_wal_sync_thread(*gc, thread);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ops.size()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_GroupCommitBatchOf10000Edges)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// The same record bytes written through a plain 8 KiB buffer: the bandwidth the log path is
// measured against.
void BM_RawBufferedWrite(benchmark::State& state) {
  BenchDir dir;
  ByteBuffer record;
  // Encoded once, so the loop measures only copying and writing.
  write_wal_record(1, small_node(1), record);
  AppendFile file = AppendFile::open(dir.path() / "raw.bin");
  ByteBuffer buffer;
  buffer.reserve(8192);
  uint64_t bytes = 0;
  for (auto _ : state) {
    // Writing before the append keeps the buffer within its reserved 8192 bytes, so it does not
    // reallocate. With 100-byte records, 81 fit (8,100 bytes) and the 82nd causes a write.
    if (buffer.size() + record.size() > 8192) {
      file.write(buffer);
      buffer.clear();
    }
    buffer.insert(buffer.end(), record.begin(), record.end());
    bytes += record.size();
  }
  // Writes out the last, partly filled buffer, whose bytes are already in the total.
  file.write(buffer);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RawBufferedWrite)->MinTime(2.0);

void BM_ImmediateAppend(benchmark::State& state) {
  BenchDir dir;
  WalWriter writer = open_wal_generation(dir.path(), 1);
  std::vector<SequencedWalOp> ops(1);
  ops[0].op = small_node(1);
  uint64_t seq = 0;
  for (auto _ : state) {
    ops[0].seq = ++seq;
    immediate_append(writer, ops);
  }
  state.SetItemsProcessed(static_cast<int64_t>(seq));
}
// Wall time also covers time the thread spends blocked on the file, which CPU time would leave
// out.
BENCHMARK(BM_ImmediateAppend)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Reports every label as registered and only counts the ops it receives, so the replay figure
// holds no cost of applying records to a store.
class CountingSink : public ReplaySink {
 public:
  bool node_label_registered(uint32_t) const override { return true; }
  bool edge_label_registered(uint32_t) const override { return true; }
  void register_node_label(std::string_view, uint32_t, uint64_t) override {}
  void register_edge_label(std::string_view, uint32_t, uint64_t) override {}
  void begin_label_batch() override {}
  void commit_label_batch() override {}
  void discard_label_batch() override {}
  void apply_ops(std::span<SequencedWalOp> ops) override { applied += ops.size(); }
  uint64_t applied = 0;
};

void BM_Replay128MiB(benchmark::State& state) {
  BenchDir dir;
  constexpr uint64_t kTarget = 128ull << 20;
  uint64_t records = 0;
  {
    WalWriter writer = open_wal_generation(dir.path(), 1);
    NodeRecord node = small_node(1);
    // Starting from the header makes this follow the size of the file, not just of its records.
    uint64_t written = kWalHeaderSize;
    // The last record may pass the target by less than its own length, so the exact size is read
    // from the file afterwards.
    while (written < kTarget) {
      node.id = ++records;
      written += write_wal_record_to_file(writer, node, records);
    }
    writer.sync();
  }
  const uint64_t size = fs::file_size(wal_generation_path(dir.path(), 1));
  for (auto _ : state) {
    // A new sink and highest for each pass, so that counts do not add up across iterations.
    CountingSink sink;
    uint64_t highest = 0;
    const ReplayResult r = replay_wal_generation(dir.path(), 1, std::nullopt, highest, sink);
    // A replay that stops early would look faster than it is. Both the end offset and the record
    // count must match what was written, or the run is reported as an error.
    if (r.valid_end != size || sink.applied != records) state.SkipWithError("short replay");
  }
  state.SetBytesProcessed(static_cast<int64_t>(size * state.iterations()));
  state.SetItemsProcessed(static_cast<int64_t>(records * state.iterations()));
}
// A fixed count means the function runs once, with five passes over one log. A minimum time would
// call it again with growing counts and rewrite the 128 MiB each time.
BENCHMARK(BM_Replay128MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace quarvelle
