// The appender of one log generation file: a buffered writer (8192 bytes) over the file opened
// for appending, and reusable buffers for the records of one request.
//
// A writer that saw any write, flush or sync error is poisoned: the file may end in a torn
// record, and anything appended behind the tear would be acknowledged yet dropped at replay. So
// every later append, flush and sync fails with that first error until the database is reopened,
// when replay cuts the tear off.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/engine_error.h"
#include "core/msgpack.h"
#include "util/append_file.h"
#include "util/task_runner.h"
#include "wal/wal_format.h"

namespace quarvelle {

class WalWriter {
 public:
  static constexpr size_t kBufferCapacity = 8192;

  explicit WalWriter(AppendFile file);
  WalWriter(WalWriter&&) noexcept = default;
  WalWriter& operator=(WalWriter&&) noexcept;
  WalWriter(const WalWriter&) = delete;
  WalWriter& operator=(const WalWriter&) = delete;
  // Writes out what is still buffered (errors ignored, no sync), unless poisoned.
  ~WalWriter();

  // Appends through the buffer: bytes that fit are copied, otherwise the buffer is written out
  // first and large writes go straight to the file.
  void write(ByteSpan data);
  // Hands the buffered bytes to the file.
  void flush();
  // flush(), then the file's data to stable storage.
  void sync();
  // sync() in two halves, for a caller that lets appends go on while the file syncs: after
  // flush() under the caller's lock, sync_flushed() touches nothing but the file and may run
  // without it; back under the lock, a returned error goes to fail_sync(), which poisons.
  std::optional<EngineError> sync_flushed();
  [[noreturn]] void fail_sync(const EngineError& e);
  // After flush(): the flushed bytes start towards the device, so that work done before the
  // sync_flushed() that must follow overlaps their write.
  void start_writeback();

  ByteBuffer& scratch() { return scratch_; }
  // Where the records of a multi-op request are assembled before their one write.
  ByteBuffer& batch_buffer() { return batch_; }
  // Where a long request's records are encoded in pieces beside one another; the pieces are
  // written in order.
  std::vector<ByteBuffer>& piece_buffers() { return pieces_; }
  size_t buffered_bytes() const { return buffer_.size(); }
  bool poisoned() const { return poison_.has_value(); }
  // Throws the first error when poisoned.
  void check_usable() const;

 private:
  void write_out(ByteSpan data);
  void drop_buffer_unwritten();
  [[noreturn]] void poison(const EngineError& e);

  AppendFile file_;
  ByteBuffer buffer_;
  ByteBuffer scratch_;
  ByteBuffer batch_;
  std::vector<ByteBuffer> pieces_;
  std::optional<EngineError> poison_;
};

// Other work in pieces that runs beside the encoding of a run's records, on the runner's threads
// (in turn without a runner). It must write nothing the encoding reads.
struct BesideEncoding {
  // Called once, on the calling thread, past every check that refuses the run before any record
  // is encoded; a run encoded in pieces may have some of them under way on other threads by
  // then. Returns how many pieces follow.
  std::function<size_t()> start;
  // piece(p) for every p below what start() returned.
  std::function<void(size_t)> piece;
};

// The ops of one request in log order, without sequences of their own: op i gets
// `first_seq + i`. The apply step logs its plan's ops in place this way.
struct WalOpRun {
  uint64_t first_seq = 0;
  std::span<const WalOp> ops;
  // With it, a long run's records are encoded in pieces beside one another; the bytes are the
  // same either way.
  const TaskRunner* beside = nullptr;
  // Work to run beside the encoding. When a piece of it fails, nothing is handed to the writer
  // and the error is thrown after any error of the encoding itself.
  const BesideEncoding* with_encoding = nullptr;
};

// Appends the whole record of `op` (length, CRC, sequence, payload) to `out`, the payload encoded
// in place. A refused record leaves `out` as it was.
void write_wal_record(uint64_t sequence, const WalOp& op, ByteBuffer& out);
// The one-op path: the record is encoded in the writer's scratch buffer and goes into the
// buffered writer in one piece. Returns the bytes the record occupies (payload + 16).
uint64_t write_wal_record_to_file(WalWriter& writer, const WalOp& op, uint64_t sequence);
// The multi-op path: begin marker, the records, commit marker, encoded straight into one buffer
// and handed to the writer in one write (a long run encoded beside one another: in pieces,
// written in order). Returns the bytes written (0 for no ops, one plain record for one).
uint64_t encode_atomic_wal_batch(std::span<const SequencedWalOp> ops, WalWriter& writer);
// The records of one request: one plain record for one op, an atomic batch for several.
uint64_t append_wal_records(WalWriter& writer, std::span<const SequencedWalOp> ops);
uint64_t append_wal_records(WalWriter& writer, const WalOpRun& run);
// As append_wal_records for `run`, with `work` beside the hand-over of its records to the writer:
// the records are encoded first, so that a refused record leaves the writer as it was and `work`
// unrun; then `work` runs on the calling thread while the run's runner writes the records (after
// the write, without a runner). A failed write poisons the writer and is thrown once `work` has
// ended, so whatever `work` changed must stay unseen until this returns. `work_failure` gets the
// exception `work` ended with, if any.
uint64_t append_wal_records_beside(WalWriter& writer, const WalOpRun& run, const std::function<void()>& work,
                                   std::exception_ptr& work_failure);

// Opens "wal_{generation}.wal" for appending, creating it with its synced header when new.
WalWriter open_wal_generation(const std::filesystem::path& dir, uint64_t generation,
                              std::shared_ptr<FaultInjector> faults = nullptr);

}  // namespace quarvelle
