#include "wal/wal_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/checksum.h"
#include "util/coding.h"
#include "util/fs.h"

namespace quarvelle {

namespace {

constexpr size_t kRecordHeadBytes = 16;  // L, CRC, sequence
// How far ahead of the end the log file is kept written with zeros: a commit's sync then finds
// the blocks it writes already in the file and writes no new file size, which would cost the file
// system a journal commit on every sync. Replay takes the zeros for the end of the log.
constexpr uint64_t kWalPreallocateBytes = uint64_t{256} << 10;
// The batch buffer (and the pieces of a batch encoded beside one another, together) keep their
// capacity between requests up to this size; beyond it, one huge batch would pin its memory for
// the life of the generation.
constexpr size_t kBatchBufferKeepBytes = size_t{8} << 20;
// What one piece's guess reserves at most: the pieces of a long run together stay within what
// is kept.
constexpr size_t kPieceReserveCap = kBatchBufferKeepBytes / 16;

// The ops of a request as (sequence, op) pairs, whichever way the caller holds them.
struct SequencedOps {
  std::span<const SequencedWalOp> ops;
  size_t size() const { return ops.size(); }
  uint64_t seq(size_t i) const { return ops[i].seq; }
  const WalOp& op(size_t i) const { return ops[i].op; }
};

struct RunOps {
  const WalOpRun& run;
  size_t size() const { return run.ops.size(); }
  uint64_t seq(size_t i) const { return run.first_seq + i; }
  const WalOp& op(size_t i) const { return run.ops[i]; }
};

// Below this many records, encoding pieces beside one another costs more than it saves.
constexpr size_t kBesideMinRecords = 2048;
constexpr size_t kRecordsPerPiece = 1024;

// Once the first record of a run is in `out`, room for the run's other `records` like it (and a
// little more), up to `cap` bytes: the records of one write mostly have one shape, and a buffer
// grown record by record copies itself over a dozen times on the way. Past the guess the buffer
// grows as before.
void reserve_like_first(ByteBuffer& out, size_t first_record_bytes, size_t records, size_t cap) {
  const size_t guess = first_record_bytes + first_record_bytes / 8 + kRecordHeadBytes;
  out.reserve(std::min(cap, out.size() + std::min(cap / guess, records) * guess));
}

// Runs encode(p) for every p below `encode_pieces` and the pieces of `with` (started here) beside
// one another through `runner`, or in turn without one. The error thrown is the one of start(),
// then that of the lowest failing encoding piece, as encoding in turn gives, before any of the
// other work's.
//
// A run in several pieces hands them to the runner before the other work starts: start() (which
// takes the memtable's lock and walks the run to size its pieces) goes first on the calling
// thread, as the runner's piece 0, while the pool takes up the others, and its pieces then join
// the encoding's. The runner runs its piece 0 on the calling thread (as for hand_over's work).
template <typename Encode>
void encode_beside(const TaskRunner* runner, const BesideEncoding* with, size_t encode_pieces,
                   const Encode& encode) {
  const bool start_beside = with != nullptr && runner != nullptr && encode_pieces > 1;
  size_t others = with != nullptr && !start_beside ? with->start() : 0;
  if (encode_pieces + others == 1 && !start_beside) {
    encode(0);
    return;
  }
  std::exception_ptr start_failure;
  std::vector<std::exception_ptr> failures(encode_pieces);
  std::vector<std::exception_ptr> other_failures;
  const auto piece = [&](size_t p) {
    try {
      if (p < encode_pieces) {
        encode(p);
      } else {
        with->piece(p - encode_pieces);
      }
    } catch (...) {
      (p < encode_pieces ? failures[p] : other_failures[p - encode_pieces]) = std::current_exception();
    }
  };
  if (start_beside) {
    (*runner)(encode_pieces, [&](size_t p) {
      if (p != 0) {
        piece(p);
        return;
      }
      try {
        others = with->start();
      } catch (...) {
        start_failure = std::current_exception();
        return;
      }
      other_failures.resize(others);
      // Piece 0 of this run is the encoding's, again on the calling thread.
      (*runner)(1 + others, [&](size_t q) { piece(q == 0 ? 0 : encode_pieces + q - 1); });
    });
  } else {
    other_failures.resize(others);
    const size_t count = encode_pieces + others;
    if (runner != nullptr) {
      (*runner)(count, piece);
    } else {
      for (size_t p = 0; p < count; ++p) piece(p);
    }
  }
  if (start_failure) std::rethrow_exception(start_failure);
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  for (const std::exception_ptr& failure : other_failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

// Encodes the records of every op into `pieces`, kRecordsPerPiece ops each, beside one another
// (and beside `with`): the first piece starts with the begin marker and the last ends with the
// commit marker, so that the pieces written in order are the atomic batch.
template <typename Ops>
void write_records_in_pieces(const Ops& ops, const TaskRunner& beside, const BesideEncoding* with,
                             uint64_t first_seq, uint32_t op_count, std::vector<ByteBuffer>& pieces) {
  const size_t count = (ops.size() + kRecordsPerPiece - 1) / kRecordsPerPiece;
  pieces.resize(count);
  for (ByteBuffer& piece : pieces) piece.clear();
  encode_beside(&beside, with, count, [&](size_t p) {
    if (p == 0) write_wal_record(first_seq, BeginAtomicBatchOp{first_seq, op_count}, pieces[p]);
    const size_t begin = p * kRecordsPerPiece;
    const size_t end = std::min(ops.size(), begin + kRecordsPerPiece);
    for (size_t i = begin; i < end; ++i) {
      const size_t before = pieces[p].size();
      write_wal_record(ops.seq(i), ops.op(i), pieces[p]);
      if (i == begin) reserve_like_first(pieces[p], pieces[p].size() - before, end - i, kPieceReserveCap);
    }
    if (p + 1 == count) {
      write_wal_record(first_seq, CommitAtomicBatchOp{first_seq, op_count}, pieces[p]);
    }
  });
}

const TaskRunner* runner_of(const SequencedOps&) { return nullptr; }
const TaskRunner* runner_of(const RunOps& ops) { return ops.run.beside; }
const BesideEncoding* with_encoding_of(const SequencedOps&) { return nullptr; }
const BesideEncoding* with_encoding_of(const RunOps& ops) { return ops.run.with_encoding; }

// Work that runs while the encoded records of a request go to the writer (append_wal_records_beside).
struct WorkBeside {
  const TaskRunner* runner;
  const std::function<void()>& work;
  std::exception_ptr& work_failure;
};

// Hands the encoded buffers to the writer in order; returns the bytes handed over. With `beside`,
// its work runs on the calling thread while the runner writes (or, without one, after the write
// went through); the write's failure is thrown once the work has ended.
uint64_t hand_over(WalWriter& writer, std::span<const ByteBuffer> buffers, const WorkBeside* beside) {
  uint64_t written = 0;
  const auto write_all = [&] {
    for (const ByteBuffer& buffer : buffers) {
      writer.write(buffer);
      written += buffer.size();
    }
  };
  const auto work = [&] {
    try {
      beside->work();
    } catch (...) {
      beside->work_failure = std::current_exception();
    }
  };
  if (beside == nullptr) {
    write_all();
  } else if (beside->runner == nullptr) {
    write_all();
    work();
  } else {
    std::exception_ptr write_failure;
    // Neither piece throws: the write's failure must be raised whatever the work did.
    (*beside->runner)(2, [&](size_t i) {
      if (i == 0) {
        work();
        return;
      }
      try {
        write_all();
      } catch (...) {
        write_failure = std::current_exception();
      }
    });
    if (write_failure) std::rethrow_exception(write_failure);
  }
  return written;
}

// Encodes the records of a request (the begin marker, the records, the commit marker for several
// ops; one plain record for one), then hands them to the writer. A refused record is refused
// before anything is handed over, and before `beside`'s work runs.
template <typename Ops>
uint64_t append_request_records(WalWriter& writer, const Ops& ops, const WorkBeside* beside = nullptr) {
  if (ops.size() == 0) return hand_over(writer, {}, beside);
  writer.check_usable();
  const TaskRunner* runner = runner_of(ops);
  const BesideEncoding* with = with_encoding_of(ops);
  if (ops.size() == 1) {
    ByteBuffer& record = writer.scratch();
    record.clear();
    encode_beside(runner, with, 1, [&](size_t) { write_wal_record(ops.seq(0), ops.op(0), record); });
    return hand_over(writer, std::span(&record, 1), beside);
  }
  if (ops.size() > std::numeric_limits<uint32_t>::max()) {
    throw EngineError::invalid_operation("atomic WAL batch op_count exceeds u32::MAX");
  }
  const uint64_t first_seq = ops.seq(0);
  if (first_seq == 0) {
    throw EngineError::invalid_operation("atomic WAL batch first sequence must be nonzero");
  }
  uint64_t expected = first_seq;
  bool wrapped = false;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (wrapped) {
      throw EngineError::invalid_operation("atomic WAL batch sequence range overflows u64");
    }
    if (ops.seq(i) != expected) {
      throw EngineError::invalid_operation("atomic WAL batch sequences must be contiguous");
    }
    wrapped = expected == std::numeric_limits<uint64_t>::max();
    ++expected;
  }
  const auto op_count = static_cast<uint32_t>(ops.size());
  if (runner != nullptr && ops.size() >= kBesideMinRecords) {
    // The pieces go to the file one after another, as they are: no copy joins them first.
    std::vector<ByteBuffer>& pieces = writer.piece_buffers();
    struct Trim {
      std::vector<ByteBuffer>& p;
      ~Trim() {
        size_t kept = 0;
        for (const ByteBuffer& piece : p) kept += piece.capacity();
        if (kept > kBatchBufferKeepBytes) std::vector<ByteBuffer>().swap(p);
      }
    } trim{pieces};
    write_records_in_pieces(ops, *runner, with, first_seq, op_count, pieces);
    return hand_over(writer, pieces, beside);
  }
  ByteBuffer& batch = writer.batch_buffer();
  struct Trim {
    ByteBuffer& b;
    ~Trim() {
      if (b.capacity() > kBatchBufferKeepBytes) ByteBuffer().swap(b);
    }
  } trim{batch};
  batch.clear();
  encode_beside(runner, with, 1, [&](size_t) {
    write_wal_record(first_seq, BeginAtomicBatchOp{first_seq, op_count}, batch);
    for (size_t i = 0; i < ops.size(); ++i) {
      const size_t before = batch.size();
      write_wal_record(ops.seq(i), ops.op(i), batch);
      if (i == 0) reserve_like_first(batch, batch.size() - before, ops.size(), kBatchBufferKeepBytes);
    }
    write_wal_record(first_seq, CommitAtomicBatchOp{first_seq, op_count}, batch);
  });
  return hand_over(writer, std::span(&batch, 1), beside);
}

}  // namespace

WalWriter::WalWriter(AppendFile file) : file_(std::move(file)) {
  buffer_.reserve(kBufferCapacity);
}

WalWriter& WalWriter::operator=(WalWriter&& other) noexcept {
  if (this != &other) {
    drop_buffer_unwritten();
    file_ = std::move(other.file_);
    buffer_ = std::move(other.buffer_);
    scratch_ = std::move(other.scratch_);
    batch_ = std::move(other.batch_);
    pieces_ = std::move(other.pieces_);
    poison_ = std::move(other.poison_);
  }
  return *this;
}

WalWriter::~WalWriter() { drop_buffer_unwritten(); }

void WalWriter::drop_buffer_unwritten() {
  if (!poison_ && file_.is_open() && !buffer_.empty()) {
    try {
      file_.write(buffer_);
    } catch (const EngineError&) {
      // Dropping only hands bytes to the file; durability comes from the explicit sync.
    }
  }
  buffer_.clear();
}

void WalWriter::check_usable() const {
  if (poison_) throw *poison_;
}

void WalWriter::poison(const EngineError& e) {
  if (!poison_) poison_ = e;
  // Whatever is buffered sits behind a possible tear and must never reach the file.
  buffer_.clear();
  throw *poison_;
}

void WalWriter::write_out(ByteSpan data) {
  try {
    file_.write(data);
  } catch (const EngineError& e) {
    poison(e);
  }
}

void WalWriter::write(ByteSpan data) {
  check_usable();
  if (buffer_.size() + data.size() > kBufferCapacity) flush();
  if (data.size() >= kBufferCapacity) {
    write_out(data);
  } else {
    buffer_.insert(buffer_.end(), data.begin(), data.end());
  }
}

void WalWriter::flush() {
  check_usable();
  if (buffer_.empty()) return;
  write_out(buffer_);
  buffer_.clear();
}

void WalWriter::sync() {
  flush();
  if (std::optional<EngineError> failure = sync_flushed()) fail_sync(*failure);
}

std::optional<EngineError> WalWriter::sync_flushed() {
  try {
    file_.sync();
  } catch (const EngineError& e) {
    return e;
  }
  return std::nullopt;
}

void WalWriter::start_writeback() {
  check_usable();
  file_.start_writeback();
}

void WalWriter::fail_sync(const EngineError& e) {
  // After a failed sync the kernel may have dropped the dirty pages; a retry could report
  // success for data that never reached the disk.
  poison(e);
}

void write_wal_record(uint64_t sequence, const WalOp& op, ByteBuffer& out) {
  const size_t at = out.size();
  // The head is filled in below, once the payload after it is written.
  append_wal_op_payload(op, out, kRecordHeadBytes);
  // A record the reader would take for the end of the log is refused before any of it is
  // written.
  const uint64_t len = out.size() - at - kWalRecordPrefixSize;
  if (len > kWalMaxRecordLength) {
    out.resize(at);
    throw EngineError::invalid_operation(fmt::format(
        "WAL record length {} exceeds the maximum record length {}", len, kWalMaxRecordLength));
  }
  uint8_t* head = out.data() + at;
  put_le<uint64_t>(head + kWalRecordPrefixSize, sequence);
  const uint32_t crc = crc32(ByteSpan(head + kWalRecordPrefixSize, len));
  put_le<uint32_t>(head + kWalRecordLengthAt, static_cast<uint32_t>(len));
  put_le<uint32_t>(head + kWalRecordCrcAt, crc);
}

uint64_t write_wal_record_to_file(WalWriter& writer, const WalOp& op, uint64_t sequence) {
  writer.check_usable();
  ByteBuffer& record = writer.scratch();
  record.clear();
  write_wal_record(sequence, op, record);
  writer.write(record);
  return record.size();
}

uint64_t encode_atomic_wal_batch(std::span<const SequencedWalOp> ops, WalWriter& writer) {
  return append_request_records(writer, SequencedOps{ops});
}

uint64_t append_wal_records(WalWriter& writer, std::span<const SequencedWalOp> ops) {
  return append_request_records(writer, SequencedOps{ops});
}

uint64_t append_wal_records(WalWriter& writer, const WalOpRun& run) {
  return append_request_records(writer, RunOps{run});
}

uint64_t append_wal_records_beside(WalWriter& writer, const WalOpRun& run, const std::function<void()>& work,
                                   std::exception_ptr& work_failure) {
  const WorkBeside beside{run.beside, work, work_failure};
  return append_request_records(writer, RunOps{run}, &beside);
}

WalWriter open_wal_generation(const std::filesystem::path& dir, uint64_t generation,
                              std::shared_ptr<FaultInjector> faults) {
  const std::filesystem::path path = wal_generation_path(dir, generation);
  AppendFile file = AppendFile::open(path, std::move(faults), kWalPreallocateBytes);
  const uint64_t length = file.length();
  if (length == 0) {
    WalWriter writer(std::move(file));
    const auto header = wal_file_header();
    writer.write(header);
    writer.sync();
    // The new file's directory entry must survive a crash as well as its header.
    sync_directory(dir);
    return writer;
  }
  if (length < kWalHeaderSize) throw EngineError::corrupt_wal("WAL file too small for header");
  std::array<uint8_t, kWalHeaderSize> header{};
  if (file.read_at(0, header) < kWalHeaderSize) {
    throw EngineError::corrupt_wal("WAL file too small for header");
  }
  check_wal_header(header);
  return WalWriter(std::move(file));
}

}  // namespace quarvelle
